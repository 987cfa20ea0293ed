// replay_play and the commands that steer and report the playback. The player itself is a task
// of the host that outlives the command which started it; each body awaits one replay operation.

#include "groups.hpp"
#include "wirebench/host/ops/replay.hpp"

namespace wb::desktop::commands {

namespace {

// The state with its keys in the order the page documents: mode, playingId, currentIndex,
// totalItems, speed, cycle.
std::string state_text(const host::ReplayState& state) {
    std::string out;
    json::TextWriter w(out);
    w.begin_object();
    w.key("mode");
    w.string_value(state.mode);
    w.key("playingId");
    if (state.playing_id) {
        w.string_value(*state.playing_id);
    } else {
        w.null_value();
    }
    w.key("currentIndex");
    w.u64_value(state.current_index);
    w.key("totalItems");
    w.u64_value(state.total_items);
    w.key("speed");
    w.f64_value(state.speed);
    w.key("cycle");
    w.bool_value(state.cycle);
    w.end_object();
    return out;
}

}  // namespace

Task<CommandResult> replay_play(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::ReplayPlayParams>());
    WB_CO_ARG(host, args.host("state"));
    // The host reads the recordings through its own handle on this same store.
    WB_CO_ARG(store, args.runtime("store"));
    (void)store;
    auto played = co_await host::ops::replay_play(*host, std::move(p));
    if (!played) co_return std::unexpected(std::move(played.error()));
    co_return json_null();
}

Task<CommandResult> replay_stop(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    co_await host::Replay::stop(*host);
    co_return json_null();
}

Task<CommandResult> replay_pause(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    co_await host::Replay::pause(*host);
    co_return json_null();
}

Task<CommandResult> replay_resume(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    co_await host::Replay::resume(*host);
    co_return json_null();
}

Task<CommandResult> replay_seek(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::ReplaySeekParams>());
    WB_CO_ARG(host, args.host("state"));
    co_await host::ops::replay_seek(*host, p);
    co_return json_null();
}

Task<CommandResult> replay_set_speed(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::ReplaySpeedParams>());
    WB_CO_ARG(host, args.host("state"));
    co_await host::ops::replay_set_speed(*host, p);
    co_return json_null();
}

Task<CommandResult> replay_set_cycle(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::ReplayCycleParams>());
    WB_CO_ARG(host, args.host("state"));
    co_await host::ops::replay_set_cycle(*host, p);
    co_return json_null();
}

Task<CommandResult> replay_state(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    const host::ReplayState state = co_await host::Replay::state(*host);
    co_return state_text(state);
}

}  // namespace wb::desktop::commands
