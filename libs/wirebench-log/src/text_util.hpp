#pragma once
// Text helpers of the value log: Unicode trimming, lower-casing, UTF-8 checks, line splitting.

#include "wirebench/core/utf8.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wb::log {

// Removes Unicode White_Space at the ends (UTF-8 input; invalid bytes are never white space).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);

// Appends the full Unicode lower-case form of s to out: simple mappings, U+0130 to "i" with a
// combining dot, and a capital sigma at the end of a word to the final form. Bytes that are not
// valid UTF-8 are copied unchanged.
void append_lower(std::string& out, std::string_view s);
std::string to_lower(std::string_view s);

using wb::is_valid_utf8;

// Lines split at "\n", a "\r" ending a line removed; a last line without "\n" counts, a final
// "\n" adds no empty line.
std::vector<std::string_view> split_lines(std::string_view content);

// Every occurrence of from replaced by to.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace wb::log
