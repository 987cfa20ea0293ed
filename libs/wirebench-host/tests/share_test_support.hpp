#pragma once
// What the LAN-share tests share: a runtime on threads of its own (so a test may block on a peer),
// a host with stores in a temporary directory, and a blocking TCP exchange.

#include "mcp_test_support.hpp"

#include "wirebench/host/share/gate.hpp"
#include "wirebench/host/share/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace wb::host::testing {

class ShareRuntime {
public:
    ShareRuntime() : work_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~ShareRuntime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    Executor executor() { return io_.get_executor(); }
    template <class T>
    T run(Task<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

inline share::LanShareConfig share_config(std::string key, ShareRole role = ShareRole::Viewer, bool allow_writes = false,
                                          std::string pin = "") {
    share::LanShareConfig c;
    c.enabled = true;
    c.port = 0;
    c.key = std::move(key);
    c.pin = std::move(pin);
    c.role = role;
    c.allow_writes = allow_writes;
    return c;
}

// Sends `request` to 127.0.0.1:port and returns everything the server sends until it closes.
inline std::string tcp_exchange(std::uint16_t port, std::string_view request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return "connect failed: " + ec.message();
    if (!request.empty()) boost::asio::write(socket, boost::asio::buffer(request), ec);
    std::string out;
    char buf[4096];
    for (;;) {
        const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

}  // namespace wb::host::testing
