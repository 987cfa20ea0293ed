// opc_ua_browse: the children of one node of an OPC UA server, for picking variables while a
// connection is edited. The browse connects on its own and never touches a running session.

#include "groups.hpp"
#include "wirebench/desktop/registry.hpp"
#include "wirebench/io/opcua/browse.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace wb::desktop::commands {

Task<CommandResult> opc_ua_browse(const CommandArgs& args) {
    WB_CO_ARG(connection, args.object("connection"));
    WB_CO_ARG(settings, args.object("settings"));
    WB_CO_ARG(comm_type, args.comm_type("commType"));
    WB_CO_ARG(node_id, args.optional_text("nodeId"));
    // The transport factories are process-wide; the registry around them is not kept.
    const std::vector<const CommFactory*> factories = build_registry().comm_factories;
    auto entries = co_await io::opcua::browse_opc_ua_server(factories, std::move(connection), std::move(settings), comm_type,
                                                        std::move(node_id));
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    std::string out = "[";
    for (std::size_t i = 0; i < entries->size(); ++i) {
        if (i) out += ',';
        out += io::opcua::browse_entry_json((*entries)[i]);
    }
    out += ']';
    co_return out;
}

}  // namespace wb::desktop::commands
