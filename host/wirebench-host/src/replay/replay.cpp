// The replay operations: steering the player slot and the recorder slot.

#include "wirebench/host/replay/replay.hpp"
#include "wirebench/host/replay/read_only.hpp"

#include "stores/store_files.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/recording_journal.hpp"
#include "wirebench/host/uuid.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <functional>

namespace wb::host {

namespace {

constexpr std::string_view kNoStore = "the recordings store is not open";

bool is_blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Stores a new recording in front of the connection's list, off the runtime's threads. A blank
// name becomes the default name, against the names the list holds at that moment.
Task<std::expected<ReplayHeader, std::string>> store_recording(Host& host, const std::string& conn_id,
                                                               ReplayRecord& record) {
    if (!host.runtime_store) co_return std::unexpected(std::string(kNoStore));
    RuntimeStore& store = *host.runtime_store;
    // A new recording goes in front of the list, newest first, like every other way of making one.
    ReplayChange change = [&record](std::vector<ReplayRecord>& list) -> std::expected<void, std::string> {
        if (is_blank(record.name)) {
            std::vector<std::string> taken;
            taken.reserve(list.size());
            for (const auto& r : list) taken.push_back(r.name);
            record.name = recording_default_name(record.created_at_ms, taken);
        }
        list.insert(list.begin(), record);
        return {};
    };
    auto stored = co_await run_blocking([&] { return update_replays(store, conn_id, change); });
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return replay_header(record);
}

// Opens the journal of a recording that starts now; none when there is no store or the journal
// cannot be made, in which case the recording lives in memory only, as it always could. A
// recording recovered from it keeps the name given at the start.
Task<std::shared_ptr<RecordingJournal>> open_journal(Host& host, const Recording& recording) {
    if (!host.runtime_store) co_return nullptr;
    const auto dir = recording_journal_dir(host.runtime_store->dir());
    const std::string name = recording.name.empty() ? recovered_recording_name(recording.started_ms) : recording.name;
    auto made = co_await run_blocking([&] {
        return RecordingJournal::create(dir, recording.id, name, recording.started_ms);
    });
    if (!made) {
        store_files::warn(fmt::format("recording journal: {}; the recording is kept in memory only", made.error()));
        co_return nullptr;
    }
    co_return std::move(*made);
}

// Removes the journal of a recording that has been stored or given up, off the runtime's threads.
Task<void> remove_journal(std::shared_ptr<RecordingJournal> journal) {
    if (!journal) co_return;
    co_await run_blocking([&] { journal->remove(); });
}

// The connection whose session runs now; empty when none.
Task<std::string> active_connection(Host& host) {
    const std::optional<std::string> id = co_await host.active_connection();
    co_return id.value_or(std::string());
}

// The state of a recording in progress: both counts are every item it took so far, those a stop
// is storing included.
ReplayState recording_state(const Recording& recording) {
    ReplayState s;
    s.mode = "recording";
    s.current_index = recording.storing + recording.items.size();
    s.total_items = s.current_index;
    return s;
}

}  // namespace

std::string recording_default_name(std::int64_t started_ms, const std::vector<std::string>& taken) {
    const std::time_t seconds = static_cast<std::time_t>(started_ms / 1000);
    const std::string base = fmt::format("Recording {:%Y-%m-%d %H:%M:%S}", fmt::localtime(seconds));
    const auto free = [&taken](const std::string& name) { return std::find(taken.begin(), taken.end(), name) == taken.end(); };
    if (free(base)) return base;
    for (std::size_t n = 2;; ++n) {
        std::string name = fmt::format("{} ({})", base, n);
        if (free(name)) return name;
    }
}

// The slot stays locked while the control is, so the control is locked after the slot, in the one
// order used everywhere.
Task<void> Replay::change_control(Host& host, ControlChange change) {
    auto slot = co_await host.player_.mutex.lock();
    if (!host.player_.value) co_return;
    ReplayPlayer& player = *host.player_.value;
    auto lock = co_await player.control->mutex.lock();
    change(player, player.control->value);
}

Task<ReplayState> Replay::read_state(Host& host, const std::function<void(const ReplayState&)>& use) {
    auto read = [&use](ReplayState s) {
        if (use) use(s);
        return s;
    };
    {
        auto slot = co_await host.player_.mutex.lock();
        if (host.player_.value) {
            const auto control = host.player_.value->control;
            auto lock = co_await control->mutex.lock();
            if (control->value.finished) co_return read(ReplayState::stopped());
            co_return read(replay_state_of(control->value));
        }
    }
    auto g = co_await host.recorder_.mutex.lock();
    if (const auto& recording = host.recorder_.value.active) co_return read(recording_state(*recording));
    co_return read(ReplayState::stopped());
}

Task<ReplayState> Replay::state(Host& host) {
    const std::function<void(const ReplayState&)> nothing;
    co_return co_await read_state(host, nothing);
}

Task<void> Replay::notify(Host& host) {
    // Published under the lock the state was read under: the player publishes its own changes
    // under its control's lock, so a state read here can never overtake a later one it published
    // (a "playing" after the player's "stopped" would leave the page showing a playback that ended).
    const std::function<void(const ReplayState&)> publish = [&host](const ReplayState& s) {
        publish_replay_state(host, s);
    };
    co_await read_state(host, publish);
}

Task<void> Replay::stop_player(Host& host) {
    std::optional<ReplayPlayer> player;
    {
        auto slot = co_await host.player_.mutex.lock();
        player = std::exchange(host.player_.value, std::nullopt);
    }
    if (!player) co_return;
    player->stop->notify_one();
    player->task.cancel();
    // Once this returns the old player queues nothing more.
    co_await player->task.join();
}

Task<std::expected<void, std::string>> Replay::play(Host& host, std::string conn_id, std::string id, double speed,
                                                    bool cycle, std::uint64_t start_index) {
    auto control_guard = co_await host.replay_control_.lock();
    {
        auto g = co_await host.recorder_.mutex.lock();
        if (host.recorder_.value.active) co_return std::unexpected(std::string("cannot play while recording"));
    }
    std::optional<ReplayRecord> record;
    if (host.runtime_store) record = get_replay(*host.runtime_store, conn_id, id);
    if (!record) co_return std::unexpected(fmt::format("recording {} not found", id));
    if (record->items.empty()) co_return std::unexpected(std::string("recording is empty"));
    auto session_cancel = co_await host.running_session_token();
    if (!session_cancel) co_return std::unexpected(std::string("cannot play while no connection is running"));

    co_await stop_player(host);

    std::vector<ReplayGroup> groups = make_replay_groups(record->items);
    const std::vector<VariableDef> variables = co_await host.active_variables();
    drop_read_only_values(groups, variables);
    const std::uint64_t item_count = record->items.size();
    const std::size_t start = last_item_at_or_before(groups, std::min(start_index, item_count - 1));
    PlayerControl control;
    control.playing_id = std::move(id);
    control.speed = is_valid_replay_speed(speed) ? speed : 1.0;
    control.current_index = groups[start].first_index;
    control.total_items = item_count;
    control.cycle = cycle;
    {
        // Spawned under the slot's lock with no wait in between: nothing can see the slot empty
        // while a new player already runs.
        auto slot = co_await host.player_.mutex.lock();
        host.player_.value = start_replay_player(host.shared_from_this(), std::move(groups), start, std::move(control),
                                                std::move(session_cancel));
    }
    co_await notify(host);
    co_return std::expected<void, std::string>{};
}

Task<void> Replay::stop(Host& host) {
    {
        auto control_guard = co_await host.replay_control_.lock();
        co_await stop_player(host);
    }
    co_await notify(host);
}

Task<void> Replay::pause(Host& host) {
    ControlChange change = [](ReplayPlayer&, PlayerControl& c) { c.paused = true; };
    co_await change_control(host, std::move(change));
    co_await notify(host);
}

Task<void> Replay::resume(Host& host) {
    ControlChange change = [](ReplayPlayer& player, PlayerControl& c) {
        c.paused = false;
        // Kept as a permit when the player is not waiting yet, so the resume is never lost.
        player.wake->notify_one();
    };
    co_await change_control(host, std::move(change));
    co_await notify(host);
}

Task<void> Replay::seek(Host& host, std::uint64_t index) {
    ControlChange change = [index](ReplayPlayer& player, PlayerControl& c) {
        if (c.finished) return;
        // The position is the target from now on, for every reader; the player takes the seek as
        // soon as it wakes, and writes the target group at once unless it is paused.
        c.seek = index;
        c.current_index = (*player.groups)[replay_seek_group(*player.groups, index, c.total_items)].first_index;
        player.wake->notify_one();
    };
    co_await change_control(host, std::move(change));
    co_await notify(host);
}

Task<void> Replay::set_speed(Host& host, double speed) {
    if (is_valid_replay_speed(speed)) {
        ControlChange change = [speed](ReplayPlayer&, PlayerControl& c) { c.speed = speed; };
        co_await change_control(host, std::move(change));
    }
    co_await notify(host);
}

Task<void> Replay::set_cycle(Host& host, bool cycle) {
    ControlChange change = [cycle](ReplayPlayer&, PlayerControl& c) { c.cycle = cycle; };
    co_await change_control(host, std::move(change));
    co_await notify(host);
}

Task<std::expected<void, std::string>> Replay::record_start(Host& host, std::string name) {
    auto control_guard = co_await host.replay_control_.lock();
    bool finished_player = false;
    {
        auto slot = co_await host.player_.mutex.lock();
        if (host.player_.value) {
            const auto control = host.player_.value->control;
            auto lock = co_await control->mutex.lock();
            if (!control->value.finished) co_return std::unexpected(std::string("cannot record while playing"));
            finished_player = true;
        }
    }
    {
        auto g = co_await host.recorder_.mutex.lock();
        if (host.recorder_.value.active) co_return std::unexpected(std::string("already recording"));
    }
    if (finished_player) co_await stop_player(host);
    Recording recording;
    recording.started_ms = now_ms();
    recording.id = new_uuid_v4();
    if (!is_blank(name)) recording.name = std::move(name);
    recording.journal = co_await open_journal(host, recording);
    {
        auto g = co_await host.recorder_.mutex.lock();
        host.recorder_.value.active = std::move(recording);
    }
    co_await notify(host);
    co_return std::expected<void, std::string>{};
}

Task<std::expected<std::optional<ReplayHeader>, std::string>> Replay::record_stop(Host& host, std::string conn_id,
                                                                                 std::string name) {
    using Result = std::expected<std::optional<ReplayHeader>, std::string>;
    auto control_guard = co_await host.replay_control_.lock();
    ReplayRecord record;
    std::shared_ptr<RecordingJournal> journal;
    std::string start_name;
    {
        auto g = co_await host.recorder_.mutex.lock();
        auto& active = host.recorder_.value.active;
        if (!active || active->items.empty()) {
            journal = active ? active->journal : nullptr;
            active.reset();
            g.unlock();
            co_await remove_journal(std::move(journal));
            co_await notify(host);
            co_return Result{std::nullopt};
        }
        // The recording stays in its slot while its items are stored (see Recording::storing):
        // what is published meanwhile is still recorded, after them, so that a failed store can
        // hand every item back in order.
        record.items = std::exchange(active->items, {});
        active->storing = record.items.size();
        record.created_at_ms = active->started_ms;
        record.id = active->id;
        // The name given at the start wins over the stop's: the one who named it may not be the
        // one who stops it.
        start_name = active->name;
        record.name = start_name.empty() ? std::move(name) : start_name;
        journal = active->journal;
        // Should the process end between the store and the journal's removal, the next start
        // finds the recording under this connection and only removes the journal.
        if (journal) journal->append(conn_id, {});
    }
    if (record.id.empty()) record.id = new_uuid_v4();
    auto header = co_await store_recording(host, conn_id, record);
    {
        auto g = co_await host.recorder_.mutex.lock();
        auto& active = host.recorder_.value.active;
        if (!header) {
            // Nothing was stored: the recording goes on under its id and with its journal, which
            // holds every item. The slot still holds it (a start or another stop waits for the
            // control lock, and the recording does not end at its limit while it is stored);
            // should it not, it is put back whole.
            if (!active) {
                Recording back;
                back.id = record.id;
                back.started_ms = record.created_at_ms;
                back.journal = journal;
                back.name = std::move(start_name);
                active = std::move(back);
            }
            active->items.insert(active->items.begin(), std::make_move_iterator(record.items.begin()),
                                 std::make_move_iterator(record.items.end()));
            active->storing = 0;
            co_return std::unexpected(std::move(header.error()));
        }
        active.reset();
    }
    co_await remove_journal(std::move(journal));
    co_await notify(host);
    co_return Result{std::move(*header)};
}

Task<std::expected<std::optional<ReplayHeader>, std::string>> Replay::from_log(Host& host, std::string conn_id,
                                                                              std::uint32_t source_id,
                                                                              std::string name) {
    using Result = std::expected<std::optional<ReplayHeader>, std::string>;
    // Every entry of the source, without the variables marked as ignored for it.
    const log::LogQuery everything;
    std::vector<log::LogEntry> entries = host.app_log->query(source_id, everything);
    std::reverse(entries.begin(), entries.end());
    ReplayRecord record;
    record.items = replay_items_from_log(entries);
    if (record.items.empty()) co_return Result{std::nullopt};
    record.id = new_uuid_v4();
    record.name = std::move(name);
    record.created_at_ms = record.items.front().t_ms;
    auto header = co_await store_recording(host, conn_id, record);
    if (!header) co_return std::unexpected(std::move(header.error()));
    co_return Result{std::move(*header)};
}

// ---------------------------------------------------------------------------------------------

namespace {

// Stores a recording the recorder ended at its limit and tells the user why it ended.
Task<void> store_full_recording(std::shared_ptr<Host> host, Recording recording, std::size_t limit) {
    const std::optional<std::string> conn_id = co_await host->active_connection();
    ReplayRecord record;
    record.id = recording.id.empty() ? new_uuid_v4() : recording.id;
    record.name = recording.name.empty() ? fmt::format("Recording ended at {} items", limit) : recording.name;
    record.created_at_ms = recording.started_ms;
    record.items = std::move(recording.items);
    std::expected<ReplayHeader, std::string> stored = std::unexpected(std::string("no stored connection is running"));
    if (conn_id && !conn_id->empty()) {
        // Nothing else writes the journal now that the recorder has let go of it.
        if (recording.journal) recording.journal->append(*conn_id, {});
        stored = co_await store_recording(*host, *conn_id, record);
    }
    // A recording that could not be stored stays in its journal for the next start to fold.
    if (stored) co_await remove_journal(std::move(recording.journal));
    const std::string line =
        stored ? fmt::format("Recording stopped: it reached the limit of {} items and was stored as \"{}\"", limit,
                             record.name)
               : fmt::format("Recording stopped: it reached the limit of {} items and could not be stored: {}", limit,
                             stored.error());
    co_await host->log_status_line(line);
}

}  // namespace

Task<void> record_published_values(Host& host, std::int64_t t_ms, const std::vector<ValueUpdate>& values,
                                   std::size_t max_items) {
    std::optional<Recording> ended;
    bool journaled = false;
    {
        auto g = co_await host.recorder_.mutex.lock();
        if (!host.recorder_.value.active) co_return;
        journaled = host.recorder_.value.active->journal != nullptr;
    }
    // The journal names the connection its items came from. Looked up with the recorder's lock
    // let go (one lock at a time), and only while recording: without a recording a batch still
    // takes just the one lock.
    const std::string connection = journaled ? co_await active_connection(host) : std::string();
    {
        auto g = co_await host.recorder_.mutex.lock();
        auto& active = host.recorder_.value.active;
        if (!active) co_return;
        const std::size_t first_new = active->items.size();
        // Items a stop is storing count towards the limit too.
        const auto full = [&active, max_items] { return active->storing + active->items.size() >= max_items; };
        for (const auto& u : values) {
            if (full()) break;
            if (!u.ok) continue;
            ReplayItem item;
            item.t_ms = t_ms;
            item.key = u.name;
            item.value = u.value;
            active->items.push_back(std::move(item));
        }
        const bool took = active->items.size() > first_new;
        if (active->journal) {
            // On disk before the next batch can come: a crash from here on keeps these items.
            active->journal->append(connection, std::span<const ReplayItem>(active->items).subspan(first_new));
        }
        // A recording a stop is storing ends with that stop, not here.
        if (active->storing == 0 && full()) {
            ended = std::move(*active);
            active.reset();
            // Published under the recorder's lock, as every "recording" state is (Replay::notify):
            // a recording started right after this one ended is never shown as stopped.
            publish_replay_state(host, ReplayState::stopped());
        } else if (took) {
            // The count grows as the recording goes, for every page that shows it.
            publish_replay_state(host, recording_state(*active));
        }
    }
    if (!ended) co_return;
    // The session that called must not wait for the file write.
    std::function<Task<void>()> body = [host = host.shared_from_this(), recording = std::move(*ended),
                                        max_items]() mutable -> Task<void> {
        co_await store_full_recording(host, std::move(recording), max_items);
    };
    TaskHandle::spawn(host.executor(), std::move(body));
}

}  // namespace wb::host
