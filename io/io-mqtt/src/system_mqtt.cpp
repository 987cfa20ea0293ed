/*
 * Describes MQTT to the generic I/O layer and turns its textual settings into typed values. The
 * field lists say which keys can be edited, and MqttSystem returns them whole for client links or
 * cut down for the two server link types. Opening then splits the same way: a client link goes to
 * mqtt_open, while a server becomes an MqttBrokerServer, and both pass a failure back as an error
 * result. The parse functions never report bad text but fall back to a default, and topic_bindings
 * converts variable definitions into topic and path pairs.
 */
#include "wirebench/io/mqtt/system.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/mqtt/broker.hpp"
#include "wirebench/io/mqtt/mqtt_session.hpp"

namespace wb::io::mqtt {

// The function-local static is built on the first call, which C++ makes thread-safe, and later
// calls return a reference to that same object.
const MqttSystem& mqtt_system() {
    static const MqttSystem system;
    return system;
}

IoSettings mqtt_default_settings() {
    IoSettings s("MQTT", IoKind::Field, "io.mqtt.settings");
    // What the session assumes when the keys are absent, so a new connection stores the same.
    s.set_setting("cleanSession", true);
    s.set_setting("keepAliveSecs", 30);
    return s;
}

std::vector<FieldDescriptor> mqtt_variable_fields() {
    std::vector<FieldDescriptor> f;
    f.emplace_back("Topic", "Topic", FieldString{});
    f.emplace_back("Path", "JSON path", FieldString{});
    return f;
}

std::vector<FieldDescriptor> mqtt_settings_fields() {
    std::vector<FieldDescriptor> f;
    // parse_protocol_version must understand these texts; "3.1.1" gets there through its fallback,
    // not through a comparison.
    f.emplace_back("protocolVersion", "Protocol version", FieldDropdown{{"3.1.1", "5.0", "3.1"}});
    f.emplace_back("clientId", "Client ID", FieldString{});
    f.emplace_back("username", "Username", FieldString{});
    f.emplace_back("password", "Password", FieldString{});
    f.emplace_back("cleanSession", "Clean session", FieldBool{});
    // MQTT carries the keep-alive as a 16-bit number of seconds, hence the upper bound; 0 turns
    // the mechanism off.
    f.emplace_back("keepAliveSecs", "Keep-alive (s)", FieldInteger{0, 65535});
    f.emplace_back("qos", "QoS", FieldDropdown{{"0", "1", "2"}});
    f.emplace_back("retain", "Retain", FieldBool{});
    f.emplace_back("payloadFormat", "Payload format", FieldDropdown{{"Json", "Text", "Binary"}});
    f.emplace_back("tls", "TLS (mqtts)", FieldBool{});
    f.emplace_back("tlsVerify", "Broker certificate check", FieldDropdown{{"ca", "pin", "insecure"}});
    f.emplace_back("tlsCaFile", "CA certificate file", FieldString{});
    f.emplace_back("tlsClientCertFile", "Client certificate file", FieldString{});
    f.emplace_back("tlsClientKeyFile", "Client key file", FieldString{});
    f.emplace_back("tlsServerName", "TLS server name", FieldString{});
    f.emplace_back("tlsAlpn", "TLS ALPN", FieldString{});
    return f;
}

std::vector<FieldDescriptor> mqtt_broker_settings_fields(CommType type) {
    std::vector<FieldDescriptor> out;
    // The loop keeps the temporary vector alive until it ends, so its elements can be moved out
    // one by one. Order follows the full list: TcpServer yields username, password, payloadFormat,
    // tls, and WsServer the first three.
    for (FieldDescriptor& f : mqtt_settings_fields()) {
        const bool read = f.key == "username" || f.key == "password" || f.key == "payloadFormat" ||
                          (f.key == "tls" && type == CommType::TcpServer);
        if (read) out.push_back(std::move(f));
    }
    return out;
}

std::vector<FieldDescriptor> MqttSystem::settings_fields_for(CommType type) const {
    if (type == CommType::TcpServer || type == CommType::WsServer) return mqtt_broker_settings_fields(type);
    return mqtt_settings_fields();
}

std::optional<DefaultPorts> MqttSystem::default_ports(CommType) const { return DefaultPorts{kMqttPort, kMqttTlsPort}; }

std::vector<CommType> MqttSystem::supported_comm_types() const {
    return {CommType::TcpClient, CommType::WebSocket, CommType::TcpServer, CommType::WsServer};
}

IoSettings MqttSystem::default_settings() const { return mqtt_default_settings(); }
std::vector<FieldDescriptor> MqttSystem::variable_fields() const { return mqtt_variable_fields(); }
std::vector<FieldDescriptor> MqttSystem::settings_fields() const { return mqtt_settings_fields(); }

Task<SessionResult<IoSessionPtr>> MqttSystem::open_session(CommPtr link, IoConfig config) const {
    auto session = co_await mqtt_open(std::move(link), std::move(config));
    if (!session) co_return fail(std::move(session.error()));
    co_return IoSessionPtr(std::move(*session));
}

SessionResult<DeviceServerPtr> MqttSystem::create_server(const IoConfig& config, RequestLogPtr log) const {
    auto broker = MqttBrokerServer::create(config, std::move(log));
    if (!broker) return fail(std::move(broker.error()));
    return DeviceServerPtr(std::move(*broker));
}

// Trims but does not fold case, so " v5 " gives V5 while "V5" falls through to 3.1.1, as do empty
// and unknown texts.
MqttVersion parse_protocol_version(std::string_view text) {
    const std::string t = trim_unicode_space(text);
    if (t == "3.1" || t == "3" || t == "v3" || t == "v3.1") return MqttVersion::V3_1;
    if (t == "5" || t == "5.0" || t == "v5" || t == "v5.0") return MqttVersion::V5;
    return MqttVersion::V3_1_1;
}

// Case and surrounding space don't matter: " RAW " gives Binary. Anything unrecognised, including
// empty text, is treated as Json.
PayloadFormat parse_payload_format(std::string_view text) {
    std::string t = trim_unicode_space(text);
    for (char& c : t) c = to_lower_ascii(c);
    if (t == "text") return PayloadFormat::Text;
    if (t == "binary" || t == "bytes" || t == "raw") return PayloadFormat::Binary;
    return PayloadFormat::Json;
}

// Returns one binding per variable in the same order, so indexes match the input; duplicates and
// variables without a topic are kept.
std::vector<TopicBinding> topic_bindings(const std::vector<VariableDef>& variables) {
    std::vector<TopicBinding> out;
    out.reserve(variables.size());
    for (const VariableDef& v : variables) {
        TopicBinding b;
        b.name = v.name;
        b.type_name = v.type_name;
        // When the lookup yields nothing, the member keeps its default value and no error is
        // raised.
        if (auto t = json_get_str(v.parameters, "Topic")) b.topic = trim_unicode_space(*t);
        if (auto p = json_get_str(v.parameters, "Path")) b.path = trim_unicode_space(*p);
        b.size_in_bits = v.size_in_bits;
        b.write = v.write;
        out.push_back(std::move(b));
    }
    return out;
}

}  // namespace wb::io::mqtt
