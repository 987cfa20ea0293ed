#pragma once
// Host operations the commands need beyond the Host's own members, built from its public cells
// and operations so that the method router can call the same code.

#include "wirebench/core/poll_view.hpp"
#include "wirebench/core/signal_program.hpp"
#include "wirebench/core/variable.hpp"
#include "wirebench/host/host.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace wb::desktop {

// Stops the session (signal, then wait for its task), clears the active connection id, the last
// published values and the active variable list, publishes {Disconnected, "Disconnected", null}
// and then `active-connection` null, and answers the status current at the end. Serialised with
// connects through the host's own connect/stop lock. Never fails.
Task<host::ConnectionStatus> disconnect(host::Host& host);

// Appends one write to the variable-write queue.
Task<void> submit_write(host::Host& host, WriteRequest request);

// Appends one raw memory write for the next cycle. While a session runs, an area index that the
// session's memory image does not have is refused at once with "memory write: no area at index
// {}", so the page is not told that a write it can never make has succeeded.
Task<std::expected<void, std::string>> queue_memory_write(host::Host& host, MemoryWriteRequest request);

// Raises the reset flag for the cycle runner first, then zeroes the host's statistics record
// except pollPeriodMs, connectedSinceMs and delivery.
Task<void> reset_stats(host::Host& host);

// Hands a copy of the program to the running session's signal generator: true when one runs,
// false (nothing changed) otherwise.
Task<bool> set_signal_program(host::Host& host, SignalProgram program);

}  // namespace wb::desktop
