#pragma once
// TLS over any Comm: the engine keeps the session in memory and TlsComm moves the records between
// it and the link underneath. TlsComm is itself a Comm, client or server.

#include "wirebench/core/async.hpp"
#include "wirebench/core/comm.hpp"
#include "wirebench/tls/error.hpp"
#include "wirebench/tls/settings.hpp"

#include <memory>
#include <string_view>

namespace wb::tls {

namespace detail {
class Engine;
}

// A TLS session that has not started yet, in the client or the server role.
class TlsConnection {
public:
    // A refusal by the engine is Tls with tls_error_text.
    static TlsResult<TlsConnection> client(const ClientConfigPtr& config, std::string_view server_name);
    static TlsResult<TlsConnection> client(const ClientTls& tls) { return client(tls.config, tls.server_name); }
    static TlsResult<TlsConnection> server(const ServerConfigPtr& config);
    static TlsResult<TlsConnection> server(const ServerTls& tls) { return server(tls.config); }

    TlsConnection(TlsConnection&&) noexcept;
    TlsConnection& operator=(TlsConnection&&) noexcept;
    ~TlsConnection();

private:
    friend class TlsComm;
    friend class TlsConn;
    friend class TlsStream;
    explicit TlsConnection(std::unique_ptr<detail::Engine> engine);
    std::unique_ptr<detail::Engine> engine_;
};

class TlsComm final : public Comm {
public:
    // Runs the handshake over `inner`. Errors: the inner link's CommError unchanged; Closed when
    // the link ends first; Tls with tls_error_text when the handshake fails (the alert is sent).
    // After a client handshake with pinning, call save_new_pins.
    static Task<TlsResult<std::unique_ptr<TlsComm>>> handshake(CommPtr inner, TlsConnection conn);

    ~TlsComm() override;

    // 0 at the end of the stream, after the peer's close_notify, when the link ends, after close
    // and after a TLS failure; a failure seen by this read is Other "TLS: {text}" and fails the session.
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
    // Completes when the records carrying the bytes were written to the link; Other "TLS session
    // failed" after a failure, Io "link closed" after close.
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override;
    bool is_connected() const override;
    // Queues a close_notify (not sent) and closes the link underneath.
    void close() override;
    Task<void> discard_input() override;
    Task<void> drain_input(Duration quiet) override;
    // Sends close_notify and waits up to 500 ms for the peer's answer.
    Task<void> shutdown() override;

    struct State;

private:
    explicit TlsComm(std::shared_ptr<State> st) : st_(std::move(st)) {}
    std::shared_ptr<State> st_;
};

}  // namespace wb::tls
