#pragma once
// The Comm wrapper that gives every read a reply timeout, and the cheap deadline it runs on.

#include "wirebench/core/async.hpp"
#include "wirebench/core/comm.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>

namespace wb {

// A point in time `timeout` from now (now itself for a timeout of zero or less), or none when
// that cannot be represented: a wait without end.
std::optional<std::chrono::steady_clock::time_point> deadline_after(Duration timeout);

namespace detail {

// What the thread of execution whose cancellation slot is the ReplyTimer's runs: it awaits op and
// hands what it ended with to the awaiting coroutine's handler, in place when the stack allows.
template <class T, class Handler, class Timer>
Task<void> outcome_body(Task<T> op, Handler handler, Timer* timer) {
    Ended<T> ended;
    try {
        ended.value.emplace(co_await std::move(op));
    } catch (...) {
        ended.error = std::current_exception();
    }
    ended.cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled() !=
                      boost::asio::cancellation_type::none;
    timer->end();
    complete_in_place(std::move(handler), std::move(ended));
}

}  // namespace detail

// A deadline for operations that run one after another (a link's reads, a client's exchanges),
// priced for the case where the answer comes in time. One timer serves them all: it is armed
// when it is idle and an operation starts, and when it fires before the current operation's
// deadline it re-arms itself for that deadline, so an operation that completes in time costs
// neither a timer arm nor a cancel. Only an operation whose deadline passed is cancelled,
// through its own cancellation slot: each operation runs as a thread of execution of its own
// (like co_spawn, without its executor round trips) whose slot the timer signals.
//
// The operation runs with CancelAs::Value: a link that reads the mark (the TCP link) ends a
// cancelled read with the value link_cancelled() rather than an exception, so neither a deadline
// nor a reader that steps aside pays for a thrown and rethrown exception. A link that does not
// read it throws as before; both are told apart from a result the same way.
//
// Use it from one task: the timer runs on the executor of the operation that armed it (a strand
// for a spawned task), and operations must not overlap. After the last operation the timer
// stays armed until that operation's deadline, or until the ReplyTimer is dropped: until then
// it keeps its io_context from running out of work.
class ReplyTimer {
public:
    ReplyTimer() = default;
    ReplyTimer(const ReplyTimer&) = delete;
    ReplyTimer& operator=(const ReplyTimer&) = delete;
    ~ReplyTimer();

    // op's result, or nullopt when `timeout` passed first and op was cancelled. Either way op
    // has ended (and released what it held) before this completes; a result that arrived is
    // never dropped. Cancelling the awaiting coroutine cancels op and ends this with it: by
    // operation_aborted, or, when that coroutine takes cancellations as values, with the value
    // op gave up with.
    template <class T>
    Task<std::optional<T>> run(Task<T> op, Duration timeout) {
        auto ended = co_await start(std::move(op), timeout);
        if (timed_out(ended)) co_return std::nullopt;
        if (ended.error) std::rethrow_exception(ended.error);
        if (ended.gave_up()) {
            // Read in place: awaiting anything else in a cancelled coroutine throws at once.
            const auto state = co_await boost::asio::this_coro::cancellation_state;
            if (!cancelled_as_value(state.cancelled())) co_await throw_if_cancelled();
        }
        co_return std::move(ended.value);
    }

    // The pieces of run, for a caller that is a coroutine already: `co_await start(op, timeout)`
    // gives what op ended with; timed_out tells the deadline's cancellation apart from the
    // awaiting coroutine's.
    template <class T>
    auto start(Task<T> op, Duration timeout) {
        return StartOperation<T>{this, std::move(op), timeout};
    }
    template <class T>
    bool timed_out(const Ended<T>& ended) const {
        return last_fired() && ended.gave_up();
    }
    // An operation is running (a caller that may overlap uses a race of its own meanwhile).
    bool busy() const;

    struct State;

private:
    template <class T, class Handler, class Timer>
    friend Task<void> detail::outcome_body(Task<T>, Handler, Timer*);

    template <class T>
    struct StartOperation {
        ReplyTimer* timer;
        Task<T> op;
        Duration timeout;

        template <class CompletionToken>
            requires(!std::is_pointer_v<std::remove_cvref_t<CompletionToken>>)
        auto operator()(CompletionToken&& token) {
            return boost::asio::async_initiate<CompletionToken, void(Ended<T>)>(
                [this](auto handler) {
                    Executor ex = boost::asio::get_associated_executor(handler);
                    auto slot = timer->begin(ex, timeout, boost::asio::get_associated_cancellation_slot(handler));
                    detail::launch_thread(ex, detail::outcome_body<T>(std::move(op), std::move(handler), timer), slot,
                                          CancelAs::Value);
                },
                token);
        }
    };

    // The timer cancelled the last operation that ended.
    bool last_fired() const;
    // Notes the deadline, arms the timer if it is idle, and forwards a cancellation of the
    // awaiting coroutine (`outer`) to the slot returned, which the operation runs with.
    boost::asio::cancellation_slot begin(const Executor& ex, Duration timeout, boost::asio::cancellation_slot outer);
    // The operation has ended: nothing to cancel any more.
    void end();

    std::shared_ptr<State> state_;
};

// Reads race a timer of `timeout`. A reply that does not come in time fails the read with
// CommError::Timeout; unless keep_comm_on_timeout, the inner link is then closed and the
// wrapper stays expired (reads and writes fail at once, is_connected answers false).
// Writes have no deadline. The wrapper owns the inner link.
class DeadlineComm final : public Comm {
public:
    DeadlineComm(CommPtr inner, Duration timeout, bool keep_comm_on_timeout);

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override;
    bool is_connected() const override;
    CommAux* aux() override { return inner_->aux(); }
    void close() override { inner_->close(); }
    Task<void> discard_input() override;
    // Drops input until a quiet interval passes without data, or the drain has lasted `timeout`.
    Task<void> drain_input(Duration quiet) override;
    Task<void> shutdown() override;

    bool expired() const { return expired_; }
    std::uint64_t timeout_ms() const { return duration_ms_; }
    Comm& inner() { return *inner_; }

private:
    std::chrono::steady_clock::time_point created_;
    Duration timeout_;
    CommPtr inner_;
    bool keep_comm_on_timeout_;
    bool expired_ = false;
    std::uint64_t duration_ms_;
    ReplyTimer replies_;
};

}  // namespace wb
