#pragma once
// What a ready configuration holds inside (the engine's context and how peers are checked), and
// helpers of the settings reader that tests reach directly.

#include "wirebench/tls/settings.hpp"
#include "wirebench/tls/verifier.hpp"

#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::tls {

enum class CheckMode : std::uint8_t { Ca, Pin, Insecure };

class ClientConfig {
public:
    ClientConfig() = default;
    ClientConfig(const ClientConfig&) = delete;
    ClientConfig& operator=(const ClientConfig&) = delete;
    ~ClientConfig() { SSL_CTX_free(ctx); }

    SSL_CTX* ctx = nullptr;
    CheckMode mode = CheckMode::Ca;
    std::optional<PinnedServerCert> pin;  // CheckMode::Pin
    std::vector<std::string> alpn;
};

class ServerConfig {
public:
    ServerConfig() = default;
    ServerConfig(const ServerConfig&) = delete;
    ServerConfig& operator=(const ServerConfig&) = delete;
    ~ServerConfig() { SSL_CTX_free(ctx); }

    SSL_CTX* ctx = nullptr;
    bool verify_clients = false;  // clients must present a certificate that chains to the client CAs
};

namespace detail {

// Pieces of tlsAlpn: split at ",", trimmed, empty pieces dropped, order kept.
std::vector<std::string> split_alpn(std::string_view text);

// A DNS name as TLS accepts it for server-name indication.
bool is_dns_name(std::string_view name);
// The address in its usual written form, when `name` is an IPv4 or IPv6 address.
std::optional<std::string> ip_address_text(std::string_view name);

// The engine's text for what is on the thread's error queue (which is cleared).
std::string openssl_error_text();

}  // namespace detail

}  // namespace wb::tls
