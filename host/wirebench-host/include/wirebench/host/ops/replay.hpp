#pragma once
// Recording and playback through the host's recorder and player, shared by the router's methods
// and the page's commands of the same names. The record and the player live in the host; the
// stored recordings in its runtime store.

#include "wirebench/host/replay/replay.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace wb::host::ops {

// replay_record_start {name?}
struct RecordStartParams {
    std::optional<std::string> name;  // absent, null or blank: named when it is stopped
};
// replay_record_stop {connId, name?}
struct RecordStopParams {
    std::string conn_id;
    std::optional<std::string> name;  // used when the start gave none; blank: a default name
};
// replay_from_log {connId, sourceId, name}
struct ReplayFromLogParams {
    std::string conn_id;
    std::uint32_t source_id = 0;
    std::string name;
};
// replay_play {connId, id, speed, cycle, startIndex}
struct ReplayPlayParams {
    std::string conn_id;
    std::string id;
    double speed = 1.0;
    bool cycle = false;
    std::uint64_t start_index = 0;
};
// replay_seek {index}
struct ReplaySeekParams {
    std::uint64_t index = 0;
};
// replay_set_speed {speed}
struct ReplaySpeedParams {
    double speed = 1.0;
};
// replay_set_cycle {cycle}
struct ReplayCycleParams {
    bool cycle = false;
};

const json::Record& json_record(json::Tag<RecordStartParams>);
const json::Record& json_record(json::Tag<RecordStopParams>);
const json::Record& json_record(json::Tag<ReplayFromLogParams>);
const json::Record& json_record(json::Tag<ReplayPlayParams>);
const json::Record& json_record(json::Tag<ReplaySeekParams>);
const json::Record& json_record(json::Tag<ReplaySpeedParams>);
const json::Record& json_record(json::Tag<ReplayCycleParams>);

// Starts the recorder.
Task<std::expected<void, std::string>> replay_record_start(Host& host, RecordStartParams p);
// Stops the recorder and stores what it took; none when it took nothing.
Task<std::expected<std::optional<ReplayHeader>, std::string>> replay_record_stop(Host& host, RecordStopParams p);
// Stores a recording made from a value-log source; none when the source gave nothing.
Task<std::expected<std::optional<ReplayHeader>, std::string>> replay_from_log(Host& host, ReplayFromLogParams p);
// Starts playing a stored recording.
Task<std::expected<void, std::string>> replay_play(Host& host, ReplayPlayParams p);
Task<void> replay_seek(Host& host, ReplaySeekParams p);
Task<void> replay_set_speed(Host& host, ReplaySpeedParams p);
Task<void> replay_set_cycle(Host& host, ReplayCycleParams p);

}  // namespace wb::host::ops
