#pragma once
// Host operations of the router that the Host class does not carry itself. The commands of the
// same names call them too, so that both roads do the same thing.

#include "wirebench/core/poll_view.hpp"
#include "wirebench/core/signal_program.hpp"
#include "wirebench/host/records/status.hpp"
#include "wirebench/host/registry.hpp"

#include <nlohmann/json.hpp>

namespace wb::host {

class Host;

// Stops the running session (waiting for its task), forgets the active connection id, the last
// published values and the active variables, publishes Disconnected "Disconnected" and then
// "active-connection" null, and returns the status. Also when nothing runs.
Task<ConnectionStatus> disconnect_host(Host& host);

// Asks the cycle runner for a reset of the session's figures and zeroes the statistics now,
// keeping pollPeriodMs, connectedSinceMs and delivery.
Task<void> reset_connection_stats(Host& host);

// Appends one raw memory write for the next cycle; nothing is checked here.
Task<void> queue_memory_write(Host& host, MemoryWriteRequest write);

// {"comm_types": [{comm_type, view_id, is_server}...], "io_systems": [{name, ioType,
// settingsViewId, variableFields, newVariableTypes, settingsFields, supportedCommTypes, isPolling,
// supportsMemory, supportsMemoryWrite, transports}...]}: transports in registry order, drivers
// sorted stably by their lower-cased names; `newVariableTypes` is the type a new variable starts
// with ([{field and value when the rule is for one area, typeName, sizeInBits}...]);
// `transports` is transport_defaults.
nlohmann::json registry_snapshot(const Registry& registry);

// What a new connection of `io` starts with on each supported transport the registry has, for
// the page's forms: [{commType, connection (new_transport_settings), tlsPort and tlsSetting when
// the driver has a TLS port, settingsFields when the protocol settings read there are not the
// driver's whole list}...].
nlohmann::json transport_defaults(const Registry& registry, const IoSystem& io);

// The key the driver list is sorted by: each code point lower-cased by its simple Unicode
// mapping; bytes that are not UTF-8 stay as they are.
std::string registry_sort_key(std::string_view text);

}  // namespace wb::host
