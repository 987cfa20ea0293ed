// Bool, the integers of 8 to 64 bits, Half, Single, Double and Q15.16.

#include "decoders/text_scan.hpp"
#include "decoders/types.hpp"

#include <cmath>
#include <limits>

namespace wb::types {
namespace {

// Converts between raw bytes and numeric values for the types that fit in 64 bits. Decoding loads
// the bytes in the type's order and reinterprets the bits; encoding turns the value into that bit
// pattern, refuses what does not fit, and stores it in the same order. Float-like types share one
// rule: infinity is written only if the input asked for it, never as the result of overflow. The
// instances handed out at the end are stateless and shared.
constexpr bool kBig = true;
constexpr bool kLittle = false;

using Bytes = std::vector<std::uint8_t>;

template <unsigned N, bool Big>
Bytes store(std::uint64_t v) {
    Bytes out(N);
    // The buffer must already have N bytes, since store_uint writes through a bare pointer.
    store_uint<N, Big>(out.data(), v);
    return out;
}

// ---------------------------------------------------------------------------------------------

class BoolType final : public Decoder {
public:
    std::string_view name() const override { return "Bool"; }
    std::uint32_t bit_width() const override { return 1; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        // An empty slice is false rather than Failed: a bit that was cut away reads as clear.
        return TypedValue::boolean(!b.empty() && (b[0] & 1) != 0);
    }
    EncodeResult encode(const TypedValue& v) const override {
        bool on = false;
        switch (v.kind()) {
        case ValueKind::Bool: on = v.as_bool(); break;
        case ValueKind::Int: on = v.as_int() != 0; break;
        case ValueKind::UInt: on = true; break;  // never zero
        // NaN compares unequal to 0.0 and would count as true without the second test.
        case ValueKind::Float: on = v.as_float() != 0.0 && !std::isnan(v.as_float()); break;
        case ValueKind::Text: on = text_truthy(v.as_text()); break;
        case ValueKind::Bytes:
            // True if at least one byte is set; an empty sequence is false.
            for (auto x : v.as_bytes()) on = on || x != 0;
            break;
        case ValueKind::Failed: return std::unexpected(EncodeError{});
        }
        return Bytes{static_cast<std::uint8_t>(on ? 1 : 0)};
    }
};

// ---------------------------------------------------------------------------------------------

template <unsigned N, bool Signed, bool Big>
class IntType final : public Decoder {
public:
    explicit IntType(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    std::uint32_t bit_width() const override { return N * 8; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        if (b.size() < N) return TypedValue::failed();
        std::uint64_t u = load_uint<N, Big>(b.data());
        if constexpr (Signed) {
            // Moves the sign bit up to bit 63, so that the signed right shift copies it back down.
            // For Int8, 0xFE is shifted by 56 both ways and gives -2.
            constexpr unsigned shift = 64 - N * 8;
            return TypedValue::integer(static_cast<std::int64_t>(u << shift) >> shift);
        } else if constexpr (N < 8) {
            return TypedValue::integer(static_cast<std::int64_t>(u));  // always within Int
        } else {
            // The upper half of this range does not fit a signed 64-bit integer.
            return TypedValue::unsigned_integer(u);
        }
    }
    EncodeResult encode(const TypedValue& v) const override {
        // All kinds go through integer_bits, which gets the width and signedness as limits; its
        // error is passed on unchanged.
        auto bits = integer_bits(v, N * 8, Signed, name_);
        if (!bits) return std::unexpected(std::move(bits.error()));
        return store<N, Big>(*bits);
    }

private:
    std::string_view name_;
};

// ---------------------------------------------------------------------------------------------
// Half precision, converted exactly in both directions (to half: nearest, ties to even).

double half_to_double(std::uint16_t h) {
    bool neg = (h & 0x8000) != 0;
    unsigned exp = (h >> 10) & 0x1F;
    unsigned mant = h & 0x3FF;
    double v;
    if (exp == 0) {
        // Subnormals have no implicit leading bit and count in steps of 2^-24; zero falls out of
        // the same formula.
        v = std::ldexp(static_cast<double>(mant), -24);
    } else if (exp == 31) {
        if (mant == 0) {
            v = std::numeric_limits<double>::infinity();
        } else {
            // Keep the payload in the top mantissa bits, as the hardware conversions do.
            std::uint64_t bits = (std::uint64_t{0x7FF} << 52) | (std::uint64_t{mant} << 42);
            v = std::bit_cast<double>(bits);
        }
    } else {
        // Adds the implicit bit. The exponent loses the bias of 15 and another 10 because the
        // mantissa is taken as an integer: 0x3C00 gives 1024 * 2^-10 = 1.
        v = std::ldexp(static_cast<double>(mant | 0x400), static_cast<int>(exp) - 25);
    }
    // Negating last keeps the sign of zero, so 0x8000 becomes -0.0.
    return neg ? -v : v;
}

std::uint16_t double_to_half(double x) {
    // signbit also sees the sign of -0.0, which a comparison with zero would miss.
    std::uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    if (std::isnan(x)) {
        auto bits = std::bit_cast<std::uint64_t>(x);
        // Takes back the payload bits that half_to_double put there. The quiet bit in 0x7E00 keeps
        // the mantissa nonzero; otherwise a NaN with only low payload bits would turn into
        // infinity.
        return static_cast<std::uint16_t>(sign | 0x7E00 | ((bits >> 42) & 0x3FF));
    }
    double a = std::fabs(x);
    // 65520 lies halfway between 65504 and 65536, and the tie goes to the even side, which is up.
    if (a >= 65520.0) return sign | 0x7C00;  // rounds beyond the largest finite half (65504)
    if (a < std::ldexp(1.0, -14)) {
        // Subnormal (or zero): a multiple of 2^-24; exact scaling, then ties-to-even rounding.
        auto m = static_cast<std::uint16_t>(std::nearbyint(std::ldexp(a, 24)));
        return sign | m;  // m == 1024 is the smallest normal, whose bits are exactly that
    }
    int e;
    (void)std::frexp(a, &e);  // a = f * 2^e, f in [0.5, 1): the leading bit is 2^(e-1)
    int exp = e - 1;
    // Scales the leading bit to 1024, leaving ten mantissa bits before rounding. nearbyint follows
    // the current rounding mode, so ties go to even only under the default one.
    auto m = static_cast<std::uint32_t>(std::nearbyint(std::ldexp(a, 10 - exp)));  // 1024..2048
    // Rounding can carry into the next power of two: 1.9999 gives 2048, which becomes 1024 with
    // exponent 1, that is 2.0.
    if (m == 2048) m = 1024, ++exp;
    if (exp > 15) return sign | 0x7C00;
    // Subtracting 1024 drops the implicit bit. For 1.0, exp is 0 and m is 1024, which gives
    // 0x3C00.
    return static_cast<std::uint16_t>(sign | ((exp + 15) << 10) | (m - 1024));
}

// Whether a value asks for infinity (or NaN) itself: a non-finite Float, or a text such as
// "inf" or "-Infinity". Any other input that ends up infinite was a finite number too large for
// the type, which would be stored as infinity instead of the number: it is refused.
bool asks_non_finite(const TypedValue& v) {
    if (v.kind() == ValueKind::Float) return !std::isfinite(v.as_float());
    if (v.kind() != ValueKind::Text) return false;
    std::string_view t = text::trim_space(v.as_text());
    // Strips a single sign, so "--inf" does not match.
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    return iequals_ascii(t, "inf") || iequals_ascii(t, "infinity") || iequals_ascii(t, "nan");
}

// The range of the float-like types in the refusal text: their largest finite magnitudes.
constexpr std::string_view kHalfRange = "-65504 to 65504";
// The largest float, written with the digits of its double value.
constexpr std::string_view kSingleRange = "-3.4028234663852886e+38 to 3.4028234663852886e+38";
constexpr std::string_view kDoubleRange = "-1.7976931348623157e+308 to 1.7976931348623157e+308";

// The 64-bit value of a non-text input for the float-like types; nothing for Bytes.
std::optional<double> numeric_input(const TypedValue& v) {
    // Text gives nothing here either, so callers must parse it themselves first. Integers beyond
    // 2^53 may be rounded.
    switch (v.kind()) {
    case ValueKind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case ValueKind::Int: return static_cast<double>(v.as_int());
    case ValueKind::UInt: return static_cast<double>(v.as_uint());
    case ValueKind::Float: return v.as_float();
    default: return std::nullopt;
    }
}

// Encoding goes through double, whatever the input kind, and leaves the rounding to
// double_to_half.
template <bool Big>
class HalfType final : public Decoder {
public:
    std::string_view name() const override { return Big ? "Half BigEndian" : "Half LittleEndian"; }
    std::uint32_t bit_width() const override { return 16; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        if (b.size() < 2) return TypedValue::failed();
        return TypedValue::real(half_to_double(static_cast<std::uint16_t>(load_uint<2, Big>(b.data()))));
    }
    EncodeResult encode(const TypedValue& v) const override {
        std::optional<double> x = v.kind() == ValueKind::Text ? text::parse_f64(v.as_text()) : numeric_input(v);
        if (!x) return std::unexpected(EncodeError{});
        const std::uint16_t h = double_to_half(*x);
        // Matches infinity of either sign but not NaN, whose mantissa is nonzero. So 65519 is
        // stored as 65504, while 70000 is refused.
        if ((h & 0x7FFF) == 0x7C00 && !asks_non_finite(v)) return std::unexpected(out_of_range(value_text(v), name(), kHalfRange));
        return store<2, Big>(h);
    }
};

// ---------------------------------------------------------------------------------------------

template <class F, bool Big>
class FloatType final : public Decoder {
    // The width follows from F, and U must have the same size for bit_cast to compile.
    static constexpr unsigned N = sizeof(F);
    using U = std::conditional_t<N == 4, std::uint32_t, std::uint64_t>;

public:
    explicit FloatType(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    std::uint32_t bit_width() const override { return N * 8; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        if (b.size() < N) return TypedValue::failed();
        auto u = static_cast<U>(load_uint<N, Big>(b.data()));
        return TypedValue::real(static_cast<double>(std::bit_cast<F>(u)));
    }
    EncodeResult encode(const TypedValue& v) const override {
        std::optional<F> x;
        switch (v.kind()) {
        case ValueKind::Bool: x = v.as_bool() ? F{1} : F{0}; break;
        // Converted straight to F rather than through numeric_input: going through double first
        // could round twice for Single.
        case ValueKind::Int: x = static_cast<F>(v.as_int()); break;
        case ValueKind::UInt: x = static_cast<F>(v.as_uint()); break;
        case ValueKind::Float: x = static_cast<F>(v.as_float()); break;
        case ValueKind::Text: {
            auto s = text::trim_space(v.as_text());
            // Parsed in the target precision for the same reason.
            if constexpr (N == 4) x = text::parse_f32(s);
            else x = text::parse_f64(s);
            if (!x) {
                // Second chance for integer notations that the floating-point parser does not
                // accept.
                if (auto lit = parse_int_literal(v.as_text())) x = static_cast<F>(*lit);
            }
            break;
        }
        default: break;
        }
        if (!x) return std::unexpected(EncodeError{});
        // A finite input that became infinite has overflowed, such as 1e39 for Single. NaN passes,
        // as isinf is false for it.
        if (std::isinf(*x) && !asks_non_finite(v)) {
            return std::unexpected(out_of_range(value_text(v), name(), N == 4 ? kSingleRange : kDoubleRange));
        }
        return store<N, Big>(std::bit_cast<U>(*x));
    }

private:
    std::string_view name_;
};

// ---------------------------------------------------------------------------------------------
// Q15.16: a signed 32-bit count of 1/65536.

template <bool Big>
class Q1516Type final : public Decoder {
public:
    std::string_view name() const override { return Big ? "Q15.16 BigEndian" : "Q15.16 LittleEndian"; }
    std::uint32_t bit_width() const override { return 32; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        if (b.size() < 4) return TypedValue::failed();
        auto raw = static_cast<std::int32_t>(static_cast<std::uint32_t>(load_uint<4, Big>(b.data())));
        // Exact, since a double holds any 32-bit integer and the divisor is a power of two:
        // 0xFFFF8000 is -32768 and gives -0.5.
        return TypedValue::real(raw / 65536.0);
    }
    EncodeResult encode(const TypedValue& v) const override {
        std::optional<double> x = v.kind() == ValueKind::Text ? text::parse_f64(text::trim_space(v.as_text()))
                                                              : numeric_input(v);
        if (!x) return std::unexpected(EncodeError{});
        // Drops what is finer than 1/65536, toward zero: 1.5 becomes 98304, and 0.00001 becomes 0.
        double t = std::trunc(*x * 65536.0);
        // NaN needs its own test because both comparisons are false for it. Checking before the
        // cast matters: converting a double that does not fit is undefined behaviour.
        if (std::isnan(t) || t < -2147483648.0 || t > 2147483647.0)
            return std::unexpected(out_of_range(value_text(v), name(), "-32768 to 32767.9999847412109375"));
        return store<4, Big>(static_cast<std::uint32_t>(static_cast<std::int32_t>(t)));
    }
};

}  // namespace

const Decoder& bool_type() {
    static const BoolType t;
    return t;
}

// For one byte the order is ignored. Any size other than 1, 2 or 4 selects the 64-bit types, so
// callers must pass a valid one.
const Decoder& int_type(unsigned bytes, bool is_signed, ByteOrder order) {
    static const IntType<1, true, kLittle> i8("Int8");
    static const IntType<1, false, kLittle> u8("UInt8");
    static const IntType<2, true, kLittle> i16le("Int16 LittleEndian");
    static const IntType<2, true, kBig> i16be("Int16 BigEndian");
    static const IntType<2, false, kLittle> u16le("UInt16 LittleEndian");
    static const IntType<2, false, kBig> u16be("UInt16 BigEndian");
    static const IntType<4, true, kLittle> i32le("Int32 LittleEndian");
    static const IntType<4, true, kBig> i32be("Int32 BigEndian");
    static const IntType<4, false, kLittle> u32le("UInt32 LittleEndian");
    static const IntType<4, false, kBig> u32be("UInt32 BigEndian");
    static const IntType<8, true, kLittle> i64le("Int64 LittleEndian");
    static const IntType<8, true, kBig> i64be("Int64 BigEndian");
    static const IntType<8, false, kLittle> u64le("UInt64 LittleEndian");
    static const IntType<8, false, kBig> u64be("UInt64 BigEndian");
    switch (bytes) {
    // The two operands are unrelated classes, so one is cast to the common base to give the
    // conditional a type.
    case 1: return is_signed ? static_cast<const Decoder&>(i8) : u8;
    case 2: return is_signed ? by_order(order, i16le, i16be) : by_order(order, u16le, u16be);
    case 4: return is_signed ? by_order(order, i32le, i32be) : by_order(order, u32le, u32be);
    default: return is_signed ? by_order(order, i64le, i64be) : by_order(order, u64le, u64be);
    }
}

// Byte order is part of the class, so each order has its own instance and by_order picks one per
// call.
const Decoder& half_type(ByteOrder order) {
    static const HalfType<kLittle> le;
    static const HalfType<kBig> be;
    return by_order(order, le, be);
}

const Decoder& single_type(ByteOrder order) {
    // Unlike HalfType, FloatType takes its name from here, since the template serves both Single
    // and Double.
    static const FloatType<float, kLittle> le("Single LittleEndian");
    static const FloatType<float, kBig> be("Single BigEndian");
    return by_order(order, le, be);
}

const Decoder& double_type(ByteOrder order) {
    static const FloatType<double, kLittle> le("Double LittleEndian");
    static const FloatType<double, kBig> be("Double BigEndian");
    return by_order(order, le, be);
}

const Decoder& q15_16_type(ByteOrder order) {
    // As with the other types, the reference stays valid until the program ends.
    static const Q1516Type<kLittle> le;
    static const Q1516Type<kBig> be;
    return by_order(order, le, be);
}

}  // namespace wb::types
