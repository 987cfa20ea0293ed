#pragma once
// Locale-free ASCII helpers for keywords, names and settings that compare without regard to case.

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace wb {

constexpr char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equal but for the case of ASCII letters; other bytes must match exactly.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
    }
    return true;
}

// An unsigned decimal number as address fields are written: an optional leading "+", then one or
// more digits and nothing else, no greater than `max`. Nothing for empty text, a "-", a blank or a
// value above `max` (however many digits it has).
constexpr std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text,
                                                              std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit <= max, asked without overflowing.
        if (digit > max || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace wb
