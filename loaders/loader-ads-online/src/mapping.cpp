/*
 * Turns ADS symbols into variable definitions. Each symbol passes two filters, its group from the
 * index group and its decoder from a fixed table of PLC type names, and what is left is copied
 * into a VariableDef. Nothing here keeps state, and the output follows the input order.
 */
#include "wirebench/loaders/ads/mapping.hpp"

#include "wirebench/core/settings.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace wb::loaders::ads {

namespace {

struct TypeRow {
    std::string_view plc;
    PlcTypeDecoder decoder;
};

// Names are matched exactly, so a type missing here, such as a structure or an array, gives no
// variable. The texts are literals, so the views returned from here stay valid.
constexpr std::array kTypeTable{
    TypeRow{"BOOL", {"Bool", 1}},
    TypeRow{"BYTE", {"UInt8", 8}},
    TypeRow{"USINT", {"UInt8", 8}},
    TypeRow{"CHAR", {"UInt8", 8}},
    TypeRow{"UINT8", {"UInt8", 8}},
    TypeRow{"SINT", {"Int8", 8}},
    TypeRow{"WORD", {"UInt16 LittleEndian", 16}},
    TypeRow{"UINT", {"UInt16 LittleEndian", 16}},
    TypeRow{"UINT16", {"UInt16 LittleEndian", 16}},
    TypeRow{"INT", {"Int16 LittleEndian", 16}},
    TypeRow{"INT16", {"Int16 LittleEndian", 16}},
    TypeRow{"DWORD", {"UInt32 LittleEndian", 32}},
    TypeRow{"UDINT", {"UInt32 LittleEndian", 32}},
    TypeRow{"UINT32", {"UInt32 LittleEndian", 32}},
    TypeRow{"DINT", {"Int32 LittleEndian", 32}},
    TypeRow{"INT32", {"Int32 LittleEndian", 32}},
    TypeRow{"LWORD", {"UInt64 LittleEndian", 64}},
    TypeRow{"ULINT", {"UInt64 LittleEndian", 64}},
    TypeRow{"UINT64", {"UInt64 LittleEndian", 64}},
    TypeRow{"LINT", {"Int64 LittleEndian", 64}},
    TypeRow{"INT64", {"Int64 LittleEndian", 64}},
    TypeRow{"REAL", {"Single LittleEndian", 32}},
    TypeRow{"LREAL", {"Double LittleEndian", 64}},
};

}  // namespace

std::string_view symbol_group(std::uint32_t index_group) {
    switch (index_group) {
    case 0xF020:
    case 0xF021:
        return "Inputs";
    case 0xF030:
    case 0xF031:
        return "Outputs";
    default:
        return "Other";
    }
}

std::optional<PlcTypeDecoder> plc_type_decoder(std::string_view plc_type) {
    const std::string trimmed = trim_unicode_space(plc_type);
    for (const TypeRow& row : kTypeTable)
        if (row.plc == trimmed) return row.decoder;
    return std::nullopt;
}

std::vector<std::string> ads_symbol_points() { return {"Inputs", "Outputs", "Other"}; }

std::vector<VariableDef> map_ads_symbols(const std::vector<AdsSymbol>& symbols, const std::vector<std::string>& points) {
    std::vector<VariableDef> out;
    for (const AdsSymbol& s : symbols) {
        const std::string_view group = symbol_group(s.index_group);
        // An empty `points` therefore gives no variables at all.
        if (std::find(points.begin(), points.end(), group) == points.end()) continue;
        const auto decoder = plc_type_decoder(s.type_name);
        if (!decoder) continue;
        VariableDef v;
        // Leading dots are dropped and inner ones stay: ".Main.x" becomes "Main.x", and a name of
        // dots alone becomes empty.
        const std::size_t first = s.name.find_first_not_of('.');
        v.name = first == std::string::npos ? std::string() : s.name.substr(first);
        v.type_name = std::string(decoder->decoder);
        v.size_in_bits = decoder->size_in_bits;
        // Outputs are the one group marked for writing.
        v.write = group == "Outputs";
        v.comment = s.comment;
        // Written in decimal: 0xF030 becomes "61488".
        v.parameters.emplace("AdsIndexGroup", std::to_string(s.index_group));
        v.parameters.emplace("AdsIndexOffset", std::to_string(s.index_offset));
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace wb::loaders::ads
