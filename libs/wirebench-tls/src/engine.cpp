/*
 * Runs a TLS session entirely in memory, with OpenSSL as the engine and no socket access. Callers
 * put received records into the input window through input_space and input_filled, step handshake,
 * read or write, then collect the produced records with take_outgoing. A custom BIO joins the SSL
 * object to those two buffers, so running dry shows up as NeedInput instead of blocking. During
 * the handshake OpenSSL calls back into verify_peer, whose refusal is stored and later takes
 * precedence over OpenSSL's own error when a failure is classified.
 */
#include "engine.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include <arpa/inet.h>

namespace wb::tls::detail {

// ---------------------------------------------------------------------------------------------
// The BIO that connects the session to the engine's buffers: reads take from the input window,
// writes append to the outgoing buffer. Nothing ever blocks; an empty window asks for a retry.

int engine_bio_read(BIO* bio, char* data, std::size_t len, std::size_t* readbytes) {
    auto* e = static_cast<Engine*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::size_t avail = e->in_end_ - e->in_begin_;
    // The retry flag is what makes SSL_get_error report WANT_READ, and so NeedInput. Without it an
    // empty window would look like a broken transport and end the session.
    if (avail == 0) {
        BIO_set_retry_read(bio);
        *readbytes = 0;
        return 0;
    }
    // Takes what fits and leaves the rest for the next call: a 5-byte request on a 20-byte window
    // leaves 15 bytes.
    std::size_t n = std::min(len, avail);
    std::memcpy(data, e->in_.data() + e->in_begin_, n);
    e->in_begin_ += n;
    *readbytes = n;
    return 1;
}

// Accepts the full length by growing the outgoing buffer, so a session never waits for room to
// write. The bytes stay there until take_outgoing collects them.
int engine_bio_write(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
    auto* e = static_cast<Engine*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const auto* p = reinterpret_cast<const std::uint8_t*>(data);
    e->out_.insert(e->out_.end(), p, p + len);
    *written = len;
    return 1;
}

// Flush must report success because OpenSSL flushes the BIO during the handshake and takes 0 as a
// failure. The pending counts tolerate a BIO with no engine attached, and commands not listed
// answer 0, meaning unsupported.
long engine_bio_ctrl(BIO* bio, int cmd, long, void*) {
    auto* e = static_cast<Engine*>(BIO_get_data(bio));
    switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return e ? static_cast<long>(e->in_end_ - e->in_begin_) : 0;
    case BIO_CTRL_WPENDING: return e ? static_cast<long>(e->out_.size()) : 0;
    default: return 0;
    }
}

namespace {

// OpenSSL refuses reads and writes on a BIO that is not marked initialised; the engine pointer is
// set separately in attach.
int engine_bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The data pointer is only borrowed: the engine owns the SSL object, which in turn owns this BIO,
// so nothing is freed here.
int engine_bio_destroy(BIO* bio) {
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* engine_bio_method() {
    // Built once, on first use, with the thread-safe initialisation of a local static. It is
    // shared by the engines and never freed, since it must outlive each BIO made from it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "wirebench engine");
        BIO_meth_set_read_ex(m, engine_bio_read);
        BIO_meth_set_write_ex(m, engine_bio_write);
        BIO_meth_set_ctrl(m, engine_bio_ctrl);
        BIO_meth_set_create(m, engine_bio_create);
        BIO_meth_set_destroy(m, engine_bio_destroy);
        return m;
    }();
    return method;
}

std::optional<std::int64_t> asn1_time_seconds(const ASN1_TIME* t) {
    // ASN1_TIME_to_tm reads a null time as the current time, so null has to be caught first.
    if (!t) return std::nullopt;
    std::tm tm{};
    if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
    // The broken-down time is in UTC; timegm keeps it so, where mktime would shift it by the local
    // time zone.
    return static_cast<std::int64_t>(timegm(&tm));
}

// Groups OpenSSL's verification codes into the problems reported to users. A self-signed
// certificate and a missing issuer both become UnknownIssuer, because in either case no trusted
// root was reached. Codes not listed become Other.
CertProblem problem_of(long err) {
    switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return CertProblem::Expired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return CertProblem::NotYetValid;
    case X509_V_ERR_CERT_REVOKED: return CertProblem::Revoked;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED: return CertProblem::UnknownIssuer;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: return CertProblem::BadSignature;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return CertProblem::NotValidForName;
    case X509_V_ERR_INVALID_PURPOSE: return CertProblem::InvalidPurpose;
    default: return CertProblem::Other;
    }
}

// The DNS names and IP addresses of the certificate's subjectAltName.
std::vector<std::string> presented_names(X509* cert) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    // Null covers a certificate without the extension and one whose extension cannot be decoded;
    // both give an empty list.
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type == GEN_DNS) {
            const ASN1_STRING* s = gn->d.dNSName;
            // Copied by length, because an ASN.1 string is not promised to end in a zero byte.
            out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                             static_cast<std::size_t>(ASN1_STRING_length(s)));
        } else if (gn->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* s = gn->d.iPAddress;
            char text[INET6_ADDRSTRLEN] = {};
            int len = ASN1_STRING_length(s);
            int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
            if (family && inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text)) out.emplace_back(text);
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// A certificate with no readable basicConstraints extension counts as not being a CA.
bool is_ca_certificate(X509* cert) {
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
    if (!bc) return false;
    bool ca = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
    return ca;
}

// Reasons which mean that the two sides share no version, cipher, group, signature algorithm or
// application protocol. classify_failure reports them as PeerIncompatible.
bool is_incompatibility(int reason) {
    switch (reason) {
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_UNSUPPORTED_SSL_VERSION:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_VERSION_TOO_HIGH:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_NO_SUITABLE_GROUPS:
    case SSL_R_NO_SUITABLE_KEY_SHARE:
    case SSL_R_BAD_KEY_SHARE:
    case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
    case SSL_R_NO_SUITABLE_DIGEST_ALGORITHM:
    case SSL_R_INAPPROPRIATE_FALLBACK:
    case SSL_R_NO_APPLICATION_PROTOCOL: return true;
    default: return false;
    }
}

std::string reason_text(unsigned long code) {
    // OpenSSL has no reason string for some codes; the fallback then formats the numeric code, cut
    // to fit the buffer.
    if (const char* r = ERR_reason_error_string(code)) return r;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

void init_openssl_once() {
    static std::once_flag once;
    std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); });
}

}  // namespace

// Bridge from OpenSSL's C callback to the engine that owns the session, found through the app data
// set in attach. Returns 1 to accept the peer and 0 to refuse; without an engine it refuses.
int app_verify_callback(X509_STORE_CTX* store_ctx, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* engine = ssl ? static_cast<Engine*>(SSL_get_app_data(ssl)) : nullptr;
    if (!engine) {
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    try {
        return engine->verify_peer(store_ctx);
    } catch (...) {
        // Nothing may unwind through the engine's C frames.
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------

std::string openssl_error_text() {
    // Empties the queue, oldest entry first, and keeps the newest one. classify_failure works the
    // other way round and prefers the oldest.
    unsigned long last = 0;
    while (unsigned long code = ERR_get_error()) last = code;
    if (!last) return "unknown error";
    return reason_text(last);
}

std::expected<std::unique_ptr<Engine>, TlsError> Engine::make_client(const ClientConfigPtr& config,
                                                                    std::string_view server_name) {
    init_openssl_once();
    if (!config || !config->ctx) return std::unexpected(TlsError::other("no client configuration"));
    // The name must be an IP address or a DNS name. Which of the two it is decides below how the
    // certificate is matched and whether a name is sent to the server.
    auto ip = ip_address_text(server_name);
    if (!ip && !is_dns_name(server_name))
        return std::unexpected(TlsError::other(fmt::format("invalid server name \"{}\"", server_name)));

    std::unique_ptr<Engine> e(new Engine());
    // verify_peer reads the check mode and the pin through client_; a null client_ marks the
    // server role.
    e->client_ = config;
    e->server_name_ = ip ? *ip : std::string(server_name);
    if (!e->attach(config->ctx)) return std::unexpected(TlsError::other(openssl_error_text()));
    SSL_set_connect_state(e->ssl_);

    // Only the CA mode compares names, so pinned and insecure sessions set none. The comparison
    // itself happens later, inside X509_verify_cert. The flags ignore the subject's common name
    // and refuse wildcards that cover only part of a label, such as "a*.example.com".
    if (config->mode == CheckMode::Ca) {
        X509_VERIFY_PARAM* param = SSL_get0_param(e->ssl_);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, ip->c_str())
                    : X509_VERIFY_PARAM_set1_host(param, e->server_name_.c_str(), 0);
        if (ok != 1) return std::unexpected(TlsError::other(openssl_error_text()));
    }
    if (!ip) {
        // Server-name indication carries DNS names only, without the root's trailing dot.
        std::string sni = e->server_name_;
        // For example, "host.example." is sent as "host.example", while server_name_ keeps the
        // dot.
        if (sni.ends_with('.')) sni.pop_back();
        if (SSL_set_tlsext_host_name(e->ssl_, sni.c_str()) != 1)
            return std::unexpected(TlsError::other(openssl_error_text()));
    }
    return e;
}

std::expected<std::unique_ptr<Engine>, TlsError> Engine::make_server(const ServerConfigPtr& config) {
    init_openssl_once();
    if (!config || !config->ctx) return std::unexpected(TlsError::other("no server configuration"));
    std::unique_ptr<Engine> e(new Engine());
    e->server_ = config;
    if (!e->attach(config->ctx)) return std::unexpected(TlsError::other(openssl_error_text()));
    SSL_set_accept_state(e->ssl_);
    return e;
}

bool Engine::attach(SSL_CTX* ctx) {
    // Old entries on this thread's error queue would otherwise be reported as the reason for a
    // failure here.
    ERR_clear_error();
    in_.resize(kDefaultInputCapacity);
    ssl_ = SSL_new(ctx);
    if (!ssl_) return false;
    BIO* bio = BIO_new(engine_bio_method());
    if (!bio) return false;
    // The BIO and the SSL object keep this raw pointer, so the engine must stay at one address for
    // as long as the session lives.
    BIO_set_data(bio, this);
    // Passing the same BIO for both directions hands over a single reference, and SSL_free
    // releases it. On the early returns above, the destructor frees whatever ssl_ already holds.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_app_data(ssl_, this);
    return true;
}

Engine::~Engine() {
    if (ssl_) SSL_free(ssl_);
}

// Never shrinks below in_end_, so bytes that were received but not yet read survive.
void Engine::set_input_capacity(std::size_t capacity) { in_.resize(std::max(capacity, in_end_)); }

// Returns free space after the unread bytes, making room in the cheapest way: rewind when nothing
// is unread, slide the bytes down when they touch the end, and double the buffer when it is full.
// With size 8 and unread bytes 3 to 8, the five bytes move to the front and three are free. A
// later call may move or reallocate the buffer, so fill the span and call input_filled first.
std::span<std::uint8_t> Engine::input_space() {
    if (in_begin_ == in_end_) {
        in_begin_ = in_end_ = 0;
    } else if (in_begin_ > 0 && in_end_ == in_.size()) {
        std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
    }
    if (in_end_ == in_.size()) in_.resize(in_.size() * 2);
    return std::span<std::uint8_t>(in_.data() + in_end_, in_.size() - in_end_);
}

// Clamped to the buffer, so a count that is too large cannot push the window past its storage.
void Engine::input_filled(std::size_t n) { in_end_ = std::min(in_end_ + n, in_.size()); }

// Advances as far as the received bytes allow; call it again after feeding more. Outgoing records
// can be waiting after any result, including a failure, where they may hold the alert for the
// peer.
Engine::Progress Engine::handshake() {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return Progress::Done;
    switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
    // The BIO never refuses a write, so input is the only thing a stalled session can be waiting
    // for.
    case SSL_ERROR_WANT_WRITE: return Progress::NeedInput;
    case SSL_ERROR_ZERO_RETURN: ERR_clear_error(); return Progress::Closed;
    default: failure_ = classify_failure(); return Progress::Failed;
    }
}

Engine::ReadResult Engine::read(std::span<std::uint8_t> buf) {
    ReadResult out;
    ERR_clear_error();
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (r == 1) {
        out.kind = ReadResult::Kind::Data;
        out.count = n;
        return out;
    }
    switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: out.kind = ReadResult::Kind::NeedInput; break;
    case SSL_ERROR_ZERO_RETURN: out.kind = ReadResult::Kind::Closed; break;
    // Protocol failures can still arrive after the handshake: in TLS 1.3 a server may reject the
    // client's certificate once the client has already finished. They are classified and kept in
    // failure_, while other errors carry only text.
    case SSL_ERROR_SSL:
        failure_ = classify_failure();
        out.kind = ReadResult::Kind::Failed;
        break;
    default:
        out.kind = ReadResult::Kind::Error;
        out.text = openssl_error_text();
        break;
    }
    ERR_clear_error();
    return out;
}

std::expected<void, std::string> Engine::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    ERR_clear_error();
    std::size_t written = 0;
    // One call is enough because the BIO takes everything; a short count is treated as a failure.
    // With at most 16384 bytes per record, 40000 bytes need at least three records.
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1 || written != bytes.size())
        return std::unexpected(openssl_error_text());
    return {};
}

void Engine::queue_close_notify() {
    ERR_clear_error();
    // Writes the alert into the outgoing buffer and does not wait for the peer's. The result is
    // ignored, and the queue is cleared so that an error here does not colour the next call.
    SSL_shutdown(ssl_);
    ERR_clear_error();
}

void Engine::take_outgoing(std::vector<std::uint8_t>& into) {
    // An empty target takes over the buffer without copying; otherwise the records are appended,
    // which keeps their order.
    if (into.empty()) {
        into.swap(out_);
    } else {
        into.insert(into.end(), out_.begin(), out_.end());
    }
    out_.clear();
}

int Engine::verify_peer(X509_STORE_CTX* store_ctx) {
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    // Stores the precise reason for classify_failure, since OpenSSL itself would report only a
    // generic verification failure.
    auto refuse = [&](TlsError e) {
        verify_failure_ = std::move(e);
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_CERT_REJECTED);
        return 0;
    };
    if (!leaf) return refuse(TlsError::certificate(CertProblem::Other, "no certificate to verify"));

    // A server has no client configuration, so the certificates of its clients go through the full
    // chain check.
    CheckMode mode = client_ ? client_->mode : CheckMode::Ca;
    if (mode == CheckMode::Insecure) return 1;
    if (mode == CheckMode::Pin) {
        unsigned char* der = nullptr;
        // Given a null pointer, i2d_X509 allocates the encoding, which must be released with
        // OPENSSL_free once the pin has been compared.
        int len = i2d_X509(leaf, &der);
        if (len <= 0) return refuse(TlsError::certificate(CertProblem::Other, "certificate not encodable"));
        auto verdict = client_->pin->verify_server_cert(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
        OPENSSL_free(der);
        if (!verdict) return refuse(verdict.error());
        return 1;
    }

    // The chain check accepts both of these, but neither can be a proper server certificate: a
    // version 1 certificate has no names to check, and a CA certificate is meant to sign others.
    if (X509_get_version(leaf) != X509_VERSION_3)
        return refuse(TlsError::certificate(CertProblem::UnsupportedVersion, "unsupported certificate version"));
    if (is_ca_certificate(leaf))
        return refuse(TlsError::certificate(CertProblem::CaUsedAsEndEntity, "CA certificate used as end entity"));

    if (X509_verify_cert(store_ctx) == 1) return 1;
    int err = X509_STORE_CTX_get_error(store_ctx);
    // Keeps a failed check from being described with the text for success.
    if (err == X509_V_OK) err = X509_V_ERR_UNSPECIFIED;
    // The failing certificate may be an intermediate or a root, so the dates come from that one,
    // while the names below always come from the leaf.
    X509* current = X509_STORE_CTX_get_current_cert(store_ctx);
    if (!current) current = leaf;
    TlsError e = TlsError::certificate(problem_of(err), X509_verify_cert_error_string(err));
    e.engine_text = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(err));
    if (e.cert == CertProblem::Expired) e.not_after = asn1_time_seconds(X509_get0_notAfter(current));
    if (e.cert == CertProblem::NotYetValid) e.not_before = asn1_time_seconds(X509_get0_notBefore(current));
    if (e.cert == CertProblem::NotValidForName) {
        e.presented_names = presented_names(leaf);
        e.expected_name = server_name_;
    }
    verify_failure_ = std::move(e);
    return 0;
}

// Turns a failed call into one error and leaves the queue empty. A stored verification failure
// wins; next comes the oldest SSL entry with a known meaning, then the oldest SSL entry, then the
// oldest entry of any library.
TlsError Engine::classify_failure() {
    if (verify_failure_) {
        ERR_clear_error();
        return *verify_failure_;
    }
    std::optional<TlsError> found;
    unsigned long first = 0;
    unsigned long first_ssl = 0;
    while (unsigned long code = ERR_get_error()) {
        if (!first) first = code;
        if (ERR_GET_LIB(code) != ERR_LIB_SSL) continue;
        if (!first_ssl) first_ssl = code;
        // The loop carries on after a match only to drain the queue.
        if (found) continue;
        int reason = ERR_GET_REASON(code);
        // OpenSSL reports an alert from the peer as an offset of 1000 plus the alert number, so
        // reason 1048 is alert 48.
        if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
            found = TlsError::alert_received(reason - SSL_AD_REASON_OFFSET);
        } else if (reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
            TlsError e;
            e.kind = TlsError::Kind::NoCertificate;
            e.engine_text = reason_text(code);
            found = e;
        } else if (is_incompatibility(reason)) {
            TlsError e;
            e.kind = TlsError::Kind::PeerIncompatible;
            e.text = reason_text(code);
            e.engine_text = e.text;
            found = e;
        } else if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
            long v = SSL_get_verify_result(ssl_);
            found = TlsError::certificate(problem_of(v), X509_verify_cert_error_string(v));
        }
    }
    if (found) return *found;
    if (first_ssl) return TlsError::other(reason_text(first_ssl));
    if (first) return TlsError::other(reason_text(first));
    return TlsError::other("TLS engine failure");
}

}  // namespace wb::tls::detail
