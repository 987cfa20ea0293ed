#pragma once
// The channel the connect and the browser open on a link: HEL and the unsecured OpenSecureChannel,
// or for a secured policy the discovery of the server's certificate on a link of our own, HEL and
// the secured OpenSecureChannel.

#include "wirebench/io/opcua/transport.hpp"
#include "wirebench/core/io.hpp"

namespace wb::opcua {

Task<UaResult<SecureChannel>> opcua_open_configured_channel(CommPtr link, IoConfig config);

}  // namespace wb::opcua
