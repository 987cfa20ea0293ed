// Router methods of the connection store, connection files, memory decoding and the runtime store.

#include "wirebench/core/settings.hpp"
#include "wirebench/host/connection_import.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/memory_decode.hpp"
#include "wirebench/host/records/requests.hpp"
#include "wirebench/host/records/results.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/host/secrets.hpp"

#include <fmt/format.h>

namespace wb::host {

namespace {

using Params = const nlohmann::json&;

// Remote callers never reach the application's own settings (MCP, LAN share and its key).
std::optional<std::string> scope_refusal(const RpcContext& ctx, std::string_view scope) {
    if (ctx.caller.remote && scope == kAppScope) {
        return fmt::format("the application scope '{}' is not available over a shared session", scope);
    }
    return std::nullopt;
}


// A connection record as a caller receives it: remote callers never see its secrets.
nlohmann::json connection_for(const RpcContext& ctx, Connection record) {
    if (ctx.caller.remote) record = redact_secrets(std::move(record));
    return json::to_value(record);
}

Task<RpcResult> list_connections(const RpcContext& ctx, Params) {
    nlohmann::json out = nlohmann::json::array();
    if (ctx.connections) {
        for (const auto& summary : ctx.connections->summaries()) out.push_back(serialize(summary));
    }
    co_return out;
}

Task<RpcResult> get_connection(const RpcContext& ctx, Params params) {
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (!ctx.connections) co_return std::unexpected(to_string(ConnectionStoreError::not_found(*id)));
    auto record = ctx.connections->get(*id);
    if (!record) co_return std::unexpected(to_string(record.error()));
    co_return connection_for(ctx, std::move(*record));
}

Task<RpcResult> create_connection(const RpcContext& ctx, Params params) {
    auto input = required_param<CreateConnectionInput>(params, "input");
    if (!input) co_return std::unexpected(std::move(input.error()));
    if (!ctx.connections) co_return std::unexpected(store_not_open("connection"));
    auto created = ctx.connections->create(ctx.host->registry(), *input);
    if (!created) co_return std::unexpected(to_string(created.error()));
    co_return connection_for(ctx, std::move(*created));
}

Task<RpcResult> save_connection(const RpcContext& ctx, Params params) {
    auto record = required_param<Connection>(params, "conn");
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!ctx.connections) co_return std::unexpected(store_not_open("connection"));
    // A remote caller saw the record redacted: the store gives every secret that comes back as
    // the marker its stored value again.
    auto saved = ctx.connections->save(std::move(*record));
    if (!saved) co_return std::unexpected(to_string(saved.error()));
    co_return nlohmann::json();
}

Task<RpcResult> delete_connection(const RpcContext& ctx, Params params) {
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (!ctx.connections) co_return std::unexpected(store_not_open("connection"));
    auto removed = ctx.connections->remove(*id);
    if (!removed) co_return std::unexpected(to_string(removed.error()));
    co_return nlohmann::json();
}

Task<RpcResult> rename_connection(const RpcContext& ctx, Params params) {
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto name = required_param<std::string>(params, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    if (!ctx.connections) co_return std::unexpected(store_not_open("connection"));
    auto summary = ctx.connections->rename(*id, std::move(*name));
    if (!summary) co_return std::unexpected(to_string(summary.error()));
    co_return serialize(*summary);
}

Task<RpcResult> import_connection_from_json(const RpcContext& ctx, Params params) {
    auto text = required_param<std::string>(params, "json");
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto record = parse_connection_file(*text);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (auto name = optional_param<std::string>(params, "name")) {
        std::string trimmed = trim_unicode_space(*name);
        if (!trimmed.empty()) record->name = std::move(trimmed);
    }
    if (!ctx.connections) co_return std::unexpected(store_not_open("connection"));
    auto stored = ctx.connections->insert(std::move(*record));
    if (!stored) co_return std::unexpected(to_string(stored.error()));
    co_return connection_for(ctx, std::move(*stored));
}

Task<RpcResult> parse_connection_preview(const RpcContext& ctx, Params params) {
    auto text = required_param<std::string>(params, "json");
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto record = parse_connection_file(*text);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return connection_for(ctx, std::move(*record));
}

Task<RpcResult> connection_memory_decode(const RpcContext&, Params params) {
    auto bytes = required_param<std::vector<std::uint8_t>>(params, "bytes");
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    co_return decode_memory_bytes(*bytes);
}

Task<RpcResult> runtime_get(const RpcContext& ctx, Params params) {
    auto scope = required_param<std::string>(params, "connId");
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto key = required_param<std::string>(params, "key");
    if (!key) co_return std::unexpected(std::move(key.error()));
    if (auto refusal = scope_refusal(ctx, *scope)) co_return std::unexpected(std::move(*refusal));
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    co_return ctx.runtime->get(*scope, *key).value_or(nlohmann::json());
}

Task<RpcResult> runtime_set(const RpcContext& ctx, Params params) {
    auto scope = required_param<std::string>(params, "connId");
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    auto key = required_param<std::string>(params, "key");
    if (!key) co_return std::unexpected(std::move(key.error()));
    nlohmann::json value = settings_param(params, "value");
    if (auto refusal = scope_refusal(ctx, *scope)) co_return std::unexpected(std::move(*refusal));
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    auto stored = ctx.runtime->set(*scope, *key, std::move(value));
    if (!stored) co_return std::unexpected(to_string(stored.error()));
    co_return nlohmann::json();
}

}  // namespace

std::span<const RpcMethod> rpc_group_connections() {
    static const RpcMethod methods[] = {
        {"connection_memory_decode", &connection_memory_decode},
        {"list_connections", &list_connections},
        {"get_connection", &get_connection},
        {"create_connection", &create_connection},
        {"save_connection", &save_connection},
        {"delete_connection", &delete_connection},
        {"rename_connection", &rename_connection},
        {"import_connection_from_json", &import_connection_from_json},
        {"parse_connection_preview", &parse_connection_preview},
        {"runtime_get", &runtime_get},
        {"runtime_set", &runtime_set},
    };
    return methods;
}

}  // namespace wb::host
