#include "wirebench/core/deadline.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/stats.hpp"

#include <boost/asio/steady_timer.hpp>

#include <array>

namespace wb {

std::optional<std::chrono::steady_clock::time_point> deadline_after(Duration timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (timeout <= Duration::zero()) return now;
    if (timeout > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The timer of a ReplyTimer while a wait is outstanding. The pending wait owns it, so it never
// outlives the io_context it belongs to (which destroys pending waits when it goes).
struct Alarm {
    explicit Alarm(const Executor& ex) : timer(ex) {}
    asio::steady_timer timer;
};

}  // namespace

struct ReplyTimer::State {
    asio::cancellation_signal signal;  // the slot the current operation runs with
    asio::cancellation_slot outer;     // the awaiting coroutine's, forwarding to `signal`
    std::weak_ptr<Alarm> alarm;        // set while a wait is outstanding
    Clock::time_point deadline = Clock::time_point::max();   // of the current operation
    Clock::time_point armed_for = Clock::time_point::max();  // when the outstanding wait ends
    std::uint64_t generation = 0;  // of the outstanding wait; older waits are stale
    bool active = false;
    bool fired = false;       // the timer cancelled the current operation
    bool last_fired = false;  // ... the last one that ended
};

namespace {

void arm(const std::shared_ptr<ReplyTimer::State>& st, std::shared_ptr<Alarm> alarm, Clock::time_point at) {
    alarm->timer.expires_at(at);  // a wait still outstanding ends as stale
    st->armed_for = at;
    const std::uint64_t generation = ++st->generation;
    Alarm& a = *alarm;
    a.timer.async_wait([alarm = std::move(alarm), weak = std::weak_ptr<ReplyTimer::State>(st),
                        generation](boost::system::error_code ec) mutable {
        auto st = weak.lock();
        if (!st || st->generation != generation) return;
        if (ec || !st->active) return;  // idle: the next operation arms a timer again
        if (Clock::now() < st->deadline) {
            arm(st, std::move(alarm), st->deadline);  // an operation that started later is still in time
            return;
        }
        st->fired = true;
        st->signal.emit(asio::cancellation_type::terminal);
    });
}

}  // namespace

ReplyTimer::~ReplyTimer() {
    if (!state_) return;
    // Ends the outstanding wait now rather than at its time; it finds the state gone.
    if (auto alarm = state_->alarm.lock()) alarm->timer.cancel();
}

asio::cancellation_slot ReplyTimer::begin(const Executor& ex, Duration timeout, asio::cancellation_slot outer) {
    if (!state_) state_ = std::make_shared<State>();
    State& st = *state_;
    const auto deadline = deadline_after(timeout);
    st.deadline = deadline ? *deadline : Clock::time_point::max();
    st.active = true;
    st.fired = false;
    // An outstanding wait ends no later than an earlier operation's deadline; it only needs
    // moving when this operation's deadline comes sooner (a shorter timeout).
    if (deadline) {
        auto alarm = st.alarm.lock();
        if (!alarm) {
            alarm = std::make_shared<Alarm>(ex);
            st.alarm = alarm;
            arm(state_, std::move(alarm), *deadline);
        } else if (st.armed_for > *deadline) {
            arm(state_, std::move(alarm), *deadline);
        }
    }
    st.outer = outer;
    if (outer.is_connected()) {
        outer.assign([st = state_.get()](asio::cancellation_type_t type) { st->signal.emit(type); });
    }
    return st.signal.slot();
}

void ReplyTimer::end() {
    State& st = *state_;
    st.active = false;
    st.deadline = Clock::time_point::max();
    st.last_fired = std::exchange(st.fired, false);
    if (st.outer.is_connected()) st.outer.clear();
    st.outer = {};
}

bool ReplyTimer::busy() const { return state_ && state_->active; }

bool ReplyTimer::last_fired() const { return state_ && state_->last_fired; }

DeadlineComm::DeadlineComm(CommPtr inner, Duration timeout, bool keep_comm_on_timeout)
    : created_(std::chrono::steady_clock::now()),
      timeout_(timeout),
      inner_(std::move(inner)),
      keep_comm_on_timeout_(keep_comm_on_timeout),
      duration_ms_(duration_ms(timeout)) {}

Task<CommResult<std::size_t>> DeadlineComm::read(std::span<std::uint8_t> buf) {
    if (expired_) co_return fail(CommError::timeout(duration_ms_));
    // The inner read is cancelled when the timer wins, and has ended (releasing the link's lock)
    // before we get here; bytes it already took are returned rather than lost.
    auto ended = co_await replies_.start(inner_->read(buf), timeout_);
    if (replies_.timed_out(ended)) {
        if (!keep_comm_on_timeout_) {
            expired_ = true;
            inner_->close();
        }
        co_return fail(CommError::timeout(duration_ms_));
    }
    if (ended.error) std::rethrow_exception(ended.error);
    // Our caller was cancelled and the link said so as a value: handed on as the link's answer
    // when the caller takes cancellations so, thrown otherwise.
    if (ended.gave_up()) {
        const auto state = co_await asio::this_coro::cancellation_state;
        if (!cancelled_as_value(state.cancelled())) co_await throw_if_cancelled();
    }
    co_return std::move(*ended.value);
}

namespace {
Task<CommResult<void>> refuse_write(std::uint64_t duration_ms) { co_return fail(CommError::timeout(duration_ms)); }
}  // namespace

// Hands out the link's own write rather than wrapping it: a frame less on every request.
Task<CommResult<void>> DeadlineComm::write(std::span<const std::uint8_t> bytes) {
    if (expired_) return refuse_write(duration_ms_);
    return inner_->write(bytes);
}

bool DeadlineComm::is_connected() const { return !expired_ && inner_->is_connected(); }

Task<void> DeadlineComm::discard_input() { co_await inner_->discard_input(); }

Task<void> DeadlineComm::shutdown() { co_await inner_->shutdown(); }

Task<void> DeadlineComm::drain_input(Duration quiet) {
    if (expired_) co_return;
    auto since_created = [this] { return elapsed_ms(created_); };
    const double start = since_created();
    const double limit = static_cast<double>(timeout_.count()) / 1e6;
    std::array<std::uint8_t, 256> scratch{};
    for (;;) {
        auto got = co_await with_timeout(inner_->read(scratch), quiet);
        if (!got || !*got || **got == 0) break;  // quiet, failed, or closed
        if (since_created() - start >= limit) break;
    }
    co_await inner_->discard_input();
}

}  // namespace wb
