#pragma once
// The TCP transports: the client (CommType TcpClient) and the server listener (TcpServer).
// Both hand out their connected streams as the same kind of link:
//
// - read: waits for data (or the end of the stream) and returns what is there, at most the
//   buffer's size; 0 once the peer closed or the link is closed. A cancelled read takes nothing.
// - write: sends every byte. A closed link refuses with CommError::Io "link closed".
// - A read or write failure closes the link, goes to the CommLog at level Error and fails with
//   CommError::Io carrying the same text. `close` only marks the link closed; the socket goes
//   when the link is destroyed.
// - One asynchronous mutex covers the stream for the whole of a read or a write (a write waits
//   while a read waits for data).
// - Every write leaves at once (TCP_NODELAY): a small write is never held back until the peer
//   acknowledges the one before, which would make pipelined requests and answers wait for the
//   peer's delayed ACK (~40 ms). No other socket option is changed, unless a server asks for
//   prompt acknowledgements with tcp_set_quick_ack.

#include "wirebench/core/comm.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wb {

// Used when a connection's settings give no "connectTimeoutMs".
inline constexpr std::int64_t kDefaultConnectTimeoutMs = 5000;

// TcpClient (code 1), form "comm.tcp.client". Settings: "hostname" (required text), "port"
// (required integer 0..65535), "connectTimeoutMs" (absent: 5000; 0 or below: no limit).
class CommTcpClientFactory final : public CommFactory {
public:
    CommType comm_type() const override { return CommType::TcpClient; }
    std::string_view view_id() const override { return "comm.tcp.client"; }
    bool is_server() const override { return false; }
    // {"hostname": "127.0.0.1", "port": 102 for the S7 drivers, 48898 for ADS, 3001 for Barcode,
    // else 502}.
    nlohmann::json default_settings(std::string_view io_type) const override;
    CommResult<CommConnectorPtr> create_connector(const nlohmann::json& settings, CommLogPtr log) const override;
};

const CommTcpClientFactory& tcp_client_factory();

// Opens outgoing TCP links; every connect is a fresh attempt.
class CommTcpClientConnector final : public CommConnector {
public:
    // connect_timeout_ms: none means no limit.
    CommTcpClientConnector(std::string host, std::uint16_t port, std::optional<std::uint64_t> connect_timeout_ms,
                           CommLogPtr log);

    // Tries every address of the host in the resolver's order; the first that accepts wins.
    // Fails with CommError::ConnectionFailed: the last address's error, "could not resolve to
    // any address", or "{host}:{port} did not answer within {s} s" when the timeout passed.
    // Appends "TCP Client connected to: {host}:{port}" (level Info) on success.
    Task<CommResult<CommPtr>> connect() override;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    std::optional<std::uint64_t> connect_timeout_ms() const { return timeout_ms_; }

private:
    std::string host_;
    std::uint16_t port_;
    std::optional<std::uint64_t> timeout_ms_;
    CommLogPtr log_;
};

// TcpServer (code 2), form "comm.tcp.server". The host opens its listener with listen; there is
// no client opener.
class CommTcpServerFactory final : public CommFactory {
public:
    CommType comm_type() const override { return CommType::TcpServer; }
    std::string_view view_id() const override { return "comm.tcp.server"; }
    bool is_server() const override { return true; }
    // {"hostname": "0.0.0.0", "port": 102 for the S7 drivers, else 502}.
    nlohmann::json default_settings(std::string_view io_type) const override;
    // Always fails with CommError::Other; the log is released.
    CommResult<CommConnectorPtr> create_connector(const nlohmann::json& settings, CommLogPtr log) const override;
    // CommTcpServerConnector::bind on the settings' "port" (required integer 0..65535,
    // InvalidSetting otherwise); "hostname" is not read, the listener takes every interface.
    Task<CommResult<CommListenerPtr>> listen(nlohmann::json settings, CommLogPtr log) const override;
};

const CommTcpServerFactory& tcp_server_factory();

// For a server whose clients wait for each answer: what the peer sends after our last write is
// acknowledged as soon as it is read, instead of after the system's delayed-ACK wait
// (TCP_QUICKACK, armed again after every write, since the system drops it whenever we send). A
// peer that holds its next small write until its last one is acknowledged (Nagle, on by default
// in most clients) then never waits ~40 ms for it when we have nothing to send in between.
// Applies to a link this library made, or to a wrapper around one that hands on its aux() (the
// reply deadline and the host's idle rule do), before its first read or write; false, changing
// nothing, for any other link. A system that refuses the option only costs latency.
bool tcp_set_quick_ack(Comm& link);

// The descriptor of the socket under a link this library made (or a wrapper around one that hands
// on its aux()), for asking the system about the connection (how much waits unread, when data last
// came), never for reading, writing or closing it; none for any other link. The number is the
// link's while the link lives; take it before the link is handed to a task on another thread.
std::optional<int> tcp_descriptor(Comm& link);

// A listening socket on every IPv4 interface. Accepted links live on independently and share the
// listener's CommLog.
class CommTcpServerConnector final : public CommListener {
public:
    // Port 0 lets the system choose. Fails with CommError::ConnectionFailed (port in use, no
    // permission) without touching the log; on success appends "TCP Server listening on :{port}"
    // (level Info) naming the port actually bound.
    static Task<CommResult<std::unique_ptr<CommTcpServerConnector>>> bind(std::uint16_t port, CommLogPtr log);

    ~CommTcpServerConnector() override;
    CommTcpServerConnector(const CommTcpServerConnector&) = delete;
    CommTcpServerConnector& operator=(const CommTcpServerConnector&) = delete;

    // The next client; appends "TCP Client connected: {ip:port}" (level Info). A failure is
    // CommError::Io and leaves the listener usable; after close "listener closed".
    Task<CommResult<CommPtr>> accept() override;

    // The port the listener is bound to.
    std::uint16_t port() const override;

    void close() override;

    struct Impl;
    explicit CommTcpServerConnector(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace wb
