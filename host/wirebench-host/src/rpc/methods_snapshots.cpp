// Router methods of snapshots: named copies of a connection's values in the runtime store. The
// store keeps its lists in memory, so reads answer at once; changes write a file and run on the
// worker pool.

#include "wirebench/host/host.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/host/snapshots.hpp"

#include <fmt/format.h>

namespace wb::host {

namespace {

using Params = const nlohmann::json&;

Task<RpcResult> snapshot_list(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    if (!ctx.runtime) co_return nlohmann::json::array();
    co_return serialize(list_snapshot_headers(*ctx.runtime, *conn_id));
}

Task<RpcResult> snapshot_get(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (!ctx.runtime) co_return nlohmann::json();
    auto found = find_snapshot(*ctx.runtime, *conn_id, *id);
    co_return found ? serialize(*found) : nlohmann::json();
}

Task<RpcResult> snapshot_take(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto values = required_param<std::vector<SnapshotValue>>(params, "values");
    if (!values) co_return std::unexpected(std::move(values.error()));
    auto name = required_param<std::string>(params, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    RuntimeStore& store = *ctx.runtime;
    auto header = co_await run_blocking(
        [&] { return capture_snapshot(store, *conn_id, std::move(*values), std::move(*name)); });
    if (!header) co_return std::unexpected(std::move(header.error()));
    co_return serialize(*header);
}

Task<RpcResult> snapshot_delete(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    RuntimeStore& store = *ctx.runtime;
    auto done = co_await run_blocking([&] { return delete_snapshots(store, *conn_id, *id); });
    co_return null_or_error(std::move(done));
}

Task<RpcResult> snapshot_rename(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto name = required_param<std::string>(params, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    RuntimeStore& store = *ctx.runtime;
    auto done = co_await run_blocking([&] { return rename_snapshot(store, *conn_id, *id, std::move(*name)); });
    co_return null_or_error(std::move(done));
}

Task<RpcResult> snapshot_apply(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (!ctx.runtime) co_return std::unexpected(fmt::format("snapshot {} not found", *id));
    auto snapshot = require_snapshot(*ctx.runtime, *conn_id, *id);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    std::vector<WriteRequest> writes;
    writes.reserve(snapshot->values.size());
    for (auto& v : snapshot->values) {
        WriteRequest w;
        w.name = std::move(v.key);
        w.value = std::move(v.value);
        writes.push_back(std::move(w));
    }
    const bool queued = co_await ctx.host->write_many_to(*conn_id, std::move(writes));
    if (!queued) co_return std::unexpected(fmt::format("connection {} is not running", *conn_id));
    co_return nlohmann::json();
}

Task<RpcResult> snapshot_diff(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto id_a = required_param<std::string>(params, "idA");
    if (!id_a) co_return std::unexpected(std::move(id_a.error()));
    auto id_b = required_param<std::string>(params, "idB");
    if (!id_b) co_return std::unexpected(std::move(id_b.error()));
    if (!ctx.runtime) co_return std::unexpected(fmt::format("snapshot {} not found", *id_a));
    auto rows = diff_snapshot_values(*ctx.runtime, *conn_id, *id_a, *id_b);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    co_return serialize(*rows);
}

Task<RpcResult> snapshot_export_json(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    const auto id = optional_param<std::string>(params, "id");
    if (!ctx.runtime) co_return nlohmann::json("[]");
    std::optional<std::string_view> which;
    if (id) which = *id;
    auto text = export_snapshots_json(*ctx.runtime, *conn_id, which);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return nlohmann::json(std::move(*text));
}

Task<RpcResult> snapshot_import_json(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto text = required_param<std::string>(params, "jsonStr");
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    RuntimeStore& store = *ctx.runtime;
    auto added = co_await run_blocking([&] { return import_snapshot_json(store, *conn_id, *text); });
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return nlohmann::json(*added);
}

}  // namespace

std::span<const RpcMethod> rpc_group_snapshots() {
    static const RpcMethod methods[] = {
        {"snapshot_list", &snapshot_list},
        {"snapshot_get", &snapshot_get},
        {"snapshot_take", &snapshot_take},
        {"snapshot_delete", &snapshot_delete},
        {"snapshot_rename", &snapshot_rename},
        {"snapshot_apply", &snapshot_apply},
        {"snapshot_diff", &snapshot_diff},
        {"snapshot_export_json", &snapshot_export_json},
        {"snapshot_import_json", &snapshot_import_json},
    };
    return methods;
}

}  // namespace wb::host
