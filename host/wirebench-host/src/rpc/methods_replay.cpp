// Router methods of recordings: the stored recordings of a connection (the store keeps them in
// memory, so reads answer at once and changes write a file on the worker pool), and recording and
// playback through the host's recorder and player slots.

#include "wirebench/host/host.hpp"
#include "wirebench/host/replay/replay.hpp"
#include "wirebench/host/rpc/router.hpp"

#include <fmt/format.h>

namespace wb::host {

namespace {

using Params = const nlohmann::json&;

Task<RpcResult> replay_list(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    if (!ctx.runtime) co_return nlohmann::json::array();
    co_return serialize(list_replays(*ctx.runtime, *conn_id));
}

Task<RpcResult> replay_get(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (!ctx.runtime) co_return nlohmann::json();
    auto record = get_replay(*ctx.runtime, *conn_id, *id);
    co_return record ? serialize(*record) : nlohmann::json();
}

Task<RpcResult> replay_delete(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    RuntimeStore& store = *ctx.runtime;
    auto done = co_await run_blocking([&] { return delete_replay(store, *conn_id, *id); });
    co_return null_or_error(std::move(done));
}

Task<RpcResult> replay_rename(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto name = required_param<std::string>(params, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    RuntimeStore& store = *ctx.runtime;
    auto done = co_await run_blocking([&] { return rename_replay(store, *conn_id, *id, std::move(*name)); });
    co_return null_or_error(std::move(done));
}

Task<RpcResult> replay_export_json(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    const auto id = optional_param<std::string>(params, "id");
    if (!ctx.runtime) co_return nlohmann::json("[]");
    std::optional<std::string_view> which;
    if (id) which = *id;
    auto text = export_replay_json(*ctx.runtime, *conn_id, which);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return nlohmann::json(std::move(*text));
}

Task<RpcResult> replay_import_json(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto text = required_param<std::string>(params, "jsonStr");
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    RuntimeStore& store = *ctx.runtime;
    auto added = co_await run_blocking([&] { return import_replay_json(store, *conn_id, *text); });
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return nlohmann::json(*added);
}

Task<RpcResult> replay_save(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto name = required_param<std::string>(params, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto items = required_param<std::vector<ReplayItem>>(params, "items");
    if (!items) co_return std::unexpected(std::move(items.error()));
    if (!ctx.runtime) co_return std::unexpected(store_not_open("runtime"));
    RuntimeStore& store = *ctx.runtime;
    auto header = co_await run_blocking([&] { return save_replay(store, *conn_id, std::move(*name), std::move(*items)); });
    if (!header) co_return std::unexpected(std::move(header.error()));
    co_return serialize(*header);
}

Task<RpcResult> replay_create_snapshot(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto replay_id = required_param<std::string>(params, "replayId");
    if (!replay_id) co_return std::unexpected(std::move(replay_id.error()));
    auto up_to = required_param<std::uint64_t>(params, "upToIndex");
    if (!up_to) co_return std::unexpected(std::move(up_to.error()));
    if (!ctx.runtime) co_return std::unexpected(fmt::format("recording {} not found", *replay_id));
    RuntimeStore& store = *ctx.runtime;
    auto done = co_await run_blocking([&] { return snapshot_from_replay(store, *conn_id, *replay_id, *up_to); });
    co_return null_or_error(std::move(done));
}

RpcResult header_or_null(std::expected<std::optional<ReplayHeader>, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    if (!*result) return nlohmann::json();
    return serialize(**result);
}

Task<RpcResult> replay_record_start(const RpcContext& ctx, Params) {
    auto started = co_await Replay::record_start(*ctx.host);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return nlohmann::json();
}

Task<RpcResult> replay_record_stop(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto name = required_param<std::string>(params, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto stored = co_await Replay::record_stop(*ctx.host, std::move(*conn_id), std::move(*name));
    co_return header_or_null(std::move(stored));
}

Task<RpcResult> replay_from_log(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto source_id = required_param<std::uint32_t>(params, "sourceId");
    if (!source_id) co_return std::unexpected(std::move(source_id.error()));
    auto name = required_param<std::string>(params, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto stored = co_await Replay::from_log(*ctx.host, std::move(*conn_id), *source_id, std::move(*name));
    co_return header_or_null(std::move(stored));
}

Task<RpcResult> replay_play(const RpcContext& ctx, Params params) {
    auto conn_id = required_param<std::string>(params, "connId");
    if (!conn_id) co_return std::unexpected(std::move(conn_id.error()));
    auto id = required_param<std::string>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto speed = required_param<double>(params, "speed");
    if (!speed) co_return std::unexpected(std::move(speed.error()));
    auto cycle = required_param<bool>(params, "cycle");
    if (!cycle) co_return std::unexpected(std::move(cycle.error()));
    auto start_index = required_param<std::uint64_t>(params, "startIndex");
    if (!start_index) co_return std::unexpected(std::move(start_index.error()));
    auto played = co_await Replay::play(*ctx.host, std::move(*conn_id), std::move(*id), *speed, *cycle, *start_index);
    if (!played) co_return std::unexpected(std::move(played.error()));
    co_return nlohmann::json();
}

Task<RpcResult> replay_stop(const RpcContext& ctx, Params) {
    co_await Replay::stop(*ctx.host);
    co_return nlohmann::json();
}

Task<RpcResult> replay_pause(const RpcContext& ctx, Params) {
    co_await Replay::pause(*ctx.host);
    co_return nlohmann::json();
}

Task<RpcResult> replay_resume(const RpcContext& ctx, Params) {
    co_await Replay::resume(*ctx.host);
    co_return nlohmann::json();
}

Task<RpcResult> replay_seek(const RpcContext& ctx, Params params) {
    auto index = required_param<std::uint64_t>(params, "index");
    if (!index) co_return std::unexpected(std::move(index.error()));
    co_await Replay::seek(*ctx.host, *index);
    co_return nlohmann::json();
}

Task<RpcResult> replay_set_speed(const RpcContext& ctx, Params params) {
    auto speed = required_param<double>(params, "speed");
    if (!speed) co_return std::unexpected(std::move(speed.error()));
    co_await Replay::set_speed(*ctx.host, *speed);
    co_return nlohmann::json();
}

Task<RpcResult> replay_set_cycle(const RpcContext& ctx, Params params) {
    auto cycle = required_param<bool>(params, "cycle");
    if (!cycle) co_return std::unexpected(std::move(cycle.error()));
    co_await Replay::set_cycle(*ctx.host, *cycle);
    co_return nlohmann::json();
}

Task<RpcResult> replay_state(const RpcContext& ctx, Params) {
    const ReplayState state = co_await Replay::state(*ctx.host);
    co_return state.serialize();
}

}  // namespace

std::span<const RpcMethod> rpc_group_replay() {
    static const RpcMethod methods[] = {
        {"replay_list", &replay_list},
        {"replay_get", &replay_get},
        {"replay_delete", &replay_delete},
        {"replay_rename", &replay_rename},
        {"replay_export_json", &replay_export_json},
        {"replay_import_json", &replay_import_json},
        {"replay_save", &replay_save},
        {"replay_create_snapshot", &replay_create_snapshot},
        {"replay_record_start", &replay_record_start},
        {"replay_record_stop", &replay_record_stop},
        {"replay_from_log", &replay_from_log},
        {"replay_play", &replay_play},
        {"replay_stop", &replay_stop},
        {"replay_pause", &replay_pause},
        {"replay_resume", &replay_resume},
        {"replay_seek", &replay_seek},
        {"replay_set_speed", &replay_set_speed},
        {"replay_set_cycle", &replay_set_cycle},
        {"replay_state", &replay_state},
    };
    return methods;
}

}  // namespace wb::host
