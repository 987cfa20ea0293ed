/*
 * Turns bytes into hex or Base64 text and Base64 text back into bytes. Both encoders run one loop
 * and differ in alphabet and padding. Both decoders share one lookup that knows just the standard
 * alphabet, so '-' and '_' are rejected. The lenient decoder skips whitespace and '=' wherever
 * they stand and accepts an incomplete last group; the strict one wants whole groups of four and
 * reports where it failed.
 */
#include "wirebench/core/bytes.hpp"

#include <algorithm>

namespace wb {

std::string hex_bytes(std::span<const std::uint8_t> bytes, std::string_view separator) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Counts one separator too many, which spares empty input a size() - 1 that would wrap.
    out.reserve(bytes.size() * (2 + separator.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += separator;
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

namespace {

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The output is reserved once, so that encoding a secret leaves no stray copy of a part of it
// behind in memory freed by a reallocation (callers cleanse the result they own).
std::string encode(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
        if (n > 1) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) v |= bytes[i + 2];
        // n bytes make n + 1 characters; the rest of the group of four is padding.
        for (std::size_t k = 0; k < 4; ++k) {
            // The shift takes six bits at a time from the top of the 24-bit group. The single byte
            // 0x4D gives v = 0x4D0000 and the indexes 19 and 16, so "TQ", followed by "==" when
            // padding is on.
            if (k <= n) out += alphabet[(v >> (18 - 6 * k)) & 63];
            else if (pad) out += '=';
        }
    }
    return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrlAlphabet, false); }

std::optional<std::vector<std::uint8_t>> base64_decode_lenient(std::string_view text) {
    std::vector<std::uint8_t> out;
    // The extra 2 covers an incomplete last group, which adds at most two bytes.
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t group = 0;
    std::size_t count = 0;  // characters in the group so far
    auto flush = [&] {
        // A group of n characters carries 6n bits, of which whole bytes are floor(6n / 8).
        group <<= 6 * (4 - count);
        // Two leftover characters give one byte and three give two. A lone one holds 6 bits, too
        // few for a byte, and is dropped without an error.
        for (std::size_t k = 0; k < 6 * count / 8; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
        group = 0;
        count = 0;
    };
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '=') continue;
        const int v = base64_value(c);
        if (v < 0) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) flush();
    }
    if (count > 0) flush();
    return out;
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
    // The flag is true for a bad length, given as the second value, and false for a bad character,
    // given by its index. Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0) return std::unexpected(Base64Error{true, text.size()});
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t n = 0;
        int pad = 0;
        // Padding counts at the end of the last group alone. An '=' anywhere else, as in "TQ=A",
        // goes to base64_value and is refused as a bad character.
        if (i + 4 == text.size() && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        for (int k = 0; k < 4; ++k) {
            int v = 0;
            if (k < 4 - pad) {
                v = base64_value(text[i + static_cast<std::size_t>(k)]);
                if (v < 0) return std::unexpected(Base64Error{false, i + static_cast<std::size_t>(k)});
            }
            // Padded places shift in zeros, so the bytes sit at the same offsets in a short group
            // as in a full one.
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace wb
