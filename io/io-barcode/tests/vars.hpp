#pragma once
// The scanner's variables as the Barcode tests configure them, and the host writing one.

#include "wirebench/core/io.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace wb::io::barcode::test {

// A UTF-8 variable; with `match`, one that compares the scanned code with it.
inline VariableDef var(std::string name, std::optional<std::string> match = std::nullopt) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = "UTF-8";
    if (match) v.parameters["BarcodeMatch"] = *match;
    return v;
}

// The host writing `value` to the simulator's variable `name`.
inline SessionResult<void> write(DeviceServer& s, std::string name, nlohmann::json value) {
    WriteRequest w;
    w.name = std::move(name);
    w.value = std::move(value);
    return s.write_value(w);
}

}  // namespace wb::io::barcode::test
