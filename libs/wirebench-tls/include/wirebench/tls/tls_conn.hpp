#pragma once
// TLS over a plain byte stream that is not a Comm (the S7 Plus transport): send and receive
// plaintext, one task at a time. Failures carry the engine's own text, not the user sentence.

#include "wirebench/core/comm.hpp"
#include "wirebench/tls/tls_comm.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace wb::tls {

// The stream underneath: read (0 at the end) and write-all.
class TlsByteStream {
public:
    virtual ~TlsByteStream() = default;
    virtual Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
    virtual Task<CommResult<void>> write_all(std::span<const std::uint8_t> bytes) = 0;
};

class TlsConn {
public:
    static constexpr std::size_t kReadBufferSize = 16384;

    // `conn` is normally a client connection made with the verifier of the caller's choice.
    TlsConn(TlsConnection conn, std::unique_ptr<TlsByteStream> stream);
    TlsConn(TlsConn&&) noexcept;
    TlsConn& operator=(TlsConn&&) noexcept;
    ~TlsConn();

    Task<TlsResult<void>> handshake();
    // Hands the whole buffer to the session and transmits its records.
    Task<TlsResult<void>> send(std::span<const std::uint8_t> plaintext);
    // Plaintext bytes; 0 after the peer's close_notify; Closed when the stream ends without it.
    Task<TlsResult<std::size_t>> receive(std::span<std::uint8_t> buf);

    // Transmits every pending record.
    Task<TlsResult<void>> write_tls();
    // Reads once from the stream and processes what arrived; the byte count.
    Task<TlsResult<std::size_t>> read_tls();

private:
    std::unique_ptr<detail::Engine> engine_;
    std::unique_ptr<TlsByteStream> stream_;
};

}  // namespace wb::tls
