/*
 * Sets up one mbedTLS client connection and moves its bytes over an asynchronous inner link.
 * connect builds a State, configure fills in its generator, configuration and credentials, and the
 * handshake loop then runs until mbedTLS reports success. mbedTLS itself does no waiting: its
 * callbacks touch only the inbox and outbox, while transmit_outbox and fill_inbox do the real
 * transfers between calls. Each loop therefore calls mbedTLS, sends the outbox, and on WANT_READ
 * fills the inbox and tries again. State owns what the mbedTLS contexts point to, so it has to
 * outlive them.
 */
#include "mbed/conn.hpp"

#include "wirebench/mbedtls/shim.hpp"

#include <mbedtls/error.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace wb::tls {

using mbed_detail::MbedBox;

namespace {

// Any fixed text serves: it only separates this generator's stream from other users of the same
// entropy source.
constexpr char kPersonalisation[] = "wirebench-mbed-tls12";
static_assert(sizeof(kPersonalisation) - 1 == 20);

constexpr std::uint16_t kTls12 = 0x0303;

bool starts_with_pem_marker(std::span<const std::uint8_t> bytes) {
    static constexpr char kMarker[] = "-----BEGIN";
    constexpr std::size_t n = sizeof(kMarker) - 1;
    return bytes.size() >= n && std::memcmp(bytes.data(), kMarker, n) == 0;
}

// The function-local static runs the initialisation once, even with several threads arriving
// together, and keeps its result. A failure is kept too, so every later connection in the process
// reports the same code.
MbedResult<void> crypto_ready() {
    static const int rc = shim_crypto_init();
    if (rc != 0) return std::unexpected(MbedError::call("ctr_drbg_seed", rc));
    return {};
}

KeyBox new_key() { return KeyBox(shim_sizeof_pk_context(), mbedtls_pk_init, mbedtls_pk_free); }

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<std::uint8_t> pem_with_nul(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    if (starts_with_pem_marker(bytes) && (out.empty() || out.back() != 0)) out.push_back(0);
    return out;
}

MbedResult<CertBox> MbedCert::parse(std::span<const std::uint8_t> bytes) {
    CertBox crt(shim_sizeof_x509_crt(), mbedtls_x509_crt_init, mbedtls_x509_crt_free);
    auto input = pem_with_nul(bytes);
    int rc = mbedtls_x509_crt_parse(crt.get(), input.data(), input.size());
    // A PEM bundle of which some certificates parsed gives the count of those skipped; the ones
    // read are used, as mbedTLS intends.
    if (rc < 0) return std::unexpected(MbedError::invalid("certificate", mbed_error_text(rc)));
    return crt;
}

MbedResult<void> MbedConfig::set_own_cert(MbedConn::State& conn, const TlsIdentity& identity) {
    auto crt = MbedCert::parse(identity.certificate);
    if (!crt) return std::unexpected(crt.error());
    KeyBox key = new_key();
    auto key_bytes = pem_with_nul(identity.key);
    // The parser draws on conn.drbg, so the generator has to be seeded first; configure does that
    // before it installs an identity.
    int rc = shim_pk_parse_key(key.get(), key_bytes.data(), key_bytes.size(), mbedtls_ctr_drbg_random,
                               conn.drbg.get());
    std::fill(key_bytes.begin(), key_bytes.end(), std::uint8_t{0});
    if (rc != 0) return std::unexpected(MbedError::invalid("private key", mbed_error_text(rc)));
    rc = mbedtls_ssl_conf_own_cert(conn.conf.get(), crt->get(), key.get());
    if (rc != 0) return std::unexpected(MbedError::call("ssl_conf_own_cert", rc));
    // The configuration keeps the raw pointers passed to it above. Moving a box hands over the
    // pointer without relocating the context, so those pointers stay valid and now live as long as
    // the State. On the error paths before this, conn's own boxes are untouched.
    conn.own_cert = std::move(*crt);
    conn.own_key = std::move(key);
    return {};
}

// ---------------------------------------------------------------------------------------------

int mbed_bio_send(void* exchange, const unsigned char* buf, std::size_t len) {
    // Everything offered is taken, up to what the int result can express, so this callback never
    // asks mbedTLS to wait. The bytes reach the link only at the next transmit_outbox.
    auto& ex = *static_cast<MbedExchange*>(exchange);
    const std::size_t n = std::min<std::size_t>(len, INT_MAX);
    ex.outbox.insert(ex.outbox.end(), buf, buf + n);
    return static_cast<int>(n);
}

int mbed_bio_recv(void* exchange, unsigned char* buf, std::size_t len) {
    auto& ex = *static_cast<MbedExchange*>(exchange);
    // An empty inbox normally means WANT_READ, which the calling loops answer with fill_inbox.
    // Only after fill_inbox has seen the link end does this return 0, which mbedTLS takes as the
    // end of the stream.
    if (ex.inbox.empty()) return ex.eof ? 0 : MBEDTLS_ERR_SSL_WANT_READ;
    const std::size_t n = std::min<std::size_t>({len, ex.inbox.size(), static_cast<std::size_t>(INT_MAX)});
    std::copy_n(ex.inbox.begin(), n, buf);
    ex.inbox.erase(ex.inbox.begin(), ex.inbox.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int>(n);
}

// ---------------------------------------------------------------------------------------------

MbedConn::State::State(CommPtr inner_link) : inner(std::move(inner_link)), inner_read(kInboxReadSize) {
    ssl = MbedBox<mbedtls_ssl_context>(shim_sizeof_ssl_context(), mbedtls_ssl_init, mbedtls_ssl_free);
    conf = MbedBox<mbedtls_ssl_config>(shim_sizeof_ssl_config(), mbedtls_ssl_config_init, mbedtls_ssl_config_free);
    drbg = MbedBox<mbedtls_ctr_drbg_context>(shim_sizeof_ctr_drbg(), mbedtls_ctr_drbg_init, mbedtls_ctr_drbg_free);
    entropy = MbedBox<mbedtls_entropy_context>(shim_sizeof_entropy(), mbedtls_entropy_init, mbedtls_entropy_free);
}

MbedConn::State::~State() {
    // Free in dependency order whatever the member order: first what refers to the rest.
    ssl.reset();
    // The remaining members go in reverse order of declaration: key and certificates first, then
    // the generator, then its entropy source. Reset boxes hold null, so their own destructors do
    // nothing more.
    conf.reset();
}

Task<MbedResult<void>> MbedConn::State::fill_inbox() {
    auto n = co_await inner->read(inner_read);
    if (!n) co_return std::unexpected(MbedError::from_comm(std::move(n.error())));
    // A read of 0 bytes marks the end of the inner link. The flag is set as well as the error
    // returned, so that a later mbedTLS read sees the end instead of asking for more input.
    if (*n == 0) {
        exchange.eof = true;
        co_return std::unexpected(MbedError::closed());
    }
    exchange.inbox.insert(exchange.inbox.end(), inner_read.begin(), inner_read.begin() + static_cast<std::ptrdiff_t>(*n));
    co_return MbedResult<void>{};
}

Task<MbedResult<void>> MbedConn::State::transmit_outbox() {
    if (exchange.outbox.empty()) co_return MbedResult<void>{};
    std::vector<std::uint8_t> out;
    // The swap empties the outbox before the wait and gives the bytes to this coroutine's frame,
    // where they stay put until the write is done. A failed write does not put them back, and the
    // loops in this engine give up on that error.
    out.swap(exchange.outbox);
    auto sent = co_await inner->write(out);
    if (!sent) co_return std::unexpected(MbedError::from_comm(std::move(sent.error())));
    co_return MbedResult<void>{};
}

// ---------------------------------------------------------------------------------------------

namespace {

// Steps 2 to 11 of a connection: everything before the handshake.
MbedResult<void> configure(MbedConn::State& st, const MbedEngineConfig& config) {
    if (auto ready = crypto_ready(); !ready) return ready;
    // Seeding comes before anything that draws random numbers, which includes parsing a private
    // key. The generator keeps a pointer to the entropy context for later reseeding, so both live
    // in the State.
    int rc = mbedtls_ctr_drbg_seed(st.drbg.get(), mbedtls_entropy_func, st.entropy.get(),
                                   reinterpret_cast<const unsigned char*>(kPersonalisation),
                                   sizeof(kPersonalisation) - 1);
    if (rc != 0) return std::unexpected(MbedError::call("ctr_drbg_seed", rc));
    rc = mbedtls_ssl_config_defaults(st.conf.get(), MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) return std::unexpected(MbedError::call("ssl_config_defaults", rc));
    mbedtls_ssl_conf_rng(st.conf.get(), mbedtls_ctr_drbg_random, st.drbg.get());

    const auto* ca_mode = std::get_if<MbedCaChain>(&config.auth);
    const bool verify = ca_mode != nullptr && ca_mode->verify;
    // The peer's certificate is required to verify only in CA mode with its verify flag set. In
    // the other cases mbedTLS completes the handshake without that check.
    mbedtls_ssl_conf_authmode(st.conf.get(), verify ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_NONE);
    // Both bounds are TLS 1.2, which every mbedTLS the shim supports can express.
    (void)shim_conf_tls_version(st.conf.get(), kTls12, kTls12);

    st.suites.clear();
    for (auto suite : config.cipher_suites) {
        // Suite numbers are 16-bit; anything larger names no suite and would only be ignored.
        if (suite > 0xFFFF) continue;
        st.suites.push_back(static_cast<int>(suite));
    }
    // mbedTLS reads the list up to a 0 and keeps the pointer instead of copying, so the vector
    // must not change after the next call. Configured values 0xC02F and 0x1C02F give the list
    // {49199, 0}.
    st.suites.push_back(0);
    mbedtls_ssl_conf_ciphersuites(st.conf.get(), st.suites.data());

    if (const auto* own = std::get_if<MbedOwnCert>(&config.auth)) {
        if (own->identity) {
            auto set = MbedConfig::set_own_cert(st, *own->identity);
            if (!set) return set;
        }
    } else if (ca_mode) {
        auto ca = MbedCert::parse(ca_mode->ca);
        if (!ca) return std::unexpected(ca.error());
        // The raw pointer is registered first and its box moved into the State afterwards; the
        // address stays the same. The null argument means that no revocation list is given.
        mbedtls_ssl_conf_ca_chain(st.conf.get(), ca->get(), nullptr);
        st.ca = std::move(*ca);
        auto set = MbedConfig::set_own_cert(st, ca_mode->identity);
        if (!set) return set;
    } else if (const auto* psk = std::get_if<MbedPsk>(&config.auth)) {
        shim_conf_psk_compat(st.conf.get());
        rc = mbedtls_ssl_conf_psk(st.conf.get(), psk->key.data(), psk->key.size(),
                                  reinterpret_cast<const unsigned char*>(psk->identity.data()), psk->identity.size());
        if (rc != 0) return std::unexpected(MbedError::call("ssl_conf_psk", rc));
    }

    // Setup ties the SSL context to the configuration, so credentials, suites and versions have to
    // be in place by now. The host name and the transport belong to the SSL context and follow.
    rc = mbedtls_ssl_setup(st.ssl.get(), st.conf.get());
    if (rc != 0) return std::unexpected(MbedError::call("ssl_setup", rc));

    if (config.server_name) {
        // c_str() would end at an embedded NUL, and mbedTLS would then use a shorter name than the
        // one configured.
        if (config.server_name->find('\0') != std::string::npos)
            return std::unexpected(MbedError::invalid("hostname", "contains a NUL byte"));
        st.server_name = *config.server_name;
        rc = mbedtls_ssl_set_hostname(st.ssl.get(), st.server_name.c_str());
        if (rc != 0) return std::unexpected(MbedError::call("ssl_set_hostname", rc));
    }

    // mbedTLS stores the address of the exchange, so the State must never move in memory. connect
    // allocates it on the heap and passes on only the owning pointer.
    mbedtls_ssl_set_bio(st.ssl.get(), &st.exchange, mbed_bio_send, mbed_bio_recv, nullptr);
    return {};
}

}  // namespace

MbedConn::MbedConn(std::unique_ptr<State> state) : state_(std::move(state)) {}
MbedConn::~MbedConn() = default;

Task<MbedResult<std::unique_ptr<MbedConn>>> MbedConn::connect(CommPtr inner, MbedEngineConfig config) {
    auto st = std::make_unique<State>(std::move(inner));
    auto configured = configure(*st, config);
    if (!configured) co_return std::unexpected(std::move(configured.error()));

    for (;;) {
        const int rc = mbedtls_ssl_handshake(st->ssl.get());
        // Sent before rc is examined, so the client's last handshake messages leave on success and
        // a queued alert leaves on failure.
        auto sent = co_await st->transmit_outbox();
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        if (rc == 0) break;
        if (rc == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
        if (rc == MBEDTLS_ERR_SSL_WANT_READ) {
            auto filled = co_await st->fill_inbox();
            if (!filled) co_return std::unexpected(std::move(filled.error()));
            continue;
        }
        co_return std::unexpected(MbedError::call("ssl_handshake", rc));
    }
    co_return std::unique_ptr<MbedConn>(new MbedConn(std::move(st)));
}

std::optional<std::vector<std::uint8_t>> MbedConn::peer_cert_der() const {
    const std::uint8_t* der = nullptr;
    std::size_t len = 0;
    if (!shim_peer_cert_der(state_->ssl.get(), &der, &len)) return std::nullopt;
    return std::vector<std::uint8_t>(der, der + len);
}

}  // namespace wb::tls
