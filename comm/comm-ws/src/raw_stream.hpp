#pragma once
// The byte stream under a WebSocket connection: a plain TCP socket or a TlsStream.

#include "wirebench/core/task.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace wb::tls {
class TlsStream;
}

namespace wb::ws_detail {

using boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

struct IoResult {
    ErrorCode ec;
    std::size_t count = 0;
};

class RawStream {
public:
    virtual ~RawStream() = default;

    // What is there, at most buf.size() bytes; eof at the end of the stream. Honours the awaiting
    // coroutine's cancellation, and a cancelled read takes nothing from the stream.
    virtual Task<IoResult> read_some(std::span<std::uint8_t> buf) = 0;
    // At least one byte of a non-empty buffer, or an error.
    virtual Task<IoResult> write_some(std::span<const std::uint8_t> bytes) = 0;
    // Tells the peer that nothing more will be sent, where the stream can (TCP).
    virtual void shutdown_send() = 0;
    // Ends the connection now; pending operations fail. The TLS stream lets its socket go with
    // the stream itself.
    virtual void close() = 0;
    virtual Executor get_executor() const = 0;
    // The text of a failure this stream reported: the TLS failure behind an invalid-data error,
    // else the error's own text.
    virtual std::string describe(const ErrorCode& ec) const;
};

std::unique_ptr<RawStream> make_tcp_stream(tcp::socket socket);
std::unique_ptr<RawStream> make_tls_stream(tls::TlsStream stream);

}  // namespace wb::ws_detail
