/*
 * Turns a recording's flat item list into groups sharing a timestamp, and works out where a
 * playback starts, how long it waits and what state it reports. Start and seek positions count
 * recorded items, not groups, and are mapped to a group through first_index. The player task takes
 * the wait between groups and the pause between rounds from here. Nothing here locks, so a caller
 * passing a shared PlayerControl must hold its lock.
 */
#include "wirebench/host/replay/player.hpp"
#include "wirebench/host/replay/read_only.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace wb::host {

std::vector<ReplayGroup> make_replay_groups(const std::vector<ReplayItem>& items) {
    std::vector<ReplayGroup> groups;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ReplayItem& item = items[i];
        // Only neighbours are merged: times 5, 5, 9, 5 give three groups, with first_index 0, 2
        // and 3.
        if (groups.empty() || groups.back().t_ms != item.t_ms) {
            ReplayGroup group;
            group.t_ms = item.t_ms;
            group.first_index = i;
            groups.push_back(std::move(group));
        }
        groups.back().values.emplace_back(item.key, item.value);
    }
    return groups;
}

void drop_read_only_values(std::vector<ReplayGroup>& groups, const std::vector<VariableDef>& variables) {
    std::unordered_set<std::string_view> read_only;
    for (const auto& v : variables) {
        if (!v.write) read_only.insert(v.name);
    }
    if (read_only.empty()) return;
    for (auto& g : groups) {
        // A group left without values stays, so positions and timing still match the recording.
        std::erase_if(g.values, [&](const auto& kv) { return read_only.contains(kv.first); });
    }
}

// Relies on first_index ascending: with 0, 2, 5, index 4 gives group 1. An empty list also gives
// 0, so callers must not index it unchecked.
std::size_t last_item_at_or_before(const std::vector<ReplayGroup>& groups, std::uint64_t index) {
    for (std::size_t g = groups.size(); g > 0; --g) {
        if (groups[g - 1].first_index <= index) return g - 1;
    }
    return 0;
}

std::size_t replay_seek_group(const std::vector<ReplayGroup>& groups, std::uint64_t index, std::uint64_t total_items) {
    const std::uint64_t last = total_items > 0 ? total_items - 1 : 0;
    return last_item_at_or_before(groups, std::min(index, last));
}

bool is_valid_replay_speed(double speed) { return std::isfinite(speed) && speed > 0.0; }

Duration replay_gap_wait(std::int64_t prev_t_ms, std::int64_t t_ms, double speed) {
    if (t_ms <= prev_t_ms) return Duration::zero();
    if (!is_valid_replay_speed(speed)) speed = 1.0;
    // The difference of two signed times can exceed the signed range; as unsigned it is exact.
    const std::uint64_t gap_ms = static_cast<std::uint64_t>(t_ms) - static_cast<std::uint64_t>(prev_t_ms);
    // 500 ms at speed 2 gives 250,000,000 ns.
    const long double ns = static_cast<long double>(gap_ms) * 1e6L / static_cast<long double>(speed);
    const auto cap = static_cast<long double>(kReplayMaxWait.count());
    // Also catches the infinity a tiny speed gives.
    if (!(ns < cap)) return kReplayMaxWait;
    return Duration(static_cast<Duration::rep>(std::llround(ns)));
}

Duration replay_loop_pause(double speed) {
    if (!is_valid_replay_speed(speed)) speed = 1.0;
    const double ms = std::round(kReplayLoopPauseMs / speed);
    const double cap_ms = std::chrono::duration<double, std::milli>(kReplayMaxWait).count();
    // Capped before the cast, which a huge or infinite value would overflow.
    if (!(ms < cap_ms)) return kReplayMaxWait;
    const Duration pause = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
    return pause < kReplayMinLoopPause ? kReplayMinLoopPause : pause;
}

nlohmann::json ReplayState::serialize() const {
    nlohmann::json out = nlohmann::json::object();
    out["mode"] = mode;
    out["playingId"] = playing_id ? nlohmann::json(*playing_id) : nlohmann::json();
    out["currentIndex"] = current_index;
    out["totalItems"] = total_items;
    // JSON has no infinity or NaN, so such a speed becomes null.
    out["speed"] = std::isfinite(speed) ? nlohmann::json(speed) : nlohmann::json();
    out["cycle"] = cycle;
    return out;
}

ReplayState replay_state_of(const PlayerControl& control) {
    ReplayState s;
    // Finished wins over paused, and playing_id then stays unset.
    if (control.finished) {
        s.mode = "stopped";
    } else {
        s.mode = control.paused ? "paused" : "playing";
        s.playing_id = control.playing_id;
    }
    s.current_index = control.current_index;
    s.total_items = control.total_items;
    s.speed = control.speed;
    s.cycle = control.cycle;
    return s;
}

}  // namespace wb::host
