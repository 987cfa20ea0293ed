#pragma once
// The browser: lists the children of one node of a server, connecting on its own exactly as the
// driver would and closing everything again.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/io/opcua/encoding.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wb::io::opcua {

struct BrowseEntry {
    std::string node_id;
    std::string display_name;
    std::string browse_name;
    std::uint32_t node_class = 0;
    bool is_variable = false;
    // Variables only, so that a picked variable gets a matching type: the built-in type its
    // DataType attribute names (a standard subtype such as Duration or UtcTime as the type it is
    // encoded as, an enumeration as Int32), the DataType's node id text for any other type, empty
    // when the server did not say.
    std::string data_type;
    // Variables only: the ValueRank attribute (-1 a scalar, 1 or more an array of that many
    // dimensions, 0, -2 and -3 as the standard defines them); -1 when the server did not say.
    std::int32_t value_rank = -1;
};

// JSON text {"nodeId", "displayName", "browseName", "nodeClass", "isVariable"}, keys in that order,
// and for a variable "dataType" and "valueRank" after them.
std::string browse_entry_json(const BrowseEntry& e);

// The type name a DataType node id stands for, as in BrowseEntry::data_type.
std::string opcua_data_type_name(const NodeId& data_type);

// `factories`: the transport factories to find commType's in (the caller's registry). The node is
// "i=85" (Objects) when absent or blank. Every exchange is bounded by the settings' timeoutMs.
// The DataType and ValueRank of the variables found are read after the Browse, in as few Reads
// as the server's limits allow; a server that refuses those Reads still gives the entries, with
// their types unknown.
Task<std::expected<std::vector<BrowseEntry>, std::string>> browse_opc_ua_server(
    std::span<const CommFactory* const> factories, nlohmann::json connection, nlohmann::json settings,
    CommType comm_type, std::optional<std::string> node_id);

}  // namespace wb::io::opcua
