#pragma once
// What the LAN-share tests share: a runtime on threads of its own (so a test may block on a peer),
// a host with stores in a temporary directory, and a blocking TCP exchange.

#include "mcp_test_support.hpp"

#include "wirebench/host/share/gate.hpp"
#include "wirebench/host/share/server.hpp"

#include "wirebench/testing/runtime.hpp"

#include <boost/asio/io_context.hpp>

namespace wb::host::testing {

// Two threads of its own, so a test may block on a peer while the share serves.
class ShareRuntime : public wb::testing::Runtime {
public:
    ShareRuntime() : wb::testing::Runtime(2) {}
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
