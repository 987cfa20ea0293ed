#include "wirebench/host/accept_loop.hpp"

#include "session/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wb::host {

namespace {

namespace asio = boost::asio;
using Clock = ConnectionSlots::Clock;

// Runs op to its end; false when `stop` (if any) fired first.
Task<bool> unless_stopped(Notify* stop, Task<void> op) {
    if (!stop) {
        co_await std::move(op);
        co_return true;
    }
    const bool stopped = co_await race_signal_void(*stop, std::move(op));
    co_return !stopped;
}

// Until take() can answer a slot. `wake` is cancelled whenever a slot changes.
Task<void> room(const ConnectionSlots& slots, asio::steady_timer& wake) {
    for (;;) {
        const Clock::time_point at = slots.room_at();
        if (at <= Clock::now()) co_return;
        wake.expires_at(at);
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

Task<void> pause(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Task<void> run_accept_loop(std::shared_ptr<ConnectionSlots> slots, std::shared_ptr<Notify> stop, AcceptSteps steps) {
    const auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<asio::steady_timer>(ex);
    // A slot changes on any thread; the timer is only touched on this loop's executor.
    slots->on_change([ex, weak = std::weak_ptr<asio::steady_timer>(wake)] {
        asio::post(ex, [weak] {
            if (auto timer = weak.lock()) timer->cancel();
        });
    });
    AcceptBackoff backoff;
    for (;;) {
        // At the cap nothing is accepted: the kernel's backlog holds the newcomers meanwhile.
        const bool roomy = co_await unless_stopped(stop.get(), room(*slots, *wake));
        if (!roomy) break;
        std::optional<AcceptStep> step;
        if (stop) {
            step = co_await unless_signalled(*stop, steps.accept());
        } else {
            step = co_await steps.accept();
        }
        if (!step || *step == AcceptStep::Closed) break;
        if (*step == AcceptStep::Failed) {
            // The same failure (no descriptors left while the backlog is full) would come back at
            // once: wait a little, and longer each time, instead of spinning.
            const bool paused = co_await unless_stopped(stop.get(), pause(backoff.failed()));
            if (!paused) break;
            continue;
        }
        backoff.succeeded();
        // The room seen before the accept may have gone meanwhile (the silent one spoke).
        auto slot = slots->take();
        while (!slot) {
            const bool again = co_await unless_stopped(stop.get(), room(*slots, *wake));
            if (!again) break;
            slot = slots->take();
        }
        if (!slot) break;
        steps.start(std::move(slot));
    }
    slots->on_change(nullptr);
}

}  // namespace wb::host
