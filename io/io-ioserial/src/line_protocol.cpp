/*
 * Translates between the bytes on the link and typed values. Incoming bytes go through
 * LineBuffer::append(), come out line by line from ioserial_take_line() until it gives nullopt,
 * are split by ioserial_parse_line() and get their type in ioserial_text_to_value(). Outgoing
 * values take the reverse path: ioserial_value_to_text(), then the check by ioserial_unsendable(),
 * then ioserial_write_line(), which checks nothing itself. Only LineBuffer keeps state between
 * calls; the other functions depend on their arguments alone.
 */
#include "line_protocol.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/typed_value.hpp"
#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace wb::io::ioserial {

// String leaves the switch and shares the final return, so the function has a result on every
// path. The switches over the type further down are built the same way.
std::string_view wire_name(IoSerialType t) {
    switch (t) {
    case IoSerialType::Bool: return "BOOL";
    case IoSerialType::Int: return "INT";
    case IoSerialType::Float: return "FLOAT";
    case IoSerialType::String: break;
    }
    return "STRING";
}

// ---------------------------------------------------------------------------------------------
// Framing

namespace {

bool is_terminator(char c) { return c == '\r' || c == '\n'; }

}  // namespace

// Works in a fixed order: skip the rest of an overlong line, drop the bytes already taken, add the
// new ones, then measure the unfinished tail. Only that tail is limited. With a limit of 8, "ab"
// and LF followed by nine characters without an end keeps "ab" and discards the nine; everything
// up to the next CR or LF is then skipped.
void LineBuffer::append(std::span<const std::uint8_t> bytes) {
    std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (dropping_) {
        const auto end = in.find_first_of("\r\n");
        // Still inside the overlong line, so these bytes are dropped as a whole.
        if (end == std::string_view::npos) return;
        // The terminator stays: it ends the dropped line as an empty one, which readers skip.
        in.remove_prefix(end);
        dropping_ = false;
    }
    // Taken lines are removed here, once per append, so that taking a line only has to advance
    // head_ and need not move the remaining bytes.
    if (head_ > 0) {
        bytes_.erase(0, head_);
        head_ = 0;
    }
    bytes_.append(in);
    const auto last = bytes_.find_last_of("\r\n");
    // Without a terminator in the buffer all of it is one unfinished line, so the tail starts at
    // 0.
    const std::size_t tail_start = last == std::string::npos ? 0 : last + 1;
    if (bytes_.size() - tail_start > max_line_) {
        bytes_.erase(tail_start);
        dropping_ = true;
    }
}

// A line ends at CR, LF or CR LF. If CR is the last byte received and its LF comes with the next
// read, that LF yields an extra empty line, which readers have to skip.
std::optional<std::string> ioserial_take_line(LineBuffer& buffer) {
    const std::string& b = buffer.bytes_;
    const auto end = b.find_first_of("\r\n", buffer.head_);
    if (end == std::string::npos) return std::nullopt;
    std::string line;
    // Decoding waits for the whole line, so a multi-byte character split between two reads is
    // joined again before invalid bytes are replaced.
    append_utf8_lossy(line, std::string_view(b).substr(buffer.head_, end - buffer.head_));
    std::size_t next = end + 1;
    if (b[end] == '\r' && next < b.size() && b[next] == '\n') ++next;
    buffer.head_ = next;
    if (buffer.head_ == b.size()) {
        buffer.bytes_.clear();
        buffer.head_ = 0;
    }
    return line;
}

// ---------------------------------------------------------------------------------------------
// Grammar

namespace {

// Case does not matter, REAL is another word for FLOAT, and an unknown type word is treated as
// String so that its text is kept.
IoSerialType type_from_field(std::string_view field) {
    if (iequals_ascii(field, "BOOL")) return IoSerialType::Bool;
    if (iequals_ascii(field, "INT")) return IoSerialType::Int;
    if (iequals_ascii(field, "FLOAT") || iequals_ascii(field, "REAL")) return IoSerialType::Float;
    return IoSerialType::String;
}

}  // namespace

// A line that fits no form comes back with its default kind. "IO::OUT:INT:Pump=3" is a declaration
// of Pump with the text "3", "IO::IN::Pump=3" only sets a value because its type field is empty,
// and "a=b=c" sets a to "b=c".
IoSerialLine ioserial_parse_line(std::string_view text) {
    while (!text.empty() && is_terminator(text.back())) text.remove_suffix(1);
    IoSerialLine line;
    if (text == "LIST") {
        line.kind = IoSerialLineKind::List;
        return line;
    }
    // Has to come before the prefix check: "END" has no colon after it and would be returned there
    // as an unknown line.
    if (text == "IO::END") {
        line.kind = IoSerialLineKind::End;
        return line;
    }
    constexpr std::string_view kPrefix = "IO::";
    if (text.starts_with(kPrefix)) {
        std::string_view rest = text.substr(kPrefix.size());
        // Only the first two colons separate fields; later ones belong to the name or the value,
        // so "IO::IN:INT:a:b=1" names the variable "a:b".
        const auto c1 = rest.find(':');
        if (c1 == std::string_view::npos) return line;
        const std::string_view direction = rest.substr(0, c1);
        rest.remove_prefix(c1 + 1);
        const auto c2 = rest.find(':');
        if (c2 == std::string_view::npos) return line;
        const std::string_view type = rest.substr(0, c2);
        rest.remove_prefix(c2 + 1);
        const auto eq = rest.find('=');
        if (eq == std::string_view::npos) return line;
        std::string name = trim_unicode_space(rest.substr(0, eq));
        if (name.empty()) return line;
        // Any direction word other than OUT counts as In.
        line.direction = iequals_ascii(direction, "OUT") ? IoSerialDirection::Out : IoSerialDirection::In;
        line.name = std::move(name);
        // The value keeps its blanks, unlike the name, because they may be part of a String; the
        // other types trim during conversion.
        line.value = std::string(rest.substr(eq + 1));
        const std::string type_field = trim_unicode_space(type);
        if (type_field.empty()) {
            line.kind = IoSerialLineKind::Set;
        } else {
            line.kind = IoSerialLineKind::Declare;
            line.type = type_from_field(type_field);
        }
        return line;
    }
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return line;
    std::string name = trim_unicode_space(text.substr(0, eq));
    if (name.empty()) return line;
    line.kind = IoSerialLineKind::Set;
    line.direction = IoSerialDirection::Unknown;
    line.name = std::move(name);
    line.value = std::string(text.substr(eq + 1));
    return line;
}

// ---------------------------------------------------------------------------------------------
// Values

namespace {

// Accepts one optional sign and digits, nothing else. The digits are read without the sign so that
// the lowest value, whose magnitude is one above the largest positive one, can be told from an
// overflow.
std::optional<std::int64_t> parse_decimal_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // Only digits are left at this point, so an error means that the number exceeds even 64
    // unsigned bits.
    if (r.ec != std::errc()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        // The magnitude 2^63 does not fit a signed integer, so it cannot be cast and negated; the
        // minimum is returned directly.
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// A decimal floating-point number with an optional sign and exponent; "inf", "infinity" and
// "nan" in any case are read too (they never make a value).
std::optional<double> parse_f64(std::string_view s) {
    // from_chars does not accept a leading plus, so it is removed. It stays in front of a second
    // sign, otherwise "+-5" would be read as -5.
    if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    double out = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
    // The whole text must be used up, which refuses "12 kg" as well as text that does not begin
    // with a number.
    if (r.ptr != s.data() + s.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small: read as the infinity or zero of its sign.
        const bool negative = s.front() == '-';
        // from_chars leaves `out` unchanged when the number is out of range, so the exponent tells
        // the direction: "1e-400" becomes 0.0 and "-1e400" negative infinity.
        const auto e = s.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && s.find('-', e) != std::string_view::npos;
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (r.ec != std::errc()) return std::nullopt;
    return out;
}

// Converting a double outside the integer range is undefined in C++, hence the checks before the
// cast. They differ at the ends because -2^63 is a valid integer and 2^63 is not.
std::int64_t saturate_i64(double v) {
    if (std::isnan(v)) return 0;
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (v < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Expects trimmed text. Only these three forms are false, so "off" and "0.0" both count as true.
bool ascii_false_word(std::string_view s) { return s.empty() || s == "0" || iequals_ascii(s, "false"); }

std::string cannot_write(const nlohmann::json& value, std::string_view as) {
    return fmt::format("cannot write {} as {}", wb::json::dump(value), as);
}

// Expects a finite number. Whole numbers lose their decimal point: 3.0 becomes "3", 2.5 stays
// "2.5", and -0.0 becomes "0".
std::string float_text(double v) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (std::trunc(v) == v && std::fabs(v) < kLimit) return std::to_string(static_cast<std::int64_t>(v));
    // Shortest form that reads back to the same number, never with an exponent (whole numbers
    // of 2^63 and beyond are written out in full).
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace

// Gives null for a number that cannot be read, while Bool and String always give a value. An Int
// text may have a fraction or be too large: "2.9" gives 2 and "1e30" the largest 64-bit integer.
nlohmann::json ioserial_text_to_value(IoSerialType type, std::string_view text) {
    switch (type) {
    case IoSerialType::Bool: return !ascii_false_word(trim_unicode_space(text));
    case IoSerialType::Int: {
        const std::string t = trim_unicode_space(text);
        // The exact integer is tried first, because a double cannot hold every integer above 2^53;
        // 9007199254740993 would come back changed.
        if (auto i = parse_decimal_i64(t)) return *i;
        if (auto f = parse_f64(t)) return saturate_i64(*f);
        return nullptr;
    }
    case IoSerialType::Float: {
        const auto f = parse_f64(trim_unicode_space(text));
        // JSON has no infinity or NaN, so these become null.
        if (!f || !std::isfinite(*f)) return nullptr;
        return *f;
    }
    case IoSerialType::String: break;
    }
    return std::string(text);
}

// The result is only the text of the value; line breaks in it are not checked here. A value that
// does not fit the type is an error, except for String, which takes anything: null becomes empty
// text and other values that are no string become their JSON form.
SessionResult<std::string> ioserial_value_to_text(IoSerialType type, const nlohmann::json& value) {
    switch (type) {
    case IoSerialType::Int: {
        // A JSON number above the signed range saturates like every other number.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::to_string(std::numeric_limits<std::int64_t>::max());
        const auto i = value_as_i64(value);
        if (!i) return fail_message(cannot_write(value, "an integer"));
        return std::to_string(*i);
    }
    case IoSerialType::Float: {
        const auto f = value_as_f64(value);
        if (!f || !std::isfinite(*f)) return fail_message(cannot_write(value, "a number"));
        return float_text(*f);
    }
    case IoSerialType::Bool: {
        const auto b = value_truthy(value);
        if (!b) return fail_message(cannot_write(value, "a bool"));
        // Written as digits, which ioserial_text_to_value() reads back as the same bool.
        return std::string(*b ? "1" : "0");
    }
    case IoSerialType::String: break;
    }
    // Returned as it is, since the JSON form below would add quotes and escapes.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return std::string();
    return wb::json::dump(value);
}

DiscoveredType type_name_for(IoSerialType type) {
    switch (type) {
    case IoSerialType::Bool: return {"Bool", 1};
    case IoSerialType::Int: return {"Int32 LittleEndian", 32};
    case IoSerialType::Float: return {"Double LittleEndian", 64};
    case IoSerialType::String: break;
    }
    return {"UTF-8", 0};
}

// Gives the reason why a write cannot go out as one line, or nullopt when it can. It has to run
// before ioserial_write_line().
std::optional<std::string> ioserial_unsendable(std::string_view name, std::string_view text) {
    // The receiver splits at the first '=': the name "a=b" with the value 1 would arrive as a set
    // to "b=1". CR or LF would cut the line in two.
    if (name.find_first_of("\r\n=") != std::string_view::npos) {
        return fmt::format("cannot write to {}: a variable name must not contain CR, LF or '='",
                           wb::json::dump(std::string(name)));
    }
    // The device reads a line that begins with "IO::" as one of its own lines, not as a write:
    // such a write would silently change nothing.
    if (name.starts_with("IO::")) {
        return fmt::format("cannot write to {}: a variable name must not begin with \"IO::\"",
                           wb::json::dump(std::string(name)));
    }
    // An '=' is allowed in a value, because everything after the first one belongs to the value.
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        return fmt::format("cannot write {} to '{}': a value must not contain CR or LF",
                           wb::json::dump(std::string(text)), name);
    }
    return std::nullopt;
}

std::string ioserial_write_line(std::string_view name, std::string_view text) {
    std::string out;
    // The 3 is for '=', CR and LF.
    out.reserve(name.size() + text.size() + 3);
    out.append(name).append("=").append(text).append("\r\n");
    return out;
}

}  // namespace wb::io::ioserial
