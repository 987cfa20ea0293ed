/*
 * Works on UTF-8 text as code points while passing string views and byte positions around.
 * Trimming and lower-casing both rest on decode_at for reading forwards; decode_before reads
 * backwards by finding a start byte and checking it with decode_at. An invalid byte decodes as -1
 * with length 1, so scans can step over it and go on. The trimming and line-splitting functions
 * return views into the caller's text, which must outlive them, while lower-casing and replacing
 * build new strings. No state is kept between calls.
 */
#include "text_util.hpp"
#include "wirebench/log/lower_case.hpp"

#include <array>

#include <utf8proc.h>

namespace wb::log {

namespace {

// Two bytes in UTF-8 (CE A3), which is the length sigma_is_final steps over to look at what
// follows.
constexpr std::int32_t kCapitalSigma = 0x03A3;

bool is_white_space(std::int32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point starting at s[pos], with its length; -1 and length 1 for an invalid sequence.
std::pair<std::int32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) return {b, 1};
    utf8proc_int32_t cp = -1;
    const auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                      static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (len <= 0) return {-1, 1};
    return {cp, static_cast<std::size_t>(len)};
}

// The code point that ends just before s[end], with its start; -1 for an invalid sequence.
std::pair<std::int32_t, std::size_t> decode_before(std::string_view s, std::size_t end) {
    // Needs end > 0. A UTF-8 sequence has at most three continuation bytes (10xxxxxx), so three
    // steps back are enough to reach its first byte.
    std::size_t start = end - 1;
    for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++i) --start;
    const auto [cp, len] = decode_at(s, start);
    // The sequence found must stop exactly at end. For "a\x80" with end 2, the walk back lands on
    // "a", which decodes with length 1; 0 + 1 is not 2, so the stray byte is reported as invalid
    // instead of being taken for the letter.
    if (cp < 0 || start + len != end) return {-1, end - 1};
    return {cp, start};
}

bool in_ranges(std::int32_t c, std::initializer_list<std::pair<std::int32_t, std::int32_t>> ranges) {
    for (const auto& [lo, hi] : ranges) {
        if (c >= lo && c <= hi) return true;
    }
    return false;
}

// Unicode's Cased property: letters with a case, plus the few Other_Lowercase/Other_Uppercase
// characters that have no case mapping of their own.
bool is_cased(std::int32_t c) {
    const auto cat = utf8proc_category(c);
    if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) return true;
    // A character with a mapping in either direction counts as cased even when its category is not
    // a letter, such as the circled letters and Roman numerals.
    if (utf8proc_tolower(c) != c || utf8proc_toupper(c) != c) return true;
    return in_ranges(c, {{0x00AA, 0x00AA}, {0x00BA, 0x00BA}, {0x02B0, 0x02B8}, {0x02C0, 0x02C1},
                         {0x02E0, 0x02E4}, {0x0345, 0x0345}, {0x037A, 0x037A}, {0x1D2C, 0x1D6A},
                         {0x1D78, 0x1D78}, {0x1D9B, 0x1DBF}, {0x2071, 0x2071}, {0x207F, 0x207F},
                         {0x2090, 0x209C}, {0x2C7C, 0x2C7D}, {0xA69C, 0xA69D}, {0xA770, 0xA770},
                         {0xA7F8, 0xA7F9}, {0xAB5C, 0xAB5F}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169},
                         {0x1F170, 0x1F189}});
}

// Unicode's Case_Ignorable property: marks, format characters, modifiers and the word-internal
// punctuation (apostrophes, full stop, colon, middle dots).
bool is_case_ignorable(std::int32_t c) {
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            break;
    }
    switch (c) {
        case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F: case 0x05F4:
        case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55:
        case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default:
            return false;
    }
}

// A capital sigma at [pos, pos + 2) ends a word: a cased letter comes before it (past any
// case-ignorable characters) and none comes after it.
bool sigma_is_final(std::string_view s, std::size_t pos) {
    bool cased_before = false;
    // i is the end of the part still to look at. The first character that is not case-ignorable
    // decides; an invalid byte stops the walk too and counts as not cased.
    for (std::size_t i = pos; i > 0;) {
        const auto [cp, start] = decode_before(s, i);
        if (cp >= 0 && is_case_ignorable(cp)) {
            i = start;
            continue;
        }
        cased_before = cp >= 0 && is_cased(cp);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t i = pos + 2; i < s.size();) {
        const auto [cp, len] = decode_at(s, i);
        if (cp >= 0 && is_case_ignorable(cp)) {
            i += len;
            continue;
        }
        return !(cp >= 0 && is_cased(cp));
    }
    return true;
}

void append_code_point(std::string& out, std::int32_t cp) {
    std::array<utf8proc_uint8_t, 4> buf{};
    const auto n = utf8proc_encode_char(cp, buf.data());
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
}

constexpr std::array<char, 128> make_ascii_lower() {
    std::array<char, 128> t{};
    for (int i = 0; i < 128; ++i) t[i] = static_cast<char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    return t;
}
constexpr std::array<char, 128> kAsciiLower = make_ascii_lower();

}  // namespace

std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto [cp, len] = decode_at(s, i);
        if (cp < 0 || !is_white_space(cp)) break;
        i += len;
    }
    return s.substr(i);
}

std::string_view trim(std::string_view s) {
    s = trim_start(s);
    std::size_t end = s.size();
    while (end > 0) {
        const auto [cp, start] = decode_before(s, end);
        if (cp < 0 || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(0, end);
}

void append_lower(std::string& out, std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Runs of ASCII, the common case, are mapped by table straight into the output.
        std::size_t j = i;
        while (j < n && static_cast<unsigned char>(s[j]) < 0x80) ++j;
        if (j > i) {
            const std::size_t old = out.size();
            out.resize(old + (j - i));
            // Taken after the resize, since growing the string may move its buffer.
            char* dst = out.data() + old;
            for (std::size_t k = i; k < j; ++k) *dst++ = kAsciiLower[static_cast<unsigned char>(s[k])];
            i = j;
            continue;
        }
        const auto [cp, len] = decode_at(s, i);
        if (cp < 0) {
            // len is 1 here, so just this byte is copied and the next one is decoded afresh.
            out.push_back(s[i]);
        } else if (cp == 0x0130) {
            // The simple mapping gives one code point, but the full lower case of U+0130 is two.
            out.append("i\xCC\x87");  // i with U+0307 combining dot above
        } else if (cp == kCapitalSigma) {
            // Final form U+03C2 or the ordinary U+03C3. The decision sees s alone, so a word
            // passed in two calls is judged piece by piece: a sigma that ends the first piece
            // after a letter gets the final form.
            out.append(sigma_is_final(s, i) ? "\xCF\x82" : "\xCF\x83");
        } else {
            append_code_point(out, utf8proc_tolower(cp));
        }
        i += len;
    }
}

std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_lower(out, s);
    return out;
}

std::string lower_case(std::string_view text) { return to_lower(text); }


std::vector<std::string_view> split_lines(std::string_view content) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // For "a\r\nb\n" the first pass finds the break at 2 and yields "a" with next = 3; the second
    // finds it at 4 and sets start to 5, the size, so no empty line follows.
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? content.size() : end + 1;
        if (end == std::string_view::npos) end = content.size();
        std::string_view line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = next;
    }
    return lines;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        // The search resumes after the matched text in s, so replaced text is not matched again:
        // ":::" with "::" to ":" gives ":" for the first two characters and keeps the third, which
        // makes "::".
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

}  // namespace wb::log
