/*
 * Runs a TLS session over a TCP socket as coroutines. connect and accept build an engine, drive
 * the handshake to its end and hand out a stream only if that succeeds. Afterwards plaintext
 * passes through the engine, while write_out and read_in carry its records to and from the socket.
 * Nothing here takes a lock, and a read may have to send as well, so the caller must keep
 * operations on one stream from overlapping.
 */
#include "wirebench/tls/stream.hpp"

#include "engine.hpp"

#include "wirebench/core/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace wb::tls {

namespace asio = boost::asio;
using detail::Engine;

namespace {

// With as_tuple a socket error comes back as the first tuple element instead of being thrown, so
// each call site can tell end of stream, cancellation and failure apart.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Sets the code alone and leaves the TLS part at its default; failures of the session itself are
// built where they occur, with both parts.
TlsIoError io_failure(std::error_code ec) {
    TlsIoError e;
    e.code = ec;
    return e;
}

}  // namespace

struct TlsStream::Impl {
    Impl(TcpSocket s, std::unique_ptr<Engine> e) : socket(std::move(s)), engine(std::move(e)) {}

    TcpSocket socket;
    std::unique_ptr<Engine> engine;
    std::vector<std::uint8_t> outgoing;

    // Hands every pending record to the socket.
    Task<std::error_code> write_out() {
        engine->take_outgoing(outgoing);
        if (outgoing.empty()) co_return std::error_code{};
        // The asio buffer only points into `outgoing`, so the vector must stay untouched until
        // async_write has finished.
        auto records = asio::buffer(outgoing);
        auto [ec, n] = co_await asio::async_write(socket, records, kAwait);
        if (ec) {
            // Cancelling the operation also surfaces as an error code, so this check comes before
            // the code is returned as an ordinary I/O failure.
            co_await throw_if_cancelled();
            co_return std::error_code(ec);
        }
        outgoing.clear();
        co_return std::error_code{};
    }

    // Reads what the socket has into the session: 0 at the end of the stream.
    Task<std::expected<std::size_t, std::error_code>> read_in() {
        std::span<std::uint8_t> space = engine->input_space();
        auto into = asio::buffer(space.data(), space.size());
        auto [ec, n] = co_await socket.async_read_some(into, kAwait);
        // End of stream is turned into a count of 0 rather than an error; each caller decides what
        // an early end means.
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) {
            co_await throw_if_cancelled();
            co_return std::unexpected(std::error_code(ec));
        }
        engine->input_filled(n);
        co_return n;
    }

    Task<TlsResult<void>> run_handshake() {
        for (;;) {
            auto progress = engine->handshake();
            if (progress == Engine::Progress::Failed) {
                co_await write_out();  // the alert, if the socket still takes it
                co_return std::unexpected(TlsLinkError::tls(tls_error_text(engine->failure())));
            }
            // Sending comes before the look at Done, because the step that completes the handshake
            // can also queue our last records. Returning first would leave the peer waiting for
            // them.
            std::error_code ec = co_await write_out();
            if (ec) co_return std::unexpected(TlsLinkError(CommError::io(ec.message())));
            if (progress == Engine::Progress::Done) co_return TlsResult<void>{};
            if (progress == Engine::Progress::Closed) co_return std::unexpected(TlsLinkError::closed());
            auto n = co_await read_in();
            if (!n) co_return std::unexpected(TlsLinkError(CommError::io(n.error().message())));
            // While the handshake runs, an end of the TCP stream is an error, whereas read treats
            // it as a normal end.
            if (*n == 0) co_return std::unexpected(TlsLinkError::closed());
        }
    }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here rather than in the class because unique_ptr needs the complete Impl to
// destroy it.
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

Task<TlsResult<TlsStream>> TlsStream::connect(TcpSocket tcp, ClientConfigPtr config, std::string server_name) {
    auto engine = Engine::make_client(config, server_name);
    if (!engine) co_return std::unexpected(TlsLinkError::tls(tls_error_text(engine.error())));
    auto impl = std::make_unique<Impl>(std::move(tcp), std::move(*engine));
    auto done = co_await impl->run_handshake();
    if (!done) co_return std::unexpected(done.error());
    co_return TlsStream(std::move(impl));
}

Task<TlsResult<TlsStream>> TlsStream::accept(TcpSocket tcp, ServerConfigPtr config) {
    auto engine = Engine::make_server(config);
    if (!engine) co_return std::unexpected(TlsLinkError::tls(tls_error_text(engine.error())));
    auto impl = std::make_unique<Impl>(std::move(tcp), std::move(*engine));
    auto done = co_await impl->run_handshake();
    if (!done) co_return std::unexpected(done.error());
    co_return TlsStream(std::move(impl));
}

Task<std::expected<std::size_t, TlsIoError>> TlsStream::read(std::span<std::uint8_t> buf) {
    // An empty buffer also yields 0, so callers must not take 0 as the end of the stream unless
    // they offered space.
    if (buf.empty()) co_return std::size_t{0};
    // Moving the stream hands over the pointer and leaves the Impl where it is, so this reference
    // survives such a move.
    Impl& s = *impl_;
    for (;;) {
        auto r = s.engine->read(buf);
        switch (r.kind) {
        case Engine::ReadResult::Kind::Data: co_return r.count;
        case Engine::ReadResult::Kind::Closed: co_return std::size_t{0};
        case Engine::ReadResult::Kind::Error:
            co_return std::unexpected(TlsIoError{std::make_error_code(std::errc::io_error), TlsError::other(r.text)});
        case Engine::ReadResult::Kind::Failed: {
            // The engine may have queued an alert for the peer. Its send result is dropped so that
            // the session failure is what gets reported.
            co_await s.write_out();
            TlsIoError e{std::make_error_code(std::errc::bad_message), s.engine->failure()};
            co_return std::unexpected(std::move(e));
        }
        case Engine::ReadResult::Kind::NeedInput: break;
        }
        // Processing input can queue an answer. It has to leave before we wait for more input, or
        // both sides could end up waiting for each other.
        if (s.engine->has_outgoing()) {
            std::error_code ec = co_await s.write_out();
            if (ec) co_return std::unexpected(io_failure(ec));
        }
        auto n = co_await s.read_in();
        if (!n) co_return std::unexpected(io_failure(n.error()));
        // A peer that just closes its TCP connection ends the stream like a close_notify.
        if (*n == 0) co_return std::size_t{0};
    }
}

Task<std::expected<std::size_t, TlsIoError>> TlsStream::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) co_return std::size_t{0};
    Impl& s = *impl_;
    auto taken = s.engine->write(bytes);
    if (!taken)
        co_return std::unexpected(TlsIoError{std::make_error_code(std::errc::io_error), TlsError::other(taken.error())});
    // The count covers plaintext, not records, and is all or nothing: 100 bytes return 100 once
    // their records are written, and a socket error returns no partial count.
    std::error_code ec = co_await s.write_out();
    if (ec) co_return std::unexpected(io_failure(ec));
    co_return bytes.size();
}

Task<std::expected<void, TlsIoError>> TlsStream::flush() {
    // write already sends its own records, so this matters for those queued while reading: a read
    // that returns data does not send them first.
    std::error_code ec = co_await impl_->write_out();
    if (ec) co_return std::unexpected(io_failure(ec));
    co_return std::expected<void, TlsIoError>{};
}

Executor TlsStream::get_executor() const { return impl_->socket.get_executor(); }

}  // namespace wb::tls
