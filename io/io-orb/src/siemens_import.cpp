// S7 variables from simulated PLC points.

#include "wirebench/io/orb/siemens_import.hpp"

#include "wirebench/io/orb/client.hpp"

#include <fmt/format.h>

namespace wb::io::orb {

namespace {

TextMap s7_address(std::int64_t db, std::int64_t address, std::int64_t bit) {
    return TextMap{{"SiemensDataType", "DataBlock"},
                   {"SiemensDb", std::to_string(db)},
                   {"SiemensAddress", std::to_string(address)},
                   {"SiemensBit", std::to_string(bit)}};
}

}  // namespace

void siemens_address_variable(std::vector<VariableDef>& out, std::string_view point, std::string_view suffix,
                              const std::optional<wcf::SimAddress>& address) {
    if (!address || !address->address_type || *address->address_type == 0 || *address->address_type == 264) return;
    const std::int32_t type = *address->address_type;
    const auto size = size_type_name(type == 263 ? 32 : type == 269 ? 1 : 16);
    const std::int32_t db = address->address_block.value_or(0);
    const std::int32_t word = address->address_word.value_or(0);
    VariableDef v;
    v.name = std::string(point) + std::string(suffix);
    v.type_name = size.type_name;
    v.size_in_bits = size.bits;
    v.comment = fmt::format("VEK Siemens DB{} byte {}", db, word);
    v.parameters = s7_address(db, word, address->address_bit.value_or(0));
    out.push_back(std::move(v));
}

std::vector<VariableDef> siemens_import(const wcf::SimPointAddresses& record,
                                        const std::vector<wcf::BlockAlgoParameter>* parameters,
                                        const wcf::LanguageTexts& texts) {
    std::vector<VariableDef> out;
    const std::string point = record.designation.value_or("");
    siemens_address_variable(out, point, "_INP", record.input_address);
    siemens_address_variable(out, point, "_OUT1", record.output_address1);
    siemens_address_variable(out, point, "_OUT2", record.output_address2);
    const auto& block = record.block_address;
    const bool block_parameters = record.entity_id && parameters && !parameters->empty() && block &&
                                  block->address_type && *block->address_type != 0;
    if (!block_parameters) {
        siemens_address_variable(out, point, "_PRM", block);
        return out;
    }
    const std::int64_t db = block->address_block.value_or(0);
    const std::int64_t word = block->address_word.value_or(0);
    for (const auto& p : *parameters) {
        VariableDef v = block_parameter_variable(point, p, texts);
        v.parameters = s7_address(db, word + p.read_offset.value_or(0), p.read_bit_no.value_or(0));
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace wb::io::orb
