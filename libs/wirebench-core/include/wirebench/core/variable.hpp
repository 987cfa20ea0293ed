#pragma once
// The plain records that travel between the host, the engine and every driver.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace wb {

// A map of texts kept in key order (a variable's driver address fields and loader annotations).
using TextMap = std::map<std::string, std::string>;

// One variable of a connection, members in stored order.
struct VariableDef {
    std::string name;
    std::string type_name;          // JSON "typeName": one of the data-type names
    std::uint32_t size_in_bits = 0; // JSON "sizeInBits"
    bool write = false;
    std::string comment;
    TextMap parameters;   // the driver's address fields
    TextMap custom_data;  // JSON "customData": a loader's annotations

    friend bool operator==(const VariableDef&, const VariableDef&) = default;
};

// One read result: the variable's value, or the reason it has none.
struct ValueUpdate {
    std::string name;
    nlohmann::json value;
    bool ok = true;
    std::string error;
};

// One queued write.
struct WriteRequest {
    std::string name;
    nlohmann::json value;
};

}  // namespace wb
