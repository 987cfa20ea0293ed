/*
 * Converts between JSON and TypedValue, and reads loose JSON as a bool, an integer or a double.
 * The two conversions are not exact opposites: a non-finite float becomes JSON null, which
 * value_to_typed refuses. The loose readers accept booleans, numbers and suitable text, and give
 * nullopt for null, arrays and objects.
 */
#include "wirebench/core/typed_value.hpp"

#include "decoders/text_scan.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/core/decoder.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace wb {

TypedValue TypedValue::unsigned_integer(std::uint64_t v) {
    // Numbers that fit are stored as Int, so the same number does not end up in two kinds. 5
    // becomes Int, while 2^63 becomes UInt.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return integer(static_cast<std::int64_t>(v));
    return TypedValue(std::in_place_index<6>, v);
}

ValueKind TypedValue::kind() const {
    // Follows the order of the variant's alternatives, where the unsigned integer sits last at
    // index 6. Changing the variant means changing this table and the in_place_index above.
    static constexpr ValueKind kByIndex[] = {ValueKind::Failed, ValueKind::Bool,  ValueKind::Int, ValueKind::Float,
                                             ValueKind::Text,   ValueKind::Bytes, ValueKind::UInt};
    return kByIndex[v_.index()];
}

std::string describe(const TypedValue& v) {
    switch (v.kind()) {
    case ValueKind::Bool: return v.as_bool() ? "Bool(true)" : "Bool(false)";
    case ValueKind::Int: return fmt::format("Int({})", v.as_int());
    case ValueKind::UInt: return fmt::format("UInt({})", v.as_uint());
    case ValueKind::Float: return fmt::format("Float({})", text::format_f64_short(v.as_float()));
    case ValueKind::Text: return fmt::format("Text(\"{}\")", v.as_text());
    case ValueKind::Bytes: return fmt::format("Bytes({})", hex_bytes(v.as_bytes()));
    case ValueKind::Failed: break;
    }
    return "Failed";
}

std::ostream& operator<<(std::ostream& os, const TypedValue& v) { return os << describe(v); }

std::optional<nlohmann::json> typed_value_to_json(const TypedValue& v) {
    switch (v.kind()) {
    case ValueKind::Bool: return nlohmann::json(v.as_bool());
    case ValueKind::Int: {
        std::int64_t i = v.as_int();
        if (i < 0) return nlohmann::json(i);
        // Non-negative numbers are stored as unsigned, the type that the nlohmann parser also
        // gives them.
        return nlohmann::json(static_cast<std::uint64_t>(i));
    }
    case ValueKind::UInt: return nlohmann::json(v.as_uint());
    case ValueKind::Float: {
        double f = v.as_float();
        // JSON has no NaN or infinity. Null still counts as a result here, unlike Failed, which
        // gives nullopt.
        if (!std::isfinite(f)) return nlohmann::json(nullptr);
        return nlohmann::json(f);
    }
    case ValueKind::Text: return nlohmann::json(v.as_text());
    case ValueKind::Bytes: {
        auto arr = nlohmann::json::array();
        // nlohmann::json has no reserve of its own, so it is called on the underlying array.
        arr.get_ref<nlohmann::json::array_t&>().reserve(v.as_bytes().size());
        for (auto b : v.as_bytes()) arr.push_back(static_cast<std::uint64_t>(b));
        return arr;
    }
    case ValueKind::Failed: break;
    }
    return std::nullopt;
}

// g++ 12 at -O2 claims the moved-from TypedValue's variant frees a non-heap object (the
// string's inline buffer seen as the vector alternative); the warning is spurious.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
std::expected<TypedValue, std::string> value_to_typed(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::boolean: return TypedValue::boolean(value.get<bool>());
    case T::number_integer: return TypedValue::integer(value.get<std::int64_t>());
    case T::number_unsigned: return TypedValue::unsigned_integer(value.get<std::uint64_t>());
    case T::number_float: return TypedValue::real(value.get<double>());
    case T::string: return TypedValue::text(value.get<std::string>());
    case T::array: {
        std::vector<std::uint8_t> out;
        out.reserve(value.size());
        for (const auto& e : value) {
            // Parsed numbers are unsigned, while those built from a C++ int are signed, so both
            // are accepted. An unsigned value of 2^63 or more also reaches the second test, where
            // it reads as negative and is refused. An empty array gives empty bytes.
            bool ok = (e.is_number_unsigned() && e.get<std::uint64_t>() < 256) ||
                      (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() < 256);
            if (!ok) return std::unexpected(std::string("a byte array must contain only integers 0..=255"));
            out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
        }
        return TypedValue::bytes(std::move(out));
    }
    default: break;
    }
    // Null and objects end up here. The replace handler keeps dump from throwing on strings that
    // are not valid UTF-8.
    return std::unexpected(
        fmt::format("cannot write value {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}
#pragma GCC diagnostic pop

namespace {

// The limits are tested before the cast because an out-of-range cast is undefined behaviour. 1e300
// gives the maximum and -3.9 gives -3.
std::int64_t saturate_i64(double f) {
    if (std::isnan(f)) return 0;
    if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);  // truncates toward zero
}

double number_as_f64(const nlohmann::json& v) {
    // Unsigned goes first because is_number_integer is true for it as well, and reading 2^63 or
    // more as signed would turn it negative.
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

}  // namespace

std::optional<bool> value_truthy(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    // Any number other than zero is true, and so is NaN, since it compares unequal to 0.
    if (value.is_number()) return number_as_f64(value) != 0.0;
    if (value.is_string()) return text_truthy(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::int64_t> value_as_i64(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return saturate_i64(value.get<double>());
    if (value.is_string()) {
        auto s = text::trim_space(value.get_ref<const std::string&>());
        // Whole numbers are tried before floats because a double carries only 53 bits:
        // 9007199254740993 would come back as 9007199254740992. Text such as "2.7" reaches the
        // last step and is cut to 2.
        if (auto i = text::parse_i64(s)) return i;
        if (auto lit = parse_int_literal(s)) return lit;
        if (auto f = text::parse_f64(s)) return saturate_i64(*f);
    }
    return std::nullopt;
}

std::optional<double> value_as_f64(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return number_as_f64(value);
    if (value.is_string()) {
        auto s = text::trim_space(value.get_ref<const std::string&>());
        // The reverse order of value_as_i64: the result is a double anyway, so integer literals
        // are only the fallback for text the float parser refuses.
        if (auto f = text::parse_f64(s)) return f;
        if (auto lit = parse_int_literal(s)) return static_cast<double>(*lit);
    }
    return std::nullopt;
}

}  // namespace wb
