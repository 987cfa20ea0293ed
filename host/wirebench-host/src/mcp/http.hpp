#pragma once
// The HTTP/1.1 side of the MCP endpoint: one accepted TCP connection, served until it ends.

#include "wirebench/core/task.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/server_bounds.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace wb::host::mcp {

inline constexpr std::size_t kMaxRequestLine = 8 * 1024;
inline constexpr std::size_t kMaxHead = 64 * 1024;
inline constexpr std::uint64_t kMaxBody = 4 * 1024 * 1024;

// Who may talk to the endpoint.
struct HttpPolicy {
    bool loopback = true;     // bound to 127.0.0.1: the Host header must name it
    std::uint16_t port = 0;   // the bound port
    std::string token;        // demanded as "Authorization: Bearer" when not empty
    // Between requests a connection may idle this long; once a request's first byte is in, its
    // whole head and body must follow within request_deadline (which never restarts, so a peer
    // sending a byte now and then cannot hold its slot for long).
    std::chrono::milliseconds idle{std::chrono::seconds(60)};
    std::chrono::milliseconds request_deadline{std::chrono::seconds(30)};
};

struct ConnectionContext {
    HostPtr host;
    std::shared_ptr<std::atomic<std::int32_t>> clients;  // POST /mcp requests in flight
    std::shared_ptr<const HttpPolicy> policy;
    // The connection's slot among the server's open ones (the accept loop takes a connection
    // only when it has one).
    std::shared_ptr<ConnectionSlots::Slot> slot;
};

// Reads requests one after another (keep-alive) until the peer closes, a read or write fails,
// the connection idles past the policy's idle time or a request is not in by its deadline, or a request is refused in a way that leaves the stream
// out of step (then the answer carries "Connection: close"). Closes the socket at the end.
// Cancelling the awaiting task ends the connection too.
Task<void> serve_mcp_connection(boost::asio::ip::tcp::socket socket, ConnectionContext context);

}  // namespace wb::host::mcp
