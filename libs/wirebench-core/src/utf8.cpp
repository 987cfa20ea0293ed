/*
 * Checks UTF-8, encodes code points, and copies arbitrary bytes into a string with U+FFFD in place
 * of ill-formed stretches. The check and the lossy copy walk the input alike: ASCII is stepped
 * over directly, and other bytes are measured by utf8_sequence_length, where 0 means ill-formed.
 */
#include "wirebench/core/utf8.hpp"

namespace wb {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes from p[0] on start a well-formed sequence (1 for a lone bad byte): the bytes
// one U+FFFD stands for when the sequence is cut or broken.
std::size_t valid_start_length(const unsigned char* p, std::size_t rem) {
    const unsigned char b = p[0];
    std::size_t len = 0;
    // Four lead bytes narrow this range: E0 and F0 to refuse overlong forms, ED to refuse
    // surrogates, F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    std::size_t good = 1;
    // For E2 82 41 the count stops at 2, so one U+FFFD covers E2 82 and the 41 is read again as a
    // letter. A byte that cannot lead a sequence has len 0 and counts as 1.
    while (good < len && good < rem) {
        const unsigned char c = p[good];
        if (good == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
        ++good;
    }
    return good;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC. Surrogates are not filtered out, so the caller
        // must pass a real character.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t run = 0, i = 0;  // [run, i) is valid and not yet appended
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        if (const std::size_t len = utf8_sequence_length(p + i, n - i)) {
            i += len;
            continue;
        }
        out.append(bytes.substr(run, i - run));
        out.append(kReplacement);
        // At least 1, so the loop moves on.
        i += valid_start_length(p + i, n - i);
        run = i;
    }
    // Input that is valid throughout is appended here in one piece.
    out.append(bytes.substr(run, n - run));
}

}  // namespace wb
