/*
 * Puts TLS on top of another comm link so that callers read and write plaintext. TlsConnection
 * prepares an engine without any I/O, and TlsComm::handshake takes that engine over and yields a
 * TlsComm once the session is up. Reading and writing may overlap: a mutex guards short engine
 * calls, and two async locks keep one reader and one sender active at a time. Everything lives in
 * a shared State that coroutines hold by shared_ptr. For an orderly end, shutdown has to run
 * before close, because its final reads stop at once on a closed session.
 */
#include "wirebench/tls/tls_comm.hpp"

#include "engine.hpp"

#include <chrono>
#include <mutex>

namespace wb::tls {

using detail::Engine;

// ---------------------------------------------------------------------------------------------
// TlsConnection

TlsConnection::TlsConnection(std::unique_ptr<Engine> engine) : engine_(std::move(engine)) {}
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;
TlsConnection::~TlsConnection() = default;

TlsResult<TlsConnection> TlsConnection::client(const ClientConfigPtr& config, std::string_view server_name) {
    auto engine = Engine::make_client(config, server_name);
    if (!engine) return std::unexpected(TlsLinkError::tls(tls_error_text(engine.error())));
    return TlsConnection(std::move(*engine));
}

TlsResult<TlsConnection> TlsConnection::server(const ServerConfigPtr& config) {
    auto engine = Engine::make_server(config);
    if (!engine) return std::unexpected(TlsLinkError::tls(tls_error_text(engine.error())));
    return TlsConnection(std::move(*engine));
}

// ---------------------------------------------------------------------------------------------
// TlsComm

namespace {

constexpr std::size_t kInnerReadSize = 16384 + 512;  // a whole record of maximum size
// Size of the scratch buffer for plaintext that shutdown reads and throws away.
constexpr std::size_t kDrainSize = 512;
constexpr auto kShutdownWait = std::chrono::milliseconds(500);

}  // namespace

// Locks are taken in the order read_lock, write_lock, mutex; a reader that has to answer the peer
// takes all three levels. Taking them in another order could deadlock.
struct TlsComm::State {
    State(std::unique_ptr<Engine> e, CommPtr link) : engine(std::move(e)), inner(std::move(link)) {
        engine->set_input_capacity(kInnerReadSize);
    }

    std::mutex mutex;  // guards engine; never held across a co_await
    std::unique_ptr<Engine> engine;
    // Atomic, so that is_connected and the entry checks can look at it without the mutex.
    std::atomic<bool> failed{false};
    std::atomic<bool> closed{false};  // by our own close: reads end, writes are refused
    CommPtr inner;
    // Held for a whole read, link wait included, so the input space one reader got from the engine
    // is not handed to a second one.
    AsyncMutex read_lock;
    AsyncMutex write_lock;       // one transmission at a time; owns `outgoing`
    std::vector<std::uint8_t> outgoing;
};

namespace {

using State = TlsComm::State;

// Moves the session's pending records out and writes them to the link, in the order they left
// the session.
Task<TlsResult<void>> flush_locked(std::shared_ptr<State> st) {
    // The lock covers both taking the records and writing them. TLS numbers its records
    // implicitly, so if a second sender could slip in between, records could arrive out of order
    // and the peer would fail to decrypt them.
    auto guard = co_await st->write_lock.lock();
    {
        std::lock_guard lock(st->mutex);
        st->engine->take_outgoing(st->outgoing);
    }
    // Can happen after waiting for the lock: if writes A and B both reached the engine before A
    // took the records, A sends both sets and B finds nothing left.
    if (st->outgoing.empty()) co_return TlsResult<void>{};
    std::span<const std::uint8_t> records(st->outgoing);
    auto written = co_await st->inner->write(records);
    if (!written) co_return std::unexpected(TlsLinkError(written.error()));
    st->outgoing.clear();
    co_return TlsResult<void>{};
}

// Marks the session failed and sends the alert the engine queued, if the link still takes it.
Task<TlsLinkError> fail_session(std::shared_ptr<State> st, TlsError error) {
    // Set before the send suspends, so reads and writes that start meanwhile already see the
    // failure.
    st->failed = true;
    // The result is ignored, since the TLS error is the one worth reporting.
    co_await flush_locked(st);
    co_return TlsLinkError::tls(tls_error_text(error));
}

// A free function on State, so that shutdown can reuse it. The flags are checked on entry only.
// The call that hits a session failure gets the error, and later reads return 0.
Task<CommResult<std::size_t>> read_plain(std::shared_ptr<State> st, std::span<std::uint8_t> buf) {
    if (st->failed || st->closed) co_return 0;
    if (buf.empty()) co_return 0;
    auto guard = co_await st->read_lock.lock();
    for (;;) {
        Engine::ReadResult r;
        bool transmit = false;
        {
            std::lock_guard lock(st->mutex);
            r = st->engine->read(buf);
            // Sampled under the same lock as the read, so it includes whatever that read caused
            // the engine to queue.
            transmit = st->engine->has_outgoing();
        }
        switch (r.kind) {
        case Engine::ReadResult::Kind::Data: co_return r.count;
        case Engine::ReadResult::Kind::Closed: co_return 0;
        case Engine::ReadResult::Kind::Error: co_return fail(CommError::other(r.text));
        case Engine::ReadResult::Kind::Failed: {
            TlsError error;
            {
                std::lock_guard lock(st->mutex);
                error = st->engine->failure();
            }
            TlsLinkError e = co_await fail_session(st, error);
            co_return fail(comm_error_from_tls(e));
        }
        case Engine::ReadResult::Kind::NeedInput: break;
        }
        if (transmit) {
            // The session may owe the peer an answer (a key update, for one).
            auto sent = co_await flush_locked(st);
            if (!sent) co_return fail(comm_error_from_tls(sent.error()));
        }
        std::span<std::uint8_t> space;
        {
            std::lock_guard lock(st->mutex);
            space = st->engine->input_space();
        }
        // The mutex is free during this wait, so writers can go on using the engine while the peer
        // is silent.
        auto n = co_await st->inner->read(space);
        if (!n) co_return fail(n.error());
        if (*n == 0) co_return 0;
        // This lock ends with the loop body, before the next pass locks the same non-recursive
        // mutex again.
        std::lock_guard lock(st->mutex);
        st->engine->input_filled(*n);
    }
}

}  // namespace

Task<TlsResult<std::unique_ptr<TlsComm>>> TlsComm::handshake(CommPtr inner, TlsConnection conn) {
    // Takes the engine out of `conn`, which has no session left afterwards, whether or not the
    // handshake succeeds.
    auto st = std::make_shared<State>(std::move(conn.engine_), std::move(inner));
    for (;;) {
        Engine::Progress progress;
        {
            std::lock_guard lock(st->mutex);
            progress = st->engine->handshake();
        }
        if (progress == Engine::Progress::Failed) {
            TlsError error;
            {
                std::lock_guard lock(st->mutex);
                error = st->engine->failure();
            }
            co_return std::unexpected(co_await fail_session(st, error));
        }
        // Our next flight, or the last one once the handshake is done.
        auto sent = co_await flush_locked(st);
        if (!sent) co_return std::unexpected(sent.error());
        if (progress == Engine::Progress::Done) co_return std::unique_ptr<TlsComm>(new TlsComm(st));
        if (progress == Engine::Progress::Closed) co_return std::unexpected(TlsLinkError::closed());

        std::span<std::uint8_t> space;
        {
            std::lock_guard lock(st->mutex);
            space = st->engine->input_space();
        }
        auto n = co_await st->inner->read(space);
        if (!n) co_return std::unexpected(TlsLinkError(n.error()));
        // No TlsComm exists yet, so a link that ends here is an error, not an end of data as in
        // read_plain.
        if (*n == 0) co_return std::unexpected(TlsLinkError::closed());
        std::lock_guard lock(st->mutex);
        st->engine->input_filled(*n);
    }
}

TlsComm::~TlsComm() = default;

Task<CommResult<std::size_t>> TlsComm::read(std::span<std::uint8_t> buf) { return read_plain(st_, buf); }

Task<CommResult<void>> TlsComm::write(std::span<const std::uint8_t> bytes) {
    auto st = st_;
    if (st->failed) co_return fail(CommError::other("TLS session failed"));
    if (st->closed) co_return fail(link_closed());
    {
        // The engine takes the plaintext in one locked step, so the bytes of two concurrent writes
        // do not mix. The lock must be gone before flush_locked, which locks the mutex itself.
        std::lock_guard lock(st->mutex);
        auto taken = st->engine->write(bytes);
        if (!taken) co_return fail(CommError::other(taken.error()));
    }
    auto sent = co_await flush_locked(st);
    if (!sent) co_return fail(comm_error_from_tls(sent.error()));
    co_return CommResult<void>{};
}

bool TlsComm::is_connected() const { return !st_->failed && !st_->closed && st_->inner->is_connected(); }

void TlsComm::close() {
    // Set before anything else, so that reads starting from now on return 0 and writes are
    // refused.
    st_->closed = true;
    {
        std::lock_guard lock(st_->mutex);
        st_->engine->queue_close_notify();
    }
    st_->inner->close();
}

// Does nothing on purpose: bytes dropped from the link behind the engine's back would tear a hole
// in the record stream, and decryption would fail.
Task<void> TlsComm::discard_input() { co_return; }

Task<void> TlsComm::drain_input(Duration) { co_return; }

Task<void> TlsComm::shutdown() {
    auto st = st_;
    if (st->failed) co_return;
    {
        std::lock_guard lock(st->mutex);
        st->engine->queue_close_notify();
    }
    auto sent = co_await flush_locked(st);
    if (!sent) co_return;
    // A coroutine lambda keeps its captures in the closure, not in its frame, so `drain` must
    // outlive the await below.
    std::function<Task<void>()> drain = [st]() -> Task<void> {
        std::array<std::uint8_t, kDrainSize> buf{};
        for (;;) {
            std::span<std::uint8_t> view(buf);
            auto n = co_await read_plain(st, view);
            if (!n || *n == 0) co_return;
        }
    };
    // Bounds the wait for the peer's own closing. A peer that stays silent or keeps sending costs
    // at most about 500 ms.
    co_await run_with_timeout(drain(), kShutdownWait);
}

}  // namespace wb::tls
