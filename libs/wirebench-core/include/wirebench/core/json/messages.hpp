#pragma once
// The texts of the record readers' messages, built in one place so that every reader (text,
// bytes, parsed value, custom codecs) words them alike.

#include "wirebench/core/json/read.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace wb::json {

// How a found value is named: null, boolean `true`, integer `5`, floating point `1.5`,
// string "text", sequence, map.
std::string found(const nlohmann::json& value);
std::string found(const Number& number);
std::string found_string(std::string_view text);
std::string found_float(double value);

// "invalid type: <found>, expected <expectation>"
std::string invalid_type(std::string_view found, std::string_view expectation);
// "invalid value: <found>, expected <expectation>"
std::string invalid_value(std::string_view found, std::string_view expectation);
// "invalid length <n>, expected <expectation>"
std::string invalid_length(std::size_t n, std::string_view expectation);
// "missing field `<key>`"
std::string missing_field(std::string_view key);
// "duplicate field `<key>`"
std::string duplicate_field(std::string_view key);
// "unknown variant `<name>`, expected one of `<a>`, `<b>`, ..."
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

}  // namespace wb::json
