#pragma once
// Reading a connection that travels as JSON text: an exported connection file (one Connection)
// or a PollPackage (the same without id and time stamps).

#include "wirebench/host/records/connection.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace wb::host {

// The text's connection with a new UUID v4 as id; stores nothing. A full Connection keeps every
// other member as read, its time stamps included; a PollPackage gets createdAt and updatedAt 0.
// Anything else (also trailing characters and the empty text) fails with exactly
// "not a valid WireBench connection or package".
std::expected<Connection, std::string> parse_connection_file(std::string_view text);

}  // namespace wb::host
