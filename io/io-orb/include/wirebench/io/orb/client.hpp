#pragma once
// The one-shot calls of the Orb point, block algorithm and language services that the online
// loaders make. Each opens its own session, terminates the sequence whatever happened and
// returns the records or an error text ("PointStaticConfig: ...", or the open's own text).

#include "wirebench/core/task.hpp"
#include "wirebench/core/variable.hpp"
#include "wirebench/wcf/manual_impls.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace wb::io::orb {

Task<std::expected<std::vector<wcf::PointConf>, std::string>> point_static_config(std::string host, std::uint16_t port,
                                                                                  std::vector<wcf::Guid> entities);
// With ORB_DEBUG set, writes the names of the reply's elements before reading it.
Task<std::expected<std::vector<wcf::BlockAlgorithm>, std::string>> get_block_algo_parameters_and_text(
    std::string host, std::uint16_t port, std::string io_system, std::vector<wcf::Guid> algorithms);
// GetAllSubProducts, then GetAllLanguageValues per sub-product on the same session; a failed
// language request contributes nothing.
Task<std::expected<wcf::LanguageTexts, std::string>> get_all_sub_products(std::string host, std::uint16_t port);

// ---- Helpers of the imports: data-type names, Modicon address texts, orderings.

struct TypeAndSize {
    std::string type_name;
    std::uint32_t bits = 0;
    bool operator==(const TypeAndSize&) const = default;
};
// By size alone: 1 bool, 2-8 byte, 9-16 ushort, 17-32 uint, 33-64 ulong; 0 or above 64 ushort/16.
TypeAndSize size_type_name(std::uint32_t bits);
// By a block parameter's type code and size.
TypeAndSize orb_type_name(std::int32_t code, std::int32_t size);

// A Modicon address text: "%MW100" forms or digit forms ("40001", "1x0007"). The register is
// 0-based (the text's number minus 1, 0 staying 0); a digit form of more than 20 digits is invalid.
struct ModiconAddressText {
    std::string area;  // Coil, DiscreteInput, HoldingRegister, InputRegister
    std::uint64_t register_no = 0;
    bool double_word = false;
    bool operator==(const ModiconAddressText&) const = default;
};
std::optional<ModiconAddressText> parse_modicon_address(std::string_view text);
// An Address text that is not blank, or a converted register above 0.
bool modicon_address_usable(const wcf::ModiconAddress& address);

// Orderings by (SiemensDb, SiemensAddress, SiemensBit) and (ModbusAddress, ModbusBit), each read
// as unsigned 32-bit decimal (0 when missing or unreadable). "Less than".
bool compare_siemens_address(const VariableDef& a, const VariableDef& b);
bool compare_modbus_address(const VariableDef& a, const VariableDef& b);

// The variable of one block parameter of a point, without driver address fields: name
// "point.key", type and size, write access, comment (the language text of the parameter's name)
// and the display data Gt, Sort, Unit, Decimals.
VariableDef block_parameter_variable(std::string_view point, const wcf::BlockAlgoParameter& parameter,
                                     const wcf::LanguageTexts& texts);
// Only the display data.
TextMap block_parameter_display(const wcf::BlockAlgoParameter& parameter, const wcf::LanguageTexts& texts);

}  // namespace wb::io::orb
