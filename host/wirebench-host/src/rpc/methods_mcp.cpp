// Router methods of the MCP server's settings and status.

#include "op_method.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/ops/session.hpp"
#include "wirebench/host/mcp/server.hpp"
#include "wirebench/host/records/results.hpp"
#include "wirebench/host/rpc/router.hpp"

namespace wb::host {

namespace {

using Params = const nlohmann::json&;

Task<RpcResult> mcp_get_config(const RpcContext& ctx, Params) {
    // The configuration is loaded again for each call, so the answer does not come from a copy
    // kept here.
    co_return mcp::mcp_config_to_value(mcp::load_mcp_config(*ctx.host));
}

Task<RpcResult> mcp_set_config(const RpcContext& ctx, ops::McpConfigParams p) {
    // Hands over the host pointer itself, not a reference to the host as most other operations
    // get. The inner `co_await` finishes before the result is turned into null or an error.
    co_return null_or_error(co_await ops::set_mcp_config(ctx.host, std::move(p)));
}

Task<RpcResult> mcp_status(const RpcContext& ctx, Params) {
    const McpStatus status = co_await mcp::mcp_status(ctx.host);
    co_return serialize(status);
}

}  // namespace

std::span<const RpcMethod> rpc_group_mcp() {
    // Needs static storage, as the span returned below points into it.
    static const RpcMethod methods[] = {
        {"mcp_get_config", &mcp_get_config},
        {"mcp_set_config", &with_params<ops::McpConfigParams, &mcp_set_config>},
        {"mcp_status", &mcp_status},
    };
    return methods;
}

}  // namespace wb::host
