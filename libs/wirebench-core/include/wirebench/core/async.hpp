#pragma once
// Asynchronous primitives shared by every library. Every wait here honours the awaiting
// coroutine's cancellation slot: a cancelled wait ends like any cancelled Asio operation
// (operation_aborted) and leaves the primitive as if the waiter had never come.

#include "wirebench/core/task.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace wb {

// True when an exception is a cancellation (operation_aborted). It rethrows to look: keep it off
// paths that run for every operation.
bool is_cancellation(const std::exception_ptr& e);

namespace detail {

struct Waiter;      // one suspended coroutine (defined in async.cpp)
struct LockWaiter;  // one queued AsyncMutex::lock() (defined in async.cpp)

// A FIFO list of suspended coroutines. Guarded by the mutex its owner passes to wait_until.
class WaitList {
public:
    WaitList();
    ~WaitList();
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    bool empty() const { return waiters_.empty(); }
    // Resumes up to n waiters in arrival order; call with the owner's mutex held.
    std::size_t wake(std::size_t n);
    std::size_t wake_all() { return wake(static_cast<std::size_t>(-1)); }

private:
    friend struct Waiter;
    friend struct LockWaiter;
    friend void enqueue_waiter(WaitList&, std::mutex&, std::shared_ptr<Waiter>, boost::asio::cancellation_slot);
    friend Task<void> wait_until(std::mutex&, WaitList&, std::function<bool()>);
    std::list<std::shared_ptr<Waiter>> waiters_;
};

// How deeply completions delivered in place (on the initiating stack) are nested on this thread.
// Above kMaxInlineDepth a completion goes through the executor instead, so a loop whose
// operations all complete in place cannot deepen the stack without end.
int& inline_depth();
inline constexpr int kMaxInlineDepth = 16;

// Locks m; completes at once if ready() answers true, else queues and suspends until woken.
// ready() runs under m; after a wake it is not re-evaluated: the waker decides.
Task<void> wait_until(std::mutex& m, WaitList& list, std::function<bool()> ready);

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// AsyncMutex: a fair (FIFO) mutex that may be held across co_await.

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                mutex_ = std::exchange(o.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock();
        bool owns_lock() const { return mutex_ != nullptr; }

    private:
        friend class AsyncMutex;
        friend struct detail::LockWaiter;
        explicit Guard(AsyncMutex* m) : mutex_(m) {}
        AsyncMutex* mutex_ = nullptr;
    };

    using LockSignature = void(boost::system::error_code, Guard);

    // `co_await m.lock()` yields the Guard. A free lock is taken in place: no coroutine frame and
    // no trip through the executor's queue. A held one queues the caller (FIFO); a cancelled
    // wait ends with operation_aborted and leaves the queue as if the caller had never come.
    class LockOperation {
    public:
        // (Not for Asio's own hooks, which offer a coroutine frame pointer as the "token".)
        template <class CompletionToken>
            requires(!std::is_pointer_v<std::remove_cvref_t<CompletionToken>>)
        auto operator()(CompletionToken&& token) const {
            return boost::asio::async_initiate<CompletionToken, LockSignature>(Initiation{mutex_}, token);
        }

    private:
        friend class AsyncMutex;
        explicit LockOperation(AsyncMutex* m) : mutex_(m) {}

        struct Initiation {
            AsyncMutex* mutex;
            template <class Handler>
            void operator()(Handler&& handler) const {
                if (!mutex->acquire_if_free()) {
                    Executor ex = boost::asio::get_associated_executor(handler);
                    mutex->enqueue(boost::asio::any_completion_handler<LockSignature>(std::forward<Handler>(handler)),
                                   std::move(ex));
                    return;
                }
                // Completing inside the initiation resumes the awaiting coroutine on this stack;
                // a loop that takes free locks without ever waiting would deepen it without end,
                // so every few nested completions one goes through the executor instead.
                if (detail::inline_depth() < detail::kMaxInlineDepth) {
                    ++detail::inline_depth();
                    std::forward<Handler>(handler)(boost::system::error_code{}, Guard(mutex));
                    --detail::inline_depth();
                    return;
                }
                auto ex = boost::asio::get_associated_executor(handler);
                boost::asio::post(ex, boost::asio::append(std::forward<Handler>(handler), boost::system::error_code{},
                                                          Guard(mutex)));
            }
        };

        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    LockOperation lock() { return LockOperation(this); }
    std::optional<Guard> try_lock();
    bool is_locked() const;

private:
    bool acquire_if_free();
    void enqueue(boost::asio::any_completion_handler<LockSignature> handler, Executor ex);
    void release();

    // Taking and releasing a lock nobody waits for is one atomic exchange each; `mutex_` guards
    // the waiter queue and is taken only once someone has queued (state kQueued).
    enum : int { kFree = 0, kHeld = 1, kQueued = 2 };
    std::atomic<int> state_{kFree};
    mutable std::mutex mutex_;
    detail::WaitList waiters_;
};

// ---------------------------------------------------------------------------------------------
// Notify: wakes waiting tasks. notify_one keeps one permit when nobody waits, so a notification
// that comes before the wait is not lost; notify_all wakes only those already waiting.

class Notify {
public:
    using WaitSignature = void(boost::system::error_code);

    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one();
    void notify_all();
    // Throws operation_aborted when cancelled.
    Task<void> wait();

    // The same wait as an Asio operation: no coroutine frame, and a cancelled wait completes
    // with operation_aborted as a value. A race puts it beside its other operations
    // (`n.async_wait(ex, asio::deferred)`). The waiter resumes on ex unless the handler names
    // an executor of its own; a permit already there completes it at once.
    template <class CompletionToken>
    auto async_wait(const Executor& ex, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, WaitSignature>(WaitInitiation{this, ex}, token);
    }

private:
    struct WaitInitiation {
        Notify* notify;
        Executor fallback;
        template <class Handler>
        void operator()(Handler&& handler) const {
            Executor ex = boost::asio::get_associated_executor(handler, fallback);
            if (!notify->take_permit()) {
                notify->enqueue(boost::asio::any_completion_handler<WaitSignature>(std::forward<Handler>(handler)),
                                std::move(ex));
                return;
            }
            // As AsyncMutex does: in place while the stack allows, else through the executor.
            if (detail::inline_depth() < detail::kMaxInlineDepth) {
                ++detail::inline_depth();
                std::forward<Handler>(handler)(boost::system::error_code{});
                --detail::inline_depth();
                return;
            }
            boost::asio::post(ex, boost::asio::append(std::forward<Handler>(handler), boost::system::error_code{}));
        }
    };

    bool take_permit();
    // Queues the waiter, or completes it through its executor when a permit came meanwhile.
    void enqueue(boost::asio::any_completion_handler<WaitSignature> handler, Executor ex);

    std::mutex mutex_;
    detail::WaitList waiters_;
    bool permit_ = false;
};

// ---------------------------------------------------------------------------------------------
// Broadcast<T>: many subscribers, a bounded ring of the newest values. A subscriber that falls
// more than the capacity behind learns how many values it missed and continues with the oldest
// one still held.

struct Lagged {
    std::uint64_t missed = 0;
};
struct Closed {};

template <class T>
class Broadcast {
    struct State {
        explicit State(std::size_t cap) : capacity(cap ? cap : 1) {}
        std::mutex mutex;
        detail::WaitList waiters;
        std::deque<T> ring;          // ring.front() has sequence number `first`
        std::uint64_t first = 0;
        std::uint64_t next = 0;      // sequence number of the next value sent
        std::size_t capacity;
        std::size_t receivers = 0;
        bool closed = false;
    };

public:
    using RecvResult = std::variant<T, Lagged, Closed>;

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), pos_(o.pos_) {}
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                detach();
                state_ = std::move(o.state_);
                pos_ = o.pos_;
            }
            return *this;
        }
        ~Receiver() { detach(); }

        // The next value, Lagged when values were missed, Closed once the sender closed and
        // everything held was received.
        Task<RecvResult> recv() {
            for (;;) {
                if (auto r = try_recv()) co_return std::move(*r);
                State* s = state_.get();
                std::uint64_t seen = pos_;
                std::function<bool()> ready = [s, seen] { return s->next != seen || s->closed; };
                co_await detail::wait_until(s->mutex, s->waiters, std::move(ready));
            }
        }

        // Like recv without waiting; nullopt when nothing is there yet.
        std::optional<RecvResult> try_recv() {
            if (!state_) return RecvResult{Closed{}};
            std::lock_guard lock(state_->mutex);
            State& s = *state_;
            if (pos_ < s.first) {
                std::uint64_t missed = s.first - pos_;
                pos_ = s.first;
                return RecvResult{Lagged{missed}};
            }
            if (pos_ < s.next) {
                T value = s.ring[static_cast<std::size_t>(pos_ - s.first)];
                ++pos_;
                return RecvResult{std::move(value)};
            }
            if (s.closed) return RecvResult{Closed{}};
            return std::nullopt;
        }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<State> s, std::uint64_t pos) : state_(std::move(s)), pos_(pos) {}
        void detach() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
            state_.reset();
        }
        std::shared_ptr<State> state_;
        std::uint64_t pos_ = 0;
    };

    explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
    ~Broadcast() { close(); }
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    // Sends to every current subscriber; returns how many there are.
    std::size_t send(T value) {
        std::lock_guard lock(state_->mutex);
        State& s = *state_;
        if (s.closed) return 0;
        s.ring.push_back(std::move(value));
        ++s.next;
        if (s.ring.size() > s.capacity) {
            s.ring.pop_front();
            ++s.first;
        }
        s.waiters.wake_all();
        return s.receivers;
    }

    // A subscriber that sees every value sent from now on.
    Receiver subscribe() {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return Receiver(state_, state_->next);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->waiters.wake_all();
    }

private:
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// TaskHandle: a spawned task that can be cancelled and joined. Each task runs on its own strand,
// so cancelling it from any thread is safe. Dropping the handle leaves the task running.

class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;
    ~TaskHandle() = default;

    // Starts the task on a strand of ex. An exception other than cancellation that escapes the
    // task is kept and rethrown by join_result() (and written to stderr if nobody asks).
    static TaskHandle spawn(Executor ex, std::function<Task<void>()> body);

    // Requests cancellation (terminal). Does not wait.
    void cancel() const;
    // Completes once the task has ended, whether it finished, failed or was cancelled.
    Task<void> join() const;
    bool finished() const;
    bool valid() const { return static_cast<bool>(state_); }
    // The exception that ended the task, null when it finished or was cancelled.
    std::exception_ptr error() const;

    // Cancels and waits.
    Task<void> abort_and_join() const {
        cancel();
        co_await join();
    }

    struct State;

private:
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// Launching a task into a race.
//
// A race (an Asio parallel group of a task, a timer, a Notify wait) needs the task as an Asio
// operation. co_spawn makes one at the price of an extra coroutine frame and executor round
// trips; launch() runs the task as a thread of execution of its own on the given executor,
// started in place, and completes with what the task ended with as a value.
//
// With CancelAs::Value a cancellation reaching the task is recorded with a mark that a link reads
// (cancelled_as_value): its cancelled read then completes with link_cancelled() instead of
// throwing, and the race finds the cancellation in Ended::gave_up. Everything else about the
// cancellation is as usual, so code that does not look for the mark throws as before.

enum class CancelAs : std::uint8_t { Exception, Value };

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct Ended {
    std::optional<ValueOf<T>> value;  // what the task returned
    std::exception_ptr error;         // the exception that ended it instead
    bool cancelled = false;           // its cancellation was requested before it ended

    // The task gave up because it was cancelled: it threw operation_aborted, or returned an error
    // value after its cancellation was requested (what a link does under CancelAs::Value). A value
    // that arrived as the cancellation came is kept: that is not giving up.
    bool gave_up() const {
        if (error) return is_cancellation(error);
        if constexpr (requires(const ValueOf<T>& v) { v.has_value(); }) {
            return cancelled && !value->has_value();
        } else {
            return false;
        }
    }
};

namespace detail {

// The mark: a thread launched with CancelAs::Value records a terminal cancellation as terminal |
// total. Nothing else here uses total cancellation, and the thread's own operations are passed
// the plain terminal one.
inline constexpr auto kValueMark = boost::asio::cancellation_type::total;

// Runs body as a thread of execution of its own on ex, started in place on the caller's stack,
// with slot as its cancellation slot (a cancellation recorded with the mark under
// CancelAs::Value). The body completes whoever waits for it. Asio's thread machinery is kept in
// async.cpp: this is the one place that instantiates it, for every result type.
void launch_thread(Executor ex, Task<void> body, boost::asio::cancellation_slot slot, CancelAs mode);

// Hands a result to the handler that waits for it: in place while the stack allows, else
// through the handler's executor.
template <class Handler, class Result>
void complete_in_place(Handler handler, Result result) {
    if (inline_depth() < kMaxInlineDepth) {
        ++inline_depth();
        std::move(handler)(std::move(result));
        --inline_depth();
        return;
    }
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, boost::asio::append(std::move(handler), std::move(result)));
}

// What a launched thread runs: the task, then the completion with what it ended with.
template <class T, class Handler>
Task<void> ended_body(Task<T> op, Handler handler) {
    Ended<T> ended;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            ended.value.emplace();
        } else {
            ended.value.emplace(co_await std::move(op));
        }
    } catch (...) {
        ended.error = std::current_exception();
    }
    ended.cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                      boost::asio::cancellation_type::none;
    complete_in_place(std::move(handler), std::move(ended));
}

}  // namespace detail

// True when the awaiting coroutine's recorded cancellation (`co_await
// asio::this_coro::cancellation_state`, then .cancelled()) asks for a value: a link whose I/O
// call failed then completes with link_cancelled() and leaves itself open; otherwise it goes on
// as before (throw_if_cancelled). Reading the state, unlike awaiting a Task, never throws.
inline bool cancelled_as_value(boost::asio::cancellation_type_t recorded) {
    return (recorded & detail::kValueMark) != boost::asio::cancellation_type::none;
}

template <class T>
class LaunchOperation {
public:
    LaunchOperation(Executor ex, Task<T> op, CancelAs mode) : ex_(std::move(ex)), op_(std::move(op)), mode_(mode) {}

    // Single use: the task moves into the operation when it starts.
    template <class CompletionToken>
        requires(!std::is_pointer_v<std::remove_cvref_t<CompletionToken>>)
    auto operator()(CompletionToken&& token) && {
        return boost::asio::async_initiate<CompletionToken, void(Ended<T>)>(
            [](auto handler, Executor ex, Task<T> op, CancelAs mode) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                detail::launch_thread(std::move(ex), detail::ended_body<T>(std::move(op), std::move(handler)), slot,
                                      mode);
            },
            token, std::move(ex_), std::move(op_), mode_);
    }

private:
    Executor ex_;
    Task<T> op_;
    CancelAs mode_;
};

// op as an Asio operation completing with Ended<T>, run on ex, which must be the caller's own
// executor: the task starts on the caller's stack. `launch(ex, op)(asio::deferred)` joins a
// parallel group; a task a group cancels has ended before the group completes.
template <class T>
LaunchOperation<T> launch(Executor ex, Task<T> op, CancelAs mode = CancelAs::Exception) {
    return LaunchOperation<T>(std::move(ex), std::move(op), mode);
}

// ---------------------------------------------------------------------------------------------
// Races and bridges.

// Runs op against a timer. True when op ran to completion (even if the timer fired in the
// meantime), false when the timer fired first and op was cancelled. Any other exception of op
// is rethrown.
Task<bool> run_with_timeout(Task<void> op, Duration timeout);

// op's result, or nullopt when the timeout passed first and op was cancelled.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, Duration timeout) {
    std::optional<T> out;
    co_await run_with_timeout(
        [](Task<T> inner, std::optional<T>& slot) -> Task<void> { slot.emplace(co_await std::move(inner)); }(
            std::move(op), out),
        timeout);
    co_return out;
}

// Suspends for a duration (cancellable).
Task<void> sleep_for(Duration d);

// True when the awaiting coroutine's cancellation was requested.
Task<bool> cancellation_requested();

// Throws operation_aborted when the awaiting coroutine's cancellation was requested. Links call
// it when an I/O call fails, so a cancelled read ends as a cancellation (never as an ordinary
// error result that a race would take for the operation's answer).
Task<void> throw_if_cancelled();

// Runs a blocking call on the shared worker pool and resumes on the caller's executor.
Task<void> run_blocking_void(std::function<void()> fn);

template <class F>
auto run_blocking(F fn) -> Task<decltype(fn())> {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
        co_await run_blocking_void(std::move(fn));
    } else {
        std::optional<R> out;
        co_await run_blocking_void([&out, &fn] { out.emplace(fn()); });
        co_return std::move(*out);
    }
}

}  // namespace wb
