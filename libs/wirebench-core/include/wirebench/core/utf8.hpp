#pragma once
// UTF-8 checks and repairs shared by every reader of outside text: JSON, device strings, file
// names, log lines. Overlong forms, surrogates and code points above U+10FFFF are invalid.

#include <cstddef>
#include <string>
#include <string_view>

namespace wb {

// Length of the valid UTF-8 sequence that starts at p (rem bytes left), or 0 when the bytes there
// are not one. Inline: the JSON writer calls it once per non-ASCII character.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t rem) {
    const unsigned char c = p[0];
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < rem && p[i] >= lo && p[i] <= hi;
    };
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

bool is_valid_utf8(std::string_view text);

// Appends the code point as UTF-8 (the caller keeps surrogates out).
void append_utf8(std::string& out, char32_t cp);

// Appends the bytes as UTF-8 text, each ill-formed sequence (its longest valid start, or one
// byte) replaced by one U+FFFD, the way the Unicode standard recommends.
void append_utf8_lossy(std::string& out, std::string_view bytes);

inline std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

}  // namespace wb
