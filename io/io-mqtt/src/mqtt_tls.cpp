/*
 * Wraps a client link in TLS in stages: settings, connection object, handshake, then saving pins,
 * where the first stage to fail ends the attempt with its error.
 */
#include "wirebench/io/mqtt/mqtt_tls.hpp"

#include "wirebench/core/settings.hpp"
#include "wirebench/io/mqtt/system.hpp"
#include "wirebench/tls/settings.hpp"
#include "wirebench/tls/tls_comm.hpp"
#include "wirebench/tls/verifier.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wb::io::mqtt {

bool tls_requested(const IoConfig& config) {
    // A link that is not a TCP client gives false here even with "tls" set.
    return config.comm_type == CommType::TcpClient && setting_bool_or(config.settings, "tls", false);
}

SessionError tls_session_error(const tls::TlsLinkError& error) {
    return SessionError::message(fmt::format("TLS: {}", tls::tls_link_error_text(error)));
}

// Takes the link over: after an error the caller has no link left to fall back on.
Task<SessionResult<CommPtr>> mqtt_tls_wrap(CommPtr link, const IoConfig& config) {
    const std::string host = setting_str_or(config.connection, "hostname", "127.0.0.1");
    // Clamped before the narrowing cast, which would otherwise wrap 70000 to 4464; it becomes
    // 65535.
    const std::int64_t port = std::clamp<std::int64_t>(setting_int_or(config.connection, "port", kMqttTlsPort), 0, 65535);
    auto client = tls::client_tls_from_settings(config.settings, host, static_cast<std::uint16_t>(port));
    if (!client) co_return fail(tls_session_error(client.error()));
    auto conn = tls::TlsConnection::client(*client);
    if (!conn) co_return fail_message(tls::tls_link_error_text(conn.error()));
    auto wrapped = co_await tls::TlsComm::handshake(std::move(link), std::move(*conn));
    if (!wrapped) co_return fail(tls_session_error(wrapped.error()));
    // Reached only after a successful handshake, so a failed one saves no pins.
    auto saved = tls::save_new_pins(client->pin_save);
    if (!saved) co_return fail(tls_session_error(saved.error()));
    co_return CommPtr(std::move(*wrapped));
}

}  // namespace wb::io::mqtt
