#include "wirebench/host/rpc/router.hpp"

#include "wirebench/host/host.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

// The method groups, one source file each. Adding a group is adding its name here.
#define WB_RPC_METHOD_GROUPS(X)                                                                           \
    X(rpc_group_session) X(rpc_group_connections) X(rpc_group_trust) X(rpc_group_server) X(rpc_group_mcp)   \
        X(rpc_group_snapshots) X(rpc_group_replay) X(rpc_group_log) X(rpc_group_loaders)

namespace wb::host {

#define WB_RPC_DECLARE_GROUP(name) std::span<const RpcMethod> name();
WB_RPC_METHOD_GROUPS(WB_RPC_DECLARE_GROUP)
#undef WB_RPC_DECLARE_GROUP

namespace {

#define WB_RPC_GROUP_ENTRY(name) &name,
constexpr RpcGroup kGroups[] = {WB_RPC_METHOD_GROUPS(WB_RPC_GROUP_ENTRY)};
#undef WB_RPC_GROUP_ENTRY

using HandlerMap = std::unordered_map<std::string_view, RpcHandler>;

// Built once. A handler under a name the router does not know, or two handlers under one name,
// is a programming error that must not go unnoticed: it stops the process at the first call.
const HandlerMap& handlers() {
    static const HandlerMap map = [] {
        HandlerMap out;
        for (RpcGroup group : kGroups) {
            for (const RpcMethod& m : group()) {
                const bool known = std::find(kRpcMethodNames.begin(), kRpcMethodNames.end(), m.name) !=
                                   kRpcMethodNames.end();
                if (!known || !out.emplace(m.name, m.handler).second) {
                    std::fprintf(stderr, "[wirebench] router method '%.*s' is unknown or registered twice\n",
                                 static_cast<int>(m.name.size()), m.name.data());
                    std::abort();
                }
            }
        }
        return out;
    }();
    return map;
}

}  // namespace

RpcContext RpcContext::for_host(std::shared_ptr<Host> host, LoaderTablePtr loaders, RpcCaller caller) {
    RpcContext ctx;
    ctx.connections = host->connection_store;
    ctx.runtime = host->runtime_store;
    ctx.host = std::move(host);
    ctx.loaders = std::move(loaders);
    ctx.caller = caller;
    return ctx;
}

const LoaderTable& RpcContext::loader_table() const {
    static const LoaderTable kEmpty;
    return loaders && !caller.remote ? *loaders : kEmpty;
}

bool is_unknown_method(std::string_view error) { return error == kUnknownMethodMarker; }

std::vector<std::string_view> rpc_methods_with_handlers() {
    std::vector<std::string_view> out;
    const HandlerMap& map = handlers();
    for (std::string_view name : kRpcMethodNames) {
        if (map.contains(name)) out.push_back(name);
    }
    return out;
}

Task<RpcResult> dispatch_rpc(RpcContext ctx, std::string method, nlohmann::json params) {
    std::string refusal = check_caller(ctx.caller, method);
    if (!refusal.empty()) co_return std::unexpected(std::move(refusal));
    const HandlerMap& map = handlers();
    auto it = map.find(method);
    if (it == map.end()) co_return std::unexpected(std::string(kUnknownMethodMarker));
    try {
        co_return co_await it->second(ctx, params);
    } catch (const nlohmann::json::exception& e) {
        // A result that the JSON library could not build ends the call with its text.
        co_return std::unexpected(std::string(e.what()));
    }
}

}  // namespace wb::host
