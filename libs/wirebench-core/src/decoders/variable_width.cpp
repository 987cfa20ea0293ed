// The variable-width types: strings, raw bytes, variable-length quantities and byte lists.

#include "decoders/text_scan.hpp"
#include "decoders/types.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace wb::types {
namespace {

using Bytes = std::vector<std::uint8_t>;
using text::u128;

class Utf8Type final : public Decoder {
public:
    std::string_view name() const override { return "UTF-8"; }
    std::uint32_t bit_width() const override { return 0; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        auto end = std::find(b.begin(), b.end(), std::uint8_t{0});
        std::string out;
        append_utf8_lossy(out, b.data(), static_cast<std::size_t>(end - b.begin()));
        return TypedValue::text(std::move(out));
    }
    EncodeResult encode(const TypedValue& v) const override {
        if (v.kind() != ValueKind::Text) return std::unexpected(EncodeError{});
        const auto& s = v.as_text();
        Bytes out(s.begin(), s.end());
        out.push_back(0);
        return out;
    }
};

class Utf16LeType final : public Decoder {
public:
    std::string_view name() const override { return "UTF-16 LittleEndian (Win)"; }
    std::uint32_t bit_width() const override { return 0; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        std::string out;
        std::size_t units = b.size() / 2;
        auto unit = [&](std::size_t i) { return static_cast<char32_t>(b[2 * i] | (b[2 * i + 1] << 8)); };
        for (std::size_t i = 0; i < units; ++i) {
            char32_t u = unit(i);
            if (u == 0) break;
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
                char32_t next = unit(i + 1);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                    ++i;
                    continue;
                }
            }
            append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
        }
        return TypedValue::text(std::move(out));
    }
    EncodeResult encode(const TypedValue& v) const override {
        if (v.kind() != ValueKind::Text) return std::unexpected(EncodeError{});
        // Through the lossy reader, so that invalid UTF-8 becomes U+FFFD rather than garbage.
        std::string s;
        append_utf8_lossy(s, reinterpret_cast<const std::uint8_t*>(v.as_text().data()), v.as_text().size());
        Bytes out;
        out.reserve(s.size() * 2 + 2);
        auto put = [&](std::uint32_t u) {
            out.push_back(static_cast<std::uint8_t>(u));
            out.push_back(static_cast<std::uint8_t>(u >> 8));
        };
        for (std::size_t i = 0; i < s.size();) {
            auto c = static_cast<unsigned char>(s[i]);
            std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            i += len;
            if (cp >= 0x10000) {
                cp -= 0x10000;
                put(0xD800 + (cp >> 10));
                put(0xDC00 + (cp & 0x3FF));
            } else {
                put(cp);
            }
        }
        put(0);
        return out;
    }
};

// Pieces of a text separated by white space, each one byte by `parse`; nothing when any fails.
template <class Parse>
EncodeResult byte_list(std::string_view s, Parse parse) {
    Bytes out;
    bool ok = true;
    text::for_each_word(s, [&](std::string_view w) {
        if (!ok) return;
        auto b = parse(w);
        if (!b) ok = false;
        else out.push_back(static_cast<std::uint8_t>(*b));
    });
    if (!ok) return std::unexpected(EncodeError{});
    return out;
}

std::optional<std::uint64_t> hex_byte(std::string_view w) { return text::parse_hex(w, 0xFF); }
std::optional<std::uint64_t> dec_byte(std::string_view w) {
    auto v = text::parse_u64(w);
    if (!v || *v > 255) return std::nullopt;
    return v;
}

class BytesType final : public Decoder {
public:
    std::string_view name() const override { return "Bytes"; }
    std::uint32_t bit_width() const override { return 0; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        return TypedValue::bytes(Bytes(b.begin(), b.end()));
    }
    EncodeResult encode(const TypedValue& v) const override {
        if (v.kind() == ValueKind::Bytes) return v.as_bytes();
        if (v.kind() == ValueKind::Text) return byte_list(v.as_text(), hex_byte);
        return std::unexpected(EncodeError{});
    }
};

class LogixStringType final : public Decoder {
public:
    static constexpr std::size_t kMaxBytes = 82;  // the STRING type's DATA array

    std::string_view name() const override { return "Logix STRING"; }
    std::uint32_t bit_width() const override { return 0; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        if (b.size() < 4) return TypedValue::text("");
        std::uint64_t n = load_uint<4, false>(b.data());
        std::string out;
        append_utf8_lossy(out, b.data() + 4, static_cast<std::size_t>(std::min<std::uint64_t>(n, b.size() - 4)));
        return TypedValue::text(std::move(out));
    }
    EncodeResult encode(const TypedValue& v) const override {
        std::string s;
        switch (v.kind()) {
        case ValueKind::Text: s = v.as_text(); break;
        case ValueKind::Int: s = std::to_string(v.as_int()); break;
        case ValueKind::UInt: s = std::to_string(v.as_uint()); break;
        case ValueKind::Bool: s = v.as_bool() ? "true" : "false"; break;
        case ValueKind::Float: s = text::format_f64_fixed(v.as_float()); break;
        default: return std::unexpected(EncodeError{});
        }
        std::size_t n = std::min(s.size(), kMaxBytes);
        // Never cut a character in half: back up to the start of a sequence the cut would split.
        if (n < s.size()) {
            std::size_t k = n;
            while (k > 0 && n - k < 3 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
            if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) n = k;
        }
        Bytes out(4 + n);
        store_uint<4, false>(out.data(), n);
        std::copy_n(s.begin(), n, out.begin() + 4);
        return out;
    }
};

// The unsigned decimal text of the VLQ types: nothing when it is no number, an error when it is
// a number outside 0..max.
std::expected<u128, EncodeError> vlq_input(const TypedValue& v, u128 max, std::string_view type_name,
                                           std::string_view range) {
    if (v.kind() != ValueKind::Text) return std::unexpected(EncodeError{});
    u128 x = 0;
    auto st = text::parse_u128(v.as_text(), x);
    if (st == text::NumStatus::Syntax) return std::unexpected(EncodeError{});
    if (st == text::NumStatus::Overflow || x > max)
        return std::unexpected(out_of_range(v.as_text(), type_name, range));
    return x;
}

class VlqType final : public Decoder {
public:
    // A reader takes at most 18 bytes (126 bits); larger values would not read back.
    static constexpr std::size_t kMaxBytes = 18;
    static constexpr u128 kMaxValue = (u128{1} << (7 * kMaxBytes)) - 1;

    std::string_view name() const override { return "VLQ"; }
    std::uint32_t bit_width() const override { return 0; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        u128 v = 0;
        for (std::size_t i = 0; i < b.size() && i < kMaxBytes; ++i) {
            v |= static_cast<u128>(b[i] & 0x7F) << (7 * i);
            if ((b[i] & 0x80) == 0) break;
        }
        return TypedValue::text(text::format_u128(v));
    }
    EncodeResult encode(const TypedValue& v) const override {
        auto x = vlq_input(v, kMaxValue, name(), "0 to 85070591730234615865843651857942052863");
        if (!x) return std::unexpected(std::move(x.error()));
        Bytes out;
        u128 n = *x;
        do {
            auto b = static_cast<std::uint8_t>(n & 0x7F);
            n >>= 7;
            out.push_back(n != 0 ? (b | 0x80) : b);
        } while (n != 0);
        return out;
    }
};

class VlqSiemensType final : public Decoder {
public:
    std::string_view name() const override { return "VLQ Siemens UInt64"; }
    std::uint32_t bit_width() const override { return 0; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        std::uint64_t v = 0;
        std::size_t i = 0;
        for (; i < b.size() && i < 8; ++i) {
            v = (v << 7) | (b[i] & 0x7F);
            if ((b[i] & 0x80) == 0) return TypedValue::text(std::to_string(v));
        }
        if (i == 8 && b.size() > 8) v = (v << 8) | b[8];
        return TypedValue::text(std::to_string(v));
    }
    EncodeResult encode(const TypedValue& v) const override {
        auto x = vlq_input(v, std::numeric_limits<std::uint64_t>::max(), name(), "0 to 18446744073709551615");
        if (!x) return std::unexpected(std::move(x.error()));
        auto n = static_cast<std::uint64_t>(*x);
        Bytes out;
        if (n >= (std::uint64_t{1} << 56)) {
            // Eight bytes of 7 bits with the continuation bit, then a ninth of 8 bits.
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(0x80 | ((n >> (8 + 7 * i)) & 0x7F)));
            out.push_back(static_cast<std::uint8_t>(n));
            return out;
        }
        int groups = 1;
        while (groups < 8 && (n >> (7 * groups)) != 0) ++groups;
        groups = std::max(groups, 2);  // values below 128 still take two bytes
        for (int i = groups - 1; i >= 0; --i) {
            auto b = static_cast<std::uint8_t>((n >> (7 * i)) & 0x7F);
            out.push_back(i != 0 ? (b | 0x80) : b);
        }
        return out;
    }
};

class DecType final : public Decoder {
public:
    std::string_view name() const override { return "DEC"; }
    std::uint32_t bit_width() const override { return 0; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        std::string out;
        out.reserve(b.size() * 4);
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (i) out.push_back(' ');
            char digits[3];
            out.append(digits, std::to_chars(digits, digits + 3, b[i]).ptr);
        }
        return TypedValue::text(std::move(out));
    }
    EncodeResult encode(const TypedValue& v) const override {
        if (v.kind() != ValueKind::Text) return std::unexpected(EncodeError{});
        return byte_list(v.as_text(), dec_byte);
    }
};

class HexType final : public Decoder {
public:
    std::string_view name() const override { return "HEX"; }
    std::uint32_t bit_width() const override { return 0; }
    TypedValue decode(std::span<const std::uint8_t> b) const override {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        std::string out;
        out.reserve(b.size() * 3);
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (i) out.push_back(' ');
            out.push_back(kDigits[b[i] >> 4]);
            out.push_back(kDigits[b[i] & 0xF]);
        }
        return TypedValue::text(std::move(out));
    }
    EncodeResult encode(const TypedValue& v) const override {
        if (v.kind() != ValueKind::Text) return std::unexpected(EncodeError{});
        return byte_list(v.as_text(), hex_byte);
    }
};

}  // namespace

const Decoder& utf8_type() {
    static const Utf8Type t;
    return t;
}
const Decoder& utf16le_type() {
    static const Utf16LeType t;
    return t;
}
const Decoder& bytes_type() {
    static const BytesType t;
    return t;
}
const Decoder& logix_string_type() {
    static const LogixStringType t;
    return t;
}
const Decoder& vlq_type() {
    static const VlqType t;
    return t;
}
const Decoder& vlq_siemens_type() {
    static const VlqSiemensType t;
    return t;
}
const Decoder& dec_type() {
    static const DecType t;
    return t;
}
const Decoder& hex_type() {
    static const HexType t;
    return t;
}

}  // namespace wb::types
