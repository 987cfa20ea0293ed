#pragma once
// The browser: lists the children of one node of a server, connecting on its own exactly as the
// driver would and closing everything again.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/task.hpp"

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
};

// JSON text {"nodeId", "displayName", "browseName", "nodeClass", "isVariable"}, keys in that order.
std::string browse_entry_json(const BrowseEntry& e);

// `factories`: the transport factories to find commType's in (the caller's registry). The node is
// "i=85" (Objects) when absent or blank. Every exchange is bounded by the settings' timeoutMs.
Task<std::expected<std::vector<BrowseEntry>, std::string>> browse_opc_ua_server(
    std::span<const CommFactory* const> factories, nlohmann::json connection, nlohmann::json settings,
    CommType comm_type, std::optional<std::string> node_id);

}  // namespace wb::io::opcua
