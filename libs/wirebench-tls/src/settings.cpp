/*
 * Turns JSON settings into ready OpenSSL client and server configurations.
 * client_tls_from_settings settles the server name, the way the peer's certificate is checked, the
 * optional client identity and the ALPN list, then passes them to build_client_config, which fills
 * an SSL_CTX. server_tls_from_settings loads or generates an identity and fills its context
 * directly. Both read certificates and keys through the PEM loaders and install them with
 * use_chain_and_key. Failures come back as setup errors with a readable reason, and the first one
 * stops the build.
 */
#include "wirebench/tls/settings.hpp"

#include "config.hpp"
#include "engine.hpp"
#include "fs_util.hpp"
#include "pem.hpp"

#include "wirebench/core/settings.hpp"
#include "wirebench/tls/identity.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <arpa/inet.h>

namespace wb::tls {

namespace fs = std::filesystem;

namespace detail {

// Blank pieces are dropped, so stray commas do no harm: "h2, ,http/1.1" gives "h2" and "http/1.1".
std::vector<std::string> split_alpn(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        std::size_t comma = text.find(',');
        std::string piece = trim_unicode_space(text.substr(0, comma));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

bool is_dns_name(std::string_view name) {
    // Labels of letters, digits, "-" and "_", 1 to 63 long, not beginning or ending with "-";
    // the last label not all digits; one trailing dot allowed; 253 characters at most.
    enum class State { Start, Next, NumericOnly, NextAfterNumericOnly, Subsequent, Hyphen };
    constexpr std::size_t kMaxLabel = 63;
    constexpr std::size_t kMaxName = 253;
    if (name.empty() || name.size() > kMaxName) return false;
    State state = State::Start;
    std::size_t len = 0;
    for (char ch : name) {
        bool digit = ch >= '0' && ch <= '9';
        bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
        bool in_label = state == State::NumericOnly || state == State::Subsequent || state == State::Hyphen;
        if (ch == '.') {
            // A dot is accepted only after a label that may end here. After a hyphen, another dot
            // or at the start of the name it makes the name invalid.
            if (state == State::Subsequent) state = State::Next;
            else if (state == State::NumericOnly) state = State::NextAfterNumericOnly;
            else return false;
            len = 0;
            continue;
        }
        // len counts the characters already taken, so the 63rd is accepted with len at 62 and the
        // 64th is refused with len at 63.
        if (in_label && len >= kMaxLabel) return false;
        if (!in_label) {
            if (digit) state = State::NumericOnly;
            else if (alpha) state = State::Subsequent;
            else return false;
            len = 1;
            continue;
        }
        if (ch == '-') state = State::Hyphen;
        else if (alpha || digit) state = (state == State::NumericOnly && digit) ? State::NumericOnly : State::Subsequent;
        else return false;
        ++len;
    }
    return state == State::Subsequent || state == State::Next;
}

// Parses the text and prints it back from its binary form, so different spellings of one IPv6
// address give the same result. IPv4 is tried first, and the 16-byte buffer is large enough for
// either family.
std::optional<std::string> ip_address_text(std::string_view name) {
    std::string text(name);
    unsigned char buf[16];
    char out[INET6_ADDRSTRLEN] = {};
    if (inet_pton(AF_INET, text.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, out, sizeof out)) return std::string(out);
    if (inet_pton(AF_INET6, text.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, out, sizeof out)) return std::string(out);
    return std::nullopt;
}

}  // namespace detail

namespace {

constexpr std::size_t kPemFileCap = 64 * 1024 * 1024;

// Puts the path in front of both read and parse errors, so callers can pass them on unchanged.
TlsResult<std::vector<detail::PemSection>> read_pem_file(const fs::path& path) {
    auto bytes = detail::read_file(path, kPemFileCap);
    if (!bytes) return fail_setup(fmt::format("{}: I/O error: {}", path.string(), detail::system_text(bytes.error())));
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto sections = detail::parse_pem(text);
    if (!sections) return fail_setup(fmt::format("{}: {}", path.string(), sections.error()));
    return std::move(*sections);
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// Frees the certificates in the stack along with the stack itself.
struct X509StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;

X509Ptr parse_certificate(const CertificateDer& der) {
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // d2i_X509 moves p past what it parsed. Stopping short of the end means extra bytes after the
    // certificate, which is refused although OpenSSL itself may have recorded no error; callers
    // therefore supply a fallback text.
    if (x && p != der.data() + der.size()) return nullptr;  // trailing bytes
    return x;
}

// OpenSSL works out the key's encoding from the DER itself; the form stored beside it is not
// consulted.
PkeyPtr parse_private_key(const PrivateKeyDer& key) {
    const unsigned char* p = key.der.data();
    return PkeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.der.size())));
}

// OpenSSL's error queue belongs to the thread and outlives single calls. The callers clear it at
// their start, so an entry found here comes from their own work, and an empty queue selects the
// fallback.
std::string error_or(std::string_view fallback) {
    if (ERR_peek_error() == 0) return std::string(fallback);
    return detail::openssl_error_text();
}

// Installs a certificate chain with its key; the engine's reason on failure.
std::expected<void, std::string> use_chain_and_key(SSL_CTX* ctx, const std::vector<CertificateDer>& chain,
                                                   const PrivateKeyDer& key) {
    ERR_clear_error();
    if (chain.empty()) return std::unexpected(std::string("empty certificate chain"));
    PkeyPtr pkey = parse_private_key(key);
    if (!pkey) return std::unexpected(error_or("the private key cannot be read"));
    X509Ptr leaf = parse_certificate(chain.front());
    if (!leaf) return std::unexpected(error_or("the certificate cannot be read"));
    // Holds the certificates after the leaf. Chain order matters: the first entry has to be the
    // one that belongs to the private key, and the others are sent along in the order given.
    X509StackPtr rest(sk_X509_new_null());
    for (std::size_t i = 1; i < chain.size(); ++i) {
        X509Ptr x = parse_certificate(chain[i]);
        if (!x) return std::unexpected(error_or("a chain certificate cannot be read"));
        // release() gives the certificate to the stack, whose deleter frees it; keeping it in x as
        // well would free it twice.
        sk_X509_push(rest.get(), x.release());
    }
    // OpenSSL checks that the key fits the leaf and takes its own references, so the local
    // pointers can be freed on return. The final 1 lets it replace a certificate and key already
    // installed.
    if (SSL_CTX_use_cert_and_key(ctx, leaf.get(), pkey.get(), rest.get(), 1) != 1)
        return std::unexpected(error_or("the certificate does not match the key"));
    return {};
}

// Adds roots to a context's store; the engine's reason for the first one refused.
std::expected<void, std::string> add_roots(SSL_CTX* ctx, const std::vector<CertificateDer>& roots, bool as_client_ca) {
    ERR_clear_error();
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& der : roots) {
        X509Ptr x = parse_certificate(der);
        if (!x) return std::unexpected(error_or("the certificate cannot be read"));
        if (X509_STORE_add_cert(store, x.get()) != 1) return std::unexpected(error_or("the store refused it"));
        // Besides trusting the root, a server puts its name in the list sent with a certificate
        // request, which helps clients choose a matching certificate.
        if (as_client_ca && SSL_CTX_add_client_CA(ctx, x.get()) != 1)
            return std::unexpected(error_or("the store refused it"));
    }
    // A root may be an intermediate or the peer's own certificate: any certificate given here
    // is an anchor.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    return {};
}

// Limits both sides to TLS 1.2 and 1.3 and turns renegotiation off. The result is a raw pointer
// without an owner, which is why the failure path frees it by hand and both callers store it in
// their config before any other step can fail.
TlsResult<SSL_CTX*> new_context(const SSL_METHOD* method) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) return fail_setup(detail::openssl_error_text());
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        SSL_CTX_free(ctx);
        return fail_setup(detail::openssl_error_text());
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    return ctx;
}

TlsResult<std::pair<std::vector<CertificateDer>, PrivateKeyDer>> load_chain_and_key(const fs::path& cert,
                                                                                    const fs::path& key) {
    auto chain = load_certs(cert);
    if (!chain) return std::unexpected(chain.error());
    auto pkey = load_private_key(key);
    if (!pkey) return std::unexpected(pkey.error());
    return std::make_pair(std::move(*chain), std::move(*pkey));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> settings_text(const nlohmann::json& settings, std::string_view key) {
    auto raw = setting_str(settings, key);
    if (!raw) return std::nullopt;
    std::string text = trim_unicode_space(*raw);
    if (text.empty()) return std::nullopt;
    return text;
}

TlsResult<std::vector<CertificateDer>> load_certs(const fs::path& path) {
    auto sections = read_pem_file(path);
    if (!sections) return std::unexpected(sections.error());
    std::vector<CertificateDer> out;
    for (auto& s : *sections) {
        // Other sections are passed over, so a file holding both key and certificates works. File
        // order is kept, and the leaf therefore has to come first in a chain file.
        if (s.label == "CERTIFICATE") out.push_back(std::move(s.der));
    }
    if (out.empty()) return fail_setup(fmt::format("{}: no certificate in the file", path.string()));
    return out;
}

TlsResult<PrivateKeyDer> load_private_key(const fs::path& path) {
    auto sections = read_pem_file(path);
    if (!sections) return std::unexpected(sections.error());
    // The first section with a known key label wins, and later keys are ignored. Other labels are
    // skipped, among them "EC PARAMETERS", which often precedes an EC key, and "ENCRYPTED PRIVATE
    // KEY"; a file with only such sections ends in "no items found".
    for (auto& s : *sections) {
        PrivateKeyDer key;
        if (s.label == "RSA PRIVATE KEY") key.form = PrivateKeyDer::Form::Pkcs1;
        else if (s.label == "PRIVATE KEY") key.form = PrivateKeyDer::Form::Pkcs8;
        else if (s.label == "EC PRIVATE KEY") key.form = PrivateKeyDer::Form::Sec1;
        else continue;
        key.der = std::move(s.der);
        return key;
    }
    return fail_setup(fmt::format("{}: no items found", path.string()));
}

// Translates the chosen check into a mode on the config plus whatever that mode needs: roots in
// the context's store for Ca, the trust store and peer name for Pin, nothing further for the
// remaining case. Unusable input fails here, before any connection is tried.
TlsResult<ClientConfigPtr> build_client_config(const CertificateCheck& check,
                                               const std::optional<ClientIdentity>& identity,
                                               const std::vector<std::string>& alpn) {
    auto config = std::make_shared<ClientConfig>();
    auto ctx = new_context(TLS_client_method());
    if (!ctx) return std::unexpected(ctx.error());
    config->ctx = *ctx;

    if (const auto* ca = std::get_if<CertificateCheck::Ca>(&check.value)) {
        if (ca->roots.empty()) return fail_setup("CA certificates not usable: no root certificate given");
        auto added = add_roots(config->ctx, ca->roots, false);
        if (!added) return fail_setup(fmt::format("CA certificate not usable: {}", added.error()));
        config->mode = CheckMode::Ca;
    } else if (const auto* pin = std::get_if<CertificateCheck::Pin>(&check.value)) {
        if (!pin->store) return fail_setup("no trust store for pinning");
        config->mode = CheckMode::Pin;
        config->pin.emplace(pin->store, pin->peer, pin->trust_on_first_use);
    } else {
        config->mode = CheckMode::Insecure;
    }
    // Every peer certificate goes through our check, whatever the mode.
    SSL_CTX_set_verify(config->ctx, SSL_VERIFY_PEER, nullptr);
    // This callback takes the place of OpenSSL's built-in chain verification, so the roots added
    // above have an effect only through what the callback does with them.
    SSL_CTX_set_cert_verify_callback(config->ctx, detail::app_verify_callback, nullptr);

    if (identity) {
        auto used = use_chain_and_key(config->ctx, identity->chain, identity->key);
        if (!used) return fail_setup(fmt::format("client certificate not usable: {}", used.error()));
    }

    if (!alpn.empty()) {
        std::vector<unsigned char> wire;
        for (const auto& name : alpn) {
            if (name.empty() || name.size() > 255)
                return fail_setup(fmt::format("ALPN protocol name \"{}\" must be 1 to 255 bytes long", name));
            // ALPN names travel with a one-byte length in front, hence the limit of 255. "h2" and
            // "http/1.1" become 2, h2, 8, http/1.1, which is 3 + 9 = 12 bytes.
            wire.push_back(static_cast<unsigned char>(name.size()));
            wire.insert(wire.end(), name.begin(), name.end());
        }
        if (wire.size() > 65535) return fail_setup("the ALPN list is too long");
        // Unlike most OpenSSL setters used here, this one returns 0 for success.
        if (SSL_CTX_set_alpn_protos(config->ctx, wire.data(), static_cast<unsigned int>(wire.size())) != 0)
            return fail_setup(detail::openssl_error_text());
        config->alpn = alpn;
    }
    return ClientConfigPtr(std::move(config));
}

TlsResult<ClientTls> client_tls_from_settings(const nlohmann::json& settings, std::string_view host, std::uint16_t port) {
    ClientTls out;
    // tlsServerName replaces the host for the name sent and checked, not for the address connected
    // to. Addresses are tried first, since is_dns_name refuses them.
    std::string name = settings_text(settings, "tlsServerName").value_or(std::string(host));
    if (auto ip = detail::ip_address_text(name)) {
        out.server_name = *ip;
    } else if (detail::is_dns_name(name)) {
        out.server_name = name;
    } else {
        return fail_setup(fmt::format("\"{}\" is not a host name or address", name));
    }

    CertificateCheck check;
    auto verify = settings_text(settings, "tlsVerify");
    // No tlsVerify setting means the CA check, so leaving it out gives the strict behaviour and
    // demands a CA file.
    if (!verify || *verify == "ca") {
        auto ca_file = settings_text(settings, "tlsCaFile");
        if (!ca_file)
            return fail_setup(
                "no CA file: give the root certificate that signed the server's certificate, or trust the server by "
                "pinning");
        auto roots = load_certs(*ca_file);
        if (!roots) return std::unexpected(roots.error());
        check.value = CertificateCheck::Ca{std::move(*roots)};
    } else if (*verify == "pin") {
        auto dir = data_dir_join("tls");
        if (!dir) return fail_setup(to_string(dir.error()));
        auto store = TrustStore::load(*dir);
        if (!store) return fail_setup(to_string(store.error()));
        // Counted before the store is moved into its shared form, so PinSave holds the number of
        // entries as loaded.
        std::size_t entries = store->size();
        TrustStorePtr shared = share_trust_store(std::move(*store));
        // The pin is filed under the host and port of the connection, not under tlsServerName:
        // host "db" with port 8443 gives "db:8443". The last value turns on trust on first use.
        check.value = CertificateCheck::Pin{fmt::format("{}:{}", host, port), shared, true};
        out.pin_save = PinSave{*dir, shared, entries};
    } else if (*verify == "insecure") {
        check.value = CertificateCheck::Insecure{};
    } else {
        return fail_setup(fmt::format("unknown certificate check \"{}\"", *verify));
    }

    std::optional<ClientIdentity> identity;
    auto cert_file = settings_text(settings, "tlsClientCertFile");
    auto key_file = settings_text(settings, "tlsClientKeyFile");
    // Exactly one of the two files given is an error; with neither, the client goes on without a
    // certificate of its own.
    if (cert_file.has_value() != key_file.has_value())
        return fail_setup("a client certificate needs both its certificate file and its key file");
    if (cert_file) {
        auto loaded = load_chain_and_key(*cert_file, *key_file);
        if (!loaded) return std::unexpected(loaded.error());
        identity = ClientIdentity{std::move(loaded->first), std::move(loaded->second)};
    }

    auto alpn = detail::split_alpn(settings_text(settings, "tlsAlpn").value_or(""));
    auto config = build_client_config(check, identity, alpn);
    if (!config) return std::unexpected(config.error());
    out.config = std::move(*config);
    return out;
}

TlsResult<ServerTls> server_tls_from_settings(const nlohmann::json& settings) {
    ServerTls out;
    std::vector<CertificateDer> chain;
    PrivateKeyDer key;
    auto cert_file = settings_text(settings, "tlsCertFile");
    auto key_file = settings_text(settings, "tlsKeyFile");
    // Without either file the server uses the identity from server_identity and reports its
    // directory in generated_in. A single file is refused instead of being quietly replaced by a
    // generated identity.
    if (!cert_file && !key_file) {
        auto generated = server_identity();
        if (!generated) return fail_setup(generated.error());
        chain = std::move(generated->certificates);
        key = PrivateKeyDer{PrivateKeyDer::Form::Pkcs8, std::move(generated->key)};
        out.generated_in = generated->directory.string();
    } else if (!cert_file || !key_file) {
        return fail_setup("a server certificate needs both its certificate file and its key file");
    } else {
        auto loaded = load_chain_and_key(*cert_file, *key_file);
        if (!loaded) return std::unexpected(loaded.error());
        chain = std::move(loaded->first);
        key = std::move(loaded->second);
    }
    // load_certs fails on a file without certificates, so a loaded chain has a first entry. That
    // entry is the server's own certificate, and its fingerprint is the one to compare on the
    // client side.
    out.fingerprint = Fingerprint::of_der(chain.front()).to_colon_text();

    auto config = std::make_shared<ServerConfig>();
    auto ctx = new_context(TLS_server_method());
    if (!ctx) return std::unexpected(ctx.error());
    config->ctx = *ctx;
    // Sessions are only resumed by clients that keep them; the context must name itself for that.
    static const unsigned char kSessionContext[] = "wirebench";
    SSL_CTX_set_session_id_context(config->ctx, kSessionContext, sizeof kSessionContext - 1);

    if (auto client_ca = settings_text(settings, "tlsClientCaFile")) {
        auto roots = load_certs(*client_ca);
        if (!roots) return std::unexpected(roots.error());
        auto added = add_roots(config->ctx, *roots, true);
        if (!added) return fail_setup(fmt::format("client CA certificate not usable: {}", added.error()));
        // With a client CA set, FAIL_IF_NO_PEER_CERT also turns away clients that send no
        // certificate; SSL_VERIFY_PEER alone would let them in. Without the setting, clients are
        // not asked for one.
        SSL_CTX_set_verify(config->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_cert_verify_callback(config->ctx, detail::app_verify_callback, nullptr);
        config->verify_clients = true;
    }

    auto used = use_chain_and_key(config->ctx, chain, key);
    if (!used) return fail_setup(fmt::format("server certificate not usable: {}", used.error()));
    out.config = ServerConfigPtr(std::move(config));
    return out;
}

}  // namespace wb::tls
