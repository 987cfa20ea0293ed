#pragma once
// The WebSocket transports: the client (CommType WebSocket) and the server listener (WsServer).
// Both hand out the same kind of link, a WebSocket connection seen as a byte stream:
//
// - write: sends the bytes as one binary message. A closed link refuses with CommError::Io
//   "link closed".
// - read: the payload bytes of incoming text and binary messages in arrival order; what does not
//   fit the buffer stays for the following reads. Pings and pongs are skipped. An empty message
//   yields 0 while the link stays open; the peer's close message yields 0 and closes the link. A
//   cancelled read loses nothing: bytes that arrived meanwhile are returned by the next read.
// - A read or write failure (a protocol violation, a reset, a peer that drops the connection
//   without a close message) closes the link, goes to the CommLog at level Error and fails with
//   CommError::Io carrying the same text.
// - One asynchronous mutex covers the stream for the whole of a read or a write (a write waits
//   while a read waits for a message). `close` only marks the link closed; the connection goes
//   when the link is destroyed, without a close message.
//
// The "wss" forms run over TLS with the settings of wirebench/tls/settings.hpp.

#include "wirebench/core/comm.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wb {

// A server client that has not finished its TLS and WebSocket handshakes within this time is
// dropped.
inline constexpr std::chrono::seconds kWsHandshakeTimeout{10};

// WebSocket (code 5), form "comm.ws.client". Settings: "endpoint" (required text, a ws:// or
// wss:// URI), "subprotocol" (optional text, trimmed; empty means none), and for wss the client
// TLS keys (tlsServerName, tlsVerify, tlsCaFile, tlsClientCertFile, tlsClientKeyFile, tlsAlpn).
class CommWsClientFactory final : public CommFactory {
public:
    CommType comm_type() const override { return CommType::WebSocket; }
    std::string_view view_id() const override { return "comm.ws.client"; }
    bool is_server() const override { return false; }
    // {"endpoint": "ws://127.0.0.1:502"}, plus "subprotocol": "mqtt" when io_type is "mqtt" in any
    // letter case.
    nlohmann::json default_settings(std::string_view io_type) const override;
    // Fails only without a text "endpoint" ("'endpoint' is required"); the endpoint itself is
    // checked by connect.
    CommResult<CommConnectorPtr> create_connector(const nlohmann::json& settings, CommLogPtr log) const override;
};

const CommWsClientFactory& ws_client_factory();

// Opens outgoing WebSocket links; every connect is a fresh attempt. No time limit of its own: the
// caller races it against its deadline, and an abandoned connect drops what it had opened.
class CommWsClientConnector final : public CommConnector {
public:
    // settings: the whole transport settings, read again for the TLS keys of a wss endpoint.
    CommWsClientConnector(std::string endpoint, std::optional<std::string> subprotocol, CommLogPtr log,
                          nlohmann::json settings);

    // Failures:
    // - InvalidSetting "{endpoint}: {why}" for an endpoint that is no URI with a host;
    //   'subprotocol "{}" is not a header value'; "no host in {endpoint}" (wss).
    // - ConnectionFailed, wss: "TLS: {}" (settings, handshake, saving a new pin) and
    //   "{host}:{port}: {}" (TCP); ws: "IO error: {}" (TCP), "URL error: URL scheme not supported"
    //   for a scheme other than ws or wss (before any connection).
    // - ConnectionFailed for a refused opening handshake, among them "WebSocket protocol error:
    //   SubProtocol error: {}" with "Server sent no subprotocol", "Server sent an invalid
    //   subprotocol" or "Server sent a subprotocol but none was requested".
    // Appends "WebSocket connected to: {endpoint}" (level Info) on success.
    Task<CommResult<CommPtr>> connect() override;

    const std::string& endpoint() const { return endpoint_; }
    const std::optional<std::string>& subprotocol() const { return subprotocol_; }

private:
    std::string endpoint_;
    std::optional<std::string> subprotocol_;
    CommLogPtr log_;
    nlohmann::json settings_;
};

// WsServer (code 6), form "comm.ws.server". The host opens its listener with listen; there is no
// client opener.
class CommWsServerFactory final : public CommFactory {
public:
    CommType comm_type() const override { return CommType::WsServer; }
    std::string_view view_id() const override { return "comm.ws.server"; }
    bool is_server() const override { return true; }
    // {"hostname": "0.0.0.0", "port": 502} whatever the IO type.
    nlohmann::json default_settings(std::string_view io_type) const override;
    // Always fails with CommError::Other; the log is released.
    CommResult<CommConnectorPtr> create_connector(const nlohmann::json& settings, CommLogPtr log) const override;
    // CommWsServerConnector::bind with the settings and their "port" (required integer
    // 0..65535, InvalidSetting otherwise); "hostname" is not read.
    Task<CommResult<CommListenerPtr>> listen(nlohmann::json settings, CommLogPtr log) const override;
};

const CommWsServerFactory& ws_server_factory();

// A WebSocket listener on every IPv4 interface. Destroying it drops the clients still in their
// handshakes; links already handed out live on and share the listener's CommLog.
//
// Each client runs its TLS (with "tls": true) and WebSocket handshakes in a task of its own, with
// kWsHandshakeTimeout from the moment it was accepted, so a silent client never holds up the
// others. The first subprotocol a client offers is echoed in the answer.
//
// Log entries: "WebSocket Server TLS certificate fingerprint {}" (Info, bind with TLS),
// "WebSocket Server listening on :{port}{ (wss)}" (Info), "WebSocket client connected: {ip:port}"
// (Info, when accept hands the client out), "WebSocket client {ip:port} refused: {why}" and
// "WebSocket client {ip:port} dropped: no handshake within 10 s" (Refused).
class CommWsServerConnector final : public CommListener {
public:
    // settings: the transport settings, read for "tls" (only JSON true counts) and the server TLS
    // keys (tlsCertFile, tlsKeyFile, tlsClientCaFile; without a certificate and key the generated
    // server identity). Port 0 lets the system choose; the listening entry names the port asked
    // for. Fails with InvalidSetting "TLS: {}" for unusable TLS settings and ConnectionFailed with
    // the system's message when the port cannot be bound.
    static Task<CommResult<std::unique_ptr<CommWsServerConnector>>> bind(nlohmann::json settings, std::uint16_t port,
                                                                        CommLogPtr log);

    ~CommWsServerConnector() override;
    CommWsServerConnector(const CommWsServerConnector&) = delete;
    CommWsServerConnector& operator=(const CommWsServerConnector&) = delete;

    // The next client that completed its handshakes. Clients that fail or stay silent are logged
    // and skipped, so this yields a working link or CommError::Io for a failure of the listener
    // (which stays usable), "listener closed" after close. One call at a time; a cancelled call
    // loses no client.
    Task<CommResult<CommPtr>> accept() override;

    // The port the listener is bound to.
    std::uint16_t port() const override;

    void close() override;

    struct Impl;
    explicit CommWsServerConnector(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace wb
