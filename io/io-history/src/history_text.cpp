/*
 * Turns recorded texts into booleans, numbers or plain text, and values written to the cursor into
 * milliseconds. The text parsers here accept a text only as a whole and return nothing otherwise,
 * which lets the callers try one form after another. Recorded values and cursor times share the
 * integer parser, while a cursor time given as a floating-point number goes through a saturating
 * conversion.
 */
#include "history_text.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/log/file_parser.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace wb::io::history {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value truncated toward zero, held to the signed 64-bit range; NaN gives 0.
std::int64_t saturate(double v) {
    if (std::isnan(v)) return 0;
    // As a double this constant rounds up to 2^63, one past the largest integer, hence the >=.
    // Casting a value outside the range would be undefined, so both limits are tested before the
    // cast.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

}  // namespace

std::optional<bool> history_bool_word(std::string_view text) {
    // The lower-case "on" and "off" count as well.
    if (text == "True" || text == "true" || text == "TRUE" || text == "On" || text == "ON" || text == "on") return true;
    if (text == "False" || text == "false" || text == "FALSE" || text == "Off" || text == "OFF" || text == "off") {
        return false;
    }
    return std::nullopt;
}

std::optional<std::int64_t> history_decimal_i64(std::string_view text) {
    const bool plus = !text.empty() && text[0] == '+';
    if (plus) text.remove_prefix(1);
    // std::from_chars takes a minus but no plus, so the plus was removed above. A minus is skipped
    // here only if there was no plus; otherwise "+-5" would pass as -5.
    const std::string_view digits = !plus && !text.empty() && text[0] == '-' ? text.substr(1) : text;
    if (digits.empty() || !is_digit(digits[0])) return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Refuses trailing characters as in "12a" and numbers beyond the range; history_value_of then
    // tries such a text as a floating-point number.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<double> history_float(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (iequals_ascii(text, "inf") || iequals_ascii(text, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (iequals_ascii(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

    // Check the syntax ourselves: from_chars would also take hexadecimal and partial input.
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    long long first_nonzero = -1;  // position of the first significant digit among the mantissa digits
    std::size_t int_digits = 0;
    while (i < text.size() && is_digit(text[i])) {
        // Counts leading zeros too: in "0.005" the 5 is at position 3.
        if (first_nonzero < 0 && text[i] != '0') first_nonzero = static_cast<long long>(mantissa_digits);
        ++i, ++mantissa_digits, ++int_digits;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) {
            if (first_nonzero < 0 && text[i] != '0') first_nonzero = static_cast<long long>(mantissa_digits);
            ++i, ++mantissa_digits;
        }
    }
    // Refuses an empty text, a lone sign and "."; "5." and ".5" both pass.
    if (mantissa_digits == 0) return std::nullopt;
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
        std::size_t exp_digits = 0;
        while (i < text.size() && is_digit(text[i])) {
            // Further exponent digits are consumed but no longer added, so a very long exponent
            // cannot overflow the counter.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
            ++i, ++exp_digits;
        }
        if (exp_digits == 0) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != text.size()) return std::nullopt;

    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // The power of ten of the leading digit tells an overflow from an underflow.
        const long long magnitude = first_nonzero < 0 ? 0 : static_cast<long long>(int_digits) - 1 - first_nonzero + exponent;
        // For "1e400" the magnitude is 1 - 1 - 0 + 400 = 400, giving infinity; for "0.001e-400" it
        // is 1 - 1 - 3 - 400 = -403, giving zero.
        v = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

nlohmann::json history_value_of(const std::string& text) {
    if (auto b = history_bool_word(text)) return *b;
    // Tried before the floating-point form to stay exact: 9007199254740993 would become
    // 9007199254740992 as a double.
    if (auto i = history_decimal_i64(text)) return *i;
    // JSON has no infinity or NaN, so such texts, and numbers too large for a double, fall through
    // and stay text.
    if (auto f = history_float(text); f && std::isfinite(*f)) return *f;
    return text;
}

std::expected<std::int64_t, std::string> history_time_of(const nlohmann::json& value) {
    // Must precede the integer test, which is also true for unsigned numbers; a value above the
    // signed maximum would turn negative there instead of being held at the maximum.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return saturate(value.get<double>());
    if (value.is_string()) {
        const std::string text = trim_unicode_space(value.get_ref<const std::string&>());
        // Tried first, so a text of digits alone such as "20240101" means milliseconds, not a
        // date.
        if (auto ms = history_decimal_i64(text)) return *ms;
        if (auto ms = log::parse_iso_datetime(text)) return *ms;
    }
    return std::unexpected(fmt::format("not a time: {} (milliseconds or an ISO date-time)", json::dump(value)));
}

}  // namespace wb::io::history
