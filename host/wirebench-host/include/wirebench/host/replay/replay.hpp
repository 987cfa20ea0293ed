#pragma once
// The host's replay facility: recording the values the running session publishes, playing a
// stored recording back into the running session, and the "replay-state" events.
//
// The host holds two slots for it, the recorder and the player, each behind its own lock and
// touched only by this facility, and one control lock that play, stop, record start
// and record stop hold for their whole run, so a player and a recorder never run at once and a
// player that leaves its slot has ended before the operation returns. The player's control record
// is only ever locked after the player slot, never the other way round.
//
// The player writes only into the session that ran when it started: it ends when that session
// stops or another connection starts, and never queues writes while no session runs.

#include "wirebench/core/async.hpp"
#include "wirebench/core/variable.hpp"
#include "wirebench/host/recording.hpp"
#include "wirebench/host/replay/player.hpp"
#include "wirebench/host/replay_store.hpp"
#include "wirebench/log/entry.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host {

class Host;

// The recorder stops by itself when it holds this many items: it stores what it has under the
// running connection and says so in the value log.
inline constexpr std::size_t kRecorderMaxItems = 1'000'000;

class Replay {
public:
    // The state that describes the host now: a player that has not finished ("playing" or
    // "paused"), else a recording in progress ("recording", both counts the items so far), else
    // the stopped state (also while a finished player is still in its slot).
    static Task<ReplayState> state(Host& host);
    // Publishes state() as the "replay-state" event.
    static Task<void> notify(Host& host);

    // Plays recording `id` of connection `conn_id` into the running session. A speed that is not
    // finite and above 0 plays at 1.0; start_index past the end starts at the group holding the
    // last item, inside a group at the group's first item. Stops any player first.
    // Errors: "cannot play while recording", "recording {} not found", "recording is empty",
    // "cannot play while no connection is running".
    static Task<std::expected<void, std::string>> play(Host& host, std::string conn_id, std::string id, double speed,
                                                       bool cycle, std::uint64_t start_index);
    // Ends the playback, if any, and waits until its task has ended; publishes in every case.
    static Task<void> stop(Host& host);
    // These change the player's control when a player is present and publish in every case.
    static Task<void> pause(Host& host);
    static Task<void> resume(Host& host);
    static Task<void> seek(Host& host, std::uint64_t index);
    // A speed that is not finite and above 0 changes nothing.
    static Task<void> set_speed(Host& host, double speed);
    static Task<void> set_cycle(Host& host, bool cycle);

    // Starts an empty recording that will be stored as `name` (see record_stop). Errors: "cannot
    // record while playing" (a player that has not finished), "already recording" (the recording
    // in progress is kept). A finished player is dropped.
    static Task<std::expected<void, std::string>> record_start(Host& host, std::string name = {});
    // Stores the recording in progress as a new recording of `conn_id`, under the id it got at its
    // start, and ends it; none (and nothing stored) when there was none or it held no item. Its
    // name is the one given at its start, else `name`, else a default name (recording_default_name)
    // that no other recording of the connection has. While the store runs the recording stays in
    // its slot and records on, but does not end at its limit, so no recording is ever stored twice
    // under one id. A failed store keeps the recording going under its id and with its journal,
    // with every item, and answers the store's error text.
    static Task<std::expected<std::optional<ReplayHeader>, std::string>> record_stop(Host& host, std::string conn_id,
                                                                                    std::string name);
    // Stores the read and write value changes of value-log source `source_id` as a recording of
    // `conn_id` (a blank name gives a default one, as record_stop does); none (and nothing stored)
    // when the source has none. Touches neither slot and publishes nothing.
    static Task<std::expected<std::optional<ReplayHeader>, std::string>> from_log(Host& host, std::string conn_id,
                                                                                 std::uint32_t source_id,
                                                                                 std::string name);

    // Takes the player out of its slot, stops it and waits until its task has ended. The caller
    // holds the control lock.
    static Task<void> stop_player(Host& host);

private:
    // state(), handing the state to `use` (when set) under the lock it was read under.
    static Task<ReplayState> read_state(Host& host, const std::function<void(const ReplayState&)>& use);
    using ControlChange = std::function<void(ReplayPlayer&, PlayerControl&)>;
    // Runs `change` on the control of the player in the slot; nothing when the slot is empty.
    static Task<void> change_control(Host& host, ControlChange change);
};

// The player task: plays `groups` from position `start` into the host's write queue, steered by
// `control`, until a non-looping playback passes its last group, `stop` fires, the task is
// cancelled, or the session `session_cancel` identifies is no longer the running one. `wake` ends
// whichever wait it is in, so that it looks at a seek or a resume at once.
Task<void> replay_player_task(std::shared_ptr<Host> host, std::shared_ptr<const std::vector<ReplayGroup>> groups,
                              std::size_t start,
                              std::shared_ptr<PlayerControlCell> control, std::shared_ptr<Notify> stop,
                              std::shared_ptr<Notify> wake, std::shared_ptr<Notify> session_cancel);

// Spawns replay_player_task on the host's runtime and answers its handle (not yet in the slot).
ReplayPlayer start_replay_player(std::shared_ptr<Host> host, std::vector<ReplayGroup> groups, std::size_t start,
                                 PlayerControl control, std::shared_ptr<Notify> session_cancel);

// Publishes the state of a player's control as the "replay-state" event.
void emit_replay_state(Host& host, const PlayerControl& control);
// Publishes a state as the "replay-state" event.
void publish_replay_state(Host& host, const ReplayState& state);

// The name of a recording stored without one: "Recording YYYY-MM-DD HH:MM:SS" at its start in
// the machine's local time, followed by " (2)", " (3)" ... when a recording in `taken` has it.
std::string recording_default_name(std::int64_t started_ms, const std::vector<std::string>& taken);

// The value a value-log text stands for: true/false (three spellings each), a signed 64-bit
// integer, a finite number, else the text itself; white space trimmed first.
nlohmann::json replay_value_from_log_text(std::string_view text);
// Items of the read and write entries that carry a variable and a non-empty value, in the given
// (oldest-first) order.
std::vector<ReplayItem> replay_items_from_log(const std::vector<log::LogEntry>& oldest_first);

// Called with every batch of values the running session publishes (`t_ms` once per batch): adds
// the good ones to the recording in progress and publishes the recording state with the new count
// when it took any. At `max_items` the recording ends: the slot is
// emptied at once, the stopped state published, and a task of its own stores it under the active
// connection and writes a value-log line saying why it ended. While a stop stores the recording
// it does not end here; it then takes no more than `max_items` items in all, counting those.
Task<void> record_published_values(Host& host, std::int64_t t_ms, const std::vector<ValueUpdate>& values,
                                   std::size_t max_items = kRecorderMaxItems);

}  // namespace wb::host
