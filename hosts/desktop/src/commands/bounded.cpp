// The bounded step runner and the slots that let a later call supersede an earlier one.

#include "bounded.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <variant>

namespace wb::desktop {

namespace {

// What the step task and the waiting command share; the task may outlive the command.
struct StepOutcome {
    // Guards result, which the step task writes and the waiting command moves out, possibly on
    // different threads.
    std::mutex mutex;
    std::optional<CommandResult> result;
    Notify done;
};

std::string failure_text(const std::exception_ptr& e) { return exception_message(e).value_or("the step failed"); }

// The callable is taken by value so that it lives in this coroutine's frame until the step ends; a
// step written as a coroutine lambda reads its captures from that object.
Task<void> run_step(std::function<Task<CommandResult>()> step, std::shared_ptr<StepOutcome> outcome) {
    CommandResult result = std::unexpected(std::string("the step ended without an answer"));
    std::exception_ptr failure;
    try {
        result = co_await step();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled step has nobody waiting for it any more.
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        result = std::unexpected(failure_text(failure));
    }
    {
        std::lock_guard lock(outcome->mutex);
        outcome->result = std::move(result);
    }
    // Signalled after the result is stored, so a command woken by it finds the answer, and after
    // the lock is released, so it need not wait for the mutex.
    outcome->done.notify_one();
}

// Fills the third place of the race when there is no superseding signal. Nothing else can reach
// this Notify, so only cancellation ends the wait.
Task<void> wait_forever() {
    Notify never;
    co_await never.wait();
}

}  // namespace

Task<CommandResult> run_bounded_step(Executor ex, std::function<Task<CommandResult>()> step, StepLimits limits) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = std::make_shared<StepOutcome>();
    // Moves the step out of its own capture, so it can be called only once.
    std::function<Task<void>()> body = [step = std::move(step), outcome]() mutable -> Task<void> {
        return run_step(std::move(step), outcome);
    };
    TaskHandle task = TaskHandle::spawn(ex, std::move(body));

    std::shared_ptr<Notify> superseded = limits.superseded;
    auto superseded_wait = superseded ? superseded->wait() : wait_forever();
    // The first wait to finish decides: index 0 is the step, 1 the time limit, 2 a superseding
    // call. The losing waits are cancelled and waited for, so the race holds only the step's
    // signal and not the step itself, which might ignore cancellation.
    auto which = co_await (outcome->done.wait() || sleep_for(limits.limit) || std::move(superseded_wait));
    if (which.index() == 0) {
        std::lock_guard lock(outcome->mutex);
        if (outcome->result) co_return std::move(*outcome->result);
        co_return std::unexpected(std::string("the step ended without an answer"));
    }
    task.cancel();
    if (which.index() == 1) co_return std::unexpected(std::move(limits.timeout_text));
    co_return std::unexpected(std::move(limits.superseded_text));
}

// The key is compared as an address and never dereferenced. If A runs under a key and B begins,
// A's signal fires and B's takes its place, which keeps one entry per key.
std::shared_ptr<Notify> SupersedeSlots::begin(const void* key) {
    auto mine = std::make_shared<Notify>();
    std::lock_guard lock(mutex_);
    auto it = std::find_if(running_.begin(), running_.end(), [key](const auto& e) { return e.first == key; });
    if (it == running_.end()) {
        running_.emplace_back(key, mine);
    } else {
        // Kept as a permit when the earlier call is not waiting yet.
        it->second->notify_one();
        it->second = mine;
    }
    return mine;
}

// Matches the signal as well as the key. When A ends after B has replaced it, nothing matches, and
// B's entry stays so that a third call can still supersede B.
void SupersedeSlots::end(const void* key, const std::shared_ptr<Notify>& mine) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(running_.begin(), running_.end(),
                           [&](const auto& e) { return e.first == key && e.second == mine; });
    if (it != running_.end()) running_.erase(it);
}

}  // namespace wb::desktop
