#pragma once
// An io_context run by threads of its own, for code under test that must keep running while the
// test body blocks (on a peer program, on a future), and for the benchmarks that drive a server
// from one runtime and its clients from another.

#include "wirebench/core/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <thread>
#include <vector>

namespace wb::testing {

class Runtime {
public:
    explicit Runtime(int threads = 1);
    // Stops the context and joins its threads; tasks still running end with it, so a runtime is
    // best declared after everything its tasks use.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return io_; }
    Executor executor() { return io_.get_executor(); }
    // Starts a task that ends on its own or with the runtime.
    void spawn(std::function<Task<void>()> body);
    // Runs a task there and waits for its result.
    //
    // Each task runs on a strand of its own, as the program's tasks do (TaskHandle::spawn): with
    // more than one thread, the timers and links of one task would otherwise complete on two
    // threads at once, and a race's cancellation would reach a task while it runs elsewhere.
    template <class T>
    T run(Task<T> task) {
        return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(task), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace wb::testing
