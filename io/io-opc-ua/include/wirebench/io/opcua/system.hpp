#pragma once
// The OPC UA client driver: its descriptor, the connect and the polling and writing session.

#include "wirebench/core/io.hpp"
#include "wirebench/io/opcua/encoding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wb::io::opcua {

// One prepared variable.
struct PolledNode {
    NodeId node_id;
    std::string name;
    bool type_known = false;
    std::uint8_t type_id = 0;
};

struct PreparedNodes {
    std::vector<PolledNode> nodes;    // variable order, rejected ones left out
    std::vector<ValueUpdate> rejected;  // one not-ok row per rejected variable
};
PreparedNodes opcua_prepare_nodes(const std::vector<VariableDef>& variables);

std::string opcua_endpoint_url(const IoConfig& config);
std::optional<Duration> opcua_reply_timeout(const IoConfig& config);

// The registered OPC UA port ("opc.tcp", 4840): new connections start on it over TCP and over a
// WebSocket.
inline constexpr std::uint16_t kOpcUaPort = 4840;

class OpcUaSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Plc; }
    std::string_view io_type() const override { return "OPC UA"; }
    std::string_view settings_view_id() const override { return "io.opc-ua.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    // TcpClient, WebSocket.
    std::vector<CommType> supported_comm_types() const override;
    IoSettings default_settings() const override;
    // NodeId, DataType.
    std::vector<FieldDescriptor> variable_fields() const override;
    // New variables: by the DataType column: the program's type of that built-in type; "Double
    // LittleEndian" where none is chosen.
    std::vector<NewVariableType> new_variable_types() const override;
    // securityPolicy, securityMode, subscribe, publishingIntervalMs, timeoutMs, user, password,
    // allowPlainPassword.
    std::vector<FieldDescriptor> settings_fields() const override;
    // kOpcUaPort on both transports.
    std::optional<DefaultPorts> default_ports(CommType) const override { return DefaultPorts{kOpcUaPort}; }
    std::optional<Duration> reply_timeout(const IoConfig& config) const override { return opcua_reply_timeout(config); }
    // HEL, OpenSecureChannel (after a discovery of the server's certificate for a secured
    // policy), CreateSession and ActivateSession on the host's link.
    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override;
};

const OpcUaSystem& opcua_system();

}  // namespace wb::io::opcua
