/*
 * Runs a test's coroutine on its own io_context, on the calling thread plus a pool, and turns
 * errors and timeouts into test failures. Two limits are layered: a timer stops the io_context
 * when the limit passes, and a HangWatch thread ends the process if that does not bring the run to
 * an end. One runner waits until the io_context has no work left, the other stops it as soon as
 * the body ends.
 */
#include "wirebench/testing/run.hpp"

#include "wirebench/core/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace wb::testing {

namespace {

// The time limit stops the runtime, but a thread held inside a handler (a blocking call that
// never returns) keeps the run from ending, and the test would sit until the test driver's own
// limit. This ends the process with a message instead, once the limit and a grace have passed.
class HangWatch {
public:
    // The limit is capped at 24 hours before the grace is added, so that a huge limit cannot
    // overflow the sum. A limit of 5 s gives 35 s.
    explicit HangWatch(Duration limit)
        : thread_([this, limit] { watch(std::min<Duration>(limit, std::chrono::hours(24)) + kGrace); }) {}
    ~HangWatch() {
        {
            // Setting the flag under the lock keeps the wake-up from falling between the watcher's
            // check and its wait, where it would be lost.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;

private:
    static constexpr Duration kGrace = std::chrono::seconds(30);

    void watch(Duration until) {
        std::unique_lock lock(mutex_);
        // True as soon as `done_` is set, even if that happened before this thread got here; false
        // means that the time ran out.
        if (wake_.wait_for(lock, until, [this] { return done_; })) return;
        std::fprintf(stderr, "a thread of the test's runtime is still held in a handler after the time limit and a "
                             "grace of %llds: ending the test\n",
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kGrace).count()));
        std::fflush(stderr);
        std::abort();
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    // Declared last because the thread starts during construction and uses the members above at
    // once.
    std::thread thread_;
};

}  // namespace

bool run_task_threads(std::function<Task<void>()> make, int threads, Duration limit) {
    // Declared first and so destroyed last: the watch also covers the teardown of the io_context
    // and the tasks.
    HangWatch hang_watch(limit);
    asio::io_context io(threads);
    bool finished = false;
    std::exception_ptr error;
    auto handle = TaskHandle::spawn(io.get_executor(), [&]() -> Task<void> {
        try {
            co_await make();
            finished = true;
        } catch (...) {
            // Kept for later, to be thrown again on the calling thread after the pool has been
            // joined.
            error = std::current_exception();
        }
    });
    asio::steady_timer guard(io, limit);
    guard.async_wait([&](boost::system::error_code ec) {
        if (!ec) io.stop();
    });
    // Without this the timer would count as pending work and hold run() until the limit, even for
    // a task that ended at once.
    auto watcher = TaskHandle::spawn(io.get_executor(), [&]() -> Task<void> {
        co_await handle.join();
        guard.cancel();
    });
    std::vector<std::thread> pool;
    // The calling thread runs the io_context too, so 4 threads means 3 in the pool.
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    if (!finished) ADD_FAILURE() << "task did not finish within the time limit";
    return finished;
}

void run_on_runtime(std::function<Task<void>(Executor)> body, int threads, Duration limit) {
    HangWatch hang_watch(limit);
    asio::io_context io(threads);
    bool finished = false;
    std::exception_ptr error;
    std::function<Task<void>()> main = [&]() -> Task<void> {
        try {
            co_await body(io.get_executor());
            finished = true;
        } catch (...) {
            error = std::current_exception();
        }
        // Ends the run even if other tasks are still waiting, such as servers the body started and
        // left; run_task_threads would wait for those.
        io.stop();
    };
    auto task = TaskHandle::spawn(io.get_executor(), main);
    asio::steady_timer guard(io, limit);
    guard.async_wait([&](boost::system::error_code ec) {
        if (!ec) io.stop();
    });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    // After the joins no other thread of the run is left, so `error` and `finished` can be read
    // without a lock.
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(finished) << "the test did not finish within its time limit";
}

bool run_task_void(std::function<Task<void>()> make, Duration limit) {
    return run_task_threads(std::move(make), 1, limit);
}

}  // namespace wb::testing
