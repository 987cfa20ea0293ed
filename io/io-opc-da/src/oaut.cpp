/*
 * Converts OLE Automation values between three forms: the NDR wire layout of a VARIANT, the
 * OleVariant struct and JSON. Incoming data passes read_wire_variant and then ole_variant_to_json;
 * outgoing data passes json_to_ole_variant, guided by a requested type, and then
 * write_wire_variant. Types without a reading here become Unsupported, keep their type code and
 * appear in JSON as null. Dates are nanoseconds since 1970 in JSON and fractional days since
 * 1899-12-30 in OLE, and currency is an integer scaled by 10000.
 */
#include "wirebench/io/opc_da/oaut.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/typed_value.hpp"
#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cctype>
#include <cmath>
#include <limits>

namespace wb::io::opc_da {

using Kind = OleVariant::Kind;

namespace {

constexpr double kNanosPerDay = 86400000000000.0;
constexpr double kUnixEpochOleDay = 25569.0;

// Truncates toward zero into the 64-bit range: saturating at both ends, NaN to 0.
std::int64_t saturate_i64(double x) {
    if (std::isnan(x)) return 0;
    // The bound is 2^63, which a double holds exactly, whereas the largest int64 does not fit one.
    // Converting a double outside the range would be undefined, so both ends are caught before the
    // cast.
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// The arm's size class: clSize is 3 for arms of 4 bytes or fewer, 4 for the 8-byte arms.
std::uint32_t fixed_quadwords(Kind k) {
    switch (k) {
        case Kind::I8: case Kind::UI8: case Kind::R8: case Kind::Date: case Kind::Cy: return 4;
        default: return 3;
    }
}

// Reads a pointer, three counts and the UTF-16 units. A null pointer reads as an empty string, so
// the two cannot be told apart afterwards. The third count governs how many units are read, and
// trailing NULs are removed before conversion. An unpaired surrogate fails the whole read.
OpcDaResult<OleVariant> read_bstr_arm(NdrReader& r) {
    auto ptr = r.u32();
    if (!ptr) return std::unexpected(ptr.error());
    if (*ptr == 0) return OleVariant::bstr({});
    auto max_count = r.u32();
    if (!max_count) return std::unexpected(max_count.error());
    auto byte_len = r.u32();
    if (!byte_len) return std::unexpected(byte_len.error());
    auto n = r.u32();
    if (!n) return std::unexpected(n.error());
    // A forged count must not make us reserve room: it has to fit in what is left.
    if (auto ok = r.check_count(*n, 2, 2); !ok) return std::unexpected(ok.error());
    std::u16string units;
    units.reserve(*n);
    for (std::uint32_t k = 0; k < *n; ++k) {
        auto u = r.u16();
        if (!u) return std::unexpected(u.error());
        units.push_back(static_cast<char16_t>(*u));
    }
    while (!units.empty() && units.back() == 0) units.pop_back();
    auto text = utf16_to_utf8(units);
    if (!text) return std::unexpected(text.error());
    return OleVariant::bstr(std::move(*text));
}

std::string not_convertible(const nlohmann::json& value, std::uint16_t canonical) {
    return fmt::format("value {} not convertible to VARTYPE 0x{:04X}", value.dump(), canonical);
}

// The exact integer a JSON value asks for, wide enough for both 64-bit ranges. Unsigned JSON
// numbers keep their value (the core reader folds them into the signed range); floats beyond
// 64 bits have no integer reading here, so they are refused rather than saturated.
std::optional<__int128> integer_reading(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // NaN reads as 0, in line with saturate_i64, so it is accepted by integer targets whose
        // range includes 0.
        if (std::isnan(d)) return 0;
        if (d >= 18446744073709551616.0 || d < -9223372036854775808.0) return std::nullopt;
        // The fraction is dropped before the caller tests the range: 255.9 becomes 255 and still
        // fits a UI1, while 256.0 does not.
        return static_cast<__int128>(std::trunc(d));
    }
    auto i = value_as_i64(v);
    if (!i) return std::nullopt;
    return static_cast<__int128>(*i);
}

// Refuses an out-of-range value instead of wrapping it. The 128-bit bounds let one comparison
// serve both signed and unsigned 64-bit targets. The caller must pass the limits that belong to k,
// as the casts below rely on them.
std::expected<OleVariant, std::string> ranged(const nlohmann::json& v, std::uint16_t canonical, Kind k,
                                              __int128 lo, __int128 hi) {
    auto x = integer_reading(v);
    if (!x || *x < lo || *x > hi) return std::unexpected(not_convertible(v, canonical));
    switch (k) {
        case Kind::UI1: case Kind::UI2: case Kind::UI4: case Kind::UI8:
            return OleVariant::unsigned_int(k, static_cast<std::uint64_t>(*x));
        default: return OleVariant::signed_int(k, static_cast<std::int64_t>(*x));
    }
}

constexpr __int128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr __int128 kU64Max = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// The inverse of the type switch in read_wire_variant, except where several wire types share a
// kind: a VT_INT comes back as I4, and VT_ERROR or VT_UINT as UI4. An unsupported value reports
// the code it was read with.
std::uint16_t OleVariant::vt() const {
    switch (kind) {
        case Kind::Empty: return kVtEmpty;
        case Kind::Null: return kVtNull;
        case Kind::I1: return kVtI1;
        case Kind::UI1: return kVtUi1;
        case Kind::I2: return kVtI2;
        case Kind::UI2: return kVtUi2;
        case Kind::I4: return kVtI4;
        case Kind::UI4: return kVtUi4;
        case Kind::I8: return kVtI8;
        case Kind::UI8: return kVtUi8;
        case Kind::R4: return kVtR4;
        case Kind::R8: return kVtR8;
        case Kind::Bool: return kVtBool;
        case Kind::Bstr: return kVtBstr;
        case Kind::Date: return kVtDate;
        case Kind::Cy: return kVtCy;
        case Kind::Unsupported: return vartype;
    }
    return vartype;
}

OpcDaResult<OleVariant> read_wire_variant(NdrReader& r) {
    r.align(8);
    // Taken after the alignment, so it marks the first byte of the VARIANT itself. Skipping needs
    // it together with clSize to work out where the value lies.
    const std::size_t start = r.pos();
    auto cl_size = r.u32();
    if (!cl_size) return std::unexpected(cl_size.error());
    if (auto x = r.u32(); !x) return std::unexpected(x.error());
    auto vt = r.u16();
    if (!vt) return std::unexpected(vt.error());
    // The three reserved words and the discriminant after them are consumed but not evaluated; the
    // arm is chosen by vt alone.
    for (int k = 0; k < 3; ++k)
        if (auto x = r.u16(); !x) return std::unexpected(x.error());
    if (auto x = r.u32(); !x) return std::unexpected(x.error());

    // Passes over a value that cannot be represented here and hands back a placeholder with its
    // type code, so one such value need not end the decoding of the values after it.
    auto skip = [&]() -> OpcDaResult<OleVariant> {
        if (auto ok = skip_wire_variant(r, start, *cl_size, *vt); !ok) return std::unexpected(ok.error());
        return OleVariant::unsupported(*vt);
    };
    // Tested on the full code, because the mask in the switch below removes these bits: an array
    // of I4, 0x2003, would otherwise be read as a single I4.
    if (*vt & (kVtArray | kVtByRef)) return skip();

    auto s16 = [&](Kind k) -> OpcDaResult<OleVariant> {
        auto x = r.u16();
        if (!x) return std::unexpected(x.error());
        // The cast through int16_t restores the sign: 0xFFFF becomes -1 as an I2 and stays 65535
        // as a UI2.
        return k == Kind::I2 ? OleVariant::signed_int(k, static_cast<std::int16_t>(*x)) : OleVariant::unsigned_int(k, *x);
    };
    auto s32 = [&](Kind k) -> OpcDaResult<OleVariant> {
        auto x = r.u32();
        if (!x) return std::unexpected(x.error());
        if (k == Kind::I4) return OleVariant::signed_int(k, static_cast<std::int32_t>(*x));
        // Reals are carried as raw bits in the integer fields, so they are reinterpreted and not
        // converted by value.
        if (k == Kind::R4) return OleVariant::real(k, std::bit_cast<float>(*x));
        return OleVariant::unsigned_int(k, *x);
    };
    auto s64 = [&](Kind k) -> OpcDaResult<OleVariant> {
        auto x = r.u64();
        if (!x) return std::unexpected(x.error());
        if (k == Kind::R8 || k == Kind::Date) return OleVariant::real(k, std::bit_cast<double>(*x));
        if (k == Kind::UI8) return OleVariant::unsigned_int(k, *x);
        // Currency comes this way as well and keeps its scaled integer, so no precision is lost
        // until it is turned into JSON.
        return OleVariant::signed_int(k, static_cast<std::int64_t>(*x));
    };
    auto s8 = [&](Kind k) -> OpcDaResult<OleVariant> {
        auto x = r.u8();
        if (!x) return std::unexpected(x.error());
        return k == Kind::I1 ? OleVariant::signed_int(k, static_cast<std::int8_t>(*x)) : OleVariant::unsigned_int(k, *x);
    };

    switch (*vt & 0x0FFF) {
        case kVtEmpty: return OleVariant::of(Kind::Empty);
        case kVtNull: return OleVariant::of(Kind::Null);
        case kVtI2: return s16(Kind::I2);
        case kVtI4: case kVtInt: return s32(Kind::I4);
        case kVtR4: return s32(Kind::R4);
        case kVtR8: return s64(Kind::R8);
        case kVtCy: return s64(Kind::Cy);
        case kVtDate: return s64(Kind::Date);
        case kVtBstr: return read_bstr_arm(r);
        case kVtError: case kVtUi4: case kVtUint: return s32(Kind::UI4);
        case kVtBool: {
            auto x = r.u16();
            if (!x) return std::unexpected(x.error());
            // Any non-zero word counts as true, although write_wire_variant sends 0xFFFF.
            return OleVariant::boolean(*x != 0);
        }
        case kVtI1: return s8(Kind::I1);
        case kVtUi1: return s8(Kind::UI1);
        case kVtUi2: return s16(Kind::UI2);
        case kVtI8: return s64(Kind::I8);
        case kVtUi8: return s64(Kind::UI8);
        default: return skip();
    }
}

// Writes the layout that read_wire_variant expects. The type code goes out twice, once as vt and
// once as the 32-bit discriminant that selects the arm.
void write_wire_variant(NdrWriter& w, const OleVariant& v) {
    w.align(8);
    const std::uint16_t vt = v.vt();
    std::u16string units;
    std::uint32_t cl_size = fixed_quadwords(v.kind);
    if (v.kind == Kind::Bstr) {
        units = utf8_to_utf16(v.text);
        // A string takes 20 bytes of head, 4 of pointer, 12 of counts and 2 per unit, rounded up
        // to whole 8-byte units. Three units make 42 bytes, and (6 + 43) / 8 gives 6, that is 48
        // bytes. The text is converted beforehand because the size counts UTF-16 units, not UTF-8
        // bytes.
        cl_size = static_cast<std::uint32_t>((2 * units.size() + 43) / 8);
    }
    w.u32(cl_size);
    w.u32(0);
    w.u16(vt);
    w.u16(0);
    w.u16(0);
    w.u16(0);
    w.u32(vt);
    switch (v.kind) {
        case Kind::Empty: case Kind::Null: case Kind::Unsupported: break;
        case Kind::I1: w.u8(static_cast<std::uint8_t>(v.i)); break;
        case Kind::UI1: w.u8(static_cast<std::uint8_t>(v.u)); break;
        case Kind::I2: w.u16(static_cast<std::uint16_t>(v.i)); break;
        case Kind::UI2: w.u16(static_cast<std::uint16_t>(v.u)); break;
        case Kind::Bool: w.u16(v.b ? 0xFFFF : 0); break;
        case Kind::I4: w.u32(static_cast<std::uint32_t>(v.i)); break;
        case Kind::UI4: w.u32(static_cast<std::uint32_t>(v.u)); break;
        case Kind::R4: w.u32(std::bit_cast<std::uint32_t>(static_cast<float>(v.f))); break;
        case Kind::I8: case Kind::Cy: w.u64(static_cast<std::uint64_t>(v.i)); break;
        case Kind::UI8: w.u64(v.u); break;
        case Kind::R8: case Kind::Date: w.u64(std::bit_cast<std::uint64_t>(v.f)); break;
        case Kind::Bstr: {
            w.unique_pointer();
            const auto n = static_cast<std::uint32_t>(units.size());
            // Capacity in units, length in bytes, then the units that follow: a text of two units
            // writes 2, 4, 2. No terminator is counted or sent.
            w.u32(n);
            w.u32(2 * n);
            w.u32(n);
            for (char16_t c : units) w.u16(static_cast<std::uint16_t>(c));
            break;
        }
    }
}

nlohmann::json ole_variant_to_json(const OleVariant& v) {
    switch (v.kind) {
        case Kind::Empty: case Kind::Null: case Kind::Unsupported: return nullptr;
        case Kind::I1: case Kind::I2: case Kind::I4: case Kind::I8: return v.i;
        case Kind::UI1: case Kind::UI2: case Kind::UI4: case Kind::UI8: return v.u;
        case Kind::R4: case Kind::R8:
            // JSON has no notation for infinity or NaN, so both are reported as null.
            if (!std::isfinite(v.f)) return nullptr;
            return v.f;
        case Kind::Bool: return v.b;
        case Kind::Bstr: return v.text;
        case Kind::Date: {
            // Before 1899-12-30 the fraction counts forward from the negative day, so the
            // fraction's magnitude is added to the whole days in either direction.
            const double t = std::trunc(v.f);
            // Day 25569.5 gives half a day, 43200000000000 ns. Day -1.25 is 06:00 on 1899-12-29:
            // the whole part is -1 and 0.25 is added. Dates beyond the 64-bit nanosecond range are
            // held at its ends.
            return saturate_i64((t - kUnixEpochOleDay + std::abs(v.f - t)) * kNanosPerDay);
        }
        // The stored integer counts ten-thousandths: 12345 becomes 1.2345.
        case Kind::Cy: return static_cast<double>(v.i) / 10000.0;
    }
    return nullptr;
}

// The requested type decides the conversion, not the JSON type, so a number can become a string or
// a boolean. On failure the message names the value and the full type code.
std::expected<OleVariant, std::string> json_to_ole_variant(const nlohmann::json& v, std::uint16_t canonical) {
    auto fail = [&] { return std::unexpected(not_convertible(v, canonical)); };
    switch (canonical & 0x0FFF) {
        case kVtI1: return ranged(v, canonical, Kind::I1, INT8_MIN, INT8_MAX);
        case kVtUi1: return ranged(v, canonical, Kind::UI1, 0, UINT8_MAX);
        case kVtI2: return ranged(v, canonical, Kind::I2, INT16_MIN, INT16_MAX);
        case kVtUi2: return ranged(v, canonical, Kind::UI2, 0, UINT16_MAX);
        case kVtI4: case kVtInt: return ranged(v, canonical, Kind::I4, INT32_MIN, INT32_MAX);
        case kVtUi4: case kVtUint: return ranged(v, canonical, Kind::UI4, 0, UINT32_MAX);
        case kVtI8: return ranged(v, canonical, Kind::I8, kI64Min, kI64Max);
        case kVtUi8: return ranged(v, canonical, Kind::UI8, 0, kU64Max);
        case kVtR4: {
            auto f = value_as_f64(v);
            if (!f) return fail();
            // Narrowing to float and back makes the struct hold the value that will really be
            // sent, rather than a more precise one.
            return OleVariant::real(Kind::R4, static_cast<double>(static_cast<float>(*f)));
        }
        case kVtR8: {
            auto f = value_as_f64(v);
            if (!f) return fail();
            return OleVariant::real(Kind::R8, *f);
        }
        case kVtCy: {
            auto f = value_as_f64(v);
            if (!f) return fail();
            // Rounding matters because a decimal such as 1.2345 is not exact in binary, and its
            // product could land just below 12345 and lose a unit if truncated. Values too large
            // for the scaled integer are held at the limit.
            return OleVariant::signed_int(Kind::Cy, saturate_i64(std::round(*f * 10000.0)));
        }
        case kVtDate: {
            auto f = value_as_f64(v);
            if (!f) return fail();
            const std::int64_t ns = saturate_i64(*f);
            double d = static_cast<double>(ns) / kNanosPerDay + kUnixEpochOleDay;
            // Undoes what ole_variant_to_json does for days before 1899-12-30. On a continuous
            // scale 06:00 on the day before is -0.75; floor gives -1, the fraction is 0.25, and
            // the OLE form is -1.25. Whole days are unchanged.
            if (d < 0) {
                const double whole = std::floor(d);
                d = whole - (d - whole);
            }
            return OleVariant::real(Kind::Date, d);
        }
        case kVtBstr:
            // Anything other than a string is stored as its JSON text, so 12 becomes "12" and null
            // becomes "null".
            return OleVariant::bstr(v.is_string() ? v.get<std::string>() : v.dump());
        case kVtBool: {
            // A text that reads as neither a boolean nor a number is a mistake, not false.
            if (v.is_string()) {
                std::string_view s = v.get_ref<const std::string&>();
                while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
                while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
                // A blank text passes this check, and value_truthy below then decides what it
                // means. The comparison with true and false ignores ASCII case.
                if (!s.empty() && !iequals_ascii(s, "true") && !iequals_ascii(s, "false") && !value_as_f64(v))
                    return fail();
            }
            auto b = value_truthy(v);
            if (!b) return fail();
            return OleVariant::boolean(*b);
        }
        // With no listed type to aim for, the JSON value picks its own. Null, arrays and objects
        // have no counterpart here and fail.
        default:
            if (v.is_boolean()) return OleVariant::boolean(v.get<bool>());
            if (v.is_number_integer()) {
                // An inferred integer is an I4 while it fits, an I8 beyond.
                auto x = integer_reading(v);
                if (x && *x >= INT32_MIN && *x <= INT32_MAX) return OleVariant::signed_int(Kind::I4, static_cast<std::int64_t>(*x));
                // An unsigned number above the signed 64-bit maximum is refused here, since the
                // inferred type does not switch to UI8.
                return ranged(v, canonical, Kind::I8, kI64Min, kI64Max);
            }
            if (v.is_number_float()) return OleVariant::real(Kind::R8, v.get<double>());
            if (v.is_string()) return OleVariant::bstr(v.get<std::string>());
            return fail();
    }
}

// Strict conversion: the first unpaired surrogate fails the call, and its position is given in
// 16-bit units. utf16_to_utf8_lossy is the variant that cannot fail.
OpcDaResult<std::string> utf16_to_utf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t k = 0; k < units.size(); ++k) {
        const char16_t c = units[k];
        // The length test comes before the look at the next unit, so a high surrogate at the very
        // end is treated as unpaired.
        if (c >= 0xD800 && c <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
            // Each surrogate carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The extra step of k then passes over the low half, which would otherwise be seen as
            // unpaired.
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (units[k + 1] - 0xDC00));
            ++k;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return std::unexpected(OpcDaError::decode(
                fmt::format("invalid UTF-16: unpaired surrogate 0x{:04X} at unit {}", static_cast<unsigned>(c), k)));
        } else {
            append_utf8(out, c);
        }
    }
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t k = 0; k < units.size(); ++k) {
        const char16_t c = units[k];
        if (c >= 0xD800 && c <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (units[k + 1] - 0xDC00));
            ++k;
        } else {
            // One U+FFFD stands in for each unpaired surrogate, and the unit after it is still
            // decoded on its own.
            append_utf8(out, (c >= 0xD800 && c <= 0xDFFF) ? U'\uFFFD' : static_cast<char32_t>(c));
        }
    }
    return out;
}

}  // namespace wb::io::opc_da
