#pragma once
// Running coroutines from plain test bodies.

#include "wirebench/core/task.hpp"
#include "wirebench/testing/co_assert.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>

namespace wb::testing {

// Runs the task made by `make` to completion on a fresh single-threaded io_context. A task that
// does not finish within `limit` fails the test (and is abandoned) instead of hanging it.
// Returns false when the limit passed.
bool run_task_void(std::function<Task<void>()> make, Duration limit = std::chrono::seconds(30));

// The same, on a context run by `threads` threads.
bool run_task_threads(std::function<Task<void>()> make, int threads, Duration limit = std::chrono::seconds(30));

// Runs `body` on a fresh runtime of `threads` threads, given the runtime's executor, and stops
// the runtime as soon as the body ends, so tasks it leaves behind (a host's log flusher, served
// clients) do not hold the test up. A body that does not end within `limit` fails the test.
void run_on_runtime(std::function<Task<void>(Executor)> body, int threads = 2,
                    Duration limit = std::chrono::seconds(30));

template <class F>
auto run_task(F make, Duration limit = std::chrono::seconds(30)) {
    using T = typename std::invoke_result_t<F>::value_type;
    if constexpr (std::is_void_v<T>) {
        run_task_void([&]() -> Task<void> { co_await make(); }, limit);
    } else {
        std::optional<T> out;
        run_task_void([&]() -> Task<void> { out.emplace(co_await make()); }, limit);
        if (!out) throw std::runtime_error("task did not finish");
        return std::move(*out);
    }
}

}  // namespace wb::testing
