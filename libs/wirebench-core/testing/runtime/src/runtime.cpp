#include "wirebench/testing/runtime.hpp"

#include <boost/asio/detached.hpp>

namespace wb::testing {

Runtime::Runtime(int threads) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
}

void Runtime::spawn(std::function<Task<void>()> body) {
    boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(body), boost::asio::detached);
}

}  // namespace wb::testing
