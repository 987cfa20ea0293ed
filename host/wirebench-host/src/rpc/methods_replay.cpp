// Router methods of recordings: the stored recordings of a connection (the store keeps them in
// memory, so reads answer at once and changes write a file on the worker pool), and recording and
// playback through the host's recorder and player slots.

#include "op_method.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/ops/replay.hpp"
#include "wirebench/host/ops/stores.hpp"
#include "wirebench/host/replay/replay.hpp"
#include "wirebench/host/rpc/router.hpp"

#include <fmt/format.h>

namespace wb::host {

namespace {

using Params = const nlohmann::json&;

Task<RpcResult> replay_list(const RpcContext& ctx, ops::ConnScopeParams p) {
    // Without a runtime store there is nothing recorded, so the answer is an empty list and not an
    // error.
    if (!ctx.runtime) co_return nlohmann::json::array();
    co_return serialize(ops::replay_list(*ctx.runtime, p));
}

Task<RpcResult> replay_get(const RpcContext& ctx, ops::StoredItemParams p) {
    // Null stands for both a missing store and an unknown recording; the caller cannot tell the
    // two apart.
    if (!ctx.runtime) co_return nlohmann::json();
    auto record = ops::replay_get(*ctx.runtime, p);
    co_return record ? serialize(*record) : nlohmann::json();
}

Task<RpcResult> replay_export_json(const RpcContext& ctx, ops::ExportItemsParams p) {
    // The reply is a JSON string holding the two characters `[]`, not an array, because a
    // successful export is also sent as text.
    if (!ctx.runtime) co_return nlohmann::json("[]");
    auto text = ops::replay_export_json(*ctx.runtime, p);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return nlohmann::json(std::move(*text));
}

Task<RpcResult> replay_create_snapshot(const RpcContext& ctx, ops::ReplaySnapshotParams p) {
    // A change cannot be answered with an empty result, so a missing store is reported as if the
    // recording were unknown.
    if (!ctx.runtime) co_return std::unexpected(fmt::format("recording {} not found", p.replay_id));
    RuntimeStore& store = *ctx.runtime;
    // Captures `store` and `p` by reference. That holds because this frame stays suspended until
    // the worker has finished, and `p` is a member of the frame.
    auto done = co_await run_blocking([&] { return ops::replay_create_snapshot(store, p); });
    co_return null_or_error(std::move(done));
}

// Sorts out the three outcomes of an operation that may end without a recording: an error is
// passed on, an empty optional becomes null, and a header is serialized.
RpcResult header_or_null(std::expected<std::optional<ReplayHeader>, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    // The first star unwraps the `expected`, so this tests the optional inside it. It must follow
    // the error check, since an `expected` that holds an error has no value to read.
    if (!*result) return nlohmann::json();
    return serialize(**result);
}

Task<RpcResult> replay_record_start(const RpcContext& ctx, ops::RecordStartParams p) {
    // Only the error is used. What a successful start returns is dropped and the caller gets null.
    auto started = co_await ops::replay_record_start(*ctx.host, std::move(p));
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return nlohmann::json();
}

Task<RpcResult> replay_record_stop(const RpcContext& ctx, ops::RecordStopParams p) {
    co_return header_or_null(co_await ops::replay_record_stop(*ctx.host, std::move(p)));
}

// Shares `header_or_null` with `replay_record_stop`, so both answer with a header, null or an
// error in the same form.
Task<RpcResult> replay_from_log(const RpcContext& ctx, ops::ReplayFromLogParams p) {
    co_return header_or_null(co_await ops::replay_from_log(*ctx.host, std::move(p)));
}

Task<RpcResult> replay_play(const RpcContext& ctx, ops::ReplayPlayParams p) {
    // Reports whether playback could be started; its progress is read separately through
    // `replay_state`.
    auto played = co_await ops::replay_play(*ctx.host, std::move(p));
    if (!played) co_return std::unexpected(std::move(played.error()));
    co_return nlohmann::json();
}

Task<RpcResult> replay_stop(const RpcContext& ctx, Params) {
    // Awaited before answering, so the null reply is sent only after the stop call has completed.
    // Pause and resume work the same way.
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

Task<RpcResult> replay_seek(const RpcContext& ctx, ops::ReplaySeekParams p) {
    // `p` is passed without a move and stays in this frame for the whole wait, so the operation
    // may take it by reference. The speed and cycle methods do the same.
    co_await ops::replay_seek(*ctx.host, p);
    co_return nlohmann::json();
}

Task<RpcResult> replay_set_speed(const RpcContext& ctx, ops::ReplaySpeedParams p) {
    co_await ops::replay_set_speed(*ctx.host, p);
    co_return nlohmann::json();
}

Task<RpcResult> replay_set_cycle(const RpcContext& ctx, ops::ReplayCycleParams p) {
    co_await ops::replay_set_cycle(*ctx.host, p);
    co_return nlohmann::json();
}

Task<RpcResult> replay_state(const RpcContext& ctx, Params) {
    const ReplayState state = co_await Replay::state(*ctx.host);
    // The state brings its own `serialize` member, so the free function used for the records is
    // not needed.
    co_return state.serialize();
}

}  // namespace

std::span<const RpcMethod> rpc_group_replay() {
    // Static because the returned span points into it. Delete, rename, import and save have no
    // coroutine above: `store_change` is given the operation as a template argument, and
    // `with_params` wraps it with the same parameter type. The two types in such a row must match.
    static const RpcMethod methods[] = {
        {"replay_list", &with_params<ops::ConnScopeParams, &replay_list>},
        {"replay_get", &with_params<ops::StoredItemParams, &replay_get>},
        {"replay_delete", &with_params<ops::StoredItemParams, &store_change<ops::StoredItemParams, &ops::replay_delete>>},
        {"replay_rename", &with_params<ops::RenameItemParams, &store_change<ops::RenameItemParams, &ops::replay_rename>>},
        {"replay_export_json", &with_params<ops::ExportItemsParams, &replay_export_json>},
        {"replay_import_json", &with_params<ops::ImportItemsParams, &store_change<ops::ImportItemsParams, &ops::replay_import_json>>},
        {"replay_save", &with_params<ops::ReplaySaveParams, &store_change<ops::ReplaySaveParams, &ops::replay_save>>},
        {"replay_create_snapshot", &with_params<ops::ReplaySnapshotParams, &replay_create_snapshot>},
        {"replay_record_start", &with_params<ops::RecordStartParams, &replay_record_start>},
        {"replay_record_stop", &with_params<ops::RecordStopParams, &replay_record_stop>},
        {"replay_from_log", &with_params<ops::ReplayFromLogParams, &replay_from_log>},
        {"replay_play", &with_params<ops::ReplayPlayParams, &replay_play>},
        {"replay_stop", &replay_stop},
        {"replay_pause", &replay_pause},
        {"replay_resume", &replay_resume},
        {"replay_seek", &with_params<ops::ReplaySeekParams, &replay_seek>},
        {"replay_set_speed", &with_params<ops::ReplaySpeedParams, &replay_set_speed>},
        {"replay_set_cycle", &with_params<ops::ReplayCycleParams, &replay_set_cycle>},
        {"replay_state", &replay_state},
    };
    return methods;
}

}  // namespace wb::host
