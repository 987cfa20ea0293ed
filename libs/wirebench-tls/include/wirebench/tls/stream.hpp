#pragma once
// TLS directly over a TCP socket, client or server: the byte stream under a "wss" WebSocket.
// The socket's readiness drives it; nothing blocks a thread. One task at a time.

#include "wirebench/core/task.hpp"
#include "wirebench/tls/error.hpp"
#include "wirebench/tls/settings.hpp"

#include <boost/asio/ts/netfwd.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace wb::tls {

using TcpSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::any_io_executor>;

class TlsStream {
public:
    // Errors: Tls when the engine refuses the session or the handshake fails; Closed when the
    // peer closes during the handshake; a carried CommError::Io for socket errors.
    static Task<TlsResult<TlsStream>> connect(TcpSocket tcp, ClientConfigPtr config, std::string server_name);
    static Task<TlsResult<TlsStream>> accept(TcpSocket tcp, ServerConfigPtr config);

    TlsStream(TlsStream&&) noexcept;
    TlsStream& operator=(TlsStream&&) noexcept;
    // Closes the socket at once; no close_notify is sent.
    ~TlsStream();

    // Plaintext bytes; 0 for an empty buffer and at the end of the stream (with or without the
    // peer's close_notify). A TLS failure is invalid data carrying the TlsError.
    Task<std::expected<std::size_t, TlsIoError>> read(std::span<std::uint8_t> buf);
    // The number of plaintext bytes taken (all of them, once their records reached the socket).
    Task<std::expected<std::size_t, TlsIoError>> write(std::span<const std::uint8_t> bytes);
    // Completes when every buffered record has been handed to the socket.
    Task<std::expected<void, TlsIoError>> flush();

    Executor get_executor() const;

    struct Impl;

private:
    explicit TlsStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace wb::tls
