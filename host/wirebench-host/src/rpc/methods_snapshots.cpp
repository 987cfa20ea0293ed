// Router methods of snapshots: named copies of a connection's values in the runtime store. The
// store keeps its lists in memory, so reads answer at once; changes write a file and run on the
// worker pool.

#include "op_method.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/ops/session.hpp"
#include "wirebench/host/ops/stores.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/host/snapshots.hpp"

#include <fmt/format.h>

namespace wb::host {

namespace {

Task<RpcResult> snapshot_list(const RpcContext& ctx, ops::ConnScopeParams p) {
    // A missing runtime store counts as having no snapshots, so the caller gets an empty list.
    if (!ctx.runtime) co_return nlohmann::json::array();
    co_return serialize(ops::snapshot_list(*ctx.runtime, p));
}

Task<RpcResult> snapshot_get(const RpcContext& ctx, ops::StoredItemParams p) {
    // Null covers both a missing store and an id that is not found.
    if (!ctx.runtime) co_return nlohmann::json();
    auto found = ops::snapshot_get(*ctx.runtime, p);
    co_return found ? serialize(*found) : nlohmann::json();
}

Task<RpcResult> snapshot_apply(const RpcContext& ctx, ops::StoredItemParams p) {
    // A missing store reaches the operation as a null pointer instead of being answered here, as
    // the other methods do. `ctx.runtime` keeps its ownership; the operation only borrows the raw
    // pointer.
    co_return null_or_error(co_await ops::snapshot_apply(*ctx.host, ctx.runtime.get(), std::move(p)));
}

Task<RpcResult> snapshot_diff(const RpcContext& ctx, ops::SnapshotDiffParams p) {
    // With no store neither snapshot can exist; the error names the first of the two.
    if (!ctx.runtime) co_return std::unexpected(fmt::format("snapshot {} not found", p.id_a));
    auto rows = ops::snapshot_diff(*ctx.runtime, p);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    co_return serialize(*rows);
}

Task<RpcResult> snapshot_export_json(const RpcContext& ctx, ops::ExportItemsParams p) {
    // Sent as a string containing an empty JSON array, to match the text a successful export
    // returns.
    if (!ctx.runtime) co_return nlohmann::json("[]");
    auto text = ops::snapshot_export_json(*ctx.runtime, p);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return nlohmann::json(std::move(*text));
}

}  // namespace

std::span<const RpcMethod> rpc_group_snapshots() {
    // Static because the returned span points into it. Take, delete, rename and import go through
    // `store_change` and so have no coroutine above. The parameter type given to `with_params`
    // must be the one the wrapped function takes.
    static const RpcMethod methods[] = {
        {"snapshot_list", &with_params<ops::ConnScopeParams, &snapshot_list>},
        {"snapshot_get", &with_params<ops::StoredItemParams, &snapshot_get>},
        {"snapshot_take", &with_params<ops::SnapshotTakeParams, &store_change<ops::SnapshotTakeParams, &ops::snapshot_take>>},
        {"snapshot_delete", &with_params<ops::StoredItemParams, &store_change<ops::StoredItemParams, &ops::snapshot_delete>>},
        {"snapshot_rename", &with_params<ops::RenameItemParams, &store_change<ops::RenameItemParams, &ops::snapshot_rename>>},
        {"snapshot_apply", &with_params<ops::StoredItemParams, &snapshot_apply>},
        {"snapshot_diff", &with_params<ops::SnapshotDiffParams, &snapshot_diff>},
        {"snapshot_export_json", &with_params<ops::ExportItemsParams, &snapshot_export_json>},
        {"snapshot_import_json", &with_params<ops::ImportItemsParams, &store_change<ops::ImportItemsParams, &ops::snapshot_import_json>>},
    };
    return methods;
}

}  // namespace wb::host
