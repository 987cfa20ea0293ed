// Modbus variables from Modicon PLC points.

#include "wirebench/io/orb/modicon_import.hpp"

#include "wirebench/io/orb/client.hpp"

#include <fmt/format.h>

namespace wb::io::orb {

namespace {

// The converted value the server gives (offset before register) when it is above 0.
std::optional<std::int64_t> converted(const wcf::ModiconAddress& a) {
    const auto v = a.converted_offset ? a.converted_offset : a.converted_register;
    if (v && *v > 0) return v;
    return std::nullopt;
}

const wcf::ModiconAddress* usable(const std::optional<wcf::ModiconAddress>& a) {
    return a && modicon_address_usable(*a) ? &*a : nullptr;
}

TextMap modbus_address(std::string area, std::string address, std::string bit) {
    return TextMap{{"ModbusArea", std::move(area)},
                   {"ModbusAddress", std::move(address)},
                   {"ModbusBit", std::move(bit)},
                   {"ModbusSlaveId", "1"}};
}

}  // namespace

std::vector<VariableDef> modicon_import(const wcf::ModiconPointAddresses& record,
                                        const std::vector<wcf::BlockAlgoParameter>* parameters,
                                        const wcf::LanguageTexts& texts) {
    std::vector<VariableDef> out;
    const std::string point = record.pointcode.value_or("");
    if (record.entity_id && parameters && !parameters->empty()) {
        const wcf::ModiconAddress* base_address = usable(record.block_address);
        if (!base_address) base_address = usable(record.input_address);
        std::optional<std::int64_t> base;
        if (base_address) {
            if (auto c = converted(*base_address)) {
                base = *c;
            } else if (auto parsed = parse_modicon_address(base_address->address.value_or(""))) {
                base = static_cast<std::int64_t>(parsed->register_no);
            }
        }
        if (base) {
            for (const auto& p : *parameters) {
                VariableDef v = block_parameter_variable(point, p, texts);
                v.parameters = modbus_address("HoldingRegister", std::to_string(*base + p.read_offset.value_or(0)),
                                              std::to_string(p.read_bit_no.value_or(0)));
                out.push_back(std::move(v));
            }
            return out;
        }
    }
    const wcf::ModiconAddress* address = usable(record.input_address);
    if (!address) address = usable(record.output_address1);
    if (!address) address = usable(record.block_address);
    if (!address) return out;
    auto parsed = parse_modicon_address(address->address.value_or(""));
    if (!parsed) return out;
    VariableDef v;
    v.name = point;
    if (parsed->area == "Coil" || parsed->area == "DiscreteInput") {
        v.type_name = "bool";
    } else {
        v.type_name = parsed->double_word || address->converted_size == 32 ? "uint" : "ushort";
    }
    v.comment = fmt::format("Modicon {}", address->address.value_or(""));
    const auto c = converted(*address);
    v.parameters = modbus_address(parsed->area, c ? std::to_string(*c) : std::to_string(parsed->register_no), "0");
    out.push_back(std::move(v));
    return out;
}

}  // namespace wb::io::orb
