#pragma once
// What each variable of a Barcode connection shows.

#include "wirebench/core/variable.hpp"

#include <optional>
#include <string>
#include <vector>

namespace wb::io::barcode {

// A target without a match code shows the last code as text; one with a match code is true in
// the poll in which exactly that code was scanned.
struct BarcodeTarget {
    std::string name;
    std::optional<std::string> match;  // the trimmed "BarcodeMatch"; none when absent or blank
    friend bool operator==(const BarcodeTarget&, const BarcodeTarget&) = default;
};

std::vector<BarcodeTarget> barcode_build_targets(const std::vector<VariableDef>& variables);

}  // namespace wb::io::barcode
