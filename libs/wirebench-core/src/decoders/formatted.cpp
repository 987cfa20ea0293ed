// The fixed-width types shown as formatted text: UNIX Timestamp, IP4, MAC, BCD, Int128 and
// UInt128, GUID and the .NET Decimal.

#include "decoders/text_scan.hpp"
#include "decoders/types.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace wb::types {
namespace {

using Bytes = std::vector<std::uint8_t>;
using text::i128;
using text::u128;

// Converts between fixed-size byte patterns and the text shown for them. Each decoder class reads
// bytes in decode, which fails on a slice shorter than the type, and checks and writes a value in
// encode. A refused value yields either a bare EncodeError, mostly for a kind or syntax the type
// does not take, or one with a message naming the accepted range or form. The classes hold no
// changing state, so the functions at the end hand out shared static instances, chosen by byte
// order or size where there are variants.
constexpr bool kBig = true;
constexpr bool kLittle = false;

// ---------------------------------------------------------------------------------------------
// Dates: proleptic Gregorian calendar, days counted from 1970-01-01 (March-based eras).

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // January and February count as months 10 and 11 of the previous year, so that a leap day is
    // the last day of its year and shifts no other date.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are moved down first to get the floor; yoe
    // then stays within 0..399.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    // Day of the March-based year, 0 for March 1. The 153/5 step reproduces the 31 and 30 day
    // pattern of the months: April starts at 31, January at 306.
    std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 moves day 0 from 0000-03-01 to
    // 1970-01-01. For that date y is 1969, era 4, yoe 369 and doy 306, so 584388 + 135080 - 719468
    // = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, followed by the time of day. The count is unsigned, so the day
// number is never negative and plain division already gives the floor.
std::string format_timestamp(std::uint32_t secs) {
    std::int64_t z = secs / 86400 + 719468;
    std::uint32_t rem = secs % 86400;
    std::int64_t era = z / 146097;
    std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
    // spill into the next. For 2000-02-29, doe is 146096 and (146096 - 100 + 4 - 1) / 365 = 399,
    // where 146096 / 365 would give 400.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Undoes the month formula of days_from_civil. With the same date doy is 365, mp is 11 and d
    // is 365 - 337 + 1 = 29.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // Back to a year that starts in January: March-based year 1999 with month 2 is February 2000.
    if (m <= 2) ++y;
    // Years stay within 1970..2106, so every field has a fixed width.
    char out[19];
    // Writes v right to left in exactly `width` digits, which supplies the leading zeros. Higher
    // digits that do not fit would be lost.
    auto put = [&](int at, int width, std::int64_t v) {
        for (int k = at + width - 1; k >= at; --k, v /= 10) out[k] = static_cast<char>('0' + v % 10);
    };
    put(0, 4, y), out[4] = '-', put(5, 2, m), out[7] = '-', put(8, 2, d), out[10] = ' ';
    put(11, 2, rem / 3600), out[13] = ':', put(14, 2, rem / 60 % 60), out[16] = ':', put(17, 2, rem % 60);
    // The array has no terminating zero, so the length must be passed.
    return std::string(out, sizeof out);
}

// MAC prints upper case, GUID lower case.
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Appends bytes as hex digit pairs.
char* put_hex(char* p, const std::uint8_t* b, std::size_t n, const char* digits) {
    for (std::size_t i = 0; i < n; ++i) {
        *p++ = digits[b[i] >> 4];
        *p++ = digits[b[i] & 0xF];
    }
    // The end position is returned so that calls can be chained with separators between them; no
    // terminator is written.
    return p;
}

constexpr std::string_view kTimestampRange = "1970-01-01 00:00:00 to 2106-02-07 06:28:15";

// The first three pieces of `s` split at `sep`, each an unsigned decimal (optional "+").
bool three_fields(std::string_view s, char sep, std::int64_t out[3]) {
    for (int i = 0; i < 3; ++i) {
        auto cut = s.find(sep);
        // Without a separator cut is npos, and substr then takes all that is left.
        auto piece = s.substr(0, cut);
        auto v = text::parse_u32(piece);
        if (!v) return false;
        out[i] = *v;
        if (cut == std::string_view::npos) {
            // Text that ends before the third piece is refused. A separator after the third piece
            // is not an error: the rest is ignored, so "1:2:3:4" gives 1, 2, 3. On failure `out`
            // may be partly filled.
            if (i < 2) return false;
            break;
        }
        s.remove_prefix(cut + 1);
    }
    return true;
}

// Seconds since 1970 in an unsigned 32-bit number. Decoding gives text, while encoding takes
// either that text or the plain number of seconds.
template <bool Big>
class UnixTimestampType final : public Decoder {
public:
    std::string_view name() const override { return Big ? "UNIX Timestamp BigEndian" : "UNIX Timestamp LittleEndian"; }
    std::uint32_t bit_width() const override { return 32; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        if (b.size() < 4) return TypedValue::failed();
        return TypedValue::text(format_timestamp(static_cast<std::uint32_t>(load_uint<4, Big>(b.data()))));
    }
    EncodeResult encode(const TypedValue& v) const override {
        std::int64_t secs = 0;
        switch (v.kind()) {
        case ValueKind::Int:
        case ValueKind::UInt:
        case ValueKind::Float: {
            auto bits = integer_bits(v, 32, false, name());
            // The error from integer_bits is replaced, so that the refusal names the range as
            // dates.
            if (!bits) return std::unexpected(out_of_range(value_text(v), name(), kTimestampRange));
            secs = static_cast<std::int64_t>(*bits);
            break;
        }
        case ValueKind::Text: {
            // Month, day and time fields are not range-checked: like mktime, an overflowing
            // field carries into the next one. Only the resulting instant must fit the type.
            std::string_view s = v.as_text();
            // The first blank separates date from time, and both parts are required.
            auto blank = s.find(' ');
            if (blank == std::string_view::npos) return std::unexpected(EncodeError{});
            std::int64_t date[3], time[3];
            if (!three_fields(s.substr(0, blank), '-', date) || !three_fields(s.substr(blank + 1), ':', time))
                return std::unexpected(EncodeError{});
            std::int64_t days = days_from_civil(date[0], date[1], date[2]);
            // An excess day simply adds to the count: 2021-02-30 becomes 2021-03-02. The fields
            // are at most 32 bits wide, so these 64-bit products cannot overflow.
            secs = days * 86400 + time[0] * 3600 + time[1] * 60 + time[2];
            // The time fields are never negative, so secs can only be below zero when days is.
            if (days < 0 || secs > std::numeric_limits<std::uint32_t>::max())
                return std::unexpected(out_of_range(s, name(), kTimestampRange));
            break;
        }
        default: return std::unexpected(EncodeError{});
        }
        Bytes out(4);
        store_uint<4, Big>(out.data(), static_cast<std::uint64_t>(secs));
        return out;
    }
};

// ---------------------------------------------------------------------------------------------

class Ip4Type final : public Decoder {
public:
    std::string_view name() const override { return "IP4"; }
    std::uint32_t bit_width() const override { return 32; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        if (b.size() < 4) return TypedValue::failed();
        char out[15];
        std::size_t n = 0;
        for (int i = 0; i < 4; ++i) {
            if (i) out[n++] = '.';
            unsigned x = b[i];
            if (x >= 100) out[n++] = static_cast<char>('0' + x / 100);
            // Tests the whole number and not the digit, so that an inner zero is kept: 105 prints
            // "105", while 7 prints just "7".
            if (x >= 10) out[n++] = static_cast<char>('0' + x / 10 % 10);
            out[n++] = static_cast<char>('0' + x % 10);
        }
        return TypedValue::text(std::string(out, n));
    }
    EncodeResult encode(const TypedValue& v) const override {
        if (v.kind() != ValueKind::Text) return std::unexpected(EncodeError{});
        // Strict: exactly four pieces 0..255. Skipping bad pieces would send a different address.
        std::string_view s = v.as_text();
        Bytes out;
        out.reserve(4);
        while (true) {
            auto cut = s.find('.');
            auto piece = text::parse_u64(s.substr(0, cut));
            // The size test comes before the push, so a fifth piece is refused here; too few
            // pieces are caught after the loop.
            if (!piece || *piece > 255 || out.size() == 4) return std::unexpected(invalid(v.as_text()));
            out.push_back(static_cast<std::uint8_t>(*piece));
            if (cut == std::string_view::npos) break;
            s.remove_prefix(cut + 1);
        }
        if (out.size() != 4) return std::unexpected(invalid(v.as_text()));
        return out;
    }

private:
    static EncodeError invalid(std::string_view s) {
        return EncodeError{fmt::format("value {} is not a valid IP4 address (four numbers 0 to 255 joined by \".\")", s)};
    }
};

class MacType final : public Decoder {
public:
    std::string_view name() const override { return "MAC"; }
    std::uint32_t bit_width() const override { return 48; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        if (b.size() < 6) return TypedValue::failed();
        // Twelve digits and five separators.
        char out[17];
        char* p = out;
        for (int i = 0; i < 6; ++i) {
            if (i) *p++ = '-';
            p = put_hex(p, &b[i], 1, kUpperHex);
        }
        return TypedValue::text(std::string(out, sizeof out));
    }
    EncodeResult encode(const TypedValue& v) const override {
        if (v.kind() != ValueKind::Text) return std::unexpected(EncodeError{});
        std::string_view s = v.as_text();
        Bytes out;
        out.reserve(6);
        while (true) {
            // Either separator is accepted, even mixed in one address, but decode writes "-". The
            // count is checked as in Ip4Type: a seventh piece fails inside the loop, a missing one
            // after it.
            auto cut = s.find_first_of("-:");
            auto piece = text::parse_hex(s.substr(0, cut), 0xFF);
            if (!piece || out.size() == 6) return std::unexpected(invalid(v.as_text()));
            out.push_back(static_cast<std::uint8_t>(*piece));
            if (cut == std::string_view::npos) break;
            s.remove_prefix(cut + 1);
        }
        if (out.size() != 6) return std::unexpected(invalid(v.as_text()));
        return out;
    }

private:
    static EncodeError invalid(std::string_view s) {
        return EncodeError{fmt::format(
            "value {} is not a valid MAC address (six hexadecimal bytes joined by \"-\" or \":\")", s)};
    }
};

// ---------------------------------------------------------------------------------------------

template <unsigned N>
class BcdType final : public Decoder {
public:
    explicit BcdType(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    std::uint32_t bit_width() const override { return N * 8; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        if (b.size() < N) return TypedValue::failed();
        char digits[2 * N];
        std::size_t n = 0;
        for (unsigned i = 0; i < N; ++i) {
            // High nibble first. Bytes 0x1A 0x23 give "123", and 0x00 0x50 give "50", since a zero
            // is dropped only while no digit has been written.
            for (unsigned nib : {static_cast<unsigned>(b[i] >> 4), static_cast<unsigned>(b[i] & 0xF)}) {
                if (nib > 9) continue;                      // A-F are no digits: skipped
                if (n == 0 && nib == 0) continue;           // leading zeros
                digits[n++] = static_cast<char>('0' + nib);
            }
        }
        // Nothing but zeros and skipped nibbles still shows a number.
        if (n == 0) return TypedValue::text("0");
        return TypedValue::text(std::string(digits, n));
    }
    EncodeResult encode(const TypedValue& v) const override {
        if (v.kind() != ValueKind::Text) return std::unexpected(EncodeError{});
        const std::string& s = v.as_text();
        for (char c : s)
            if (c < '0' || c > '9') return std::unexpected(EncodeError{});
        // Counts characters, so leading zeros use up room too: "00123" is refused for two bytes.
        // The check must precede the subtraction below, which would wrap for longer text.
        if (s.size() > 2 * N)
            return std::unexpected(out_of_range(s, name_, fmt::format("0 to {}", std::string(2 * N, '9'))));
        Bytes out(N, 0);
        // Right-aligns the digits. For two bytes, "123" has pad 1 and fills positions 1 to 3,
        // giving 0x01 0x23; empty text leaves all bytes zero.
        std::size_t pad = 2 * N - s.size();
        for (std::size_t i = 0; i < s.size(); ++i) {
            std::size_t pos = pad + i;
            auto d = static_cast<std::uint8_t>(s[i] - '0');
            out[pos / 2] |= pos % 2 == 0 ? static_cast<std::uint8_t>(d << 4) : d;
        }
        return out;
    }

private:
    // A view that does not own its characters: the constructor's argument must outlive the
    // decoder, as the string literals passed below do.
    std::string_view name_;
};

// ---------------------------------------------------------------------------------------------

u128 load_u128(const std::uint8_t* p, bool big) {
    u128 v = 0;
    // Takes the most significant byte first, which is p[0] in big-endian order and p[15] in
    // little-endian.
    for (int i = 0; i < 16; ++i) v = (v << 8) | p[big ? i : 15 - i];
    return v;
}

void store_u128(std::uint8_t* p, u128 v, bool big) {
    for (int i = 0; i < 16; ++i) p[big ? 15 - i : i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A 128-bit integer, decoded to decimal text rather than to a number kind. Encoding gathers the
// bit pattern and a range flag from each kind it accepts, then refuses or stores in one place.
template <bool Signed, bool Big>
class Int128Type final : public Decoder {
public:
    explicit Int128Type(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    std::uint32_t bit_width() const override { return 128; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        if (b.size() < 16) return TypedValue::failed();
        u128 v = load_u128(b.data(), Big);
        return TypedValue::text(Signed ? text::format_i128(static_cast<i128>(v)) : text::format_u128(v));
    }
    EncodeResult encode(const TypedValue& v) const override {
        u128 bits = 0;
        bool in_range = true;
        switch (v.kind()) {
        case ValueKind::Bool: bits = v.as_bool() ? 1 : 0; break;
        case ValueKind::Int:
            in_range = Signed || v.as_int() >= 0;
            // The sign carries through all 128 bits, so -1 is stored as sixteen 0xFF bytes. A
            // negative value for the unsigned type is caught by the flag.
            bits = static_cast<u128>(static_cast<i128>(v.as_int()));
            break;
        case ValueKind::UInt: bits = v.as_uint(); break;
        case ValueKind::Float: {
            // Converted exactly: every integral double within 128 bits has its exact value here.
            double t = std::trunc(v.as_float());
            double lo = Signed ? -std::ldexp(1.0, 127) : 0.0;
            // The upper limit is excluded: the largest integer, one below this power of two, has
            // no exact double. Truncating first lets -0.5 pass as 0 for the unsigned type.
            double hi = std::ldexp(1.0, Signed ? 127 : 128);
            in_range = t >= lo && t < hi;  // false for NaN
            // Converted only after the range test, because casting a double that does not fit is
            // undefined behaviour.
            if (in_range) bits = Signed ? static_cast<u128>(static_cast<i128>(t)) : static_cast<u128>(t);
            break;
        }
        case ValueKind::Text: {
            text::NumStatus st;
            if constexpr (Signed) {
                i128 x = 0;
                st = text::parse_i128(v.as_text(), x);
                bits = static_cast<u128>(x);
            } else {
                st = text::parse_u128(v.as_text(), bits);
            }
            // Text that is no number gets the bare error; a number too large gets the range
            // message below.
            if (st == text::NumStatus::Syntax) return std::unexpected(EncodeError{});
            in_range = st == text::NumStatus::Ok;
            break;
        }
        default: return std::unexpected(EncodeError{});
        }
        if (!in_range) return std::unexpected(out_of_range(value_text(v), name_, range()));
        Bytes out(16);
        store_u128(out.data(), bits, Big);
        return out;
    }

private:
    static std::string range() {
        if (Signed) return "-170141183460469231731687303715884105728 to 170141183460469231731687303715884105727";
        return "0 to 340282366920938463463374607431768211455";
    }
    std::string_view name_;
};

// ---------------------------------------------------------------------------------------------

class GuidType final : public Decoder {
public:
    std::string_view name() const override { return "GUID"; }
    std::uint32_t bit_width() const override { return 128; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        if (b.size() < 16) return TypedValue::failed();
        // Text order: the first three groups are little-endian numbers, the last eight bytes as is.
        const std::uint8_t ordered[16] = {b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6],
                                          b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]};
        char out[36];
        char* p = out;
        // Bytes per group, 16 in total; with four dashes that makes 36 characters.
        static constexpr int kGroups[] = {4, 2, 2, 2, 6};
        const std::uint8_t* src = ordered;
        for (int g = 0; g < 5; ++g) {
            if (g) *p++ = '-';
            p = put_hex(p, src, kGroups[g], kLowerHex);
            src += kGroups[g];
        }
        return TypedValue::text(std::string(out, sizeof out));
    }
    EncodeResult encode(const TypedValue& v) const override {
        if (v.kind() != ValueKind::Text) return std::unexpected(EncodeError{});
        // Collects the digits in text order first; the byte order is changed only at the end.
        std::uint8_t raw[16] = {};
        std::size_t n = 0;
        for (char c : v.as_text()) {
            // A "+" is excluded by hand, whatever parse_hex makes of it. Letters a to f in
            // surrounding words do count: the "d" of a "guid" prefix would be taken as a digit and
            // make the total 33.
            auto d = text::parse_hex(std::string_view(&c, 1), 0xF);
            if (!d || c == '+') continue;  // braces, dashes, blanks and the like are dropped
            if (n == 32) return std::unexpected(EncodeError{});
            raw[n / 2] |= n % 2 == 0 ? static_cast<std::uint8_t>(*d << 4) : static_cast<std::uint8_t>(*d);
            ++n;
        }
        if (n != 32) return std::unexpected(EncodeError{});
        // The same swap as in decode, which undoes itself: text starting 00112233-4455-6677 is
        // stored as 33 22 11 00 55 44 77 66.
        static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        Bytes out(16);
        for (int i = 0; i < 16; ++i) out[i] = raw[kOrder[i]];
        return out;
    }
};

// ---------------------------------------------------------------------------------------------

class DecimalType final : public Decoder {
public:
    std::string_view name() const override { return "Decimal"; }
    std::uint32_t bit_width() const override { return 128; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        if (b.size() < 16) return TypedValue::failed();
        unsigned scale = b[14];
        // Besides being invalid for the type, a larger scale could overrun the fixed buffers
        // below.
        if (scale > 28) return TypedValue::failed();
        u128 coef = 0;
        // The coefficient is the 96-bit little-endian number in bytes 0 to 11.
        for (int i = 11; i >= 0; --i) coef = (coef << 8) | b[i];
        const std::string digits = text::format_u128(coef);  // at most 29
        // The digits padded with "0" to at least scale + 1, "." before the last `scale` of them.
        char padded[32];
        // At least one digit stays before the point: coefficient 5 with scale 3 gives "0005" and
        // prints "0.005". Both terms are at most 29, which fits `padded`.
        std::size_t len = std::max<std::size_t>(digits.size(), scale + 1);
        std::size_t pad = len - digits.size();
        std::memset(padded, '0', pad);
        std::memcpy(padded + pad, digits.data(), digits.size());
        char out[40];
        std::size_t n = 0;
        // The sign is a separate bit, not two's complement, so the coefficient is printed
        // unchanged after it.
        if (b[15] & 0x80) out[n++] = '-';
        for (std::size_t i = 0; i < len; ++i) {
            if (scale > 0 && i == len - scale) out[n++] = '.';
            out[n++] = padded[i];
        }
        return TypedValue::text(std::string(out, n));
    }
    // This type can be shown but not written: every value is refused.
    EncodeResult encode(const TypedValue&) const override { return std::unexpected(EncodeError{}); }
};

}  // namespace

const Decoder& unix_timestamp_type(ByteOrder order) {
    // Built on first use, which the language makes thread-safe, and kept until the program ends,
    // so callers may hold on to the reference.
    static const UnixTimestampType<kLittle> le;
    static const UnixTimestampType<kBig> be;
    return by_order(order, le, be);
}

const Decoder& ip4_type() {
    static const Ip4Type t;
    return t;
}

const Decoder& mac_type() {
    static const MacType t;
    return t;
}

const Decoder& bcd_type(unsigned bytes) {
    static const BcdType<1> b8("BCD 8");
    static const BcdType<2> b16("BCD 16");
    static const BcdType<4> b32("BCD 32");
    static const BcdType<8> b64("BCD 64");
    static const BcdType<16> b128("BCD 128");
    switch (bytes) {
    case 1: return b8;
    case 2: return b16;
    case 4: return b32;
    case 8: return b64;
    // Any size other than 1, 2, 4 or 8 ends up here, so callers must pass a size that exists.
    default: return b128;
    }
}

const Decoder& int128_type(bool is_signed, ByteOrder order) {
    static const Int128Type<true, kLittle> ile("Int128 LittleEndian");
    static const Int128Type<true, kBig> ibe("Int128 BigEndian");
    static const Int128Type<false, kLittle> ule("UInt128 LittleEndian");
    static const Int128Type<false, kBig> ube("UInt128 BigEndian");
    // Signedness and byte order are template arguments, so the choice made here at run time
    // selects among four separate classes.
    return is_signed ? by_order(order, ile, ibe) : by_order(order, ule, ube);
}

const Decoder& guid_type() {
    static const GuidType t;
    return t;
}

const Decoder& decimal_type() {
    static const DecimalType t;
    return t;
}

}  // namespace wb::types
