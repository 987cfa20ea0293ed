// Router methods of the variable-list loaders. Over a shared session the router is given no
// loader table, so these list nothing and find no loader there.

#include "op_method.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/ops/loaders.hpp"
#include "wirebench/host/rpc/loaders.hpp"
#include "wirebench/host/rpc/router.hpp"

namespace wb::host {

namespace {

// The parameters come by value, so they live in the coroutine frame for as long as the task runs.
// `ctx` is only a reference, so whoever awaits the task must keep the context alive until it ends.
Task<RpcResult> list_loaders(const RpcContext& ctx, ops::LoaderListParams p) {
    co_return serialize(ops::list_loaders(ctx.loader_table(), p));
}

// Takes the raw JSON and ignores it. The names come from the host's registry and the details from
// the loader table, so the answer covers the names the registry gives, not a selection by the
// caller.
Task<RpcResult> list_all_loaders(const RpcContext& ctx, const nlohmann::json&) {
    const std::vector<std::string> names = io_system_names(ctx.host->registry());
    co_return serialize(loader_infos(ctx.loader_table(), names));
}

Task<RpcResult> loader_set_file(const RpcContext& ctx, ops::LoaderFileParams p) {
    // The operation has no value to report, so success answers null and a failure carries its
    // error.
    co_return null_or_error(ops::loader_set_file(ctx.loader_table(), p));
}

Task<RpcResult> loader_set_files(const RpcContext& ctx, ops::LoaderFilesParams p) {
    co_return null_or_error(ops::loader_set_files(ctx.loader_table(), p));
}

Task<RpcResult> loader_set_settings(const RpcContext& ctx, ops::LoaderSettingsParams p) {
    co_return null_or_error(ops::loader_set_settings(ctx.loader_table(), p));
}

Task<RpcResult> loader_get_machines(const RpcContext& ctx, ops::LoaderIdParams p) {
    // `p` is not read again after this point, so its strings can be moved into the awaited call.
    auto machines = co_await loader_machines(ctx.loader_table(), std::move(p.loader_id));
    if (!machines) co_return std::unexpected(std::move(machines.error()));
    co_return serialize(*machines);
}

Task<RpcResult> loader_get_points(const RpcContext& ctx, ops::LoaderPointsParams p) {
    auto points = co_await loader_points(ctx.loader_table(), std::move(p.loader_id), std::move(p.machine));
    if (!points) co_return std::unexpected(std::move(points.error()));
    // The points convert to JSON directly, while the machines and the variables go through
    // `serialize`.
    co_return nlohmann::json(*points);
}

Task<RpcResult> loader_get_variables(const RpcContext& ctx, ops::LoaderVariablesParams p) {
    auto result = co_await loader_variables(ctx.loader_table(), std::move(p.loader_id), std::move(p.machine),
                                            std::move(p.points));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return serialize(*result);
}

}  // namespace

std::span<const RpcMethod> rpc_group_loaders() {
    // Must stay static, because the returned span points into this array. `list_all_loaders` is
    // entered bare because it already has the raw JSON signature; the others need `with_params` to
    // get their typed argument.
    static const RpcMethod methods[] = {
        {"list_loaders", &with_params<ops::LoaderListParams, &list_loaders>},
        {"list_all_loaders", &list_all_loaders},
        {"loader_set_file", &with_params<ops::LoaderFileParams, &loader_set_file>},
        {"loader_set_files", &with_params<ops::LoaderFilesParams, &loader_set_files>},
        {"loader_set_settings", &with_params<ops::LoaderSettingsParams, &loader_set_settings>},
        {"loader_get_machines", &with_params<ops::LoaderIdParams, &loader_get_machines>},
        {"loader_get_points", &with_params<ops::LoaderPointsParams, &loader_get_points>},
        {"loader_get_variables", &with_params<ops::LoaderVariablesParams, &loader_get_variables>},
    };
    return methods;
}

}  // namespace wb::host
