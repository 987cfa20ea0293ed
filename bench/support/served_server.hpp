#pragma once
// A device server (a driver's simulator) answering TCP clients on a loopback port, on threads of
// its own, for the benchmarks that measure a client against it.

#include "wirebench/core/io.hpp"

#include <cstdint>
#include <memory>

namespace wb::bench {

class ServedServer {
public:
    // Serves every accepted client with `server` on `threads` threads; `quiet` is handed to
    // serve (no request-log rows).
    explicit ServedServer(DeviceServerPtr server, int threads = 1, bool quiet = false);
    ~ServedServer();
    ServedServer(const ServedServer&) = delete;
    ServedServer& operator=(const ServedServer&) = delete;

    // The port on 127.0.0.1, or 0 when it could not listen.
    std::uint16_t port() const { return port_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace wb::bench
