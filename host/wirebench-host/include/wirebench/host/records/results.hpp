#pragma once
// JSON forms of the host's answers: the connection list row, the poll view, the memory image,
// the MCP server status and the settings-field descriptions.
//
// Every key is always written; integers as JSON integers; an absent outcome ("ok") as null;
// lists as arrays in their own order.

#include "wirebench/core/comm_type.hpp"
#include "wirebench/core/json/record.hpp"
#include "wirebench/core/poll_view.hpp"
#include "wirebench/core/settings.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host {

// One stored connection in the connection list.
struct ConnectionSummary {
    std::string id;
    std::string name;
    std::string io_name;                 // JSON "ioName"
    CommType comm_type = CommType::None;  // JSON "commType", by name
    std::string address;
    bool is_server = false;               // JSON "isServer"
    std::string target;
    std::uint64_t variable_count = 0;     // JSON "variableCount"
    std::uint64_t write_count = 0;        // JSON "writeCount"
    std::uint64_t updated_at = 0;         // JSON "updatedAt"
    friend bool operator==(const ConnectionSummary&, const ConnectionSummary&) = default;
};

// The MCP server's state.
struct McpStatus {
    bool running = false;
    std::uint16_t port = 0;
    std::string address;
    std::uint32_t clients = 0;
    friend bool operator==(const McpStatus&, const McpStatus&) = default;
};

nlohmann::json serialize(const ConnectionSummary& summary);
nlohmann::json serialize(const McpStatus& status);
nlohmann::json serialize(const std::vector<PollRequestBlock>& blocks);
nlohmann::json serialize(const std::vector<MemoryArea>& areas);
// Adds `key` to `object` (made an object if it is null) with the array of descriptors.
void field_descriptors_to_json(nlohmann::json& object, std::string_view key,
                               const std::vector<FieldDescriptor>& fields);

const json::Record& json_record(json::Tag<ConnectionSummary>);
const json::Record& json_record(json::Tag<McpStatus>);

}  // namespace wb::host

namespace wb {

// The core's poll-view and form records. FieldDescriptor and FieldType are only written:
// {"name", "label", "fieldType": {"kind": "string" | "integer" (+ "min", "max") | "dropdown"
// (+ "options") | "bool"}}.
const json::Record& json_record(json::Tag<PollBlockVarMeta>);
const json::Record& json_record(json::Tag<PollRequestBlock>);
const json::Record& json_record(json::Tag<MemoryBlock>);
const json::Record& json_record(json::Tag<MemVarSpan>);
const json::Record& json_record(json::Tag<MemoryArea>);
const json::Record& json_record(json::Tag<FieldDescriptor>);
const json::Codec& json_codec(json::Tag<FieldType>);

}  // namespace wb
