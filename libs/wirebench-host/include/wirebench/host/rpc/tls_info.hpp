#pragma once
// The TLS material of the host's own servers, inspected without starting a server.

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace wb::host {

// Builds the TLS server configuration that a server with these transport settings would use
// (tlsCertFile, tlsKeyFile, tlsClientCaFile; neither file: the generated identity, made on first
// use) and answers {"fingerprint": colon hex of the first certificate, "generatedIn": the
// generated identity's directory, or null when the files came from the settings}. Every failure
// is the TLS layer's text without a prefix.
std::expected<nlohmann::json, std::string> server_certificate_info(const nlohmann::json& settings);

}  // namespace wb::host
