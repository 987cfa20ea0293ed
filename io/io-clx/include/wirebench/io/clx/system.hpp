#pragma once
// The Logix driver's descriptor ("CLX"): tags read and written by name with CIP over
// EtherNet/IP on TCP.
//
// Protocol settings: routePath ("1,0": port and address pairs of the route to the controller),
// connected (true: a CIP connection by Large Forward Open, closed by Forward Close at the end),
// batch (true: reads packed into Multiple Service Packets), timeoutMs (1000). A setting of the
// wrong JSON kind counts as its default.
//
// Variable field (`parameters`): ClxPath, a tag path such as "Motor[3].Speed", "Flags.5" or
// "Program:Main.Count".

#include "wirebench/core/io.hpp"

namespace wb::io::clx {

// The registered EtherNet/IP port (44818) that CIP explicit messaging uses: new client
// connections start on it, the simulated controller listens on it.
inline constexpr std::uint16_t kEtherNetIpPort = 44818;

class ClxSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Plc; }
    std::string_view io_type() const override { return "CLX"; }
    std::string_view settings_view_id() const override { return "io.clx.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    // TcpClient, TcpServer.
    std::vector<CommType> supported_comm_types() const override;
    IoSettings default_settings() const override;
    bool supports_memory() const override { return true; }
    bool supports_memory_write() const override { return true; }
    // ClxPath.
    std::vector<FieldDescriptor> variable_fields() const override;
    // New variables: "Int16 LittleEndian" (an INT tag).
    std::vector<NewVariableType> new_variable_types() const override;
    // routePath, connected, batch, timeoutMs.
    std::vector<FieldDescriptor> settings_fields() const override;
    // kEtherNetIpPort on TcpClient and TcpServer.
    std::optional<DefaultPorts> default_ports(CommType) const override { return DefaultPorts{kEtherNetIpPort}; }
    // timeoutMs, default 1000 ms.
    std::optional<Duration> reply_timeout(const IoConfig& config) const override;
    // RegisterSession and (connected) Forward Open; a failure fails the opening with its text
    // and drops the link.
    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override;
    // The simulated Logix controller (see server.hpp).
    SessionResult<DeviceServerPtr> create_server(const IoConfig& config, RequestLogPtr log) const override;
};

const ClxSystem& clx_system();

}  // namespace wb::io::clx
