#pragma once
// TLS of an MQTT connection over a TCP client link (mqtts): the link is wrapped before the
// CONNECT goes out. A WebSocket link brings its own TLS (wss) and is left as it is.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/tls/error.hpp"

namespace wb::io::mqtt {

// True only for a TcpClient connection whose protocol setting "tls" is true.
bool tls_requested(const IoConfig& config);

// "TLS: {}" with the TLS error's text.
SessionError tls_session_error(const tls::TlsLinkError& error);

// The link wrapped in a client TLS session after a completed handshake, checked as the
// tlsVerify family of settings asks (CA, pin or insecure) against the connection's hostname
// (default "127.0.0.1") and port (default 8883); pins learnt during the handshake are saved.
// Errors: "TLS: {}" for the configuration, the handshake or the pin store.
Task<SessionResult<CommPtr>> mqtt_tls_wrap(CommPtr link, const IoConfig& config);

}  // namespace wb::io::mqtt
