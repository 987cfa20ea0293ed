#pragma once
// The Barcode driver: a scanner that sends each code as a line ended by CR or LF. A variable
// shows the last code, or, with a match code, is true in the poll in which that code was
// scanned. A scanner cannot be written to. As a server the driver plays a scanner that sends
// every value the host writes to it as a code to all its clients.

#include "wirebench/core/io.hpp"

namespace wb::io::barcode {

class BarcodeSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Field; }
    std::string_view io_type() const override { return "Barcode"; }
    std::string_view settings_view_id() const override { return "io.barcode.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    // Serial, WebSerial, TcpClient, WebSocket.
    std::vector<CommType> supported_comm_types() const override;
    // No variables and an empty settings object.
    IoSettings default_settings() const override;
    // "BarcodeMatch" (label "Match code").
    std::vector<FieldDescriptor> variable_fields() const override;
    // New variables: "Bool": true for the poll after a matching code.
    std::vector<NewVariableType> new_variable_types() const override;
    std::vector<FieldDescriptor> settings_fields() const override { return {}; }
    // Never fails and sends nothing.
    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override;
    // The scanner simulator over the connection's variables; never fails.
    SessionResult<DeviceServerPtr> create_server(const IoConfig& config, RequestLogPtr log) const override;
};

const BarcodeSystem& barcode_system();

}  // namespace wb::io::barcode
