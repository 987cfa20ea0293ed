#pragma once
// Text scanning shared by the data types, the JSON readers and the value search: white space,
// decimal numbers in the exact syntax the decoders accept, and number formatting for messages.
// Everything here works on views and allocates nothing unless it returns a string.

#include "wirebench/core/ascii.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wb::text {

using u128 = unsigned __int128;
using i128 = __int128;

// Unicode White_Space removed at both ends.
std::string_view trim_space(std::string_view s);

// Calls f(piece) for every run of non-white-space characters (Unicode White_Space separates).
template <class F>
void for_each_word(std::string_view s, F&& f);

// Length of the Unicode White_Space character at the start of s, 0 if none.
std::size_t space_prefix(std::string_view s);

enum class NumStatus : std::uint8_t { Ok, Syntax, Overflow };

// A decimal integer as sign and magnitude: [sign] digits, nothing else. `allow_minus` false
// refuses "-" as a syntax error (the unsigned types' rule).
struct DecimalInt {
    NumStatus status = NumStatus::Syntax;
    bool negative = false;
    u128 magnitude = 0;
};
DecimalInt parse_decimal_int(std::string_view s, bool allow_minus);

std::optional<std::int64_t> parse_i64(std::string_view s);   // optional "+" or "-"
std::optional<std::uint64_t> parse_u64(std::string_view s);  // optional "+"
std::optional<std::uint32_t> parse_u32(std::string_view s);  // optional "+"
// The value as a signed 128-bit number, or how it failed.
NumStatus parse_i128(std::string_view s, i128& out);
// Unsigned 128-bit; a "-" with a non-zero magnitude is an overflow (below the range).
NumStatus parse_u128(std::string_view s, u128& out);

// Decimal floating-point text: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits],
// or inf, infinity, nan in any letter case with an optional sign. Overflow gives an infinity,
// underflow a zero. No white space anywhere.
std::optional<double> parse_f64(std::string_view s);
std::optional<float> parse_f32(std::string_view s);

// One hexadecimal number of any length (optional "+", no prefix), within 0..=max.
std::optional<std::uint64_t> parse_hex(std::string_view s, std::uint64_t max);

// Shortest text that reads back as the same double, without exponent ("1.5", "100", "-0",
// "NaN", "inf", "-inf").
std::string format_f64_fixed(double v);
// Shortest round-trip text, exponent allowed (for messages).
std::string format_f64_short(double v);
std::string format_u128(u128 v);
std::string format_i128(i128 v);

using wb::iequals_ascii;

// ---------------------------------------------------------------------------------------------

template <class F>
void for_each_word(std::string_view s, F&& f) {
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size()) {
            auto n = space_prefix(s.substr(i));
            if (n == 0) break;
            i += n;
        }
        if (i >= s.size()) break;
        std::size_t start = i;
        while (i < s.size() && space_prefix(s.substr(i)) == 0) ++i;
        f(s.substr(start, i - start));
    }
}

}  // namespace wb::text
