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

// op's answer, or none when `stop` (if any) fired first.
template <class T>
Task<std::optional<T>> unless_stopped(Notify* stop, Task<T> op) {
    if (!stop) co_return co_await std::move(op);
    co_return co_await unless_signalled(*stop, std::move(op));
}

// Until take() can answer a slot (then true). `wake` is cancelled whenever a slot changes.
Task<bool> room(const ConnectionSlots& slots, asio::steady_timer& wake) {
    for (;;) {
        const Clock::time_point at = slots.room_at();
        if (at <= Clock::now()) co_return true;
        wake.expires_at(at);
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

// Waits `wait` (then true).
Task<bool> pause(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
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
        const std::optional<bool> roomy = co_await unless_stopped(stop.get(), room(*slots, *wake));
        if (!roomy) break;
        const std::optional<AcceptStep> step = co_await unless_stopped(stop.get(), steps.accept());
        if (!step || *step == AcceptStep::Closed) break;
        if (*step == AcceptStep::Failed) {
            // The same failure (no descriptors left while the backlog is full) would come back at
            // once: wait a little, and longer each time, instead of spinning.
            const std::optional<bool> paused = co_await unless_stopped(stop.get(), pause(backoff.failed()));
            if (!paused) break;
            continue;
        }
        backoff.succeeded();
        // The room seen before the accept may have gone meanwhile (the silent one spoke).
        auto slot = slots->take();
        while (!slot) {
            const std::optional<bool> again = co_await unless_stopped(stop.get(), room(*slots, *wake));
            if (!again) break;
            slot = slots->take();
        }
        if (!slot) break;
        steps.start(std::move(slot));
    }
    slots->on_change(nullptr);
}

}  // namespace wb::host
