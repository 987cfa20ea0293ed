#pragma once
// Racing one step of a session against a single-permit signal (the session's cancel, the accept
// loop's stop).

#include "wirebench/core/async.hpp"

#include <optional>

namespace wb::host {

// Runs op and a wait on `signal` together; the first to finish ends the other. True when the
// signal fired: then the permit is taken, and an op that finished at the same moment has its
// result dropped (the caller is stopping anyway). False when op finished and the signal did not
// fire; the permit, if one comes later, stays for the next wait. Cancelling the awaiting
// coroutine ends both and rethrows the cancellation.
Task<bool> race_signal_void(Notify& signal, Task<void> op);

template <class T>
struct Raced {
    std::optional<T> result;  // op's answer when it finished
    bool signalled = false;   // the signal fired (its permit is taken)
};

// Like race_signal_void, but keeps op's answer when op finished, also when the signal fired at
// the same moment.
template <class T>
Task<Raced<T>> race_signal(Notify& signal, Task<T> op) {
    Raced<T> out;
    out.signalled = co_await race_signal_void(
        signal,
        [](Task<T> inner, std::optional<T>& slot) -> Task<void> { slot.emplace(co_await std::move(inner)); }(
            std::move(op), out.result));
    co_return out;
}

// op's answer, or none when the signal fired (its permit is then taken).
template <class T>
Task<std::optional<T>> unless_signalled(Notify& signal, Task<T> op) {
    auto raced = co_await race_signal(signal, std::move(op));
    if (raced.signalled) co_return std::nullopt;
    co_return std::move(raced.result);
}

}  // namespace wb::host
