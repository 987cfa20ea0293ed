// The replay player: one task per playback.

#include "session/race.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/replay/replay.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace asio = boost::asio;

namespace wb::host {

namespace {

using Clock = std::chrono::steady_clock;

Task<void> sleep_until(Clock::time_point due) {
    asio::steady_timer timer(co_await asio::this_coro::executor, due);
    co_await timer.async_wait(asio::use_awaitable);
}

// Appends the group's values to the write queue while the session the player was started for is
// still the running one; false (and nothing queued) otherwise.
Task<bool> queue_group(Host& host, const ReplayGroup& group, const std::shared_ptr<Notify>& session_cancel) {
    std::vector<WriteRequest> writes;
    writes.reserve(group.values.size());
    for (const auto& [key, value] : group.values) {
        WriteRequest w;
        w.name = key;
        w.value = value;
        writes.push_back(std::move(w));
    }
    co_return co_await host.write_many_to_session(session_cancel, std::move(writes));
}

// How a wait of the player ended.
enum class Woken { Elapsed, Wake, Stop };

// Sleeps until `due` unless the stop or the wake signal fires first; a stop wins over a wake that
// comes at the same moment.
Task<Woken> sleep_unless_signalled(Notify& stop, Notify& wake, Clock::time_point due) {
    auto raced = co_await race_signal(stop, race_signal_void(wake, sleep_until(due)));
    if (raced.signalled) co_return Woken::Stop;
    co_return *raced.result ? Woken::Wake : Woken::Elapsed;
}

}  // namespace

void publish_replay_state(Host& host, const ReplayState& state) {
    HostEvent event;
    event.value = HostEvent::ReplayState{state.serialize()};
    host.publish_event(std::move(event));
}

void emit_replay_state(Host& host, const PlayerControl& control) { publish_replay_state(host, replay_state_of(control)); }

Task<void> replay_player_task(std::shared_ptr<Host> host, std::shared_ptr<const std::vector<ReplayGroup>> shared_groups,
                              std::size_t start, std::shared_ptr<PlayerControlCell> control,
                              std::shared_ptr<Notify> stop, std::shared_ptr<Notify> wake,
                              std::shared_ptr<Notify> session_cancel) {
    const std::vector<ReplayGroup>& groups = *shared_groups;
    std::size_t g = start;
    std::optional<std::int64_t> prev_t_ms;         // time of the group applied last in this run
    Clock::time_point due{};                       // when the group applied last was due
    std::optional<Clock::time_point> group_due;    // when group g is due, once worked out
    std::optional<Clock::time_point> restart_due;  // when a looping playback starts again
    bool held = false;                             // a pause held the player since group g was due
    PlayerControl& c = control->value;

    for (;;) {
        // A seek is looked at first, after every wake: it moves the player whatever it waited for.
        {
            auto lock = co_await control->mutex.lock();
            if (c.seek) {
                g = replay_seek_group(groups, *c.seek, c.total_items);
                c.seek.reset();
                prev_t_ms.reset();
                group_due.reset();
                restart_due.reset();
                held = false;
                c.current_index = groups[g].first_index;
            }
        }

        if (g >= groups.size()) {
            double speed = 1.0;
            bool cycle = false;
            {
                auto lock = co_await control->mutex.lock();
                speed = c.speed;
                cycle = c.cycle;
            }
            if (!cycle) break;
            if (!restart_due) restart_due = Clock::now() + replay_loop_pause(speed);
            const Woken woken = co_await sleep_unless_signalled(*stop, *wake, *restart_due);
            if (woken == Woken::Stop) break;
            if (woken == Woken::Wake) continue;
            g = 0;
            prev_t_ms.reset();
            group_due.reset();
            restart_due.reset();
            continue;
        }

        bool paused = false;
        {
            auto lock = co_await control->mutex.lock();
            paused = c.paused;
        }
        if (paused) {
            // Woken by a resume or a seek: both are looked at from the top.
            held = true;
            const bool stopped = co_await race_signal_void(*stop, wake->wait());
            if (stopped) break;
            continue;
        }

        const ReplayGroup& group = groups[g];
        if (!group_due) {
            double speed = 1.0;
            {
                auto lock = co_await control->mutex.lock();
                speed = c.speed;
            }
            const auto now = Clock::now();
            if (!prev_t_ms) {
                group_due = now;
            } else {
                // After a pause the gap counts from the moment playback goes on.
                group_due = (held ? now : due) + replay_gap_wait(*prev_t_ms, group.t_ms, speed);
            }
            held = false;
        }
        if (*group_due > Clock::now()) {
            // Pausing during the gap takes effect once the group is applied; a seek or a stop ends
            // the gap at once, and any other wake goes back to the same schedule.
            const Woken woken = co_await sleep_unless_signalled(*stop, *wake, *group_due);
            if (woken == Woken::Stop) break;
            if (woken == Woken::Wake) continue;
        }

        const bool queued = co_await queue_group(*host, group, session_cancel);
        if (!queued) break;
        prev_t_ms = group.t_ms;
        due = *group_due;
        group_due.reset();

        {
            auto lock = co_await control->mutex.lock();
            // A seek that came while the group was queued has shown its target already; the
            // player takes it next, rather than showing a position it is leaving.
            if (!c.seek) c.current_index = group.first_index;
            emit_replay_state(*host, c);
        }
        ++g;
    }

    auto lock = co_await control->mutex.lock();
    c.finished = true;
    c.current_index = 0;
    emit_replay_state(*host, c);
}

ReplayPlayer start_replay_player(std::shared_ptr<Host> host, std::vector<ReplayGroup> groups, std::size_t start,
                                 PlayerControl control, std::shared_ptr<Notify> session_cancel) {
    ReplayPlayer player;
    player.stop = std::make_shared<Notify>();
    player.wake = std::make_shared<Notify>();
    player.control = std::make_shared<PlayerControlCell>();
    player.control->value = std::move(control);
    player.groups = std::make_shared<const std::vector<ReplayGroup>>(std::move(groups));
    const Executor ex = host->executor();
    std::function<Task<void>()> body = [host = std::move(host), groups = player.groups, start,
                                        control = player.control, stop = player.stop, wake = player.wake,
                                        session_cancel = std::move(session_cancel)]() -> Task<void> {
        co_await replay_player_task(host, groups, start, control, stop, wake, session_cancel);
    };
    player.task = TaskHandle::spawn(ex, std::move(body));
    return player;
}

}  // namespace wb::host
