#include "wirebench/host/rpc/tls_info.hpp"

#include "wirebench/tls/settings.hpp"

namespace wb::host {

std::expected<nlohmann::json, std::string> server_certificate_info(const nlohmann::json& settings) {
    // The configuration is built exactly as a server would build it, then dropped.
    auto server = tls::server_tls_from_settings(settings);
    if (!server) return std::unexpected(tls::tls_link_error_text(server.error()));
    nlohmann::json generated_in = server->generated_in ? nlohmann::json(*server->generated_in) : nlohmann::json();
    return nlohmann::json{{"fingerprint", server->fingerprint}, {"generatedIn", std::move(generated_in)}};
}

}  // namespace wb::host
