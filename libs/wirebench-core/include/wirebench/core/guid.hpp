#pragma once
// GUID text: the 16 bytes in the order their hex digits are written (the first digit pair is
// byte 0). Wire forms (the mixed-endian DCOM layout, the little-endian fields of a binary XML
// record) are the caller's business.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wb {

using GuidBytes = std::array<std::uint8_t, 16>;

// The forms services write: 32 hex digits, 8-4-4-4-12 with hyphens, the hyphenated form in
// braces or behind "urn:uuid:"; digits of either case. The text is taken as given (no trimming).
// The error says what is wrong: "expected 32 or 36 characters, got {}", "expected 36 characters
// after urn:uuid:", "a braced GUID needs 36 characters between { and }", "expected '-' at
// position {}", "invalid character at position {}" (positions count from 1).
std::expected<GuidBytes, std::string> parse_guid_strict(std::string_view text);

// What users type: blanks around, any number of braces around, hyphens anywhere, digits of either
// case; exactly 32 hex digits must remain. Nothing otherwise.
std::optional<GuidBytes> parse_guid_loose(std::string_view text);

}  // namespace wb
