#pragma once
// Decoded values and their conversions to and from JSON values.
//
// A TypedValue is what a data type (decoder.hpp) makes of raw device bytes and what it turns
// back into bytes for a write. Values travel through the rest of the system as JSON; the
// functions below are the only bridge between the two.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace wb {

// The fixed tag numbers of the value kinds. UInt carries the unsigned 64-bit integers of 2^63
// and above, which no Int can hold; every smaller integer is an Int.
enum class ValueKind : std::uint8_t {
    Bool = 0,
    Int = 1,
    Float = 2,
    Text = 3,
    Bytes = 4,
    UInt = 5,
    Failed = 255,  // only a decode result: the bytes do not form a value
};

class TypedValue {
public:
    TypedValue() = default;  // Failed

    static TypedValue boolean(bool v) { return TypedValue(std::in_place_index<1>, v); }
    static TypedValue integer(std::int64_t v) { return TypedValue(std::in_place_index<2>, v); }
    // An Int when the value fits one, else a UInt.
    static TypedValue unsigned_integer(std::uint64_t v);
    static TypedValue real(double v) { return TypedValue(std::in_place_index<3>, v); }
    static TypedValue text(std::string v) { return TypedValue(std::in_place_index<4>, std::move(v)); }
    static TypedValue bytes(std::vector<std::uint8_t> v) { return TypedValue(std::in_place_index<5>, std::move(v)); }
    static TypedValue failed() { return TypedValue(); }

    ValueKind kind() const;
    bool is_failed() const { return v_.index() == 0; }

    // Accessors of one kind each; calling one for another kind is a programming error
    // (std::bad_variant_access).
    bool as_bool() const { return std::get<1>(v_); }
    std::int64_t as_int() const { return std::get<2>(v_); }
    double as_float() const { return std::get<3>(v_); }
    const std::string& as_text() const { return std::get<4>(v_); }
    const std::vector<std::uint8_t>& as_bytes() const { return std::get<5>(v_); }
    std::uint64_t as_uint() const { return std::get<6>(v_); }

    // Floats compare as IEEE numbers (NaN differs from itself).
    friend bool operator==(const TypedValue&, const TypedValue&) = default;

private:
    struct FailedTag {
        friend bool operator==(FailedTag, FailedTag) = default;
    };
    using Storage = std::variant<FailedTag, bool, std::int64_t, double, std::string,
                                 std::vector<std::uint8_t>, std::uint64_t>;
    template <std::size_t I, class Arg>
    TypedValue(std::in_place_index_t<I> index, Arg&& arg) : v_(index, std::forward<Arg>(arg)) {}
    Storage v_;
};

// A readable form for logs and test failures: Bool(true), Int(-5), Float(1.5), Text("ab"),
// Bytes(01 ff), UInt(18446744073709551615), Failed.
std::string describe(const TypedValue& v);
std::ostream& operator<<(std::ostream& os, const TypedValue& v);

// ---------------------------------------------------------------------------------------------
// JSON conversions

// Bool → boolean, Int → integer (unsigned when not negative), UInt → unsigned integer,
// Float → number (NaN and the infinities → null), Text → string, Bytes → array of 0..255.
// Failed has no JSON value: the caller reports "decode failed".
std::optional<nlohmann::json> typed_value_to_json(const TypedValue& v);

// The value a JSON value asks to write: boolean → Bool; integer → Int (UInt above the signed
// range); other numbers → Float; string → Text; array of integers 0..255 → Bytes. Errors:
// "a byte array must contain only integers 0..=255", "cannot write value {}" (null, object).
std::expected<TypedValue, std::string> value_to_typed(const nlohmann::json& value);

// Lenient readers for drivers; none when the JSON value has no such reading.
//  value_truthy: boolean itself; number non-zero; string by text_truthy; else none.
//  value_as_i64: boolean 1/0; unsigned integers keep their 64 bits; floats truncated and
//    saturated (NaN 0); strings trimmed, then decimal, then radix literal, then float.
//  value_as_f64: boolean 1.0/0.0; numbers; strings trimmed, then float, then radix literal.
std::optional<bool> value_truthy(const nlohmann::json& value);
std::optional<std::int64_t> value_as_i64(const nlohmann::json& value);
std::optional<double> value_as_f64(const nlohmann::json& value);

}  // namespace wb
