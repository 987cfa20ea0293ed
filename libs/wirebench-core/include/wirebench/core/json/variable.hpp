#pragma once
// JSON forms of the core's shared records.
//
// VariableDef: an object with seven members, written in this order: "name", "typeName",
// "sizeInBits" (u32) are required; "write" (false), "comment" (""), "parameters" and "customData"
// (maps of texts, {}) may be absent. A list of variables is a JSON array of these objects:
// json::from_text<std::vector<VariableDef>>(text), json::to_value(variables), ...
//
// CommType: written and read by its name ("TcpClient"), exactly as comm_type_name() gives it.

#include "wirebench/core/comm_type.hpp"
#include "wirebench/core/json/record.hpp"
#include "wirebench/core/variable.hpp"

namespace wb {

const json::Record& json_record(json::Tag<VariableDef>);
const json::Enum& json_enum(json::Tag<CommType>);

}  // namespace wb
