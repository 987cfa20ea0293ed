/*
 * Answers two questions about TLS state: which certificate goes with given server settings, and
 * which peer fingerprints are pinned. Each builds or loads its object afresh, copies out plain
 * fields and turns errors of the tls layer into text.
 */
#include "wirebench/host/rpc/tls_info.hpp"

#include "wirebench/tls/settings.hpp"
#include "wirebench/tls/verifier.hpp"

namespace wb::host {

std::expected<TlsServerCertificate, std::string> server_certificate_info(const nlohmann::json& settings) {
    // The configuration is built exactly as a server would build it, then dropped.
    auto server = tls::server_tls_from_settings(settings);
    if (!server) return std::unexpected(tls::tls_link_error_text(server.error()));
    TlsServerCertificate out;
    out.fingerprint = std::move(server->fingerprint);
    out.generated_in = std::move(server->generated_in);
    return out;
}

// pin_store_path settles the file from dir and store; a loaded store without entries gives an
// empty list, not an error.
std::expected<std::vector<TrustPin>, std::string> list_trust_pins(std::optional<std::string_view> dir,
                                                                  std::optional<std::string_view> store) {
    auto path = pin_store_path(dir, store);
    if (!path) return std::unexpected(std::move(path.error()));
    auto loaded = tls::TrustStore::load(*path);
    if (!loaded) return std::unexpected(tls::to_string(loaded.error()));
    std::vector<TrustPin> pins;
    for (const auto& [peer, fingerprint] : loaded->entries()) {
        TrustPin pin;
        pin.peer = peer;
        pin.fingerprint = fingerprint.to_colon_text();
        pins.push_back(std::move(pin));
    }
    return pins;
}

}  // namespace wb::host
