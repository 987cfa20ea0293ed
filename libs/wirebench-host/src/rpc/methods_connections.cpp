// Router methods of the connection store and the runtime store.

#include "wirebench/host/host.hpp"
#include "wirebench/host/records/results.hpp"
#include "wirebench/host/rpc/router.hpp"

#include <fmt/format.h>

namespace wb::host {

namespace {

using Params = const nlohmann::json&;

// Remote callers never reach the application's own settings (MCP, LAN share and its key).
std::optional<std::string> scope_refusal(const RpcContext& ctx, std::string_view scope) {
    // Both conditions are needed: a local caller may use the application scope, and a remote one
    // may use any other. A returned text means refuse; nullopt means go on.
    if (ctx.caller.remote && scope == kAppScope) {
        return fmt::format("the application scope '{}' is not available over a shared session", scope);
    }
    return std::nullopt;
}

std::string no_store(std::string_view which) { return fmt::format("the {} store is not open", which); }

Task<RpcResult> list_connections(const RpcContext& ctx, Params) {
    nlohmann::json out = nlohmann::json::array();
    // Without an open store the list is empty rather than an error.
    if (ctx.connections) {
        for (const auto& summary : ctx.connections->summaries()) out.push_back(serialize(summary));
    }
    co_return out;
}

// The handlers are coroutines that take `ctx` and `params` by reference, so both must stay alive
// until the returned task has finished.
Task<RpcResult> get_connection(const RpcContext& ctx, Params params) {
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    // A store that is not open gives the same text as an unknown id, so the front end has one case
    // to handle.
    if (!ctx.connections) co_return std::unexpected(to_string(ConnectionStoreError::not_found(*id)));
    auto record = ctx.connections->get(*id);
    if (!record) co_return std::unexpected(to_string(record.error()));
    co_return json::to_value(*record);
}

Task<RpcResult> runtime_get(const RpcContext& ctx, Params params) {
    auto scope = required_param<std::string>(params, "connId");
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto key = required_param<std::string>(params, "key");
    if (!key) co_return std::unexpected(std::move(key.error()));
    // Asked before the store is looked at, so a remote caller gets the refusal whether or not the
    // store is open.
    if (auto refusal = scope_refusal(ctx, *scope)) co_return std::unexpected(std::move(*refusal));
    if (!ctx.runtime) co_return std::unexpected(no_store("runtime"));
    // A key that was never set and a key that holds null both answer null.
    co_return ctx.runtime->get(*scope, *key).value_or(nlohmann::json());
}

Task<RpcResult> runtime_set(const RpcContext& ctx, Params params) {
    auto scope = required_param<std::string>(params, "connId");
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto key = required_param<std::string>(params, "key");
    if (!key) co_return std::unexpected(std::move(key.error()));
    nlohmann::json value = settings_param(params, "value");
    // Writing passes the same check as reading; a new method that takes a scope has to call it
    // too.
    if (auto refusal = scope_refusal(ctx, *scope)) co_return std::unexpected(std::move(*refusal));
    if (!ctx.runtime) co_return std::unexpected(no_store("runtime"));
    auto stored = ctx.runtime->set(*scope, *key, std::move(value));
    if (!stored) co_return std::unexpected(to_string(stored.error()));
    co_return nlohmann::json();
}

}  // namespace

std::span<const RpcMethod> rpc_group_connections() {
    // Static because the returned span only points at the array, which must outlive this call.
    static const RpcMethod methods[] = {
        {"list_connections", &list_connections},
        {"get_connection", &get_connection},
        {"runtime_get", &runtime_get},
        {"runtime_set", &runtime_set},
    };
    return methods;
}

}  // namespace wb::host
