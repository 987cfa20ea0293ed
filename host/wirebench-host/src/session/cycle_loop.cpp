/*
 * Runs engine cycles one after another on an open session until something ends the connection.
 * Each pass builds one step, an optional pause plus a cycle, and races it against the cancel
 * signal and, when given, the closing of a link. The engine and its callbacks live as long as the
 * loop, so what they remember carries from cycle to cycle. A stop, a closed link and a failed
 * cycle leave through the same exit, where unsettled writes are answered.
 */
#include "session/cycle_loop.hpp"

#include "wirebench/host/host_callbacks.hpp"
#include "session/race.hpp"
#include "wirebench/core/session_engine.hpp"

#include <fmt/format.h>

namespace wb::host {

std::string deadline_text(Duration deadline) {
    // The cast drops fractions: a deadline of 30500 ms reads as 30 s.
    return fmt::format("the cycle did not finish within {} s",
                       std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
}

namespace {

// One pass: the pause of a polled session, then one engine cycle (under the deadline, if any).
Task<CycleResult> cycle_step(SessionEngine<HostCallbacks>& engine, HostCallbacks& callbacks, IoSession& session,
                             bool polled, Duration period, std::optional<Duration> deadline) {
    // The pause does not count against the deadline, but it is part of the raced step, so a stop
    // ends it early.
    if (polled) co_await sleep_for(period);
    if (!deadline) co_return co_await engine.run_cycle(callbacks, session);
    auto finished = co_await with_timeout(engine.run_cycle(callbacks, session), *deadline);
    // Empty means the deadline passed; a cycle that failed in time arrives as an error inside
    // *finished.
    if (!finished) co_return std::unexpected(deadline_text(*deadline));
    co_return std::move(*finished);
}

}  // namespace

Task<CycleEnd> cycle_loop(Duration period, std::optional<Duration> deadline, HostPtr host, IoSession& session,
                          std::shared_ptr<Notify> cancel, SignalProgramSlotPtr signal,
                          std::shared_ptr<Notify> link_closed, std::string link_closed_text) {
    const auto origin = std::chrono::steady_clock::now();
    const bool polled = session.cycle_mode() != CycleMode::EventDriven;
    const std::optional<EventTiming> timing = engine_event_timing(session);
    std::vector<ValueSourcePtr> sources = session.take_value_sources();
    if (signal) sources.insert(sources.begin(), std::make_unique<SignalGenSource>(signal));
    SessionEngine<HostCallbacks> engine(timing, std::move(sources), period, origin);
    HostCallbacks callbacks(host);

    CycleEnd end;
    for (;;) {
        // Taken between cycles, so the counters are not reset while a cycle is running.
        if (host->take_stats_reset_request()) session.reset_stats();
        Raced<CycleResult> raced;
        if (link_closed) {
            auto watched = co_await race_signal(
                *link_closed, race_signal(*cancel, cycle_step(engine, callbacks, session, polled, period, deadline)));
            // A stop seen at the same moment wins over the closed link.
            const bool stop_seen = watched.result && watched.result->signalled;
            // A cycle that finished just as the link closed has its result dropped here.
            if (watched.signalled && !stop_seen) {
                end.text = std::move(link_closed_text);
                break;
            }
            raced = std::move(*watched.result);  // present: the step ended or saw the stop
        } else {
            raced = co_await race_signal(*cancel, cycle_step(engine, callbacks, session, polled, period, deadline));
        }
        if (raced.signalled) {
            end.stopped = true;
            break;
        }
        // The optional is filled here because the step ended; the second test asks whether the
        // cycle itself failed.
        if (!*raced.result) {
            end.text = std::move(raced.result->error());
            break;
        }
    }
    callbacks.abandon_writes(end.stopped ? std::string_view("the connection was stopped") : std::string_view(end.text));
    co_return end;
}

}  // namespace wb::host
