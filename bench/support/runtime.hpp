#pragma once
// An io_context run by threads of its own, for the benchmarks that drive a server from one
// runtime and its clients from another, and block on the results.

#include "wirebench/core/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace wb::bench {

class Runtime {
public:
    explicit Runtime(int threads = 1) : work_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Stops the context and joins its threads; tasks still running end with it.
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return io_.get_executor(); }
    boost::asio::io_context& io() { return io_; }
    // Runs a task there and waits for its result.
    template <class T>
    T run(Task<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace wb::bench
