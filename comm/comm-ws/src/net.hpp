#pragma once
// Opening the TCP connection under a WebSocket client.

#include "wirebench/core/task.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace wb::ws_detail {

// Connects to host:port: an address literal is the only address, else every address the system
// resolver gives (looked up on a blocking worker), tried in its order; the first that accepts
// wins. The failure is the last address's error text, the resolver's, or "could not resolve to
// any address". No socket option is changed.
Task<std::expected<boost::asio::ip::tcp::socket, std::string>> tcp_connect(std::string host, std::uint16_t port);

}  // namespace wb::ws_detail
