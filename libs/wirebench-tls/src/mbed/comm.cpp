/*
 * Carries plaintext over an established mbedTLS connection as an asynchronous byte stream. A read
 * is answered from the spill when that holds bytes; otherwise one mbedTLS read fills the scratch
 * buffer, and its bytes pass through the spill to the caller. A write loops until mbedTLS has
 * accepted the whole input. Both directions share one SSL context, so each holds conn_lock around
 * its mbedTLS work. Reads take spill_lock first and conn_lock second, an order new code has to
 * keep.
 */
#include "mbed/conn.hpp"

#include "wirebench/core/async.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <variant>

namespace wb::tls {

namespace {

constexpr std::size_t kScratchSize = 16384;

}  // namespace

struct MbedComm::Shared {
    explicit Shared(std::unique_ptr<MbedConn> c) : conn(std::move(c)), scratch(kScratchSize) {}

    AsyncMutex conn_lock;  // every mbedTLS call and every use of the inner link
    std::unique_ptr<MbedConn> conn;
    std::vector<std::uint8_t> scratch;  // what one mbedTLS read delivers; used under conn_lock
    AsyncMutex spill_lock;
    std::deque<std::uint8_t> spill;  // plaintext delivered by mbedTLS, not yet taken
    std::atomic<bool> connected{true};
};

namespace {

// Takes the smaller of the two sizes, so a short buffer leaves the rest for the next read: with 10
// bytes held and room for 4, the first 4 are copied and erased and 6 stay in order.
std::size_t take_spill(std::deque<std::uint8_t>& spill, std::span<std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), spill.size());
    std::copy_n(spill.begin(), n, buf.begin());
    spill.erase(spill.begin(), spill.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

// One plaintext read from mbedTLS into `into`: the count of bytes, or an error (Closed for the
// end).
Task<MbedResult<std::size_t>> read_plaintext(MbedConn::State& st, std::span<std::uint8_t> into) {
    for (;;) {
        const int rc = mbedtls_ssl_read(st.ssl.get(), into.data(), into.size());
        // The outbox goes out before rc is judged, because a read can make mbedTLS produce records
        // of its own, such as an alert. Left there, they would sit unsent while fill_inbox waits
        // for the peer.
        auto sent = co_await st.transmit_outbox();
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        if (rc > 0) co_return static_cast<std::size_t>(rc);
        if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ) {
            auto filled = co_await st.fill_inbox();
            if (!filled) co_return std::unexpected(std::move(filled.error()));
            continue;
        }
        if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) co_return std::unexpected(MbedError::closed());
        co_return std::unexpected(MbedError::call("ssl_read", rc));
    }
}

Task<MbedResult<void>> write_all(MbedConn::State& st, std::span<const std::uint8_t> bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // `written` grows only by what mbedTLS accepted, so a retry after WANT_READ or WANT_WRITE
        // passes the same pointer and length again, as mbedtls_ssl_write requires. If 4000 of 5000
        // bytes are accepted, the next call gets the remaining 1000.
        const auto rest = bytes.subspan(written);
        const int rc = mbedtls_ssl_write(st.ssl.get(), rest.data(), rest.size());
        auto sent = co_await st.transmit_outbox();
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ) {
            auto filled = co_await st.fill_inbox();
            if (!filled) co_return std::unexpected(std::move(filled.error()));
            continue;
        }
        if (rc < 0) co_return std::unexpected(MbedError::call("ssl_write", rc));
        written += static_cast<std::size_t>(rc);
    }
    co_return MbedResult<void>{};
}

}  // namespace

MbedComm::MbedComm(std::unique_ptr<MbedConn> conn) : shared_(std::make_shared<Shared>(std::move(conn))) {}
MbedComm::~MbedComm() = default;

bool MbedComm::is_connected() const { return shared_->connected.load(); }

std::optional<std::vector<std::uint8_t>> MbedComm::peer_cert_der() const { return shared_->conn->peer_cert_der(); }

Task<CommResult<std::size_t>> MbedComm::read(std::span<std::uint8_t> buf) {
    // The coroutine holds its own reference, so the shared state outlives the MbedComm if that is
    // destroyed while this read is suspended.
    auto sh = shared_;
    if (buf.empty()) co_return std::size_t{0};
    auto spill_guard = co_await sh->spill_lock.lock();
    if (!sh->spill.empty()) co_return take_spill(sh->spill, buf);
    // Tested after the spill, so plaintext that was already decrypted is still handed out once the
    // link is marked closed.
    if (!sh->connected.load()) co_return std::size_t{0};

    MbedResult<std::size_t> got = std::unexpected(MbedError::closed());
    {
        auto conn_guard = co_await sh->conn_lock.lock();
        got = co_await read_plaintext(*sh->conn->state_, sh->scratch);
        if (got) {
            const auto delivered = sh->scratch.begin() + static_cast<std::ptrdiff_t>(*got);
            sh->spill.insert(sh->spill.end(), sh->scratch.begin(), delivered);
        }
    }
    if (got) co_return take_spill(sh->spill, buf);
    // Any failed read ends the link for good: later reads give 0 once the spill is empty, and
    // later writes fail with link_closed.
    sh->connected.store(false);
    if (got.error().kind == MbedError::Kind::Closed) co_return std::size_t{0};
    co_return fail(comm_error_from_mbed(got.error()));
}

Task<CommResult<void>> MbedComm::write(std::span<const std::uint8_t> bytes) {
    auto sh = shared_;
    if (!sh->connected.load()) co_return fail(link_closed());
    MbedResult<void> done;
    {
        auto conn_guard = co_await sh->conn_lock.lock();
        done = co_await write_all(*sh->conn->state_, bytes);
    }
    if (done) co_return CommResult<void>{};
    sh->connected.store(false);
    co_return fail(comm_error_from_mbed(done.error()));
}

void MbedComm::close() {
    shared_->connected.store(false);
    // A running read or write holds the lock and will find the link closed when it ends.
    if (auto guard = shared_->conn_lock.try_lock()) shared_->conn->state_->inner->close();
}

}  // namespace wb::tls
