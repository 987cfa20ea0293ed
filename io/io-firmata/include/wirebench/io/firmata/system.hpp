#pragma once
// The Firmata driver's descriptor: connections of type "Firmata" over a serial line, TCP or a
// browser serial port, opened as FirmataSession and served by FirmataServer.

#include "wirebench/core/io.hpp"

namespace wb::io::firmata {

class FirmataSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Field; }
    std::string_view io_type() const override { return "Firmata"; }
    std::string_view settings_view_id() const override { return "io.firmata.settings"; }
    CommType default_comm_type() const override { return CommType::Serial; }
    // Serial, TcpClient, WebSerial.
    std::vector<CommType> supported_comm_types() const override;
    IoSettings default_settings() const override;
    std::vector<FieldDescriptor> variable_fields() const override;
    // New variables: by pin mode: the type the session reads that mode as (pin_mode_default_type).
    std::vector<NewVariableType> new_variable_types() const override;
    std::vector<FieldDescriptor> settings_fields() const override;
    // firmata_connect; the link gets no reply deadline.
    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override;
    SessionResult<DeviceServerPtr> create_server(const IoConfig& config, RequestLogPtr log) const override;
};

const FirmataSystem& firmata_system();

// The driver's new settings object: empty variables and settings.
IoSettings firmata_default_settings();
// samplingInterval (0..16383), useSetDigitalPin.
std::vector<FieldDescriptor> firmata_settings_fields();
// Pin, Mode, I2C addr, I2C reg, Device.
std::vector<FieldDescriptor> firmata_variable_fields();

}  // namespace wb::io::firmata
