#pragma once
// The error value of every OPC UA client operation. Its text is built only by opcua_error_text.

#include "wirebench/core/error.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace wb::io::opcua {

struct OpcUaError {
    enum class Kind : std::uint8_t {
        Comm = 0,          // "comm error: {}"
        Decode = 1,        // "decode error: {}"
        Protocol = 2,      // "protocol error: {}"
        ServiceFault = 3,  // "service fault: {} (0x{:08X})"
        Message = 4,       // "{}"
    };

    Kind kind = Kind::Message;
    CommError comm;          // Comm only
    std::string text;        // Decode, Protocol, Message; ServiceFault: the status name
    std::uint32_t code = 0;  // ServiceFault only

    static OpcUaError from_comm(CommError e) { return {Kind::Comm, std::move(e), {}, 0}; }
    static OpcUaError decode(std::string t) { return {Kind::Decode, {}, std::move(t), 0}; }
    static OpcUaError protocol(std::string t) { return {Kind::Protocol, {}, std::move(t), 0}; }
    static OpcUaError message(std::string t) { return {Kind::Message, {}, std::move(t), 0}; }
    // The status name is looked up in the status table.
    static OpcUaError service_fault(std::uint32_t code);

    friend bool operator==(const OpcUaError&, const OpcUaError&) = default;
};

template <class T>
using UaResult = std::expected<T, OpcUaError>;

inline std::unexpected<OpcUaError> ua_fail(OpcUaError e) { return std::unexpected(std::move(e)); }

std::string opcua_error_text(const OpcUaError& e);

// A Comm error stays the same CommError; every other kind becomes a Message with the text above.
SessionError opcua_to_session_error(const OpcUaError& e);

}  // namespace wb::io::opcua
