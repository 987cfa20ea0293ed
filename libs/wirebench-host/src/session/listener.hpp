#pragma once
// The acceptor of a server transport, as the server path uses it.

#include "wirebench/core/comm.hpp"

#include <cstdint>
#include <memory>

namespace wb::host {

class Listener {
public:
    virtual ~Listener() = default;
    // The next client's link, or the listener's failure (it stays usable).
    virtual Task<CommResult<CommPtr>> accept() = 0;
    // The port actually bound (the system's choice when 0 was asked for).
    virtual std::uint16_t port() const = 0;
};

// Binds the listener of a TcpServer or WsServer transport on "0.0.0.0" and `port`: connection
// failed with the system's text when the port cannot be bound; for WsServer also the TLS setting
// failures ("missing or invalid setting: TLS: {}").
Task<CommResult<std::unique_ptr<Listener>>> open_listener(std::uint8_t comm_type, nlohmann::json connection,
                                                          std::uint16_t port, CommLogPtr notes);

// Whether this build can listen on the transport.
bool listener_available(std::uint8_t comm_type);

}  // namespace wb::host
