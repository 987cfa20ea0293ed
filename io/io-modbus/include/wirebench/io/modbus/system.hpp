#pragma once
// The Modbus driver's descriptor ("Modbus") and the reading of a variable's Modbus address.
//
// Protocol settings (the connection's `settings`): commSerialType ("Ascii" exactly selects ASCII
// framing on serial lines, anything else RTU), optimizeGaps (true), concurrentRequests (8;
// below 2 means one request at a time), ignoreSlaveId (false), timeoutMs (1000; 0 or below: no
// reply timeout on any transport) and, for UDP, retries (1; negative: 0). The datagram session
// reads the transport settings hostname ("127.0.0.1") and port (502).
//
// Variable fields (`parameters`, trimmed, blank = absent): ModbusSlaveId (0..255; absent: unit 0,
// or unit 1 on a serial line, where 0 is the broadcast address), ModbusArea (required, any ASCII
// case), ModbusAddress (0..65535, required), ModbusBit (0..15, register areas only).

#include "wirebench/core/io.hpp"
#include "wirebench/io/modbus/frames.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace wb::io::modbus {

// One variable's parsed address.
struct ModbusVarAddr {
    std::string name;
    std::string type_name;
    std::uint32_t size_in_bits = 0;  // never 0
    std::uint16_t address = 0;
    ModbusArea area = ModbusArea::HoldingRegister;
    std::uint8_t slave = 0;
    std::uint8_t bit = 0;  // 0..15 inside a register; 0 for the bit areas
};

struct ParsedAddresses {
    std::vector<ModbusVarAddr> addresses;  // the variables that parsed, in variable order
    std::vector<ValueUpdate> errors;       // one not-ok row per variable that did not
};

// Reads the address fields of every variable; `default_slave` is the unit of variables without
// ModbusSlaveId.
ParsedAddresses modbus_parse_address(const std::vector<VariableDef>& variables, std::uint8_t default_slave = 0);

// The framing a transport kind and the protocol settings select.
ModbusFraming modbus_framing(CommType comm_type, const nlohmann::json& settings);
// The unit of variables without ModbusSlaveId: 1 on serial lines, else 0.
std::uint8_t modbus_default_slave(ModbusFraming framing);

// The registered Modbus/TCP port ("mbap", 502): new TCP, UDP and WebSocket connections start on
// it, a slave simulator listens on it.
inline constexpr std::uint16_t kModbusTcpPort = 502;

class ModbusSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Plc; }
    std::string_view io_type() const override { return "Modbus"; }
    std::string_view settings_view_id() const override { return "io.modbus.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    // TcpClient, TcpServer, Udp, Serial, WebSerial, WebSocket.
    std::vector<CommType> supported_comm_types() const override;
    // The defaults of a new connection, with the "Clone" tab.
    IoSettings default_settings() const override;
    bool supports_memory() const override { return true; }
    bool supports_memory_write() const override { return true; }
    // ModbusSlaveId, ModbusArea, ModbusAddress, ModbusBit.
    std::vector<FieldDescriptor> variable_fields() const override;
    // New variables: "Bool" for coils and discrete inputs; "Int16 LittleEndian" for registers, which the
    // memory image holds low byte first.
    std::vector<NewVariableType> new_variable_types() const override;
    // optimizeGaps, ignoreSlaveId, concurrentRequests, timeoutMs.
    std::vector<FieldDescriptor> settings_fields() const override;
    // kModbusTcpPort on every network transport.
    std::optional<DefaultPorts> default_ports(CommType type) const override;
    // timeoutMs, default 1000 ms; none for 0 or below.
    std::optional<Duration> reply_timeout(const IoConfig& config) const override;
    // Serial lines stay open after a reply timeout; the slave is skipped instead.
    bool keep_comm_on_timeout(const IoConfig& config) const override;
    // Never fails: variables with bad addresses are reported by every poll.
    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override;
    // Fails only when the peer's name does not resolve: "resolve {}:{}: {}", "no address for {}:{}".
    Task<SessionResult<IoSessionPtr>> open_datagram_session(DatagramPtr datagram, IoConfig config) const override;
    // The Modbus slave simulator (see server.hpp).
    SessionResult<DeviceServerPtr> create_server(const IoConfig& config, RequestLogPtr log) const override;
};

const ModbusSystem& modbus_system();

}  // namespace wb::io::modbus
