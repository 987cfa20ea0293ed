/*
 * Drives a TLS session over an abstract byte stream for a caller that runs one operation at a
 * time, as no lock is taken. handshake must succeed first; then send encrypts and writes, and
 * receive alternates between asking the engine for plaintext and feeding it through read_tls.
 * Unlike the other TLS wrappers here, receive reports a stream that ends without a closing message
 * as an error.
 */
#include "wirebench/tls/tls_conn.hpp"

#include "engine.hpp"

namespace wb::tls {

using detail::Engine;

TlsConn::TlsConn(TlsConnection conn, std::unique_ptr<TlsByteStream> stream)
    : engine_(std::move(conn.engine_)), stream_(std::move(stream)) {
    // Matches the limit read_tls puts on a single read from the stream.
    engine_->set_input_capacity(kReadBufferSize);
}

TlsConn::TlsConn(TlsConn&&) noexcept = default;
TlsConn& TlsConn::operator=(TlsConn&&) noexcept = default;
TlsConn::~TlsConn() = default;

Task<TlsResult<void>> TlsConn::write_tls() {
    std::vector<std::uint8_t> records;
    // Loops until the engine has nothing queued, so on success the stream has accepted every
    // record, including any queued during a write.
    while (engine_->has_outgoing()) {
        engine_->take_outgoing(records);
        std::span<const std::uint8_t> view(records);
        auto written = co_await stream_->write_all(view);
        if (!written) co_return std::unexpected(TlsLinkError(written.error()));
        records.clear();
    }
    co_return TlsResult<void>{};
}

Task<TlsResult<std::size_t>> TlsConn::read_tls() {
    std::span<std::uint8_t> space = engine_->input_space();
    if (space.size() > kReadBufferSize) space = space.first(kReadBufferSize);
    auto n = co_await stream_->read(space);
    if (!n) co_return std::unexpected(TlsLinkError(n.error()));
    // An end of the stream becomes an error here, so a successful result is never 0.
    if (*n == 0) co_return std::unexpected(TlsLinkError::closed());
    engine_->input_filled(*n);
    // Let the session process what arrived now, so a bad record fails here.
    if (engine_->handshaking()) {
        auto progress = engine_->handshake();
        if (progress == Engine::Progress::Failed)
            co_return std::unexpected(TlsLinkError::tls(engine_->failure().engine_text));
        if (progress == Engine::Progress::Closed) co_return std::unexpected(TlsLinkError::closed());
    }
    co_return *n;
}

Task<TlsResult<void>> TlsConn::handshake() {
    // The first step runs before any input, since a client has to speak first.
    auto progress = engine_->handshake();
    for (;;) {
        if (progress == Engine::Progress::Failed) {
            co_await write_tls();  // the alert, if the stream still takes it
            co_return std::unexpected(TlsLinkError::tls(engine_->failure().engine_text));
        }
        if (progress == Engine::Progress::Closed) co_return std::unexpected(TlsLinkError::closed());
        auto sent = co_await write_tls();
        if (!sent) co_return std::unexpected(sent.error());
        if (progress == Engine::Progress::Done) co_return TlsResult<void>{};
        auto got = co_await read_tls();
        if (!got) {
            // Only a session failure can have queued an alert, so write_tls runs for that case
            // alone; link errors and closure are passed on unchanged.
            if (auto* t = got.error().tls_failure()) {
                co_await write_tls();
                co_return std::unexpected(TlsLinkError::tls(t->text));
            }
            co_return std::unexpected(got.error());
        }
        // read_tls may already have finished the handshake. Done then sends the loop round once
        // more, where write_tls delivers the last records before success is returned.
        progress = engine_->handshaking() ? engine_->handshake() : Engine::Progress::Done;
    }
}

Task<TlsResult<void>> TlsConn::send(std::span<const std::uint8_t> plaintext) {
    auto taken = engine_->write(plaintext);
    if (!taken) co_return std::unexpected(TlsLinkError::tls(taken.error()));
    // Success means the stream took all records for this plaintext, not that the peer has read
    // them.
    co_return co_await write_tls();
}

Task<TlsResult<std::size_t>> TlsConn::receive(std::span<std::uint8_t> buf) {
    if (buf.empty()) co_return std::size_t{0};
    for (;;) {
        auto r = engine_->read(buf);
        switch (r.kind) {
        case Engine::ReadResult::Kind::Data: co_return r.count;
        // The engine saw the session closed, so this 0 is a proper end; an empty `buf` gives 0
        // too.
        case Engine::ReadResult::Kind::Closed: co_return std::size_t{0};
        case Engine::ReadResult::Kind::Failed: {
            // Sends a queued alert, if there is one, before the failure is returned.
            co_await write_tls();
            co_return std::unexpected(TlsLinkError::tls(engine_->failure().engine_text));
        }
        case Engine::ReadResult::Kind::Error: co_return std::unexpected(TlsLinkError::tls(r.text));
        case Engine::ReadResult::Kind::NeedInput: break;
        }
        auto got = co_await read_tls();
        if (!got) co_return std::unexpected(got.error());
        auto sent = co_await write_tls();
        if (!sent) co_return std::unexpected(sent.error());
    }
}

}  // namespace wb::tls
