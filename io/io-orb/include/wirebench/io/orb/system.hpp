#pragma once
// The ORB driver: each variable names an entity by GUID (OrbEntityId) and a parameter of its
// block algorithm (OrbKey); every poll fetches the values of all configured entities with one
// GetBlockData request on a reliable session the driver opens itself and keeps while the
// connection lives. It only reads: writes are refused. It has no simulator.

#include "wirebench/core/io.hpp"
#include "wirebench/wcf/framing.hpp"

namespace wb::io::orb {

// The port of the message framing ORB servers speak (net.tcp's 808): a new connection over TCP
// starts on it, as a session without a port setting does.
inline constexpr std::uint16_t kOrbPort = wcf::kDefaultNetTcpPort;

class OrbSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Plc; }
    std::string_view io_type() const override { return "ORB"; }
    std::string_view settings_view_id() const override { return "io.orb.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    std::vector<CommType> supported_comm_types() const override { return {CommType::TcpClient}; }
    IoSettings default_settings() const override;
    // OrbEntityId, OrbKey, OrbPoint (text columns).
    std::vector<FieldDescriptor> variable_fields() const override;
    // New variables: "UInt16 LittleEndian", the word an untyped point is imported as.
    std::vector<NewVariableType> new_variable_types() const override;
    // The common timeoutMs field.
    std::vector<FieldDescriptor> settings_fields() const override;
    // kOrbPort on TcpClient.
    std::optional<DefaultPorts> default_ports(CommType) const override { return DefaultPorts{kOrbPort}; }
    bool manages_own_transport() const override { return true; }
    // Connects to hostname:port from the transport settings (defaults 127.0.0.1 and 808) and
    // creates the sequence; errors "ORB {step}: {detail}".
    Task<SessionResult<IoSessionPtr>> open_own_session(IoConfig config) const override;
};

const OrbSystem& orb_system();

}  // namespace wb::io::orb
