/*
 * Supplies the coroutine building blocks the program runs on: a lock, a notification, spawned
 * tasks, timeouts, cancellation checks and a way to run blocking code. Lock, notification and task
 * join share one mechanism: a waiter is queued in a WaitList under the owner's std::mutex, then
 * leaves it either by a wake or by its cancellation, whichever takes that mutex first. Completion
 * is always posted to the waiter's executor, so waking while holding the mutex runs no foreign
 * code. Uncontended locking bypasses the list and needs just one atomic exchange on the lock's
 * state.
 */
#include "wirebench/core/async.hpp"

#include "wirebench/core/deadline.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <iostream>

namespace asio = boost::asio;
using boost::system::error_code;

namespace wb {

namespace detail {

struct Waiter {
    virtual ~Waiter() = default;
    // Resumes the waiter on its own executor, never inline. The cancellation handler that stays
    // in the waiter's slot holds only a weak reference, so a late cancellation finds nothing.
    virtual void complete(error_code ec) = 0;

    // These fields let a cancellation find and unlink the waiter. `pos` may be used only while
    // `queued` is true, and both change under `*owner` once the waiter is in a list.
    std::mutex* owner = nullptr;
    WaitList* list = nullptr;
    std::list<std::shared_ptr<Waiter>>::iterator pos;
    bool queued = false;
};

template <class Handler>
struct WaiterFor final : Waiter {
    WaiterFor(Handler h, asio::any_io_executor ex)
        : handler(std::move(h)), work(asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked)) {}

    // Moves the handler and executor out, so it may run only once per waiter; clearing `queued`
    // before each call ensures that.
    void complete(error_code ec) override {
        // `work` keeps the waiter's context from running out of work until it has resumed.
        auto ex = std::move(work);
        asio::post(ex, asio::append(std::move(handler), ec));
    }

    Handler handler;
    asio::any_io_executor work;
};

WaitList::WaitList() = default;

WaitList::~WaitList() {
    // Destroying a primitive with waiters is a bug of its owner; end them rather than leave them
    // suspended for ever.
    for (auto& w : waiters_) {
        w->queued = false;
        // A cancellation arriving after this sees no owner and returns before it touches the mutex
        // or list, which may be gone by then.
        w->owner = nullptr;
        w->complete(asio::error::operation_aborted);
    }
}

// Ends up to n waiters in the order they queued and returns how many there were: with 2 queued,
// wake(5) returns 2. The caller holds the owner's mutex.
std::size_t WaitList::wake(std::size_t n) {
    std::size_t woken = 0;
    while (woken < n && !waiters_.empty()) {
        // The local pointer keeps the waiter alive once the list has dropped it.
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        w->queued = false;
        w->complete({});
        ++woken;
    }
    return woken;
}

// The caller must hold `m` and have found, under that same lock, that waiting is necessary;
// otherwise a wake could slip in before the waiter is listed. The mutex and list must outlive the
// queued waiter.
void enqueue_waiter(WaitList& list, std::mutex& m, std::shared_ptr<Waiter> w, asio::cancellation_slot slot) {
    w->owner = &m;
    w->list = &list;
    list.waiters_.push_back(w);
    // std::list iterators stay valid while other waiters come and go, so a cancellation can erase
    // its own entry directly.
    w->pos = std::prev(list.waiters_.end());
    w->queued = true;
    if (!slot.is_connected()) return;
    slot.assign([weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type_t) {
        auto w = weak.lock();
        if (!w || !w->owner) return;
        std::lock_guard lock(*w->owner);
        if (!w->queued) return;  // already woken: the wake wins
        w->list->waiters_.erase(w->pos);
        w->queued = false;
        w->complete(asio::error::operation_aborted);
    });
}

// Returns at once if `ready` holds, else suspends until a wake; cancellation surfaces as an
// operation_aborted exception. `ready` runs with `m` held, so it must not lock `m`. It is not
// asked again after a wake, so it suits conditions that stay true.
Task<void> wait_until(std::mutex& m, WaitList& list, std::function<bool()> ready) {
    {
        std::lock_guard lock(m);
        if (ready()) co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    // Capturing by reference works because this coroutine's frame stays suspended, and so alive,
    // while the operation is pending.
    auto initiate = [&m, &list, &ready, ex](auto handler) {
        // The slot has to be fetched before the handler is moved into the waiter.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = std::make_shared<WaiterFor<decltype(handler)>>(std::move(handler), ex);
        std::lock_guard lock(m);
        // The condition may have become true since the first check released the mutex; without
        // this second look that wake would be missed and the wait might never end.
        if (ready()) {
            w->complete({});
            return;
        }
        enqueue_waiter(list, m, std::move(w), slot);
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(initiate, asio::use_awaitable);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

void AsyncMutex::Guard::unlock() {
    // Clearing the pointer first makes a second unlock do nothing.
    if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

// Every thread has its own counter, so the reference is meaningful only on the thread that asked
// for it; a coroutine resumed elsewhere would reach a different one.
int& detail::inline_depth() {
    thread_local int depth = 0;
    return depth;
}

// Succeeds only from kFree, so it also fails while others are queued and cannot overtake them. The
// acquire order pairs with the release order in release(), making the previous holder's writes
// visible.
bool AsyncMutex::acquire_if_free() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
}

namespace detail {

// A queued lock(): woken, it already owns the lock (release() hands it over without unlocking).
struct LockWaiter final : Waiter {
    LockWaiter(asio::any_completion_handler<AsyncMutex::LockSignature> h, AsyncMutex* m, asio::any_io_executor ex)
        : handler(std::move(h)), mutex(m), work(asio::prefer(std::move(ex), asio::execution::outstanding_work.tracked)) {}

    void complete(error_code ec) override {
        auto ex = std::move(work);
        // A cancelled waiter never owned the lock, so it gets an empty guard along with its error.
        asio::post(ex, asio::append(std::move(handler), ec, ec ? AsyncMutex::Guard() : AsyncMutex::Guard(mutex)));
    }

    asio::any_completion_handler<AsyncMutex::LockSignature> handler;
    AsyncMutex* mutex;
    asio::any_io_executor work;
};

}  // namespace detail

void AsyncMutex::enqueue(asio::any_completion_handler<LockSignature> handler, Executor ex) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<detail::LockWaiter>(std::move(handler), this, std::move(ex));
    std::lock_guard lock(mutex_);
    // Marks the lock as queued-on before queueing, so that the holder's release, which sees the
    // mark, takes `mutex_` and finds this waiter; a lock released meanwhile is taken here.
    int s = state_.load(std::memory_order_relaxed);
    // Ends with the lock taken or the state at kQueued. If the holder releases between the load
    // and the exchange, the kHeld exchange fails, `s` is reloaded as kFree and the next round
    // takes the lock. Once kQueued is seen it cannot change, because release() needs `mutex_` to
    // leave that state.
    for (;;) {
        if (s == kFree) {
            if (state_.compare_exchange_weak(s, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
                w->complete({});
                return;
            }
        } else if (s == kHeld) {
            if (state_.compare_exchange_weak(s, kQueued, std::memory_order_relaxed, std::memory_order_relaxed)) break;
        } else {
            break;
        }
    }
    detail::enqueue_waiter(waiters_, mutex_, std::move(w), slot);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (!acquire_if_free()) return std::nullopt;
    return Guard(this);
}

// A snapshot: the answer may be outdated as soon as it is returned.
bool AsyncMutex::is_locked() const { return state_.load(std::memory_order_acquire) != kFree; }

void AsyncMutex::release() {
    int expected = kHeld;
    if (state_.compare_exchange_strong(expected, kFree, std::memory_order_release, std::memory_order_relaxed)) return;
    // Queued on: the lock passes to the first waiter still waiting, without being free between.
    std::lock_guard lock(mutex_);
    // Cancelled waiters unlink themselves but leave the state at kQueued, so an empty list is
    // possible here. With two waiters, the first release wakes one and keeps kQueued; the next
    // wakes the last and falls back to kHeld, which lets the new holder release without the mutex.
    if (waiters_.wake(1) == 0) {
        state_.store(kFree, std::memory_order_release);  // every waiter gave up
    } else if (waiters_.empty()) {
        state_.store(kHeld, std::memory_order_release);
    }
}

// ---------------------------------------------------------------------------------------------

void Notify::notify_one() {
    std::lock_guard lock(mutex_);
    // The permit is a flag, not a count: after three calls with nobody waiting, one later wait
    // passes at once and the next one suspends.
    if (waiters_.wake(1) == 0) permit_ = true;
}

// Wakes those waiting now and leaves no permit, so a wait that begins later is unaffected.
void Notify::notify_all() {
    std::lock_guard lock(mutex_);
    waiters_.wake_all();
}

bool Notify::take_permit() {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
}

void Notify::enqueue(asio::any_completion_handler<WaitSignature> handler, Executor ex) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    using Handler = asio::any_completion_handler<WaitSignature>;
    auto w = std::make_shared<detail::WaiterFor<Handler>>(std::move(handler), std::move(ex));
    std::lock_guard lock(mutex_);
    // Checked under the same mutex as the queueing, so a notify_one cannot fall between the two.
    if (std::exchange(permit_, false)) {
        w->complete({});
        return;
    }
    detail::enqueue_waiter(waiters_, mutex_, std::move(w), slot);
}

Task<void> Notify::wait() { co_await async_wait(co_await asio::this_coro::executor, asio::use_awaitable); }

// ---------------------------------------------------------------------------------------------

struct TaskHandle::State {
    // The strand runs both the body and the signal's emissions, since a cancellation_signal must
    // not be used from several threads at once. `mutex` guards `joiners`, `done` and `error`.
    explicit State(Executor ex) : strand(asio::make_strand(ex)) {}
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    std::function<Task<void>()> body;
    std::mutex mutex;
    detail::WaitList joiners;
    bool done = false;
    std::exception_ptr error;
};

TaskHandle TaskHandle::spawn(Executor ex, std::function<Task<void>()> body) {
    TaskHandle h;
    h.state_ = std::make_shared<State>(std::move(ex));
    auto st = h.state_;
    // The callable is kept in the state because a coroutine made from a lambda reads its captures
    // from the lambda object, which must outlive the coroutine.
    st->body = std::move(body);
    asio::co_spawn(st->strand, st->body(),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                       // Telling a cancellation apart rethrows the exception: ask once.
                       const bool failed = e && !is_cancellation(e);
                       if (failed) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& x) {
                               std::cerr << "[wirebench] task failed: " << x.what() << "\n";
                           } catch (...) {
                               std::cerr << "[wirebench] task failed\n";
                           }
                       }
                       // Result and wake happen under one lock, so a joiner that resumes finds
                       // `done` and `error` set. A cancelled task counts as done without an error.
                       std::lock_guard lock(st->mutex);
                       st->done = true;
                       if (failed) st->error = e;
                       st->joiners.wake_all();
                   }));
    return h;
}

void TaskHandle::cancel() const {
    if (!state_) return;
    auto st = state_;
    // Goes through the strand so that the emission cannot overlap the running body; the copied
    // pointer keeps the signal alive until then.
    asio::dispatch(st->strand, [st] { st->signal.emit(asio::cancellation_type::terminal); });
}

// Waits for the end only and does not rethrow the task's failure; error() holds that. The local
// copy of the state keeps the mutex and list alive even if the handle goes away during the wait.
Task<void> TaskHandle::join() const {
    if (!state_) co_return;
    auto st = state_;
    std::function<bool()> finished = [st] { return st->done; };
    co_await detail::wait_until(st->mutex, st->joiners, std::move(finished));
}

bool TaskHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

// Null for an empty handle, a task still running, a success and a cancellation alike; finished()
// tells a running task from an ended one.
std::exception_ptr TaskHandle::error() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Incoming filter: requests without the terminal bit are dropped, the rest are recorded as
// terminal plus the mark. The mark stays in the coroutine's cancellation state, where it can be
// told from an ordinary cancellation.
struct MarkCancellation {
    asio::cancellation_type_t operator()(asio::cancellation_type_t type) const noexcept {
        if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none)
            return asio::cancellation_type::none;
        return asio::cancellation_type::terminal | detail::kValueMark;
    }
};

// Outgoing filter: the operations being awaited receive plain terminal, without the mark.
struct StripMark {
    asio::cancellation_type_t operator()(asio::cancellation_type_t type) const noexcept {
        return type & asio::cancellation_type::terminal;
    }
};

// The bottom of a launched thread. Its body carries the result type and the waiting handler, so
// this one frame type serves every launch.
asio::awaitable<asio::detail::awaitable_thread_entry_point, Executor> launched_entry(Task<void> body) {
    co_await std::move(body);
}

}  // namespace

void detail::launch_thread(Executor ex, Task<void> body, asio::cancellation_slot slot, CancelAs mode) {
    asio::cancellation_state state = mode == CancelAs::Value
                                         ? asio::cancellation_state(slot, MarkCancellation{}, StripMark{})
                                         : asio::cancellation_state(slot);
    // Builds on asio::detail types, which are not public interface, so a Boost upgrade may require
    // changes here.
    asio::detail::awaitable_thread<Executor>(launched_entry(std::move(body)), ex, slot, state).launch();
}

// ---------------------------------------------------------------------------------------------

bool is_cancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
        // Only a system_error carrying operation_aborted counts; any other exception type is an
        // ordinary failure.
        return x.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// True when `op` finished, false when the timeout ended it; other failures are rethrown. The group
// cancels the loser but waits for both sides, so `op` has ended on return, and one slow to react
// to cancellation delays the return past the timeout.
Task<bool> run_with_timeout(Task<void> op, Duration timeout) {
    const auto deadline = deadline_after(timeout);
    if (!deadline) {
        // A deadline beyond the clock's range never comes: no timer, no race.
        co_await std::move(op);
        co_return true;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, *deadline);
    auto [order, ended, timer_ec] =
        co_await asio::experimental::make_parallel_group(launch(ex, std::move(op))(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!ended.error) co_return true;  // finished, even if the timer fired meanwhile
    // order[0] is the index of the side that completed first, 1 being the timer. If the caller
    // itself is cancelled, the timer ends with an error code, so that case is rethrown instead of
    // being reported as a timeout.
    const bool timer_fired = order[0] == 1 && !timer_ec;
    if (timer_fired && is_cancellation(ended.error)) co_return false;
    std::rethrow_exception(ended.error);
}

Task<void> sleep_for(Duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

Task<bool> cancellation_requested() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

Task<void> throw_if_cancelled() {
    // g++ 12 miscompiles `if (co_await ...) throw` here: destroying this coroutine before it
    // ran (which Asio does when the awaiting coroutine is already cancelled) executes a trap.
    // Taking the answer into a named local first avoids it.
    const bool cancelled = co_await cancellation_requested();
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
}

namespace {
asio::thread_pool& blocking_pool() {
    // Created on first use and shared by all blocking calls: with four running, a fifth waits for
    // a free thread.
    static asio::thread_pool pool(4);
    return pool;
}
}  // namespace

// Runs `fn` on the pool while the calling coroutine is suspended, which is why the reference
// captures stay valid. Once started, `fn` runs to its end, as nothing in it can be interrupted by
// a cancellation.
Task<void> run_blocking_void(std::function<void()> fn) {
    std::exception_ptr error;
    co_await asio::co_spawn(
        blocking_pool(),
        [&]() -> asio::awaitable<void> {
            try {
                fn();
            } catch (...) {
                // Carried across by hand and rethrown after the await, so the exception surfaces
                // in the caller's coroutine.
                error = std::current_exception();
            }
            co_return;
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
}

}  // namespace wb
