// Router methods of the running session: the registry, the network, starting and stopping,
// status and statistics, the poll view and memory image, and queued writes.

#include "wirebench/host/host.hpp"
#include "wirebench/host/records/encodings.hpp"
#include "wirebench/host/records/requests.hpp"
#include "wirebench/host/records/results.hpp"
#include "wirebench/host/records/signal_program.hpp"
#include "wirebench/host/rpc/host_ops.hpp"
#include "wirebench/host/rpc/network_info.hpp"
#include "wirebench/host/rpc/router.hpp"

namespace wb::host {

namespace {

using Params = const nlohmann::json&;

Task<RpcResult> get_registry(const RpcContext& ctx, Params) {
    co_return registry_snapshot(ctx.host->registry());
}

Task<RpcResult> get_network_info(const RpcContext&, Params) {
    co_return collect_network_info().serialize();
}

Task<RpcResult> connect(const RpcContext& ctx, Params params) {
    auto config = required_param<PollConfig>(params, "config");
    if (!config) co_return std::unexpected(std::move(config.error()));
    auto status = co_await ctx.host->connect(std::move(*config));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return serialize(*status);
}

Task<RpcResult> connect_to_connection(const RpcContext& ctx, Params params) {
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto status = co_await ctx.host->connect_stored_connection(std::move(*id));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return serialize(*status);
}

Task<RpcResult> disconnect(const RpcContext& ctx, Params) {
    const ConnectionStatus status = co_await disconnect_host(*ctx.host);
    co_return serialize(status);
}

Task<RpcResult> set_signal_program(const RpcContext& ctx, Params params) {
    auto program = required_param<SignalProgram>(params, "program");
    if (!program) co_return std::unexpected(std::move(program.error()));
    const bool taken = co_await replace_running_signal_program(*ctx.host, std::move(*program));
    co_return nlohmann::json(taken);
}

Task<RpcResult> connection_status(const RpcContext& ctx, Params) {
    const ConnectionStatus status = co_await ctx.host->connection_status();
    co_return serialize(status);
}

Task<RpcResult> connection_stats(const RpcContext& ctx, Params) {
    const ConnectionStats stats = co_await ctx.host->connection_stats();
    co_return serialize(stats);
}

Task<RpcResult> connection_stats_reset(const RpcContext& ctx, Params) {
    co_await reset_connection_stats(*ctx.host);
    co_return nlohmann::json();
}

Task<RpcResult> connection_poll_blocks(const RpcContext& ctx, Params) {
    const auto blocks = co_await ctx.host->poll_blocks();
    co_return serialize(blocks);
}

Task<RpcResult> connection_memory(const RpcContext& ctx, Params) {
    const auto areas = co_await ctx.host->memory_areas();
    co_return serialize(areas);
}

Task<RpcResult> connection_memory_search(const RpcContext& ctx, Params params) {
    auto query = required_param<std::string>(params, "query");
    if (!query) co_return std::unexpected(std::move(query.error()));
    const auto hits = co_await ctx.host->search_memory(std::move(*query));
    co_return serialize(hits);
}

Task<RpcResult> connection_memory_write(const RpcContext& ctx, Params params) {
    auto area = required_param<std::uint64_t>(params, "areaIndex");
    if (!area) co_return std::unexpected(std::move(area.error()));
    auto offset = required_param<std::uint64_t>(params, "offset");
    if (!offset) co_return std::unexpected(std::move(offset.error()));
    auto bytes = required_param<std::vector<std::uint8_t>>(params, "bytes");
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    MemoryWriteRequest write;
    write.area_index = *area;
    write.offset = *offset;
    write.bytes = std::move(*bytes);
    co_await queue_memory_write(*ctx.host, std::move(write));
    co_return nlohmann::json();
}

Task<RpcResult> write(const RpcContext& ctx, Params params) {
    auto request = required_param<WriteRequest>(params, "request");
    if (!request) co_return std::unexpected(std::move(request.error()));
    std::vector<WriteRequest> one;
    one.push_back(std::move(*request));
    co_await ctx.host->write_many(std::move(one));
    co_return nlohmann::json();
}

Task<RpcResult> write_many(const RpcContext& ctx, Params params) {
    auto requests = required_param<std::vector<WriteRequest>>(params, "requests");
    if (!requests) co_return std::unexpected(std::move(requests.error()));
    co_await ctx.host->write_many(std::move(*requests));
    co_return nlohmann::json();
}

}  // namespace

std::span<const RpcMethod> rpc_group_session() {
    static const RpcMethod methods[] = {
        {"get_registry", &get_registry},
        {"get_network_info", &get_network_info},
        {"connect", &connect},
        {"connect_to_connection", &connect_to_connection},
        {"disconnect", &disconnect},
        {"set_signal_program", &set_signal_program},
        {"connection_status", &connection_status},
        {"connection_stats", &connection_stats},
        {"connection_stats_reset", &connection_stats_reset},
        {"connection_poll_blocks", &connection_poll_blocks},
        {"connection_memory", &connection_memory},
        {"connection_memory_search", &connection_memory_search},
        {"connection_memory_write", &connection_memory_write},
        {"write", &write},
        {"write_many", &write_many},
    };
    return methods;
}

}  // namespace wb::host
