#pragma once
// The MQTT driver's descriptor and its settings vocabulary: connections of type "MQTT" over a
// TCP or WebSocket client link open an MqttSession; the server transports are listed for the
// broker simulator.

#include "wirebench/core/io.hpp"
#include "wirebench/io/mqtt/mqtt_browse.hpp"
#include "wirebench/io/mqtt/mqtt_packet.hpp"

#include <string_view>
#include <vector>

namespace wb::io::mqtt {

// The registered MQTT ports: 1883 in the clear, 8883 over TLS ("secure-mqtt"). A new connection
// starts on 1883 over every transport, the broker simulator listens there; switching the "tls"
// setting (the WsServer transport's own "tls" for a WebSocket broker) moves it to 8883.
inline constexpr std::uint16_t kMqttPort = 1883;
inline constexpr std::uint16_t kMqttTlsPort = 8883;

class MqttSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Field; }
    std::string_view io_type() const override { return "MQTT"; }
    std::string_view settings_view_id() const override { return "io.mqtt.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    // TcpClient, WebSocket, TcpServer, WsServer.
    std::vector<CommType> supported_comm_types() const override;
    IoSettings default_settings() const override;
    std::vector<FieldDescriptor> variable_fields() const override;
    std::vector<FieldDescriptor> settings_fields() const override;
    // The broker simulator reads only the credentials it asks of clients, the payload format of
    // its variables and, on TcpServer, "tls" (mqtt_broker_settings_fields); a client reads all.
    std::vector<FieldDescriptor> settings_fields_for(CommType type) const override;
    // kMqttPort, and kMqttTlsPort with TLS, on every transport.
    std::optional<DefaultPorts> default_ports(CommType type) const override;
    // The link gets no reply deadline: the session bounds its own waits.
    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override;
    // The broker simulator (MqttBrokerServer) of a TcpServer or WsServer connection.
    SessionResult<DeviceServerPtr> create_server(const IoConfig& config, RequestLogPtr log) const override;
};

const MqttSystem& mqtt_system();

IoSettings mqtt_default_settings();
// Topic, Path.
std::vector<FieldDescriptor> mqtt_variable_fields();
// The sixteen protocol settings, protocolVersion to tlsAlpn.
std::vector<FieldDescriptor> mqtt_settings_fields();
// What the broker simulator reads of them on `type`: username, password, payloadFormat, and tls
// on TcpServer (a WebSocket broker takes TLS from its transport).
std::vector<FieldDescriptor> mqtt_broker_settings_fields(CommType type);

// "3.1"/"3"/"v3"/"v3.1" and "5"/"5.0"/"v5"/"v5.0" (trimmed, exact); anything else 3.1.1.
MqttVersion parse_protocol_version(std::string_view text);
// "text"; "binary"/"bytes"/"raw"; anything else Json (trimmed, any case).
PayloadFormat parse_payload_format(std::string_view text);
// One binding per variable, in order, from its "Topic" and "Path" parameters (trimmed).
std::vector<TopicBinding> topic_bindings(const std::vector<VariableDef>& variables);

}  // namespace wb::io::mqtt
