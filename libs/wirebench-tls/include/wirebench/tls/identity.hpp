#pragma once
// Generated TLS identities: an RSA key and a self-signed certificate, made once per directory
// and presented on every later run, so peers that pinned it keep trusting it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::tls {

// The DER certificate and the PKCS#8 DER private key of an identity directory
// (client.der, client-key.der).
struct TlsIdentity {
    std::vector<std::uint8_t> certificate;
    std::vector<std::uint8_t> key;
};

struct ServerIdentity {
    std::vector<std::uint8_t> key;                         // PKCS#8 DER
    std::vector<std::vector<std::uint8_t>> certificates;   // exactly one
    std::filesystem::path directory;
};

struct IdentityError {
    enum class Kind : std::uint8_t {
        GenerateKey,       // "generate RSA key: {}"
        BuildCertificate,  // "build certificate: {}"
        ParseStoredKey,    // "parse stored key: {}"
        Io,                // "{context}: {system text}"
    };
    Kind kind = Kind::Io;
    std::string text;         // the reason, or the Io context
    std::string system_text;  // Io only
    friend bool operator==(const IdentityError&, const IdentityError&) = default;
};

std::string to_string(const IdentityError& e);

// A backslash before each of  " + , ; < = > \  ; everything else unchanged.
std::string escape_dn_value(std::string_view value);

// Reads the identity of `directory`, or, when either file is missing, makes a new one (RSA 2048,
// e 65537; a version 3 certificate "CN=<name>,O=WireBench" valid 3650 days, serial 1) and
// replaces both files. The pair on disk always belongs together: generation is serialised with
// other processes and the key file is removed before a new certificate is written. The key file
// is created 0600, new directories 0700.
std::expected<TlsIdentity, IdentityError> load_or_create_identity(const std::filesystem::path& directory,
                                                                   std::string_view common_name);

// An identity whose content the caller decides: `make` builds a new pair, `usable` says whether
// a stored pair may still be used. A stored pair that is unreadable or not usable is made again;
// files, modes and the serialisation of generation are those of load_or_create_identity.
struct IdentityRecipe {
    std::function<std::expected<TlsIdentity, IdentityError>()> make;
    std::function<bool(const TlsIdentity&)> usable;
};
std::expected<TlsIdentity, IdentityError> load_or_create_identity(const std::filesystem::path& directory,
                                                                   const IdentityRecipe& recipe);

// The identity in <data dir>/tls/server-identity with the name "WireBench server", or the text
// "could not make a server certificate: {}".
std::expected<ServerIdentity, std::string> server_identity();

}  // namespace wb::tls
