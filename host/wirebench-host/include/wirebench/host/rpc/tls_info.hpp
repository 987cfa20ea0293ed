#pragma once
// The TLS material of the host's own servers and the pinned peers of its trust-pin stores,
// inspected without starting anything.

#include "wirebench/host/trust_pins.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host {

// Builds the TLS server configuration that a server with these transport settings would use
// (tlsCertFile, tlsKeyFile, tlsClientCaFile; neither certificate file: the generated identity,
// made on first use) and answers the first certificate's fingerprint, with the generated
// identity's directory when that was used. Every failure is the TLS layer's text without a prefix.
std::expected<TlsServerCertificate, std::string> server_certificate_info(const nlohmann::json& settings);

// The pins of the store that pin_store_path names, in ascending order of the peer key; empty
// when the store has no file yet. Errors: pin_store_path's text, or the store file's.
std::expected<std::vector<TrustPin>, std::string> list_trust_pins(std::optional<std::string_view> dir,
                                                                  std::optional<std::string_view> store);

}  // namespace wb::host
