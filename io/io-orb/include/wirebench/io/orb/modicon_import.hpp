#pragma once
// Modbus variables from the points of a Modicon PLC: one per block parameter from the point's
// base register, or one for the point's first usable address. The converted register the server
// gives is used as it is; only address texts are turned into 0-based registers.

#include "wirebench/core/variable.hpp"
#include "wirebench/wcf/manual_impls.hpp"

#include <vector>

namespace wb::io::orb {

std::vector<VariableDef> modicon_import(const wcf::ModiconPointAddresses& record,
                                        const std::vector<wcf::BlockAlgoParameter>* parameters,
                                        const wcf::LanguageTexts& texts);

}  // namespace wb::io::orb
