#pragma once
// The replay player's shared pieces: the groups a recording plays in, the control record the
// player shares with the replay operations, the player's handle in the host's player slot, and the
// state every listener sees.
//
// Timing: a playback is scheduled against a steady clock. Each group is due at the due time of the
// group before it plus its scaled gap, so the time the player itself spends on a step never adds
// up into drift; a pause or a seek starts a new schedule at the moment playback goes on.
//
// A seek takes effect at once: the operation moves currentIndex to the target and wakes the
// player wherever it waits (a gap, a pause, the pause before a loop starts again). A playing
// player then writes the target group without a gap; a paused one only moves and writes it when
// it is resumed.

#include "wirebench/core/async.hpp"
#include "wirebench/host/recording.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wb::host {

// The longest wait between two groups, whatever the recorded gap and the speed say.
inline constexpr Duration kReplayMaxWait = std::chrono::hours(24);
// The pause between the last group and the first one again when a playback loops, at speed 1.
inline constexpr double kReplayLoopPauseMs = 100.0;
inline constexpr Duration kReplayMinLoopPause = std::chrono::milliseconds(20);

// Consecutive items with one tMs, applied together.
struct ReplayGroup {
    std::int64_t t_ms = 0;
    std::uint64_t first_index = 0;  // index of the group's first item in the recording
    std::vector<std::pair<std::string, nlohmann::json>> values;  // key and value, in item order
    friend bool operator==(const ReplayGroup&, const ReplayGroup&) = default;
};

// Cuts items into groups: an item whose tMs differs from the group being filled opens a new
// one, so equal times group only when adjacent.
std::vector<ReplayGroup> make_replay_groups(const std::vector<ReplayItem>& items);

// The position of the last group whose first item is at or before `index`; 0 when none is.
std::size_t last_item_at_or_before(const std::vector<ReplayGroup>& groups, std::uint64_t index);

// The group a seek to item `index` lands on: the group holding that item, the one holding the
// last item for an index past the end (`total_items` is the recording's item count).
std::size_t replay_seek_group(const std::vector<ReplayGroup>& groups, std::uint64_t index, std::uint64_t total_items);

// A speed the player may use: finite and above 0 (subnormal values included).
bool is_valid_replay_speed(double speed);

// The wait between a group at prev_t_ms and the next one at t_ms: the gap divided by the speed,
// nothing when time stands still or goes backwards, at most kReplayMaxWait. Saturating: any pair
// of times and any valid speed gives a defined answer.
Duration replay_gap_wait(std::int64_t prev_t_ms, std::int64_t t_ms, double speed);

// The pause before a looping playback starts again: 100 ms divided by the speed, rounded to whole
// milliseconds, at least 20 ms, at most kReplayMaxWait.
Duration replay_loop_pause(double speed);

// What the player and the replay operations share.
struct PlayerControl {
    std::optional<std::uint64_t> seek;  // an item index asked for and not yet taken
    std::string playing_id;
    double speed = 1.0;                 // always valid
    std::uint64_t current_index = 0;    // first item of the group applied last, or of the seek target
    std::uint64_t total_items = 0;
    bool cycle = false;
    bool paused = false;
    bool finished = false;              // set by the player only
};

struct PlayerControlCell {
    AsyncMutex mutex;
    PlayerControl value;
};

// The handle of one playback in the host's player slot. It stays there after the playback ended by
// itself, until a play, a stop or a recording start removes it.
struct ReplayPlayer {
    std::shared_ptr<Notify> stop;  // ends the player at its next wait
    // Ends the player's current wait (a gap, a pause, a loop's pause) so that it looks at its
    // control again: a resume or a seek. Keeps one permit; a wake that finds nothing changed only
    // sends the player back to the wait it was in, its schedule unchanged.
    std::shared_ptr<Notify> wake;
    std::shared_ptr<PlayerControlCell> control;
    // The groups the player plays, shared with its task: a seek finds its target group here.
    std::shared_ptr<const std::vector<ReplayGroup>> groups;
    TaskHandle task;
};

// The state of the replay facility as listeners see it (the "replay-state" event and the
// replay_state method).
struct ReplayState {
    std::string mode = "stopped";  // "stopped", "playing", "paused" or "recording"
    std::optional<std::string> playing_id;
    std::uint64_t current_index = 0;
    std::uint64_t total_items = 0;
    double speed = 1.0;
    bool cycle = false;

    static ReplayState stopped() { return {}; }
    // {"mode", "playingId", "currentIndex", "totalItems", "speed", "cycle"}; every key present,
    // a speed that is not finite as null.
    nlohmann::json serialize() const;
    friend bool operator==(const ReplayState&, const ReplayState&) = default;
};

// The state a player's control describes: "stopped" with no id once finished, else "paused" or
// "playing" with the id; the figures copied in both cases.
ReplayState replay_state_of(const PlayerControl& control);

}  // namespace wb::host
