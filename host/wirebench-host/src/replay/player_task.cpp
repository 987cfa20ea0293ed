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

}  // namespace

void publish_replay_state(Host& host, const ReplayState& state) {
    HostEvent event;
    event.value = HostEvent::ReplayState{state.serialize()};
    host.publish_event(std::move(event));
}

void emit_replay_state(Host& host, const PlayerControl& control) { publish_replay_state(host, replay_state_of(control)); }

Task<void> replay_player_task(std::shared_ptr<Host> host, std::vector<ReplayGroup> groups, std::size_t start,
                              std::shared_ptr<PlayerControlCell> control, std::shared_ptr<Notify> stop,
                              std::shared_ptr<Notify> wake, std::shared_ptr<Notify> session_cancel) {
    std::size_t g = start;
    std::optional<std::int64_t> prev_t_ms;  // time of the group applied last in this run
    Clock::time_point due{};                // when the group applied last was due
    PlayerControl& c = control->value;

    for (;;) {
        if (g >= groups.size()) {
            double speed = 1.0;
            bool cycle = false;
            {
                auto lock = co_await control->mutex.lock();
                speed = c.speed;
                cycle = c.cycle;
            }
            if (!cycle) break;
            const bool stopped = co_await race_signal_void(*stop, sleep_for(replay_loop_pause(speed)));
            if (stopped) break;
            g = 0;
            prev_t_ms.reset();
            continue;
        }

        {
            auto lock = co_await control->mutex.lock();
            if (c.seek) {
                const std::uint64_t last = c.total_items > 0 ? c.total_items - 1 : 0;
                g = last_item_at_or_before(groups, std::min(*c.seek, last));
                c.seek.reset();
                prev_t_ms.reset();
                c.current_index = groups[g].first_index;
            }
        }

        bool held = false;
        bool stopped = false;
        for (;;) {
            bool paused = false;
            {
                auto lock = co_await control->mutex.lock();
                paused = c.paused;
            }
            if (!paused) break;
            held = true;
            stopped = co_await race_signal_void(*stop, wake->wait());
            if (stopped) break;
        }
        if (stopped) break;

        double speed = 1.0;
        {
            auto lock = co_await control->mutex.lock();
            speed = c.speed;
        }
        const ReplayGroup& group = groups[g];
        const auto now = Clock::now();
        if (!prev_t_ms) {
            due = now;
        } else {
            // After a pause the gap counts from the moment playback goes on.
            if (held) due = now;
            due += replay_gap_wait(*prev_t_ms, group.t_ms, speed);
            if (due > now) {
                stopped = co_await race_signal_void(*stop, sleep_until(due));
                if (stopped) break;
            }
        }

        const bool queued = co_await queue_group(*host, group, session_cancel);
        if (!queued) break;
        prev_t_ms = group.t_ms;

        {
            auto lock = co_await control->mutex.lock();
            c.current_index = group.first_index;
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
    const Executor ex = host->executor();
    std::function<Task<void>()> body = [host = std::move(host), groups = std::move(groups), start,
                                        control = player.control, stop = player.stop, wake = player.wake,
                                        session_cancel = std::move(session_cancel)]() mutable -> Task<void> {
        // The body runs once: the groups move into the task rather than being copied.
        co_await replay_player_task(host, std::move(groups), start, control, stop, wake, session_cancel);
    };
    player.task = TaskHandle::spawn(ex, std::move(body));
    return player;
}

}  // namespace wb::host
