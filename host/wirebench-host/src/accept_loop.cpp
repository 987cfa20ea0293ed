#include "wirebench/host/accept_loop.hpp"

#include "session/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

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

// The timers of the tasks that wait for room. A slot changes on any thread; each timer is
// cancelled on its own executor, and only while it still exists.
class RoomWakes {
public:
    void add(const std::shared_ptr<asio::steady_timer>& timer) {
        std::lock_guard lock(mutex_);
        timers_.push_back(timer);
    }
    void ring() {
        std::lock_guard lock(mutex_);
        for (const auto& weak : timers_) {
            const auto timer = weak.lock();
            if (!timer) continue;
            asio::post(timer->get_executor(), [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<asio::steady_timer>> timers_;
};

// Until a newcomer may find a place (then true). `wake` is cancelled whenever a slot changes.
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

// The connections waiting outside the places for their first bytes, and the one task that gives
// those whose bytes came a place each, in the order the bytes came. Everything here runs on the
// accept loop's executor; the tasks are spawned, not owned, so that a server that stops by
// dropping its context (the page) leaves nothing behind.
class Outside : public std::enable_shared_from_this<Outside> {
public:
    static std::shared_ptr<Outside> create(std::shared_ptr<ConnectionSlots> slots, std::shared_ptr<RoomWakes> wakes,
                                           Executor ex) {
        auto outside = std::shared_ptr<Outside>(new Outside(std::move(slots), std::move(wakes), std::move(ex)));
        outside->spawn(outside->place_in_turn());
        return outside;
    }

    void wait(WaitingConnection conn, std::unique_ptr<ConnectionSlots::Slot> slot) {
        spawn(wait_for_bytes(SetAside{std::move(conn), std::move(slot)}));
    }

    // Ends its tasks and closes every connection still outside.
    Task<void> end() {
        // A task may end within its cancellation and leave the map: cancel from a copy.
        std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
        for (const auto& [id, signal] : tasks_) signals.push_back(signal);
        for (const auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
        while (!tasks_.empty()) co_await ended_.wait();
        ready_.clear();
    }

private:
    struct SetAside {
        WaitingConnection conn;
        std::unique_ptr<ConnectionSlots::Slot> slot;
    };

    Outside(std::shared_ptr<ConnectionSlots> slots, std::shared_ptr<RoomWakes> wakes, Executor ex)
        : slots_(std::move(slots)), wakes_(std::move(wakes)), ex_(std::move(ex)) {}

    void spawn(Task<void> task) {
        const std::uint64_t id = next_id_++;
        auto signal = std::make_shared<asio::cancellation_signal>();
        tasks_.emplace(id, signal);
        auto ended = [self = shared_from_this(), id, signal](std::exception_ptr) {
            self->tasks_.erase(id);
            if (self->tasks_.empty()) self->ended_.notify_all();
        };
        asio::co_spawn(ex_, std::move(task),
                       asio::bind_cancellation_slot(signal->slot(), asio::bind_executor(ex_, std::move(ended))));
    }

    // Its first bytes, or its end (with the task) when none come within kFirstBytesWait.
    Task<void> wait_for_bytes(SetAside set_aside) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(ex_, kFirstBytesWait);
        auto raced = co_await (set_aside.conn.first_bytes() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (raced.index() != 0 || !std::get<0>(raced)) co_return;
        ready_.push_back(std::move(set_aside));
        more_.notify_one();
    }

    Task<void> place_in_turn() {
        auto wake = std::make_shared<asio::steady_timer>(ex_);
        wakes_->add(wake);
        for (;;) {
            if (ready_.empty()) {
                co_await more_.wait();
                continue;
            }
            SetAside next = std::move(ready_.front());
            ready_.pop_front();
            while (!slots_->take_place(*next.slot)) co_await room(*slots_, *wake);
            next.conn.start(std::move(next.slot));
        }
    }

    const std::shared_ptr<ConnectionSlots> slots_;
    const std::shared_ptr<RoomWakes> wakes_;
    const Executor ex_;
    std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> tasks_;
    std::uint64_t next_id_ = 0;
    std::deque<SetAside> ready_;
    Notify more_;
    Notify ended_;
};

}  // namespace

Task<void> run_accept_loop(std::shared_ptr<ConnectionSlots> slots, std::shared_ptr<Notify> stop, AcceptSteps steps) {
    const auto ex = co_await asio::this_coro::executor;
    auto wakes = std::make_shared<RoomWakes>();
    auto wake = std::make_shared<asio::steady_timer>(ex);
    wakes->add(wake);
    slots->on_change([wakes] { wakes->ring(); });
    const auto outside = Outside::create(slots, wakes, ex);
    AcceptBackoff backoff;
    for (;;) {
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
        const PeerProbe probe = steps.peer ? steps.peer() : PeerProbe{};
        const bool may_wait_outside = steps.may_wait_outside && steps.may_wait_outside();
        // A newcomer that can have no place yet waits here, and nothing is accepted meanwhile:
        // the listen backlog holds the rest.
        auto slot = slots->take(probe, may_wait_outside);
        while (!slot) {
            const std::optional<bool> again = co_await unless_stopped(stop.get(), room(*slots, *wake));
            if (!again) break;
            slot = slots->take(probe, may_wait_outside);
        }
        if (!slot) break;
        if (slot->outside()) {
            outside->wait(steps.set_aside(), std::move(slot));
        } else {
            steps.start(std::move(slot));
        }
    }
    slots->on_change(nullptr);
    co_await outside->end();
}

}  // namespace wb::host
