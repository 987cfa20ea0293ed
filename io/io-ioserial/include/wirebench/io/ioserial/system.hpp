#pragma once
// The IoSerial driver: a small device that speaks CR LF terminated text lines over any byte
// stream. The session learns the device's variables from its answer to "LIST" and then follows
// the value lines it sends; as a server the driver plays such a device for every client.

#include "wirebench/core/io.hpp"

namespace wb::io::ioserial {

class IoSerialSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Field; }
    std::string_view io_type() const override { return "IoSerial"; }
    std::string_view settings_view_id() const override { return "io.ioserial.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    // TcpClient, TcpServer, Serial, WebSerial, WebSocket, WsServer, Bluetooth, NamedPipe.
    std::vector<CommType> supported_comm_types() const override;
    // No variables and an empty settings object.
    IoSettings default_settings() const override;
    // No address columns and no settings: the device describes its own variables.
    std::vector<FieldDescriptor> variable_fields() const override { return {}; }
    // New variables: "Int32 LittleEndian", the type a device's integer is discovered as.
    std::vector<NewVariableType> new_variable_types() const override;
    std::vector<FieldDescriptor> settings_fields() const override { return {}; }
    // Sends "LIST" and discovers the device's variables (at most 1 s); the connection's own
    // variables are not used. Fails when the link fails or ends during discovery.
    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override;
    // The simulator over the connection's variables; never fails.
    SessionResult<DeviceServerPtr> create_server(const IoConfig& config, RequestLogPtr log) const override;
};

const IoSerialSystem& ioserial_system();

}  // namespace wb::io::ioserial
