/*
 * Converts transport types to names and back through one table indexed by the enum value, and
 * turns raw codes into types after a range check.
 */
#include "wirebench/core/comm_type.hpp"

#include <array>

namespace wb {

namespace {
// The order must follow the numeric values of CommType, since the index is the value. Too few
// names would still compile and leave empty ones at the end.
constexpr std::array<std::string_view, kCommTypeCount> kNames = {
    "None",    "TcpClient", "TcpServer", "Udp",       "Serial",   "WebSocket",
    "WsServer", "WebSerial", "WebRtc",   "WebNfc",    "WebEvents", "Bluetooth",
    "NamedPipe", "RawEther", "MqttTopic", "Program",  "QrScanner", "Ssh",
};
}  // namespace

std::string_view comm_type_name(CommType t) {
    auto i = static_cast<std::size_t>(t);
    // A value outside the table gives an empty name.
    return i < kNames.size() ? kNames[i] : std::string_view{};
}

std::optional<CommType> comm_type_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<CommType>(i);
    return std::nullopt;
}

std::optional<CommType> comm_type_from_code(std::uint64_t code) {
    if (code >= kCommTypeCount) return std::nullopt;
    return static_cast<CommType>(code);
}

}  // namespace wb
