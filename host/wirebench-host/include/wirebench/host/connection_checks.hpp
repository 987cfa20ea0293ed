#pragma once
// What the native side refuses before a connection is stored or started: settings its transport
// cannot start with, and variables its driver cannot read. The texts are the ones a connect
// would give, so the page shows the same words beside Save as beside Connect.

#include "wirebench/host/records/connection.hpp"
#include "wirebench/host/registry.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace wb::host {

// A transport that takes a port number needs one: none when `connection` holds an integer in 0..65535,
// else "missing or invalid setting: 'port' is required" or "... 'port' out of range: {}".
std::optional<std::string> server_port_problem(const nlohmann::json& connection);

// Why the record cannot be stored as it is, none when it can:
//  - its port, on a transport whose new connections start with a port number (TCP, UDP, SSH and
//    the servers): the texts of server_port_problem. A transport unknown to the registry is left
//    to the connect; a serial device or an endpoint may be chosen after the record is stored.
//  - its variables, for drivers that keep a memory image: they cut every variable out of it with
//    a data type, so a type name the program has none for ("Int17") is refused as
//    "variable {name}: unknown type '{type}'", the text a read of it would give.
std::optional<std::string> connection_record_problem(const Registry& registry, const Connection& record);

}  // namespace wb::host
