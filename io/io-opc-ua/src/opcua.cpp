/*
 * Writes the header fields of an OPC UA request, checks the start of a response body, and converts
 * errors for the session layer. The response check yields either a reader or an error, whose kind
 * decides how the conversions render it.
 */
#include "wirebench/io/opcua/opcua.hpp"

#include "wirebench/io/opcua/node_id.hpp"

#include <fmt/format.h>

namespace wb::io::opcua {

OpcUaError OpcUaError::service_fault(std::uint32_t code) {
    return {Kind::ServiceFault, {}, std::string(opcua_status_name(code)), code};
}

std::string opcua_error_text(const OpcUaError& e) {
    switch (e.kind) {
    case OpcUaError::Kind::Comm: return "comm error: " + to_string(e.comm);
    case OpcUaError::Kind::Decode: return "decode error: " + e.text;
    case OpcUaError::Kind::Protocol: return "protocol error: " + e.text;
    case OpcUaError::Kind::ServiceFault: return fmt::format("service fault: {} (0x{:08X})", e.text, e.code);
    // Message text goes out without a prefix.
    case OpcUaError::Kind::Message: break;
    }
    return e.text;
}

SessionError opcua_to_session_error(const OpcUaError& e) {
    // Comm errors stay structured; other kinds are flattened to text.
    if (e.kind == OpcUaError::Kind::Comm) return SessionError(e.comm);
    return SessionError::message(opcua_error_text(e));
}

// The wire format has no field tags, so the write order must not change.
void opcua_request_header(ByteWriter& w, const NodeId& authentication_token, std::uint32_t request_handle,
                          std::uint32_t timeout_hint) {
    write_node_id(w, authentication_token);
    // Zero timestamp, in the slot before the handle.
    write_i64(w, 0);
    write_u32(w, request_handle);
    write_u32(w, 0);
    write_string(w, std::optional<std::string>{});
    write_u32(w, timeout_hint);
    write_extension_object(w, ExtensionObject{});
}

UaResult<UaReader> opcua_check_response(std::span<const std::uint8_t> body, std::uint32_t expected_response_id) {
    UaReader r(body);
    auto type = r.read_node_id();
    if (!type) return std::unexpected(type.error());
    if (!type->is_numeric() || type->ns != 0)
        return ua_fail(OpcUaError::protocol("expected numeric ns=0 NodeId, got " + opcua_node_id_text(*type)));
    const std::uint32_t id = type->numeric();
    // A fault may replace the expected type, so its header is still read for the status code.
    if (id != kServiceFaultId && id != expected_response_id)
        return ua_fail(OpcUaError::protocol(
            fmt::format("unexpected response type i={} (wanted i={})", id, expected_response_id)));
    auto header = r.read_response_header();
    if (!header) return std::unexpected(header.error());
    // The top two bits hold severity, so Uncertain (0x40000000) fails as well as Bad (0x80000000).
    if (id == kServiceFaultId || header->service_result >= 0x40000000u)
        return ua_fail(OpcUaError::service_fault(header->service_result));
    // Positioned just past the header, ready for the service-specific fields.
    return r;
}

}  // namespace wb::io::opcua
