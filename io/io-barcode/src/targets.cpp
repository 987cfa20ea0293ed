/*
 * Turns variables into targets one for one, keeping their order and repeated names; a variable
 * without a usable match code becomes a text target.
 */
#include "targets.hpp"

#include "wirebench/core/settings.hpp"

namespace wb::io::barcode {

std::vector<BarcodeTarget> barcode_build_targets(const std::vector<VariableDef>& variables) {
    std::vector<BarcodeTarget> out;
    out.reserve(variables.size());
    for (const auto& v : variables) {
        BarcodeTarget t;
        t.name = v.name;
        t.match = json_get_trimmed(v.parameters, "BarcodeMatch");
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace wb::io::barcode
