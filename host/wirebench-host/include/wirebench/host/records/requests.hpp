#pragma once
// The small structured arguments of host operations, read from the parsed parameters of a call:
//
//   json::from_value<CreateConnectionInput>(params["input"])
//   json::from_value<WriteRequest>(params["request"])
//   json::from_value<std::vector<WriteRequest>>(params["requests"])   // one bad element fails all
//   json::from_value<std::vector<TableRequest>>(params["requests"])
//
// They are only read, never written back or stored.

#include "wirebench/core/comm_type.hpp"
#include "wirebench/core/json/record.hpp"
#include "wirebench/core/json/variable.hpp"
#include "wirebench/core/variable.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace wb::host {

// The argument of the connection-creating operation.
struct CreateConnectionInput {
    std::string name;
    std::string io_name;                 // JSON "ioName"
    std::optional<CommType> comm_type;   // JSON "commType"; absent or null: the operation chooses
    friend bool operator==(const CreateConnectionInput&, const CreateConnectionInput&) = default;
};

// One column of the value-log table.
struct TableRequest {
    std::uint32_t source_id = 0;          // JSON "sourceId"
    std::optional<std::string> variable;  // absent or null: no variable filter
    std::string header;
    friend bool operator==(const TableRequest&, const TableRequest&) = default;
};

const json::Record& json_record(json::Tag<CreateConnectionInput>);
const json::Record& json_record(json::Tag<TableRequest>);

}  // namespace wb::host

namespace wb {

// WriteRequest {name, value}: both required; "value": null is the value null.
const json::Record& json_record(json::Tag<WriteRequest>);

}  // namespace wb
