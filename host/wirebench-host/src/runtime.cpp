/*
 * Runs one io_context on a small pool of threads from construction until stop, which the
 * destructor also calls.
 */
#include "wirebench/host/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace wb::host {

// hardware_concurrency may return 0 for unknown, which gives 2 threads; 16 gives 8.
unsigned runtime_threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

struct Runtime::Impl {
    boost::asio::io_context io;
    // Keeps run() from returning while nothing is queued.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{boost::asio::make_work_guard(io)};
    std::vector<std::thread> threads;
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
    for (unsigned i = 0; i < runtime_threads(); ++i) impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
}

Runtime::~Runtime() { stop(); }

Executor Runtime::executor() const { return impl_->io.get_executor(); }

// A second call finds no joinable thread. A pool thread must not call this, as it would join
// itself.
void Runtime::stop() {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
}

}  // namespace wb::host
