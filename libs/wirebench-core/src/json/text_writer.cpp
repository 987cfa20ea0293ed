/*
 * Appends JSON text straight to a string, token by token, with no tree built in between. The
 * writer keeps a stack holding one flag byte per open container; value calls consult it through
 * before_value and object members through key, and that decides where commas and pretty-print line
 * breaks go. Begin and end calls must pair up, and inside an object a key call must precede each
 * value, because nothing here checks either rule. dump drives the same calls by walking a
 * nlohmann::json tree recursively.
 */
#include "wirebench/core/json/write.hpp"

#include "wirebench/core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace wb::json {

namespace {

// Bits of an open_ entry: an object starts as 0, an array as kArray, and next_member adds
// kHasMembers with the first member.
constexpr std::uint8_t kArray = 1;
constexpr std::uint8_t kHasMembers = 2;

// Bytes written as they are inside a string: printable ASCII other than '"' and '\'.
constexpr bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(buf, 6);
}

}  // namespace

// Writes at out without a terminating null and returns the end. The value must be finite, since
// the parsing below relies on an 'e' in the to_chars text. The longest result is 24 characters: a
// sign, "0.0000" and 17 digits.
char* format_double(char* out, double value, bool exponent_plus) {
    if (value == 0) {
        // Negative zero compares equal to 0, so only the sign bit tells it apart.
        if (std::signbit(value)) *out++ = '-';
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    if (value < 0) {
        *out++ = '-';
        value = -value;
    }
    // The shortest round-trip digits come from to_chars; the layout is ours.
    char sci[40];
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    char digits[24];
    int n = 0;
    const char* p = sci;
    digits[n++] = *p++;
    if (*p == '.') {
        ++p;
        while (*p != 'e') digits[n++] = *p++;
    }
    ++p;  // 'e'
    bool negative_exp = *p == '-';
    ++p;  // sign
    int e = 0;
    while (p < res.ptr) e = e * 10 + (*p++ - '0');
    if (negative_exp) e = -e;

    // 1234.5 gives digits 12345 and e = 3, so kk = 4 and the point falls after the fourth digit.
    const int kk = e + 1;  // value = 0.DIGITS x 10^kk
    // Whole numbers are padded with zeros up to the point: 1500 has digits 15 and kk = 4, giving
    // 1500.0. The ".0" keeps the text recognisable as a float.
    if (n <= kk && kk <= 16) {
        std::memcpy(out, digits, n);
        out += n;
        for (int i = n; i < kk; ++i) *out++ = '0';
        *out++ = '.';
        *out++ = '0';
    } else if (0 < kk && kk <= 16) {
        std::memcpy(out, digits, kk);
        out += kk;
        *out++ = '.';
        std::memcpy(out, digits + kk, n - kk);
        out += n - kk;
    } else if (-5 < kk && kk <= 0) {
        *out++ = '0';
        *out++ = '.';
        for (int i = kk; i < 0; ++i) *out++ = '0';
        std::memcpy(out, digits, n);
        out += n;
    } else {
        *out++ = digits[0];
        if (n > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, n - 1);
            out += n - 1;
        }
        *out++ = 'e';
        // Reached when kk is above 16 or below -4: 1e16 has kk = 17 and gives 1e+16 (1e16 without
        // exponent_plus), while 0.000001 has kk = -5 and gives 1e-6.
        int exp = kk - 1;
        if (exp < 0) {
            *out++ = '-';
            exp = -exp;
        } else if (exponent_plus) {
            *out++ = '+';
        }
        out = std::to_chars(out, out + 8, exp).ptr;
    }
    return out;
}

// Bytes from run up to i are accepted but not yet copied; they go out in one append when an
// escape, a bad byte or the end is reached.
void append_string(std::string& out, std::string_view value) {
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const std::size_t n = value.size();
    out.push_back('"');
    std::size_t run = 0, i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (plain_ascii(c)) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t len = utf8_sequence_length(p + i, n - i);
            if (len) {
                i += len;
                continue;
            }
            out.append(value.data() + run, i - run);
            out += "\xEF\xBF\xBD";
            // Only the one bad byte is replaced by U+FFFD, so a good sequence starting right after
            // it is still kept.
            run = ++i;
            continue;
        }
        out.append(value.data() + run, i - run);
        append_escape(out, c);
        run = ++i;
    }
    out.append(value.data() + run, n - run);
    out.push_back('"');
}

void TextWriter::newline_indent(std::size_t level) {
    out_.push_back('\n');
    out_.append(level * 2, ' ');
}

// Needs an open container. That container is already on the stack, so members of the outermost one
// are indented by one level.
void TextWriter::next_member() {
    if (open_.back() & kHasMembers) out_.push_back(',');
    open_.back() |= kHasMembers;
    if (pretty_) newline_indent(open_.size());
}

void TextWriter::before_value() {
    // At the top level there is no separator, and in an object key has already written it.
    if (open_.empty() || !(open_.back() & kArray)) return;
    next_member();
}

void TextWriter::close(char bracket) {
    bool members = open_.back() & kHasMembers;
    // Popping first puts the bracket at the parent's indentation; an empty container stays on one
    // line as {} or [].
    open_.pop_back();
    if (pretty_ && members) newline_indent(open_.size());
    out_.push_back(bracket);
}

void TextWriter::begin_object() {
    // Must run before the push, because the comma belongs to the parent's entry.
    before_value();
    out_.push_back('{');
    open_.push_back(0);
}

void TextWriter::key(std::string_view key) {
    next_member();
    append_string(out_, key);
    if (pretty_) {
        out_ += ": ";
    } else {
        out_.push_back(':');
    }
}

void TextWriter::end_object() { close('}'); }

void TextWriter::begin_array() {
    before_value();
    out_.push_back('[');
    open_.push_back(kArray);
}

void TextWriter::end_array() { close(']'); }

void TextWriter::null_value() {
    before_value();
    out_ += "null";
}

void TextWriter::bool_value(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void TextWriter::u64_value(std::uint64_t value) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void TextWriter::i64_value(std::int64_t value) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

void TextWriter::f64_value(double value) {
    before_value();
    // JSON has no infinity or NaN, and format_double cannot take them.
    if (!std::isfinite(value)) {
        out_ += "null";
        return;
    }
    char buf[40];
    out_.append(buf, format_double(buf, value, true));
}

void TextWriter::string_value(std::string_view value) {
    before_value();
    append_string(out_, value);
}

void TextWriter::json_value(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::null:
    case T::discarded: null_value(); return;
    case T::boolean: bool_value(value.get<bool>()); return;
    case T::number_integer: i64_value(value.get<std::int64_t>()); return;
    case T::number_unsigned: u64_value(value.get<std::uint64_t>()); return;
    case T::number_float: f64_value(value.get<double>()); return;
    case T::string: string_value(value.get_ref<const std::string&>()); return;
    case T::array:
        begin_array();
        for (const auto& item : value.get_ref<const nlohmann::json::array_t&>()) json_value(item);
        end_array();
        return;
    case T::object:
        begin_object();
        for (const auto& [k, v] : value.get_ref<const nlohmann::json::object_t&>()) {
            key(k);
            json_value(v);
        }
        end_object();
        return;
    case T::binary:
        // JSON has no binary type, so the bytes 1 and 255 become the array [1,255].
        begin_array();
        for (std::uint8_t b : value.get_binary()) u64_value(b);
        end_array();
        return;
    }
}

std::string dump(const nlohmann::json& value, Style style) {
    std::string out;
    TextWriter w(out, style);
    w.json_value(value);
    return out;
}

}  // namespace wb::json
