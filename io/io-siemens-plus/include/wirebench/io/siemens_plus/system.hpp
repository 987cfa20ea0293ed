#pragma once
// The "Siemens S7 Plus" descriptor: a polled PLC driver over TCP with TLS 1.3.
//
// Settings: timeoutMs (1000 ms; 0 no reply timeout). Variable fields: SimPlusAccessString (the
// address, hex fields "area.lid.lid..."), SimPlusName (shown only; symbols are not resolved).

#include "wirebench/core/io.hpp"

namespace wb::io::siemens_plus {

// The registered ISO-TSAP port (RFC 1006, 102) that S7 Plus shares with S7.
inline constexpr std::uint16_t kS7PlusPort = 102;

class SiemensPlusSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Plc; }
    std::string_view io_type() const override { return "Siemens S7 Plus"; }
    std::string_view settings_view_id() const override { return "io.siemensplus.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    std::vector<CommType> supported_comm_types() const override { return {CommType::TcpClient}; }
    IoSettings default_settings() const override;
    std::vector<FieldDescriptor> variable_fields() const override;
    // New variables: "Int16 BigEndian": a word in the PLC's byte order.
    std::vector<NewVariableType> new_variable_types() const override;
    std::vector<FieldDescriptor> settings_fields() const override;
    // The ISO-TSAP port of S7 (siemens::kIsoTsapPort's 102), which the Plus protocol shares.
    std::optional<DefaultPorts> default_ports(CommType) const override { return DefaultPorts{kS7PlusPort}; }
    std::optional<Duration> reply_timeout(const IoConfig& config) const override;
    bool keep_comm_on_timeout(const IoConfig&) const override { return false; }
    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override;
};

const SiemensPlusSystem& siemens_plus_system();

}  // namespace wb::io::siemens_plus
