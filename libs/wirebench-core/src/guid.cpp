/*
 * Parses GUID text into 16 bytes in the order the digits are written, without swapping any fields.
 * The strict parser accepts fixed layouts and says what is wrong and where; the loose one trims
 * blanks and braces, ignores hyphens, and gives no reason on failure. Both hand their digits to
 * put_digit.
 */
#include "wirebench/core/guid.hpp"

#include <fmt/format.h>

namespace wb {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Digit number `digit` (0..31) of a GUID's text goes into the high or low half of its byte.
void put_digit(GuidBytes& out, std::size_t digit, int v) {
    // The digit is ORed in, so the output must start zeroed: '1' then 'f' gives 0x10, then 0x1f.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
}

}  // namespace

std::expected<GuidBytes, std::string> parse_guid_strict(std::string_view text) {
    std::string_view t = text;
    if (t.starts_with("urn:uuid:")) {
        t.remove_prefix(9);
        if (t.size() != 36) return std::unexpected("expected 36 characters after urn:uuid:");
    } else if (t.starts_with('{')) {
        if (t.size() != 38 || !t.ends_with('}')) return std::unexpected("a braced GUID needs 36 characters between { and }");
        // Only the hyphenated form fits between braces; 32 bare digits in braces fail the size
        // test above.
        t = t.substr(1, 36);
    } else if (t.size() != 32 && t.size() != 36) {
        return std::unexpected(fmt::format("expected 32 or 36 characters, got {}", t.size()));
    }
    const bool hyphens = t.size() == 36;
    GuidBytes out{};
    std::size_t digit = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        // Hyphens are required at these four places, which leaves exactly 32 digits from 36
        // characters, so put_digit stays within the 16 bytes.
        if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
            // Positions count from 1 and start after a removed "urn:uuid:" or "{".
            if (t[i] != '-') return std::unexpected(fmt::format("expected '-' at position {}", i + 1));
            continue;
        }
        const int v = hex_value(t[i]);
        if (v < 0) return std::unexpected(fmt::format("invalid character at position {}", i + 1));
        put_digit(out, digit++, v);
    }
    return out;
}

std::optional<GuidBytes> parse_guid_loose(std::string_view text) {
    std::string_view s = text;
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    while (!s.empty() && s.front() == '{') s.remove_prefix(1);
    while (!s.empty() && s.back() == '}') s.remove_suffix(1);
    GuidBytes out{};
    std::size_t digit = 0;
    for (char c : s) {
        if (c == '-') continue;
        const int v = hex_value(c);
        // A 33rd digit must be refused before put_digit, which would write past the last byte.
        if (v < 0 || digit == 32) return std::nullopt;
        put_digit(out, digit++, v);
    }
    if (digit != 32) return std::nullopt;
    return out;
}

}  // namespace wb
