#include "decoders/text_scan.hpp"

#include "wirebench/core/ascii.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace wb::text {

std::size_t space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0xC2) return 0;
    if (c == 0xC2) return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    if (s.size() < 3) return 0;
    if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0;  // U+1680
    if (c == 0xE2) {
        if (b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
            return 3;  // U+2000..200A, U+2028, U+2029, U+202F
        return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0;  // U+205F
    }
    if (c == 0xE3) return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;  // U+3000
    return 0;
}

namespace {

std::size_t space_suffix(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_prefix(s.substr(s.size() - n)) == n) return n;
    return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view trim_space(std::string_view s) {
    while (auto n = space_prefix(s)) s.remove_prefix(n);
    while (auto n = space_suffix(s)) s.remove_suffix(n);
    return s;
}

DecimalInt parse_decimal_int(std::string_view s, bool allow_minus) {
    DecimalInt r;
    if (!s.empty() && (s[0] == '+' || (s[0] == '-' && allow_minus))) {
        r.negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return r;
    constexpr u128 kMax = ~u128{0};
    bool overflow = false;
    for (char c : s) {
        if (!is_digit(c)) return r;  // a bad digit wins over an overflow
        auto d = static_cast<unsigned>(c - '0');
        if (r.magnitude > (kMax - d) / 10) overflow = true;
        else r.magnitude = r.magnitude * 10 + d;
    }
    r.status = overflow ? NumStatus::Overflow : NumStatus::Ok;
    return r;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
    auto d = parse_decimal_int(s, true);
    if (d.status != NumStatus::Ok) return std::nullopt;
    constexpr u128 kLimit = u128{1} << 63;
    if (d.negative) {
        if (d.magnitude > kLimit) return std::nullopt;
        return static_cast<std::int64_t>(-static_cast<i128>(d.magnitude));
    }
    if (d.magnitude >= kLimit) return std::nullopt;
    return static_cast<std::int64_t>(d.magnitude);
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    auto d = parse_decimal_int(s, false);
    if (d.status != NumStatus::Ok || d.magnitude > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return static_cast<std::uint64_t>(d.magnitude);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    auto v = parse_u64(s);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

NumStatus parse_i128(std::string_view s, i128& out) {
    auto d = parse_decimal_int(s, true);
    if (d.status != NumStatus::Ok) return d.status;
    constexpr u128 kLimit = u128{1} << 127;
    if (d.negative) {
        if (d.magnitude > kLimit) return NumStatus::Overflow;
        out = static_cast<i128>(-d.magnitude);  // two's complement of the magnitude
        return NumStatus::Ok;
    }
    if (d.magnitude >= kLimit) return NumStatus::Overflow;
    out = static_cast<i128>(d.magnitude);
    return NumStatus::Ok;
}

NumStatus parse_u128(std::string_view s, u128& out) {
    auto d = parse_decimal_int(s, true);
    if (d.status != NumStatus::Ok) return d.status;
    if (d.negative && d.magnitude != 0) return NumStatus::Overflow;
    out = d.magnitude;
    return NumStatus::Ok;
}

namespace {

// Checks the decimal floating-point syntax. On success `body` is the text without a leading "+",
// `special` tells whether it is one of the words, and `decimal_exponent` estimates the power of
// ten of the leading digit (for telling an overflow from an underflow).
struct FloatSyntax {
    bool ok = false;
    bool negative = false;
    std::string_view body;
    long long decimal_exponent = 0;
};

FloatSyntax check_float_syntax(std::string_view s) {
    FloatSyntax r;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        r.negative = s[0] == '-';
        if (s[0] == '+') s.remove_prefix(1);
    }
    r.body = s;
    std::string_view t = r.negative ? s.substr(1) : s;
    if (iequals_ascii(t, "inf") || iequals_ascii(t, "infinity") || iequals_ascii(t, "nan")) {
        r.ok = true;
        return r;
    }
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    long long first_nonzero = -1;  // index among all mantissa digits
    while (i < t.size() && is_digit(t[i])) {
        if (first_nonzero < 0 && t[i] != '0') first_nonzero = static_cast<long long>(int_digits);
        ++i, ++int_digits;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) {
            if (first_nonzero < 0 && t[i] != '0') first_nonzero = static_cast<long long>(int_digits + frac_digits);
            ++i, ++frac_digits;
        }
    }
    if (int_digits + frac_digits == 0) return r;
    long long exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
        std::size_t exp_digits = 0;
        while (i < t.size() && is_digit(t[i])) {
            if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
            ++i, ++exp_digits;
        }
        if (exp_digits == 0) return r;
        if (neg) exp = -exp;
    }
    if (i != t.size()) return r;
    r.ok = true;
    r.decimal_exponent = first_nonzero < 0 ? 0 : static_cast<long long>(int_digits) - 1 - first_nonzero + exp;
    return r;
}

template <class T>
std::optional<T> parse_float(std::string_view s) {
    auto syn = check_float_syntax(s);
    if (!syn.ok) return std::nullopt;
    T v{};
    auto [ptr, ec] = std::from_chars(syn.body.data(), syn.body.data() + syn.body.size(), v,
                                     std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        T mag = syn.decimal_exponent > 0 ? std::numeric_limits<T>::infinity() : T{0};
        return syn.negative ? -mag : mag;
    }
    if (ec != std::errc{} || ptr != syn.body.data() + syn.body.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<double> parse_f64(std::string_view s) { return parse_float<double>(s); }
std::optional<float> parse_f32(std::string_view s) { return parse_float<float>(s); }

std::optional<std::uint64_t> parse_hex(std::string_view s, std::uint64_t max) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    bool over = false;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (v > (max - d) / 16) over = true;
        else v = v * 16 + d;
    }
    if (over) return std::nullopt;
    return v;
}

std::string format_f64_fixed(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (ec != std::errc{}) return {};
    return std::string(buf, ptr);
}

std::string format_f64_short(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc{}) return {};
    return std::string(buf, ptr);
}

std::string format_u128(u128 v) {
    // Two divisions by 10^19 leave three 64-bit chunks, each printed with cheap 64-bit division.
    constexpr std::uint64_t kChunk = 10'000'000'000'000'000'000ULL;
    std::uint64_t parts[3];
    int n = 0;
    do {
        parts[n++] = static_cast<std::uint64_t>(v % kChunk);
        v /= kChunk;
    } while (v != 0);
    char buf[40];
    char* p = std::to_chars(buf, buf + sizeof buf, parts[n - 1]).ptr;
    for (int i = n - 2; i >= 0; --i) {
        char digits[19];
        std::uint64_t x = parts[i];
        for (int k = 18; k >= 0; --k, x /= 10) digits[k] = static_cast<char>('0' + x % 10);
        std::memcpy(p, digits, 19);
        p += 19;
    }
    return std::string(buf, p);
}

std::string format_i128(i128 v) {
    if (v >= 0) return format_u128(static_cast<u128>(v));
    return "-" + format_u128(-static_cast<u128>(v));
}

}  // namespace wb::text
