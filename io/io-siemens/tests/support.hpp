#pragma once
// Shared pieces of the S7 tests: variables, write requests and the text of a polled value.

#include "wirebench/core/io.hpp"

#include <string>
#include <vector>

namespace wb::io::siemens::test {

inline VariableDef var(std::string name, std::string type, std::uint32_t bits, std::string area, std::string address,
                       std::string db = "", std::string bit = "") {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    v.parameters["SiemensDataType"] = std::move(area);
    v.parameters["SiemensAddress"] = std::move(address);
    if (!db.empty()) v.parameters["SiemensDb"] = std::move(db);
    if (!bit.empty()) v.parameters["SiemensBit"] = std::move(bit);
    return v;
}

inline WriteRequest write_request(std::string name, nlohmann::json value) {
    WriteRequest w;
    w.name = std::move(name);
    w.value = std::move(value);
    return w;
}

// The value's JSON text, or its error text.
inline std::string shown(const std::vector<ValueUpdate>& values, const std::string& name) {
    for (const auto& v : values)
        if (v.name == name) return v.ok ? v.value.dump() : v.error;
    return "<absent>";
}

}  // namespace wb::io::siemens::test
