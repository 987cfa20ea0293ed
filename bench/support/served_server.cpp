/*
 * Runs a device server behind a TCP listener on its own io_context and threads. The constructor
 * spawns the accept loop, starts the threads and blocks until the loop has reported its port; the
 * destructor stops the context and joins them.
 */
#include "served_server.hpp"

#include "wirebench/comm/tcp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>
#include <thread>
#include <vector>

namespace wb::bench {

namespace asio = boost::asio;

struct ServedServer::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    DeviceServerPtr server;
    std::vector<std::thread> threads;
};

namespace {

Task<void> accept_loop(DeviceServerPtr server, bool quiet, std::promise<std::uint16_t>* bound) {
    auto listener = co_await CommTcpServerConnector::bind(0, CommLog::make());
    // The promise must be set on this path too, or the constructor would wait forever.
    if (!listener) {
        bound->set_value(0);
        co_return;
    }
    bound->set_value((*listener)->port());
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto client = co_await (*listener)->accept();
        if (!client) co_return;
        // Each client gets a coroutine of its own, so a long session does not hold up the next
        // accept.
        asio::co_spawn(ex, server->serve(std::move(*client), quiet), asio::detached);
    }
}

}  // namespace

ServedServer::ServedServer(DeviceServerPtr server, int threads, bool quiet) : impl_(std::make_unique<Impl>()) {
    impl_->server = std::move(server);
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    asio::co_spawn(impl_->io, accept_loop(impl_->server, quiet, &bound), asio::detached);
    for (int i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
    // The loop writes to a promise on this stack frame, so the constructor may not return before
    // the value is there. That takes at least one thread to run the loop.
    port_ = port.get();
}

ServedServer::~ServedServer() {
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
}

}  // namespace wb::bench
