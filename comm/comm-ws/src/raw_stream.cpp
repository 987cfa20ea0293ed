/*
 * Puts a TCP socket and a TLS stream behind one interface, so that the code above reads and writes
 * without knowing which it has. Both report failures as an error code in the result. The TLS side
 * also keeps its last failure, so that describe() can later turn the bare code back into the full
 * TLS text.
 */
#include "raw_stream.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/tls/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace wb::ws_detail {

namespace asio = boost::asio;

namespace {

// Makes a socket operation return its error code beside the byte count instead of throwing, so the
// end of the stream arrives as an ordinary result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class TcpStream final : public RawStream {
public:
    explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

    Task<IoResult> read_some(std::span<std::uint8_t> buf) override {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
        IoResult out;
        out.ec = ec;
        out.count = n;
        co_return out;
    }

    Task<IoResult> write_some(std::span<const std::uint8_t> bytes) override {
        auto [ec, n] = co_await socket_.async_write_some(asio::buffer(bytes.data(), bytes.size()), kTuple);
        IoResult out;
        out.ec = ec;
        out.count = n;
        co_return out;
    }

    void shutdown_send() override {
        // A socket that is already closed or disconnected gives an error here, and the caller has
        // nothing left to do about it.
        ErrorCode ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }

    void close() override {
        ErrorCode ignored;
        socket_.close(ignored);
    }

    // Asio's get_executor() is not a const member, hence the cast; the socket is not changed.
    Executor get_executor() const override { return const_cast<tcp::socket&>(socket_).get_executor(); }

private:
    tcp::socket socket_;
};

// TlsStream serves one operation at a time; the lock keeps a write from starting while a read
// that was just cancelled is still winding down.
class TlsRaw final : public RawStream {
public:
    explicit TlsRaw(tls::TlsStream stream) : stream_(std::move(stream)) {}

    Task<IoResult> read_some(std::span<std::uint8_t> buf) override {
        // A free lock is taken without suspending. The guard lives until the coroutine ends, so it
        // covers the whole stream operation, and a pending read holds back a write until it
        // completes or is cancelled.
        auto guard = lock_.try_lock();
        if (!guard) guard.emplace(co_await lock_.lock());
        auto got = co_await stream_.read(buf);
        IoResult out;
        if (!got) {
            out.ec = remember(got.error());
        } else if (*got == 0 && !buf.empty()) {
            out.ec = asio::error::eof;
        } else {
            out.count = *got;
        }
        co_return out;
    }

    Task<IoResult> write_some(std::span<const std::uint8_t> bytes) override {
        auto guard = lock_.try_lock();
        if (!guard) guard.emplace(co_await lock_.lock());
        auto put = co_await stream_.write(bytes);
        IoResult out;
        if (!put) out.ec = remember(put.error());
        else out.count = *put;
        co_return out;
    }

    void shutdown_send() override {}
    void close() override {}

    Executor get_executor() const override { return stream_.get_executor(); }

    std::string describe(const ErrorCode& ec) const override {
        // The stored text is used only for the code it was stored with; another code gets its
        // general message.
        if (failure_ && ec == failure_code_) return tls::to_string(*failure_);
        return RawStream::describe(ec);
    }

private:
    // Keeps the newest failure only, so describe() must be asked before a later failure replaces
    // it.
    ErrorCode remember(const tls::TlsIoError& e) {
        failure_ = e;
        failure_code_ = ErrorCode(e.code);
        return failure_code_;
    }

    tls::TlsStream stream_;
    AsyncMutex lock_;
    std::optional<tls::TlsIoError> failure_;
    ErrorCode failure_code_;
};

}  // namespace

std::string RawStream::describe(const ErrorCode& ec) const { return ec.message(); }

std::unique_ptr<RawStream> make_tcp_stream(tcp::socket socket) { return std::make_unique<TcpStream>(std::move(socket)); }

std::unique_ptr<RawStream> make_tls_stream(tls::TlsStream stream) { return std::make_unique<TlsRaw>(std::move(stream)); }

}  // namespace wb::ws_detail
