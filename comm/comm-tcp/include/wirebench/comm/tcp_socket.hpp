#pragma once
// The TCP set-up that the transports running over TCP share (the TCP client and server,
// WebSocket, SSH): checking a port setting, connecting to a host's port, and listening on a port.
// For the transport libraries' own .cpp files only: it brings in Asio's socket headers, which no
// public header of a transport may carry.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/task.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace wb::tcp_socket {

using boost::asio::ip::tcp;

// The addresses to try for host:port: an address literal alone, else every address the system
// resolver gives, in its order. The lookup runs on a blocking worker in a task of its own, so
// that a cancelled or abandoned connect does not wait for a slow resolver. Fails with
// CommError::ConnectionFailed carrying the resolver's text, or "could not resolve to any
// address".
Task<CommResult<std::vector<tcp::endpoint>>> resolve(std::string host, std::uint16_t port);

// Connects to the first of the endpoints, in order, that accepts; ConnectionFailed with the
// error of the last one tried when none does. No socket option is changed (the links made over
// the socket set what they need, as send_without_delay).
Task<CommResult<tcp::socket>> connect_first(std::vector<tcp::endpoint> endpoints);

// resolve, then connect_first.
Task<CommResult<tcp::socket>> connect(std::string host, std::uint16_t port);

// A listener on `port` (0: the system picks one) of every IPv4 interface, with address reuse and
// the system's longest listen queue; ConnectionFailed with the system's text when it cannot be
// made.
CommResult<tcp::acceptor> listen(const Executor& executor, std::uint16_t port);

// The port number held by a JSON integer; InvalidSetting "'port' out of range: {}" outside
// 0..65535.
CommResult<std::uint16_t> port_number(const nlohmann::json& integer);

// The "port" member of transport settings: InvalidSetting "'port' is required" when it is no
// integer, else as port_number.
CommResult<std::uint16_t> port_setting(const nlohmann::json& settings);

// Sends every write of a connected socket at once (TCP_NODELAY): a request/response link never
// holds a small write back until the peer acknowledges the one before, which a peer that delays
// its acknowledgements (~40 ms) would make every pipelined request or answer wait for. A system
// that refuses the option only costs latency.
void send_without_delay(tcp::socket& socket);

// The peer of a connected socket as "1.2.3.4:502" or "[::1]:502".
std::string peer_text(const tcp::socket& socket);

}  // namespace wb::tcp_socket
