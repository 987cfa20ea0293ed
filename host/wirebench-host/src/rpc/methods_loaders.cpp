// Router methods of the variable-list loaders. Over a shared session the router is given no
// loader table, so these list nothing and find no loader there.

#include "wirebench/host/host.hpp"
#include "wirebench/host/rpc/loaders.hpp"
#include "wirebench/host/rpc/router.hpp"

namespace wb::host {

namespace {

using Params = const nlohmann::json&;

Task<RpcResult> list_loaders(const RpcContext& ctx, Params params) {
    auto io_system = required_param<std::string>(params, "ioSystem");
    if (!io_system) co_return std::unexpected(std::move(io_system.error()));
    co_return serialize(loaders_for_io_system(ctx.loader_table(), *io_system));
}

Task<RpcResult> list_all_loaders(const RpcContext& ctx, Params) {
    const std::vector<std::string> names = io_system_names(ctx.host->registry());
    co_return serialize(loader_infos(ctx.loader_table(), names));
}

Task<RpcResult> loader_set_file(const RpcContext& ctx, Params params) {
    auto id = required_param<std::string>(params, "loaderId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto path = required_param<std::string>(params, "path");
    if (!path) co_return std::unexpected(std::move(path.error()));
    co_return null_or_error(apply_loader_file(ctx.loader_table(), *id, *path));
}

Task<RpcResult> loader_set_files(const RpcContext& ctx, Params params) {
    auto id = required_param<std::string>(params, "loaderId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto paths = required_param<std::vector<std::string>>(params, "paths");
    if (!paths) co_return std::unexpected(std::move(paths.error()));
    co_return null_or_error(apply_loader_files(ctx.loader_table(), *id, *paths));
}

Task<RpcResult> loader_set_settings(const RpcContext& ctx, Params params) {
    auto id = required_param<std::string>(params, "loaderId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    const nlohmann::json settings = settings_param(params, "settings");
    co_return null_or_error(apply_loader_settings(ctx.loader_table(), *id, settings));
}

Task<RpcResult> loader_get_machines(const RpcContext& ctx, Params params) {
    auto id = required_param<std::string>(params, "loaderId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto machines = co_await loader_machines(ctx.loader_table(), std::move(*id));
    if (!machines) co_return std::unexpected(std::move(machines.error()));
    co_return serialize(*machines);
}

Task<RpcResult> loader_get_points(const RpcContext& ctx, Params params) {
    auto id = required_param<std::string>(params, "loaderId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto machine = required_param<VarMachineDto>(params, "machine");
    if (!machine) co_return std::unexpected(std::move(machine.error()));
    auto points = co_await loader_points(ctx.loader_table(), std::move(*id), std::move(*machine));
    if (!points) co_return std::unexpected(std::move(points.error()));
    co_return nlohmann::json(*points);
}

Task<RpcResult> loader_get_variables(const RpcContext& ctx, Params params) {
    auto id = required_param<std::string>(params, "loaderId");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto machine = required_param<VarMachineDto>(params, "machine");
    if (!machine) co_return std::unexpected(std::move(machine.error()));
    auto points = required_param<std::vector<std::string>>(params, "points");
    if (!points) co_return std::unexpected(std::move(points.error()));
    auto result =
        co_await loader_variables(ctx.loader_table(), std::move(*id), std::move(*machine), std::move(*points));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return serialize(*result);
}

}  // namespace

std::span<const RpcMethod> rpc_group_loaders() {
    static const RpcMethod methods[] = {
        {"list_loaders", &list_loaders},
        {"list_all_loaders", &list_all_loaders},
        {"loader_set_file", &loader_set_file},
        {"loader_set_files", &loader_set_files},
        {"loader_set_settings", &loader_set_settings},
        {"loader_get_machines", &loader_get_machines},
        {"loader_get_points", &loader_get_points},
        {"loader_get_variables", &loader_get_variables},
    };
    return methods;
}

}  // namespace wb::host
