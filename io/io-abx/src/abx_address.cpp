/*
 * Turns address text into a byte and bit position in a data table, and holds the conversions the
 * PCCC code shares with it. One table, kFileTypes, ties an enum value to its letters, wire byte
 * and element size, and the lookups in both directions read it. An address is cut at its
 * separators, the pieces are parsed, and the offset is computed last from them. A variable that
 * fails gets an error entry and the loop goes on with the next, so results stay aligned with the
 * input.
 */
#include "wirebench/io/abx/address.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace wb::io::abx {

namespace {

struct FileTypeRow {
    std::string_view letters;
    std::uint8_t pccc;
    std::uint8_t element_bytes;
    int default_file;  // -1: the address must name the file
};

constexpr std::array<FileTypeRow, kAbxFileTypeCount> kFileTypes = {{
    {"O", 0x8B, 2, 0},
    {"I", 0x8C, 2, 1},
    {"S", 0x84, 2, 2},
    {"B", 0x85, 2, -1},
    {"T", 0x86, 6, -1},
    {"C", 0x87, 6, -1},
    {"R", 0x88, 6, -1},
    {"N", 0x89, 2, -1},
    {"F", 0x8A, 4, -1},
    {"ST", 0x8D, 84, -1},
    {"A", 0x8E, 2, -1},
    {"L", 0x91, 4, -1},
}};

const FileTypeRow& row(AbxFileType t) { return kFileTypes[static_cast<std::size_t>(t)]; }

struct SubName {
    AbxFileType file;
    std::string_view name;
    bool is_bit;
    std::uint8_t number;  // word index or bit of word 0
};

// Names are in upper case because the lookup is given upper-cased text. A word name selects one of
// the three words of the element, a bit name a bit of word 0: for T, ACC is word 2 and DN is bit
// 13.
constexpr std::array<SubName, 22> kSubNames = {{
    {AbxFileType::T, "PRE", false, 1}, {AbxFileType::T, "ACC", false, 2}, {AbxFileType::T, "EN", true, 15},
    {AbxFileType::T, "TT", true, 14},  {AbxFileType::T, "DN", true, 13},  {AbxFileType::C, "PRE", false, 1},
    {AbxFileType::C, "ACC", false, 2}, {AbxFileType::C, "CU", true, 15},  {AbxFileType::C, "CD", true, 14},
    {AbxFileType::C, "DN", true, 13},  {AbxFileType::C, "OV", true, 12},  {AbxFileType::C, "UN", true, 11},
    {AbxFileType::R, "LEN", false, 1}, {AbxFileType::R, "POS", false, 2}, {AbxFileType::R, "EN", true, 15},
    {AbxFileType::R, "EU", true, 14},  {AbxFileType::R, "DN", true, 13},  {AbxFileType::R, "EM", true, 12},
    {AbxFileType::R, "ER", true, 11},  {AbxFileType::R, "UL", true, 10},  {AbxFileType::R, "IN", true, 9},
    {AbxFileType::R, "FD", true, 8},
}};

const SubName* find_sub_name(AbxFileType file, std::string_view upper) {
    for (const auto& s : kSubNames)
        if (s.file == file && s.name == upper) return &s;
    return nullptr;
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// `after` is none when the separator is absent and an empty view when it ends the text, which
// tells "N7" from "N7:". Both views point into the text that was split, so it must outlive them.
struct Split {
    std::string_view before;
    std::optional<std::string_view> after;
};

Split split_at(std::string_view text, char sep) {
    const auto at = text.find(sep);
    if (at == std::string_view::npos) return {text, std::nullopt};
    return {text.substr(0, at), text.substr(at + 1)};
}

// The record of one address text, or nothing when the text is not a data-table address.
std::optional<AbxAddressRecord> parse_text(const std::string& text) {
    const std::string body = trim_unicode_space(text);
    std::string_view rest(body);
    std::optional<AbxFileType> type;
    std::size_t prefix = 1;
    // ST is tested before the single letters; otherwise "ST9:1" would be read as type S with the
    // file text "T9" and be refused.
    if (rest.size() >= 2 && iequals_ascii(rest.substr(0, 2), "ST")) prefix = 2;
    if (rest.size() < prefix) return std::nullopt;
    const std::string letters = upper_ascii(rest.substr(0, prefix));
    for (std::size_t i = 0; i < kFileTypes.size(); ++i)
        if (kFileTypes[i].letters == letters) type = static_cast<AbxFileType>(i);
    if (!type) return std::nullopt;
    rest.remove_prefix(prefix);

    AbxAddressRecord r;
    r.file_type = *type;

    // The cuts run from the right end of the address to the left: "T4:1.ACC/3" yields bit 3, then
    // sub-element ACC, then element 1 and file 4.
    const Split slash = split_at(rest, '/');
    std::optional<std::uint32_t> bit;
    if (slash.after) {
        // The bit may reach past its word: "B3/37" is element 0, bit 37, which lands on byte 4,
        // bit 5, the same place as "B3:2/5".
        bit = parse_unsigned_decimal(trim_unicode_space(*slash.after), 255);
        if (!bit) return std::nullopt;
    }
    const Split dot = split_at(slash.before, '.');
    const Split colon = split_at(dot.before, ':');
    if (colon.after && !colon.after->empty()) {
        auto element = parse_unsigned_decimal(trim_unicode_space(*colon.after), 0xFFFF);
        if (!element) return std::nullopt;
        r.element = static_cast<std::uint16_t>(*element);
    }
    const std::string file_text = trim_unicode_space(colon.before);
    if (file_text.empty()) {
        if (row(*type).default_file < 0) return std::nullopt;
        r.file_number = static_cast<std::uint16_t>(row(*type).default_file);
    } else {
        auto file = parse_unsigned_decimal(file_text, 0xFFFF);
        if (!file) return std::nullopt;
        r.file_number = static_cast<std::uint16_t>(*file);
    }

    if (dot.after) {
        const std::string sub = trim_unicode_space(*dot.after);
        // A number is used as the word index directly, so "T4:1.2" equals "T4:1.ACC"; other text
        // must be a name known for this file type.
        if (auto word = parse_unsigned_decimal(sub, 255)) {
            r.word = static_cast<std::uint8_t>(*word);
        } else {
            const SubName* name = find_sub_name(*type, upper_ascii(sub));
            if (!name) return std::nullopt;
            if (name->is_bit) {
                r.word = 0;
                // A bit written after the slash wins over the named one: "T4:1.DN" is bit 13,
                // "T4:1.DN/2" is bit 2.
                if (!bit) bit = name->number;
            } else {
                r.word = name->number;
            }
        }
    }
    if (bit) {
        r.bit = static_cast<std::uint8_t>(*bit);
        r.has_bit = true;
    }
    // "T4:1.ACC" gives 1 * 6 + 2 * 2 + 0 = byte 10. "T4:1.DN" gives 6 + 0 + 13 / 8 = byte 7, with
    // 13 % 8 = bit 5.
    r.byte_offset = std::uint64_t{r.element} * row(*type).element_bytes + std::uint64_t{r.word} * 2 + r.bit / 8;
    r.bit_in_byte = static_cast<std::uint8_t>(r.bit % 8);
    return r;
}

}  // namespace

std::string_view family_name(PlcFamily family) {
    switch (family) {
    case PlcFamily::Slc500: return "Slc500";
    case PlcFamily::MicroLogix: return "MicroLogix";
    case PlcFamily::Plc5: return "Plc5";
    }
    return "Slc500";
}

std::string_view file_type_letters(AbxFileType type) { return row(type).letters; }
std::uint8_t pccc_file_type(AbxFileType type) { return row(type).pccc; }
std::uint64_t element_bytes(AbxFileType type) { return row(type).element_bytes; }

std::optional<AbxFileType> file_type_from_pccc(std::uint8_t byte) {
    for (std::size_t i = 0; i < kFileTypes.size(); ++i)
        if (kFileTypes[i].pccc == byte) return static_cast<AbxFileType>(i);
    return std::nullopt;
}

std::optional<PlcFamily> abx_parse_family(std::string_view text) {
    std::string t = trim_unicode_space(text);
    for (char& c : t) c = to_lower_ascii(c);
    for (std::string_view s : {"slc", "slc500", "slc5/05", "slc505"})
        if (t == s) return PlcFamily::Slc500;
    for (std::string_view s : {"micro", "micrologix", "ml"})
        if (t == s) return PlcFamily::MicroLogix;
    for (std::string_view s : {"plc5", "plc-5", "plc5e"})
        if (t == s) return PlcFamily::Plc5;
    return std::nullopt;
}

std::vector<AbxAddressEntry> abx_parse_address(const std::vector<VariableDef>& variables, PlcFamily family) {
    constexpr std::string_view kKey = "AbxAddress";
    std::vector<AbxAddressEntry> out;
    out.reserve(variables.size());
    for (const auto& v : variables) {
        auto text = json_require_str(v.parameters, kKey);
        if (!text) {
            out.emplace_back(std::unexpect, std::move(text.error()));
            continue;
        }
        auto record = parse_text(*text);
        if (!record) {
            out.emplace_back(std::unexpect, fmt::format("{}: \"{}\" is not a valid {} data-table address", kKey, *text,
                                                        family_name(family)));
            continue;
        }
        // Tested after the address, so a variable with a bad address and no size reports the
        // address.
        if (v.size_in_bits == 0) {
            out.emplace_back(std::unexpect,
                             "no size: the variable is 0 bits wide, so there is nothing to read; set its size");
            continue;
        }
        record->name = v.name;
        record->type_name = v.type_name;
        record->size_in_bits = v.size_in_bits;
        out.emplace_back(std::move(*record));
    }
    return out;
}

void abx_swap_words(std::span<std::uint8_t> bytes, std::uint64_t element_size) {
    if (element_size < 4 || element_size % 2 != 0) return;
    const std::size_t words = element_size / 2;
    for (std::size_t at = 0; at + element_size <= bytes.size(); at += element_size) {
        // The two indexes move inward from both ends, and the bytes within a word keep their
        // order: with size 4, 11 22 33 44 becomes 33 44 11 22. In a 6-byte element the middle word
        // stays where it is. A second call undoes the first.
        for (std::size_t i = 0, j = words - 1; i < j; ++i, --j) {
            std::swap(bytes[at + 2 * i], bytes[at + 2 * j]);
            std::swap(bytes[at + 2 * i + 1], bytes[at + 2 * j + 1]);
        }
    }
}

AbxSettings abx_read_settings(const nlohmann::json& settings) {
    AbxSettings s;
    s.family = abx_parse_family(setting_str_or(settings, "plcFamily", "Slc500")).value_or(PlcFamily::Slc500);
    s.crc = setting_bool_or(settings, "df1Crc", false);
    s.swap_words = setting_bool_or(settings, "swapWords", false);
    return s;
}

}  // namespace wb::io::abx
