// The client connection over an Asio TCP socket.

#include "wirebench/wcf/transport.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/error.hpp"
#include "wirebench/wcf/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

namespace wb::wcf {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Holds the state of one connection and the coroutines that work on it. Reads append to `in`
// through fill(), the parsers look at pending(), and take() drops what a parser has used, so bytes
// that arrive beyond one reply or record wait there for the next call. The buffer and its position
// are shared without a lock, so only one read may run at a time.
struct NetTcpConnection::Impl {
    explicit Impl(Executor ex) : socket(ex) {}
    tcp::socket socket;
    std::string via;
    std::optional<Duration> timeout;
    SessionDictionary dict;
    Bytes in;              // received bytes not yet taken
    std::size_t in_pos = 0;  // start of the untaken bytes in `in`

    // The span points into `in`, so a later take() or fill() can invalidate it; fetch it again
    // after either.
    std::span<const std::uint8_t> pending() const { return std::span(in).subspan(in_pos); }
    // `n` must not exceed pending().size(), since the position is advanced without a check.
    void take(std::size_t n) {
        in_pos += n;
        // Moves the rest to the front only once it is worth it, so many small records cost no copies.
        if (in_pos == in.size()) {
            in.clear();
            // Moving only when over half the buffer is used means fewer bytes are copied than
            // dropped. With 200000 bytes held, a position of 70000 stays as it is, while 110000
            // moves the last 90000 to the front.
            in_pos = 0;
        } else if (in_pos > 65536 && in_pos * 2 > in.size()) {
            in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(in_pos));
            in_pos = 0;
        }
    }

    bool ended = false;  // the peer ended the stream: a read after that would wait for nothing

    // Reads more bytes; 0 at the end of the stream. `hint` is how many bytes are still missing.
    Task<std::expected<std::size_t, WcfError>> fill(std::size_t hint) {
        if (ended) co_return 0;
        // The hint only ever enlarges the read: 0 or 203 still offers 65536 bytes of room, and
        // 134468 offers exactly that. The read completes with whatever has arrived, so callers
        // loop.
        const std::size_t chunk = std::max<std::size_t>(hint, 65536);
        const std::size_t old = in.size();
        in.resize(old + chunk);
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(in.data() + old, chunk), asio::as_tuple(asio::use_awaitable));
        // Trimming comes before the error checks, so that on failure or cancellation the unfilled
        // tail is not left behind to be parsed as received data.
        in.resize(old + n);
        if (ec == asio::error::eof) {
            ended = true;
            co_return 0;
        }
        if (ec) {
            // Runs first so that a cancelled operation can leave through it instead of being
            // reported as an I/O error.
            co_await throw_if_cancelled();
            co_return std::unexpected(WcfError::io_error(ec.message()));
        }
        co_return n;
    }

    // The span is only a view, so the caller must keep the bytes alive until the write has
    // finished.
    Task<std::expected<void, WcfError>> write_all(std::span<const std::uint8_t> bytes) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_await throw_if_cancelled();
            co_return std::unexpected(WcfError::io_error(ec.message()));
        }
        if (n != bytes.size()) co_return std::unexpected(WcfError::io_error("write zero", IoErrorKind::WriteZero));
        co_return std::expected<void, WcfError>{};
    }

    // Checks the buffer before each read and takes only the bytes of the reply itself, leaving
    // anything after it for read_record().
    Task<std::expected<void, WcfError>> await_preamble_ack() {
        for (;;) {
            auto r = check_preamble_reply(pending());
            if (!r) co_return std::unexpected(r.error());
            if (*r) {
                take(**r);
                co_return std::expected<void, WcfError>{};
            }
            auto n = co_await fill(0);
            if (!n) co_return std::unexpected(n.error());
            if (*n == 0) {
                // Leftover bytes mean the stream stopped inside a reply; an empty buffer means the
                // peer closed without answering.
                const bool in_fault = !pending().empty();
                co_return std::unexpected(WcfError::io_error(in_fault ? "early eof" : "unexpected end of file",
                                                             IoErrorKind::UnexpectedEof));
            }
        }
    }

    // The framed payload of the next record (session header included).
    Task<std::expected<Bytes, WcfError>> read_record() {
        // The buffer is tried before the socket, because one read may have brought several records
        // and waiting for more could then block needlessly.
        for (;;) {
            auto frame = extract_sized_envelope(pending());
            if (!frame) co_return std::unexpected(frame.error());
            if (*frame) {
                // The payload is a view into `in`, so it is copied out before take() can move or
                // clear those bytes.
                Bytes payload((*frame)->payload.begin(), (*frame)->payload.end());
                take((*frame)->consumed);
                co_return payload;
            }
            // Ask for the whole rest of a big record at once.
            std::size_t missing = 0;
            auto p = pending();
            if (!p.empty()) {
                if (auto len = read_7bit_int(p.subspan(1)); len && *len) {
                    // One type byte, the length field and the payload, less what is already here.
                    // For a payload of 200000 bytes the length field takes 3, so the record is
                    // 200004; with 65536 held, 134468 are missing.
                    missing = 1 + (*len)->length + (*len)->value - p.size();
                }
            }
            auto n = co_await fill(missing);
            if (!n) co_return std::unexpected(n.error());
            if (*n == 0) {
                // The text tells a stream cut inside a payload from one that ended before a full
                // record header; the error kind is the same.
                const bool in_payload = envelope_header_complete(pending());
                co_return std::unexpected(WcfError::io_error(in_payload ? "early eof" : "unexpected end of file",
                                                             IoErrorKind::UnexpectedEof));
            }
        }
    }
};

// The cast drops fractions, so 2.9 ms is reported as 2.
std::string timeout_text(Duration timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    return to_string(CommError::timeout(static_cast<std::uint64_t>(ms)));
}

// These members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from connection holds a null `impl_`, so its other methods must not be called.
NetTcpConnection::NetTcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NetTcpConnection::NetTcpConnection(NetTcpConnection&&) noexcept = default;
NetTcpConnection& NetTcpConnection::operator=(NetTcpConnection&&) noexcept = default;
NetTcpConnection::~NetTcpConnection() = default;

const std::string& NetTcpConnection::via() const { return impl_->via; }
SessionDictionary& NetTcpConnection::dictionary() { return impl_->dict; }
const SessionDictionary& NetTcpConnection::dictionary() const { return impl_->dict; }

Task<std::expected<NetTcpConnection, WcfError>> NetTcpConnection::connect(std::string address, std::uint16_t port,
                                                                          std::string via,
                                                                          std::optional<Duration> timeout) {
    auto ex = co_await asio::this_coro::executor;
    auto impl = std::make_unique<Impl>(ex);
    impl->via = via;
    impl->timeout = timeout;
    boost::system::error_code parse_ec;
    // Parses a literal IP address only; a host name is not looked up and ends in an error here.
    const auto ip = asio::ip::make_address(address, parse_ec);
    if (parse_ec) co_return std::unexpected(WcfError::io_error(parse_ec.message()));
    const tcp::endpoint endpoint(ip, port);

    // `impl` stays owned by this coroutine while the steps run, so the raw pointer remains valid
    // until ownership passes to the returned connection.
    Impl* raw = impl.get();
    auto steps = [](Impl* c, tcp::endpoint ep) -> Task<std::expected<void, WcfError>> {
        auto [ec] = co_await c->socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_await throw_if_cancelled();
            co_return std::unexpected(WcfError::io_error(ec.message()));
        }
        // Every record leaves with its write: a small one held back until the service
        // acknowledges the one before would wait for its delayed ACK.
        boost::system::error_code ignored;
        // A failure here is ignored, as the connection works without the option, only with more
        // delay.
        c->socket.set_option(tcp::no_delay(true), ignored);
        // The whole preamble goes out as one write.
        const Bytes preamble = preamble_bytes(c->via);
        auto written = co_await c->write_all(preamble);
        if (!written) co_return written;
        co_return co_await c->await_preamble_ack();
    };
    std::expected<void, WcfError> result;
    if (timeout) {
        // One limit covers connecting, sending the preamble and waiting for the reply together.
        // The outer result tells whether time ran out, the inner one how the steps ended.
        auto done = co_await with_timeout(steps(raw, endpoint), *timeout);
        if (!done) co_return std::unexpected(WcfError::io_error(timeout_text(*timeout), IoErrorKind::TimedOut));
        result = std::move(*done);
    } else {
        result = co_await steps(raw, endpoint);
    }
    if (!result) co_return std::unexpected(result.error());
    co_return NetTcpConnection(std::move(impl));
}

Task<std::expected<void, WcfError>> NetTcpConnection::write_sized_envelope(std::span<const std::uint8_t> message) {
    // The record is a local, which keeps its bytes alive across the awaited write.
    const Bytes record = sized_envelope(message);
    co_return co_await impl_->write_all(record);
}

Task<std::expected<Bytes, WcfError>> NetTcpConnection::read_sized_envelope() {
    std::expected<Bytes, WcfError> payload;
    if (impl_->timeout) {
        auto done = co_await with_timeout(impl_->read_record(), *impl_->timeout);
        if (!done) co_return std::unexpected(WcfError::io_error(timeout_text(*impl_->timeout), IoErrorKind::TimedOut));
        payload = std::move(*done);
    } else {
        payload = co_await impl_->read_record();
    }
    if (!payload) co_return std::unexpected(payload.error());
    // Parsing waits for a complete record and is given the connection's dictionary, so headers are
    // handled in the order the records arrive.
    co_return parse_session_header(impl_->dict, std::move(*payload));
}

// Sends the end record without waiting for a reply; the socket itself stays open until Impl is
// destroyed.
Task<std::expected<void, WcfError>> NetTcpConnection::close() {
    static constexpr std::uint8_t kEnd[] = {kRecordEnd};
    co_return co_await impl_->write_all(kEnd);
}

}  // namespace wb::wcf
