#pragma once
// The transport kind of a connection.

#include <cstdint>
#include <optional>
#include <string_view>

namespace wb {

enum class CommType : std::uint8_t {
    None = 0,
    TcpClient = 1,
    TcpServer = 2,
    Udp = 3,
    Serial = 4,
    WebSocket = 5,
    WsServer = 6,
    WebSerial = 7,
    WebRtc = 8,
    WebNfc = 9,
    WebEvents = 10,
    Bluetooth = 11,
    NamedPipe = 12,
    RawEther = 13,
    MqttTopic = 14,
    Program = 15,
    QrScanner = 16,
    Ssh = 17,
};

inline constexpr std::uint8_t kCommTypeCount = 18;

// The stored name of a transport kind ("TcpClient"); also used in messages.
std::string_view comm_type_name(CommType t);
// The kind with exactly this name, if any.
std::optional<CommType> comm_type_from_name(std::string_view name);
// The kind with this code, if the code is one.
std::optional<CommType> comm_type_from_code(std::uint64_t code);

constexpr std::uint8_t code_of(CommType t) { return static_cast<std::uint8_t>(t); }

}  // namespace wb
