#pragma once
// The channel the connect and the browser open on a link: HEL and the unsecured OpenSecureChannel,
// or for a secured policy the discovery of the server's certificate on a second link of the
// connection's own transport, HEL and the secured OpenSecureChannel.

#include "wirebench/io/opcua/security.hpp"
#include "wirebench/io/opcua/transport.hpp"
#include "wirebench/core/io.hpp"

namespace wb::io::opcua {

// `factories`: where the discovery link's transport is found; the driver's own TCP and WebSocket
// clients when empty.
Task<UaResult<SecureChannel>> opcua_open_configured_channel(CommPtr link, IoConfig config,
                                                            std::vector<const CommFactory*> factories = {});

// A link of the driver's own (discovery, browse): the connector's connect, given `timeout` at
// most (CommError::timeout after it) since some transports have no connect time limit.
Task<CommResult<CommPtr>> opcua_connect_within(CommConnector& connector, std::optional<Duration> timeout);

// The stored client identity (<data dir>/opcua), read again only once its folder changed or an
// hour passed.
Task<UaResult<ClientIdentity>> opcua_cached_client_identity();

// The key the server's certificate is pinned under: the link's "host:port" (for a WebSocket the
// authority of its URL, with the scheme's port when it names none).
std::string opcua_peer_key(const IoConfig& config);

// The key a lost channel's session is parked under: server, endpoint, security and user.
std::string opcua_resume_key(const IoConfig& config);

}  // namespace wb::io::opcua
