#pragma once
// TLS configurations made from a connection's transport settings, and the PEM file readers.
//
// Client keys: tlsServerName, tlsVerify ("ca", "pin", "insecure"), tlsCaFile, tlsClientCertFile,
// tlsClientKeyFile, tlsAlpn. Server keys: tlsCertFile, tlsKeyFile, tlsClientCaFile. Both speak
// TLS 1.3 and TLS 1.2 only. Every failure here is a Setup error.

#include "wirebench/tls/error.hpp"
#include "wirebench/tls/verifier.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wb::tls {

using CertificateDer = std::vector<std::uint8_t>;

struct PrivateKeyDer {
    enum class Form : std::uint8_t { Pkcs1, Pkcs8, Sec1 };
    Form form = Form::Pkcs8;
    std::vector<std::uint8_t> der;
};

// The text of a settings key: only a JSON string counts, trimmed; empty after trimming is absent.
std::optional<std::string> settings_text(const nlohmann::json& settings, std::string_view key);

// Every CERTIFICATE section of a PEM file, in order (at least one).
TlsResult<std::vector<CertificateDer>> load_certs(const std::filesystem::path& path);
// The first private key section (RSA PRIVATE KEY, PRIVATE KEY or EC PRIVATE KEY) of a PEM file.
TlsResult<PrivateKeyDer> load_private_key(const std::filesystem::path& path);

// How the server's certificate is checked.
struct CertificateCheck {
    struct Ca {  // chain to one of these roots, valid for the server name
        std::vector<CertificateDer> roots;
    };
    struct Pin {  // the fingerprint pinned for `peer`
        std::string peer;
        TrustStorePtr store;
        bool trust_on_first_use = false;
    };
    struct Insecure {};  // any certificate

    std::variant<Ca, Pin, Insecure> value;
};

struct ClientIdentity {
    std::vector<CertificateDer> chain;
    PrivateKeyDer key;
};

// Ready, immutable configurations shared between connections (defined by the engine).
class ClientConfig;
class ServerConfig;
using ClientConfigPtr = std::shared_ptr<const ClientConfig>;
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

struct ClientTls {
    ClientConfigPtr config;
    std::string server_name;         // the validated name (an IP address in its usual form)
    std::optional<PinSave> pin_save; // only for "pin": hand it to save_new_pins after the handshake
};

struct ServerTls {
    ServerConfigPtr config;
    std::string fingerprint;                  // colon text of the first certificate's SHA-256
    std::optional<std::string> generated_in;  // the generated identity's directory, when used
};

// `alpn`: protocol names in preference order.
TlsResult<ClientConfigPtr> build_client_config(const CertificateCheck& check,
                                               const std::optional<ClientIdentity>& identity,
                                               const std::vector<std::string>& alpn);

// `host` and `port` are the connection's; the pin key is "host:port" whatever tlsServerName says.
TlsResult<ClientTls> client_tls_from_settings(const nlohmann::json& settings, std::string_view host,
                                              std::uint16_t port);

// Without tlsCertFile and tlsKeyFile the generated server identity is used.
TlsResult<ServerTls> server_tls_from_settings(const nlohmann::json& settings);

}  // namespace wb::tls
