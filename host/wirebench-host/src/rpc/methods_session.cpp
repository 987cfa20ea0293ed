// Router methods of the running session: the registry, the network, starting and stopping,
// status and statistics, the poll view and memory image, and queued writes.

#include "op_method.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/ops/session.hpp"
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
    // The snapshot already converts to the reply, so it is returned without `serialize`.
    co_return registry_snapshot(ctx.host->registry());
}

// The context is unused because the answer describes the machine, not the session. The addresses
// are read again on each call, so changes to the network show up in the next answer.
Task<RpcResult> get_network_info(const RpcContext&, Params) {
    co_return collect_network_info().serialize();
}

Task<RpcResult> connect(const RpcContext& ctx, ops::ConnectParams p) {
    // The `ops::` prefix is needed: a bare `connect` would name this coroutine. The same goes for
    // `write` and the other methods that share their name with an operation.
    auto status = co_await ops::connect(*ctx.host, std::move(p));
    if (!status) co_return std::unexpected(std::move(status.error()));
    // A successful connect answers with the connection status, so the caller need not ask for it
    // separately.
    co_return serialize(*status);
}

Task<RpcResult> connect_to_connection(const RpcContext& ctx, ops::ConnectionIdParams p) {
    auto status = co_await ops::connect_to_connection(*ctx.host, std::move(p));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return serialize(*status);
}

Task<RpcResult> disconnect(const RpcContext& ctx, Params) {
    // Disconnecting has no error path here; the caller gets the status that holds after it.
    const ConnectionStatus status = co_await disconnect_host(*ctx.host);
    co_return serialize(status);
}

Task<RpcResult> set_signal_program(const RpcContext& ctx, ops::SignalProgramParams p) {
    // Unlike most setters this one has a result of its own, which is sent back on success.
    auto taken = co_await ops::set_signal_program(*ctx.host, std::move(p));
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    co_return nlohmann::json(*taken);
}

Task<RpcResult> connection_status(const RpcContext& ctx, Params) {
    // The result is kept in a local before it is serialized, so it lives in the frame
    // independently of the call that produced it.
    const ConnectionStatus status = co_await ctx.host->connection_status();
    co_return serialize(status);
}

Task<RpcResult> connection_stats(const RpcContext& ctx, Params) {
    const ConnectionStats stats = co_await ctx.host->connection_stats();
    co_return serialize(stats);
}

Task<RpcResult> connection_stats_reset(const RpcContext& ctx, Params) {
    // Answers null after the reset; the figures themselves have to be fetched with
    // `connection_stats`.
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

// The search has no error path here, so a search without hits answers with whatever an empty
// result serializes to.
Task<RpcResult> connection_memory_search(const RpcContext& ctx, ops::MemorySearchParams p) {
    const auto hits = co_await ops::search_memory(*ctx.host, std::move(p));
    co_return serialize(hits);
}

Task<RpcResult> connection_memory_write(const RpcContext& ctx, ops::MemoryWriteParams p) {
    // Nothing to write is refused now, as the page's command refuses it, rather than queued and
    // failed at the next cycle.
    if (p.bytes.empty()) co_return std::unexpected(bad_argument("bytes", "no bytes to write"));
    // Must come after the check for empty bytes, because `p` is moved away here. The null reply
    // means the write was queued, not that it reached the memory.
    co_await queue_memory_write(*ctx.host, ops::memory_write_request(std::move(p)));
    co_return nlohmann::json();
}

Task<RpcResult> write(const RpcContext& ctx, ops::WriteParams p) {
    // No outcome is returned by this call, so the null reply is no proof that the value was
    // written.
    co_await ops::write(*ctx.host, std::move(p));
    co_return nlohmann::json();
}

Task<RpcResult> write_many(const RpcContext& ctx, ops::WriteManyParams p) {
    co_await ops::write_many(*ctx.host, std::move(p));
    co_return nlohmann::json();
}

}  // namespace

std::span<const RpcMethod> rpc_group_session() {
    // Static, since the span returned below refers to it. The first string of each row is the name
    // callers use, so it can differ from the function's name, but changing it breaks them.
    static const RpcMethod methods[] = {
        {"get_registry", &get_registry},
        {"get_network_info", &get_network_info},
        {"connect", &with_params<ops::ConnectParams, &connect>},
        {"connect_to_connection", &with_params<ops::ConnectionIdParams, &connect_to_connection>},
        {"disconnect", &disconnect},
        {"set_signal_program", &with_params<ops::SignalProgramParams, &set_signal_program>},
        {"connection_status", &connection_status},
        {"connection_stats", &connection_stats},
        {"connection_stats_reset", &connection_stats_reset},
        {"connection_poll_blocks", &connection_poll_blocks},
        {"connection_memory", &connection_memory},
        {"connection_memory_search", &with_params<ops::MemorySearchParams, &connection_memory_search>},
        {"connection_memory_write", &with_params<ops::MemoryWriteParams, &connection_memory_write>},
        {"write", &with_params<ops::WriteParams, &write>},
        {"write_many", &with_params<ops::WriteManyParams, &write_many>},
    };
    return methods;
}

}  // namespace wb::host
