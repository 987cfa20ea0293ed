#pragma once
// S7 variables from the points of a simulated PLC: one per input and output address, and either
// one per block parameter at the point's block address or one for the block address itself.
// Addresses are written as the server gives them (summed in 64 bits where an offset is added):
// an address the S7 driver cannot use fails that variable there, never another address.

#include "wirebench/core/variable.hpp"
#include "wirebench/wcf/manual_impls.hpp"

#include <string_view>
#include <vector>

namespace wb::io::orb {

// Appends the variable of one address ("{point}{suffix}"), or nothing for an absent address, an
// AddressType absent, 0 or 264.
void siemens_address_variable(std::vector<VariableDef>& out, std::string_view point, std::string_view suffix,
                              const std::optional<wcf::SimAddress>& address);

// The variables of one point; `parameters` are the point's block parameters (may be null).
std::vector<VariableDef> siemens_import(const wcf::SimPointAddresses& record,
                                        const std::vector<wcf::BlockAlgoParameter>* parameters,
                                        const wcf::LanguageTexts& texts);

}  // namespace wb::io::orb
