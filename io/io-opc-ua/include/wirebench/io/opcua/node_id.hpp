#pragma once
// Conversions between the server's side (NodeIds, built-in types, status codes, Variants) and
// the user's side (text and JSON). Pure functions without state.

#include "wirebench/io/opcua/encoding.hpp"
#include "wirebench/io/opcua/error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wb::io::opcua {

// "ns=2;s=Line1.Speed", "i=85", "g=...", "b=..." -> NodeId, or the error text.
std::expected<NodeId, std::string> opcua_parse_node_id(std::string_view text);
std::string opcua_node_id_text(const NodeId& id);
// "72962B91-FA75-4AE6-8D28-B404DC7DAF63" from the 16 wire-order bytes.
std::string opcua_guid_text(const Guid& g);

// A declared data-type name (trimmed, any ASCII case) -> built-in type id.
std::optional<std::uint8_t> opcua_data_type_id(std::string_view name);
// "Boolean" ... "DiagnosticInfo" for 1..25, else "unknown type".
std::string_view opcua_builtin_type_name(std::uint8_t type_id);

// The status table: 274 codes sorted ascending, each with its symbolic name.
struct StatusEntry {
    std::uint32_t code;
    std::string_view name;
};
std::span<const StatusEntry> opcua_status_table();
// The name of the code with its low 16 bits cleared; outside the table "Good", "Uncertain" or "Bad".
std::string_view opcua_status_name(std::uint32_t code);
// "{name} (0x{code:08X})".
std::string opcua_status_text(std::uint32_t code);

// The text for a value the client keeps only as bytes (the first such element of an Array).
std::optional<std::string> opcua_unsupported_value(const Variant& v);
nlohmann::json opcua_variant_to_json(const Variant& v);
// A JSON value for a write -> Variant. Refuses out-of-range integers and Floats, texts that are
// no boolean, nested arrays and types it cannot build, with a Message error.
UaResult<Variant> json_to_variant(const nlohmann::json& value, bool type_known, std::uint8_t type_id);

}  // namespace wb::io::opcua
