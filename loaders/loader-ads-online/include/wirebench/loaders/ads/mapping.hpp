#pragma once
// How an ADS symbol becomes a variable: its group from the index group, its decoder from the PLC
// type name, and the address fields. The online loader and the .tpy loader both map through here,
// so a symbol gives the same variable whichever way it was read.

#include "wirebench/core/variable.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::loaders::ads {

// One symbol as either source reads it.
struct AdsSymbol {
    std::string name;
    std::string type_name;
    std::string comment;
    std::uint32_t index_group = 0;
    std::uint32_t index_offset = 0;
    friend bool operator==(const AdsSymbol&, const AdsSymbol&) = default;
};

struct PlcTypeDecoder {
    std::string_view decoder;
    std::uint32_t size_in_bits = 0;
};

// "Inputs" (0xF020, 0xF021), "Outputs" (0xF030, 0xF031) or "Other".
std::string_view symbol_group(std::uint32_t index_group);
// The decoder of an elementary PLC type (trimmed, case-sensitive); none for every other type.
std::optional<PlcTypeDecoder> plc_type_decoder(std::string_view plc_type);
// The points both loaders offer, in this order.
std::vector<std::string> ads_symbol_points();
// The variables of the symbols whose group is among `points` and whose type is elementary, in
// the symbols' order.
std::vector<VariableDef> map_ads_symbols(const std::vector<AdsSymbol>& symbols, const std::vector<std::string>& points);

}  // namespace wb::loaders::ads
