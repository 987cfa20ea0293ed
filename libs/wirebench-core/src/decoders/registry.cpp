// The fixed registry of the 46 data types, name lookup with the .NET aliases, and the two text
// helpers most types share.

#include "decoders/text_scan.hpp"
#include "decoders/types.hpp"

#include <array>
#include <cmath>
#include <unordered_map>

namespace wb {

namespace {

constexpr auto kLE = ByteOrder::LittleEndian;
constexpr auto kBE = ByteOrder::BigEndian;

using Registry = std::array<const Decoder*, 46>;

Registry build_registry() {
    using namespace types;
    return {
        &bool_type(),
        &int_type(1, true, kLE),
        &int_type(1, false, kLE),
        &half_type(kLE), &half_type(kBE),
        &int_type(2, true, kLE), &int_type(2, true, kBE),
        &int_type(2, false, kLE), &int_type(2, false, kBE),
        &single_type(kLE), &single_type(kBE),
        &int_type(4, true, kLE), &int_type(4, true, kBE),
        &int_type(4, false, kLE), &int_type(4, false, kBE),
        &q15_16_type(kLE), &q15_16_type(kBE),
        &unix_timestamp_type(kLE), &unix_timestamp_type(kBE),
        &ip4_type(),
        &bcd_type(1),
        &bcd_type(2),
        &bcd_type(4),
        &double_type(kLE), &double_type(kBE),
        &int_type(8, true, kLE), &int_type(8, true, kBE),
        &int_type(8, false, kLE), &int_type(8, false, kBE),
        &mac_type(),
        &bcd_type(8),
        &int128_type(true, kLE), &int128_type(true, kBE),
        &int128_type(false, kLE), &int128_type(false, kBE),
        &guid_type(),
        &bcd_type(16),
        &utf8_type(),
        &utf16le_type(),
        &bytes_type(),
        &logix_string_type(),
        &vlq_type(),
        &vlq_siemens_type(),
        &dec_type(),
        &hex_type(),
        &decimal_type(),
    };
}

const Registry& registry() {
    static const Registry r = build_registry();  // one construction, concurrent first users wait
    return r;
}

const std::unordered_map<std::string_view, const Decoder*>& decoder_index() {
    static const auto index = [] {
        std::unordered_map<std::string_view, const Decoder*> m;
        for (const Decoder* d : registry()) m.emplace(d->name(), d);
        return m;
    }();
    return index;
}

struct Alias {
    std::string_view alias, little, big;
};

// Where the two names differ, the default byte order chooses.
constexpr Alias kAliases[] = {
    {"bool", "Bool", "Bool"},
    {"byte", "UInt8", "UInt8"},
    {"sbyte", "Int8", "Int8"},
    {"decimal", "Decimal", "Decimal"},
    {"string", "UTF-8", "UTF-8"},
    {"bytes", "Bytes", "Bytes"},
    {"char", "UInt16 LittleEndian", "UInt16 BigEndian"},
    {"short", "Int16 LittleEndian", "Int16 BigEndian"},
    {"ushort", "UInt16 LittleEndian", "UInt16 BigEndian"},
    {"int", "Int32 LittleEndian", "Int32 BigEndian"},
    {"uint", "UInt32 LittleEndian", "UInt32 BigEndian"},
    {"long", "Int64 LittleEndian", "Int64 BigEndian"},
    {"ulong", "UInt64 LittleEndian", "UInt64 BigEndian"},
    {"float", "Single LittleEndian", "Single BigEndian"},
    {"double", "Double LittleEndian", "Double BigEndian"},
    {"Int16LittleEndian", "Int16 LittleEndian", "Int16 LittleEndian"},
    {"Int16BigEndian", "Int16 BigEndian", "Int16 BigEndian"},
    {"UInt16LittleEndian", "UInt16 LittleEndian", "UInt16 LittleEndian"},
    {"UInt16BigEndian", "UInt16 BigEndian", "UInt16 BigEndian"},
    {"Int32LittleEndian", "Int32 LittleEndian", "Int32 LittleEndian"},
    {"Int32BigEndian", "Int32 BigEndian", "Int32 BigEndian"},
    {"UInt32LittleEndian", "UInt32 LittleEndian", "UInt32 LittleEndian"},
    {"UInt32BigEndian", "UInt32 BigEndian", "UInt32 BigEndian"},
};

}  // namespace

std::span<const Decoder* const> decoder_registry() { return registry(); }

std::string_view normalize_type_name(std::string_view type_name, ByteOrder default_order) {
    for (const auto& a : kAliases)
        if (a.alias == type_name) return default_order == kBE ? a.big : a.little;
    return type_name;
}

const Decoder* find_decoder(std::string_view type_name, ByteOrder default_order) {
    const auto& index = decoder_index();
    auto it = index.find(normalize_type_name(type_name, default_order));
    return it == index.end() ? nullptr : it->second;
}

std::string encode_error_text(const EncodeError& e, std::string_view fallback) {
    return e.reason.empty() ? std::string(fallback) : e.reason;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The rest of a literal after its prefix: Rust-like from_str_radix, one sign of its own,
// digits of the radix in either case, "_" already skipped by the caller's view.
struct RadixDigits {
    bool ok = false;
    bool negative = false;
    text::u128 magnitude = 0;
};

RadixDigits read_radix(std::string_view s, unsigned radix) {
    RadixDigits r;
    auto next = [&](std::size_t& i) {
        while (i < s.size() && s[i] == '_') ++i;
        return i < s.size();
    };
    std::size_t i = 0;
    if (!next(i)) return r;
    if (s[i] == '+' || s[i] == '-') {
        r.negative = s[i] == '-';
        ++i;
    }
    std::size_t digits = 0;
    while (next(i)) {
        char c = s[i++];
        unsigned d = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0')
                     : c >= 'a' && c <= 'z' ? static_cast<unsigned>(c - 'a' + 10)
                     : c >= 'A' && c <= 'Z' ? static_cast<unsigned>(c - 'A' + 10)
                                            : 99;
        if (d >= radix) return r;
        r.magnitude = r.magnitude * radix + d;
        if (r.magnitude > (text::u128{1} << 64)) return r;  // beyond every reading
        ++digits;
    }
    r.ok = digits > 0;
    return r;
}

bool starts_with_skipping(std::string_view s, std::string_view prefix, std::size_t& consumed) {
    // Compares ignoring "_" in `s`: the literal's underscores are removed before the prefix test.
    std::size_t i = 0;
    for (char want : prefix) {
        while (i < s.size() && s[i] == '_') ++i;
        if (i >= s.size() || s[i] != want) return false;
        ++i;
    }
    consumed = i;
    return true;
}

}  // namespace

std::optional<std::int64_t> parse_int_literal(std::string_view input) {
    std::string_view s = text::trim_space(input);
    // The sign comes first once the underscores are gone.
    std::size_t i = 0;
    while (i < s.size() && s[i] == '_') ++i;
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        s.remove_prefix(i + 1);
    } else {
        while (i < s.size() && (s[i] == '+' || s[i] == '_')) ++i;
        s.remove_prefix(i);
    }
    unsigned radix = 0;
    std::size_t consumed = 0;
    static constexpr std::pair<std::string_view, unsigned> kPrefixes[] = {
        {"16#", 16}, {"0x", 16}, {"8#", 8}, {"0o", 8}, {"2#", 2}, {"0b", 2}};
    for (auto [p, r] : kPrefixes) {
        if (starts_with_skipping(s, p, consumed)) {
            radix = r;
            break;
        }
    }
    if (radix == 0) return std::nullopt;
    auto d = read_radix(s.substr(consumed), radix);
    if (!d.ok) return std::nullopt;
    // As a signed 64-bit number first; else, without a sign, as an unsigned one whose bits are
    // taken as signed.
    std::uint64_t bits;
    constexpr text::u128 kSignedLimit = text::u128{1} << 63;
    if (d.negative) {
        if (d.magnitude > kSignedLimit) return std::nullopt;
        bits = static_cast<std::uint64_t>(-d.magnitude);
    } else {
        if (d.magnitude > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
        bits = static_cast<std::uint64_t>(d.magnitude);
    }
    if (negative) bits = ~bits + 1;  // negation with wrap-around
    return static_cast<std::int64_t>(bits);
}

bool text_truthy(std::string_view input) {
    std::string_view s = text::trim_space(input);
    if (text::iequals_ascii(s, "true")) return true;
    if (text::iequals_ascii(s, "false") || s.empty()) return false;
    if (auto f = text::parse_f64(s)) return *f != 0.0 && !std::isnan(*f);
    if (auto lit = parse_int_literal(s)) return *lit != 0;
    return false;
}

}  // namespace wb
