/*
 * Turns a value of any kind into the bit pattern of an integer with a given width and sign, or an
 * error. Integers are range-checked as they are, floats are truncated first, and text is tried as
 * a decimal, then as a literal, then as a float. Checks on integers run in 128 bits, so signed and
 * unsigned 64-bit values compare without wrapping. The result is two's complement in the low bits,
 * with zeros above.
 */
#include "decoders/text_scan.hpp"
#include "decoders/types.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace wb::types {

EncodeError out_of_range(std::string_view value_text, std::string_view type_name, std::string_view range) {
    return EncodeError{fmt::format("value {} is out of range for {} ({})", value_text, type_name, range)};
}

std::string value_text(const TypedValue& v) {
    switch (v.kind()) {
    case ValueKind::Bool: return v.as_bool() ? "true" : "false";
    case ValueKind::Int: return std::to_string(v.as_int());
    case ValueKind::UInt: return std::to_string(v.as_uint());
    case ValueKind::Float: return text::format_f64_short(v.as_float());
    case ValueKind::Text: return std::string(text::trim_space(v.as_text()));
    case ValueKind::Bytes: return describe(v);
    case ValueKind::Failed: break;
    }
    return "?";
}

namespace {

using text::i128;

struct IntRange {
    i128 min, max;
};

// Both ends are inclusive: 8 bits give -128 to 127 signed and 0 to 255 unsigned. A signed type
// needs at least 1 bit, or bits - 1 wraps.
IntRange range_of(unsigned bits, bool is_signed) {
    if (is_signed) return {-(i128{1} << (bits - 1)), (i128{1} << (bits - 1)) - 1};
    return {0, (i128{1} << bits) - 1};
}

std::string range_text(const IntRange& r) {
    return fmt::format("{} to {}", text::format_i128(r.min), text::format_i128(r.max));
}

std::uint64_t low_bits(i128 v, unsigned bits) {
    auto u = static_cast<std::uint64_t>(v);
    // Shifting a 64-bit one by 64 is undefined, hence the separate case. For narrower types the
    // mask cuts the sign extension: -1 in 12 bits becomes 0xFFF.
    return bits == 64 ? u : u & ((std::uint64_t{1} << bits) - 1);
}

// Float rule: truncated toward zero, then checked against the type.
std::expected<std::uint64_t, EncodeError> from_float(double f, std::string_view shown, unsigned bits, bool is_signed,
                                                     std::string_view type_name) {
    auto r = range_of(bits, is_signed);
    double t = std::trunc(f);
    // Bounds as exact powers of two: min is -2^(bits-1) or 0, max + 1 is 2^(bits-1) or 2^bits.
    double lo = is_signed ? -std::ldexp(1.0, static_cast<int>(bits) - 1) : 0.0;
    double hi = std::ldexp(1.0, static_cast<int>(is_signed ? bits - 1 : bits));
    // The upper test is strict because 2^64 - 1 has no exact double and would round up to 2^64. As
    // t is already truncated, 255.9 fits 8 unsigned bits as 255 and -0.5 passes as 0. Infinities
    // fail the bounds.
    if (std::isnan(f) || !(t >= lo && t < hi)) return std::unexpected(out_of_range(shown, type_name, range_text(r)));
    // Goes through int64 because converting a negative double straight to an unsigned type is
    // undefined.
    if (is_signed) return low_bits(static_cast<i128>(static_cast<std::int64_t>(t)), bits);
    return static_cast<std::uint64_t>(t);
}

}  // namespace

std::expected<std::uint64_t, EncodeError> integer_bits(const TypedValue& v, unsigned bits, bool is_signed,
                                                       std::string_view type_name) {
    auto r = range_of(bits, is_signed);
    auto check = [&](i128 x, std::string_view shown) -> std::expected<std::uint64_t, EncodeError> {
        if (x < r.min || x > r.max) return std::unexpected(out_of_range(shown, type_name, range_text(r)));
        return low_bits(x, bits);
    };
    switch (v.kind()) {
    case ValueKind::Bool: return v.as_bool() ? 1 : 0;
    case ValueKind::Int: return check(v.as_int(), std::to_string(v.as_int()));
    case ValueKind::UInt: return check(static_cast<i128>(v.as_uint()), std::to_string(v.as_uint()));
    case ValueKind::Float: return from_float(v.as_float(), text::format_f64_short(v.as_float()), bits, is_signed, type_name);
    case ValueKind::Text: {
        auto s = text::trim_space(v.as_text());
        auto d = text::parse_decimal_int(s, is_signed);
        if (d.status == text::NumStatus::Ok) {
            i128 x = d.negative ? -static_cast<i128>(d.magnitude) : static_cast<i128>(d.magnitude);
            // The magnitude test stops huge numbers whose cast to i128 wrapped into range. A
            // decimal that doesn't fit is not refused here but passes on to the next readings.
            if (d.magnitude <= (text::u128{1} << 64) && x >= r.min && x <= r.max) return low_bits(x, bits);
        }
        if (auto lit = parse_int_literal(v.as_text())) {
            // A radix literal spells a bit pattern: it may use the signed or the unsigned reading.
            i128 x = *lit;
            // For 8 bits this admits -128 to 255, so a literal worth 255 fits a signed type and is
            // stored as 0xFF, which reads back as -1. At 64 bits the low 64 bits are taken without
            // a test.
            if (bits == 64 || (x >= -(i128{1} << (bits - 1)) && x < (i128{1} << bits))) return low_bits(x, bits);
            return std::unexpected(out_of_range(s, type_name, range_text(r)));
        }
        // Text such as "12.7" is truncated like a float value, giving 12; a range error quotes the
        // trimmed text.
        if (auto f = text::parse_f64(s)) return from_float(*f, s, bits, is_signed, type_name);
        // No reading worked, so the error carries no range message; bytes and failed values end
        // the same way below.
        return std::unexpected(EncodeError{});
    }
    case ValueKind::Bytes:
    case ValueKind::Failed: break;
    }
    return std::unexpected(EncodeError{});
}

}  // namespace wb::types
