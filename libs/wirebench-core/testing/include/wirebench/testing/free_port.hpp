#pragma once
// Ports for tests that need one nobody listens on (a refused connect, a peer started later).

#include <cstdint>

namespace wb::testing {

// A TCP port on 127.0.0.1 that the system had free a moment ago: bound once to port 0, read,
// and released. Throws when no socket can be bound.
std::uint16_t free_loopback_port();

}  // namespace wb::testing
