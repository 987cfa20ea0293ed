/*
 * Words the messages for JSON that does not fit its target type. The found functions describe what
 * was met, and the invalid, missing, duplicate and unknown functions put such a description or a
 * key into a sentence. They return text and throw nothing of their own, so the caller decides how
 * to raise the failure.
 */
#include "wirebench/core/json/messages.hpp"

#include "wirebench/core/utf8.hpp"
#include "wirebench/core/json/write.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>

namespace wb::json {

namespace {

// Characters that a message shows as \u{...}: controls, and the invisible or combining ones a
// reader could not see.
bool shown_escaped(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return true;
    // These are the C1 controls; the soft hyphen follows.
    if (cp >= 0x80 && cp <= 0x9F) return true;
    if (cp == 0xAD) return true;
    // Combining marks would otherwise attach themselves to the character printed before them.
    if (cp >= 0x300 && cp <= 0x36F) return true;
    // From here on come zero-width characters and direction marks, line separators and direction
    // overrides, invisible operators, and the byte order mark.
    if (cp >= 0x200B && cp <= 0x200F) return true;
    if (cp >= 0x2028 && cp <= 0x202E) return true;
    if (cp >= 0x2060 && cp <= 0x2064) return true;
    if (cp == 0xFEFF) return true;
    return false;
}

// Nothing is validated here: len must be the length of a valid sequence at p. The bytes E2 80 8B
// give 0x2000 | 0 | 0x0B, which is U+200B.
char32_t decode_at(const unsigned char* p, std::size_t len) {
    switch (len) {
    case 1: return p[0];
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default:
        return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
               (p[3] & 0x3F);
    }
}

std::string ryu_text(double value) {
    // NaN and the infinities are named here, so format_double sees finite values only.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[40];
    char* end = format_double(buf, value, false);
    // The string is built from the range up to end, so the buffer needs no terminating zero.
    return std::string(buf, end);
}

}  // namespace

std::string found_string(std::string_view text) {
    std::string out = "string \"";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0, n = text.size();
    while (i < n) {
        std::size_t len = utf8_sequence_length(p + i, n - i);
        // A length of 0 marks a byte that starts no valid sequence. U+FFFD is not in the escaped
        // set, so such a byte reaches the replacement branch below.
        char32_t cp = len ? decode_at(p + i, len) : 0xFFFD;
        switch (cp) {
        case 0: out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (shown_escaped(cp)) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
                out += hex;
            } else if (len) {
                out.append(text.data() + i, len);
            } else {
                // These three bytes are U+FFFD in UTF-8, so the message stays valid UTF-8 whatever
                // the input was.
                out += "\xEF\xBF\xBD";
            }
        }
        // After a bad byte the scan moves on by one, so valid text right behind it is still shown.
        i += len ? len : 1;
    }
    out += '"';
    return out;
}

std::string found_float(double value) { return "floating point `" + ryu_text(value) + "`"; }

std::string found(const Number& number) {
    switch (number.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(number.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(number.i) + "`";
    // Leaving the switch for floats gives the function a return on all paths.
    case Number::Kind::F64: break;
    }
    return found_float(number.f);
}

std::string found(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
    case T::null:
    case T::discarded: return "null";
    case T::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case T::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case T::number_float: return found_float(value.get<double>());
    case T::string: return found_string(value.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    }
    return "null";
}

// For example, "invalid type: map, expected u32". The found part is inserted as it is, so callers
// quote it beforehand.
std::string invalid_type(std::string_view found, std::string_view expectation) {
    std::string out = "invalid type: ";
    out.append(found).append(", expected ").append(expectation);
    return out;
}

std::string invalid_value(std::string_view found, std::string_view expectation) {
    std::string out = "invalid value: ";
    out.append(found).append(", expected ").append(expectation);
    return out;
}

std::string invalid_length(std::size_t n, std::string_view expectation) {
    std::string out = "invalid length ";
    out.append(std::to_string(n)).append(", expected ").append(expectation);
    return out;
}

std::string missing_field(std::string_view key) {
    std::string out = "missing field `";
    out.append(key).append("`");
    return out;
}

std::string duplicate_field(std::string_view key) {
    std::string out = "duplicate field `";
    out.append(key).append("`");
    return out;
}

// The ending depends on the count: no names, one name ("expected `a`"), or several ("expected one
// of `a`, `b`").
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `";
    out.append(name).append("`, ");
    if (names.empty()) return out + "there are no variants";
    out += "expected ";
    if (names.size() == 1) return out.append("`").append(names[0]).append("`");
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out.append("`").append(names[i]).append("`");
    }
    return out;
}

}  // namespace wb::json
