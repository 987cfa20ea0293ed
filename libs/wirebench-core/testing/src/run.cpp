#include "wirebench/testing/run.hpp"

#include "wirebench/core/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace wb::testing {

bool run_task_threads(std::function<Task<void>()> make, int threads, Duration limit) {
    asio::io_context io(threads);
    bool finished = false;
    std::exception_ptr error;
    auto handle = TaskHandle::spawn(io.get_executor(), [&]() -> Task<void> {
        try {
            co_await make();
            finished = true;
        } catch (...) {
            error = std::current_exception();
        }
    });
    asio::steady_timer guard(io, limit);
    guard.async_wait([&](boost::system::error_code ec) {
        if (!ec) io.stop();
    });
    auto watcher = TaskHandle::spawn(io.get_executor(), [&]() -> Task<void> {
        co_await handle.join();
        guard.cancel();
    });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    if (!finished) ADD_FAILURE() << "task did not finish within the time limit";
    return finished;
}

void run_on_runtime(std::function<Task<void>(Executor)> body, int threads, Duration limit) {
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
    for (auto& t : pool) t.join();
    if (error) std::rethrow_exception(error);
    EXPECT_TRUE(finished) << "the test did not finish within its time limit";
}

bool run_task_void(std::function<Task<void>()> make, Duration limit) {
    return run_task_threads(std::move(make), 1, limit);
}

}  // namespace wb::testing
