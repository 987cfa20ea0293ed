/*
 * Forwards the recording and playback operations to Replay and ties the fields of their parameter
 * structs to JSON keys. Each coroutine moves the fields out of its struct, awaits the matching
 * Replay call and hands back whatever that call gave. Nothing is kept here except the json_record
 * tables, each built on the first call of its function and then shared until the program ends.
 * Parameter structs come by value so that they live in the coroutine frame across a suspension,
 * while host comes by reference and must outlive the task.
 */
#include "wirebench/host/ops/replay.hpp"

namespace wb::host::ops {

const json::Record& json_record(json::Tag<RecordStartParams>) {
    static const json::Record r("RecordStartParams", {json::defaulted<&RecordStartParams::name>("name")});
    return r;
}

const json::Record& json_record(json::Tag<RecordStopParams>) {
    static const json::Record r("RecordStopParams", {
        json::required<&RecordStopParams::conn_id>("connId"),
        json::defaulted<&RecordStopParams::name>("name"),
    });
    return r;
}

const json::Record& json_record(json::Tag<ReplayFromLogParams>) {
    static const json::Record r("ReplayFromLogParams", {
        json::required<&ReplayFromLogParams::conn_id>("connId"),
        json::required<&ReplayFromLogParams::source_id>("sourceId"),
        json::required<&ReplayFromLogParams::name>("name"),
    });
    return r;
}

const json::Record& json_record(json::Tag<ReplayPlayParams>) {
    static const json::Record r("ReplayPlayParams", {
        json::required<&ReplayPlayParams::conn_id>("connId"),
        json::required<&ReplayPlayParams::id>("id"),
        json::required<&ReplayPlayParams::speed>("speed"),
        json::required<&ReplayPlayParams::cycle>("cycle"),
        json::required<&ReplayPlayParams::start_index>("startIndex"),
    });
    return r;
}

const json::Record& json_record(json::Tag<ReplaySeekParams>) {
    static const json::Record r("ReplaySeekParams", {json::required<&ReplaySeekParams::index>("index")});
    return r;
}

const json::Record& json_record(json::Tag<ReplaySpeedParams>) {
    static const json::Record r("ReplaySpeedParams", {json::required<&ReplaySpeedParams::speed>("speed")});
    return r;
}

const json::Record& json_record(json::Tag<ReplayCycleParams>) {
    static const json::Record r("ReplayCycleParams", {json::required<&ReplayCycleParams::cycle>("cycle")});
    return r;
}

Task<std::expected<void, std::string>> replay_record_start(Host& host, RecordStartParams p) {
    // A missing name reaches Replay as an empty string, so an absent name and an empty one cannot
    // be told apart from here on.
    co_return co_await Replay::record_start(host, std::move(p.name).value_or(std::string()));
}

Task<std::expected<std::optional<ReplayHeader>, std::string>> replay_record_stop(Host& host, RecordStopParams p) {
    // The result has three forms: an error text, a success with the header of a recording, and a
    // success without one. Callers must test the inner optional as well as the expected.
    co_return co_await Replay::record_stop(host, std::move(p.conn_id), std::move(p.name).value_or(std::string()));
}

Task<std::expected<std::optional<ReplayHeader>, std::string>> replay_from_log(Host& host, ReplayFromLogParams p) {
    co_return co_await Replay::from_log(host, std::move(p.conn_id), p.source_id, std::move(p.name));
}

Task<std::expected<void, std::string>> replay_play(Host& host, ReplayPlayParams p) {
    co_return co_await Replay::play(host, std::move(p.conn_id), std::move(p.id), p.speed, p.cycle, p.start_index);
}

Task<void> replay_seek(Host& host, ReplaySeekParams p) { co_await Replay::seek(host, p.index); }
Task<void> replay_set_speed(Host& host, ReplaySpeedParams p) { co_await Replay::set_speed(host, p.speed); }
Task<void> replay_set_cycle(Host& host, ReplayCycleParams p) { co_await Replay::set_cycle(host, p.cycle); }

}  // namespace wb::host::ops
