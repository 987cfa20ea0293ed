// Router methods of the connection store, connection files, memory decoding and the runtime store.

#include "op_method.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/host/connection_import.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/memory_decode.hpp"
#include "wirebench/host/ops/session.hpp"
#include "wirebench/host/ops/stores.hpp"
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
    // Both conditions must hold: a local caller may use the application scope, and a remote caller
    // may use the scopes of connections. An empty result means the call may go on.
    if (ctx.caller.remote && scope == kAppScope) {
        return fmt::format("the application scope '{}' is not available over a shared session", scope);
    }
    return std::nullopt;
}


// A connection record as a caller receives it: remote callers never see its secrets.
nlohmann::json connection_for(const RpcContext& ctx, Connection record) {
    // The record is this function's own copy, so redacting it changes only the answer. Handlers
    // that return a whole record should pass it through here and not serialize it themselves.
    if (ctx.caller.remote) record = redact_secrets(std::move(record));
    return json::to_value(record);
}

// Without an open store the answer is an empty list, not an error. It takes the raw parameters and
// ignores them, so it sits in the method table without the with_params wrapper.
Task<RpcResult> list_connections(const RpcContext& ctx, Params) {
    nlohmann::json out = nlohmann::json::array();
    if (ctx.connections) {
        for (const auto& summary : ctx.connections->summaries()) out.push_back(serialize(summary));
    }
    co_return out;
}

Task<RpcResult> get_connection(const RpcContext& ctx, ops::ConnectionIdParams p) {
    // With no store open, a lookup reports the id as not found, unlike the changing methods below,
    // which say that the store is not open.
    if (!ctx.connections) co_return std::unexpected(to_string(ConnectionStoreError::not_found(p.id)));
    auto record = ops::get_connection(*ctx.connections, p);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return connection_for(ctx, std::move(*record));
}

// The host's registry is needed besides the store, so ctx.host must be set. The answer is the
// complete new record, which gives the caller whatever was filled in during creation.
Task<RpcResult> create_connection(const RpcContext& ctx, ops::CreateConnectionParams p) {
    if (!ctx.connections) co_return std::unexpected(store_not_open("connection"));
    auto created = ops::create_connection(*ctx.connections, ctx.host->registry(), p);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return connection_for(ctx, std::move(*created));
}

// There is no record to send back, so null_or_error turns the outcome into the reply.
Task<RpcResult> save_connection(const RpcContext& ctx, ops::SaveConnectionParams p) {
    if (!ctx.connections) co_return std::unexpected(store_not_open("connection"));
    co_return null_or_error(ops::save_connection(*ctx.connections, std::move(p)));
}

// The one handler here that awaits its operation. It takes the host as well as the store because a
// session may be running on the connection.
Task<RpcResult> delete_connection(const RpcContext& ctx, ops::ConnectionIdParams p) {
    if (!ctx.connections) co_return std::unexpected(store_not_open("connection"));
    // The answer comes once a session of the deleted connection has stopped too.
    auto deleted = co_await ops::delete_connection(*ctx.host, *ctx.connections, std::move(p));
    co_return null_or_error(deleted);
}

Task<RpcResult> rename_connection(const RpcContext& ctx, ops::RenameConnectionParams p) {
    if (!ctx.connections) co_return std::unexpected(store_not_open("connection"));
    auto summary = ops::rename_connection(*ctx.connections, std::move(p));
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    // A rename answers with the summary, in the same form as the entries of list_connections, and
    // not with the full record.
    co_return serialize(*summary);
}

Task<RpcResult> import_connection_from_json(const RpcContext& ctx, ops::ImportConnectionParams p) {
    // The text is parsed before the store is checked, so a bad file is reported as such even when
    // no store is open.
    auto record = parse_connection_file(p.json);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!ctx.connections) co_return std::unexpected(store_not_open("connection"));
    // The name is settled before the insert. The answer below is built from the record the insert
    // returned, not from the parsed one, so it shows what was stored.
    auto stored = ops::insert_connection(*ctx.connections, ops::name_imported_connection(std::move(*record), p.name));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return connection_for(ctx, std::move(*stored));
}

// Parses the text just as the import does but stores nothing, so it works without an open store.
// The result goes through connection_for too, so a remote caller gets a redacted preview even of
// text it sent itself.
Task<RpcResult> parse_connection_preview(const RpcContext& ctx, ops::ConnectionTextParams p) {
    auto record = parse_connection_file(p.json);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return connection_for(ctx, std::move(*record));
}

// Depends on nothing but the bytes in the request, hence the unnamed context.
Task<RpcResult> connection_memory_decode(const RpcContext&, ops::MemoryBytesParams p) {
    co_return decode_memory_bytes(p.bytes);
}

Task<RpcResult> runtime_get(const RpcContext& ctx, ops::RuntimeKeyParams p) {
    // The conn_id doubles as the scope, which is how the application's own settings can be
    // addressed here. The refusal comes before the store check, so a remote caller gets the same
    // answer whether or not the store is open.
    if (auto refusal = scope_refusal(ctx, p.conn_id)) co_return std::unexpected(std::move(*refusal));
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    co_return ops::runtime_get(*ctx.runtime, p);
}

// Keeps the same order of checks as runtime_get. The two must agree on the scope rule, or a scope
// closed for reading would be open for writing.
Task<RpcResult> runtime_set(const RpcContext& ctx, ops::RuntimeSetParams p) {
    if (auto refusal = scope_refusal(ctx, p.conn_id)) co_return std::unexpected(std::move(*refusal));
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    co_return null_or_error(ops::runtime_set(*ctx.runtime, std::move(p)));
}

}  // namespace

// Maps the method names that callers send to their handlers. with_params sits between the raw JSON
// and a handler that takes a typed parameter struct, so a new method needs its struct and handler
// named together in one entry.
std::span<const RpcMethod> rpc_group_connections() {
    // Static because the returned span only points at the array, which has to outlive this call.
    static const RpcMethod methods[] = {
        {"connection_memory_decode", &with_params<ops::MemoryBytesParams, &connection_memory_decode>},
        {"list_connections", &list_connections},
        {"get_connection", &with_params<ops::ConnectionIdParams, &get_connection>},
        {"create_connection", &with_params<ops::CreateConnectionParams, &create_connection>},
        {"save_connection", &with_params<ops::SaveConnectionParams, &save_connection>},
        {"delete_connection", &with_params<ops::ConnectionIdParams, &delete_connection>},
        {"rename_connection", &with_params<ops::RenameConnectionParams, &rename_connection>},
        {"import_connection_from_json", &with_params<ops::ImportConnectionParams, &import_connection_from_json>},
        {"parse_connection_preview", &with_params<ops::ConnectionTextParams, &parse_connection_preview>},
        {"runtime_get", &with_params<ops::RuntimeKeyParams, &runtime_get>},
        {"runtime_set", &with_params<ops::RuntimeSetParams, &runtime_set>},
    };
    return methods;
}

}  // namespace wb::host
