// mcp_status and mcp_set_config: the MCP endpoint's state for the settings panel, and new settings
// stored and applied at once.

#include "groups.hpp"

#include "wirebench/host/mcp/server.hpp"
#include "wirebench/host/ops/session.hpp"

namespace wb::desktop::commands {

Task<CommandResult> mcp_status(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("appState"));
    // Named by the command although the host reaches the same store: a missing store is reported
    // the same way on both roads.
    WB_CO_ARG(runtime, args.runtime("runtime"));
    (void)runtime;
    // The local window's form: it also carries the bearer token the endpoint demands when it
    // listens beyond loopback.
    const nlohmann::json status = co_await host::mcp::mcp_status_for_local_window(host);
    co_return to_json_text(status);
}

Task<CommandResult> mcp_set_config(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::McpConfigParams>());
    WB_CO_ARG(host, args.host("appState"));
    WB_CO_ARG(runtime, args.runtime("runtime"));
    (void)runtime;
    auto applied = co_await host::ops::set_mcp_config(host, std::move(p));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return json_null();
}

}  // namespace wb::desktop::commands
