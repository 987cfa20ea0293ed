#pragma once
// The ABx driver's descriptor ("ABx"): PCCC to SLC 500, MicroLogix and PLC-5 controllers over
// CSP on TCP and DF1 full duplex on serial lines, and their simulator.
//
// Protocol settings: plcFamily ("Slc500"; see abx_parse_family, an unknown text counts as
// Slc500), df1Crc (false: BCC), swapWords (false), timeoutMs (1000; 0 or below: none).
// Variable field: AbxAddress, a data-table address such as "N7:10", "B3:2/5" or "T4:1.ACC".

#include "wirebench/core/io.hpp"

namespace wb::io::abx {

// The registered port of the CSP protocol over TCP (2222): new client connections start on it,
// the simulated controller listens on it.
inline constexpr std::uint16_t kCspTcpPort = 2222;

class AbxSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Plc; }
    std::string_view io_type() const override { return "ABx"; }
    std::string_view settings_view_id() const override { return "io.abx.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    // TcpClient, TcpServer, Serial, WebSerial.
    std::vector<CommType> supported_comm_types() const override;
    IoSettings default_settings() const override;
    bool supports_memory() const override { return true; }
    bool supports_memory_write() const override { return true; }
    std::vector<FieldDescriptor> variable_fields() const override;
    // New variables: "Int16 LittleEndian": a data-table word as the image holds it.
    std::vector<NewVariableType> new_variable_types() const override;
    // plcFamily, df1Crc, swapWords, timeoutMs.
    std::vector<FieldDescriptor> settings_fields() const override;
    // kCspTcpPort on TcpClient and TcpServer; none on serial lines.
    std::optional<DefaultPorts> default_ports(CommType type) const override;
    std::optional<Duration> reply_timeout(const IoConfig& config) const override;
    // Serial lines stay open after a timeout; the rest of that poll is skipped instead.
    bool keep_comm_on_timeout(const IoConfig& config) const override;
    // Over TCP the CSP session is registered first; its failure is the error's text.
    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override;
    // The simulated controller: CSP on TCP, DF1 on serial lines.
    SessionResult<DeviceServerPtr> create_server(const IoConfig& config, RequestLogPtr log) const override;
};

const AbxSystem& abx_system();

// The simulator behind create_server.
SessionResult<DeviceServerPtr> abx_create_server(const IoConfig& config, RequestLogPtr log);

}  // namespace wb::io::abx
