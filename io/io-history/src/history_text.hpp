#pragma once
// How the History driver reads the value texts of a log file and the times written to its cursor.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wb::io::history {

// "True", "true", "TRUE", "On", "ON", "on" and "False", "false", "FALSE", "Off", "OFF", "off";
// no other spelling.
std::optional<bool> history_bool_word(std::string_view text);

// [+|-] digits, within the signed 64-bit range.
std::optional<std::int64_t> history_decimal_i64(std::string_view text);

// [+|-] (digits [. [digits]] | . digits) [(e|E) [+|-] digits], or inf, infinity, nan in any
// case. Too large gives an infinity, too small a zero.
std::optional<double> history_float(std::string_view text);

// The value a recorded text polls as (the text already trimmed): a boolean word, a decimal
// integer, a finite floating-point number, else the text itself.
nlohmann::json history_value_of(const std::string& text);

// The cursor time a written value asks for, or the text of why it is none:
// "not a time: {} (milliseconds or an ISO date-time)".
std::expected<std::int64_t, std::string> history_time_of(const nlohmann::json& value);

}  // namespace wb::io::history
