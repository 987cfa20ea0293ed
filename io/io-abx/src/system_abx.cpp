/*
 * Describes the ABx driver to the host and holds the two entry points that make a client session
 * or a simulated device. Opening a session reads the settings, parses the variables' addresses for
 * the chosen PLC family, connects a client over the given link, then moves client and poller into
 * the session. An address that doesn't parse stays as an error in its own entry and doesn't stop
 * the session from opening. Callers share one constant object.
 */
#include "abx_session.hpp"
#include "wirebench/io/abx/system.hpp"

#include "wirebench/core/settings.hpp"

namespace wb::io::abx {

namespace {
bool is_serial(CommType t) { return t == CommType::Serial || t == CommType::WebSerial; }
}  // namespace

std::optional<DefaultPorts> AbxSystem::default_ports(CommType type) const {
    if (type != CommType::TcpClient && type != CommType::TcpServer) return std::nullopt;
    return DefaultPorts{kCspTcpPort};
}

std::vector<CommType> AbxSystem::supported_comm_types() const {
    return {CommType::TcpClient, CommType::TcpServer, CommType::Serial, CommType::WebSerial};
}

IoSettings AbxSystem::default_settings() const {
    IoSettings s(std::string(io_type()), kind(), std::string(settings_view_id()));
    s.set_setting("commNetHostname", "");
    s.set_setting("commNetPort", kCspTcpPort);
    s.set_setting("plcFamily", "Slc500");
    s.set_setting("df1Crc", false);
    s.set_setting("swapWords", false);
    return s;
}

std::vector<FieldDescriptor> AbxSystem::variable_fields() const {
    return {FieldDescriptor("AbxAddress", "Address", FieldString{})};
}

std::vector<FieldDescriptor> AbxSystem::settings_fields() const {
    FieldDropdown families;
    families.options = {"Slc500", "MicroLogix", "Plc5"};
    return {
        FieldDescriptor("plcFamily", "PLC family", families),
        FieldDescriptor("df1Crc", "DF1 CRC (vs BCC)", FieldBool{}),
        FieldDescriptor("swapWords", "Swap 32-bit word order", FieldBool{}),
        timeout_field(),
    };
}

std::optional<Duration> AbxSystem::reply_timeout(const IoConfig& config) const {
    return reply_timeout_setting(config.settings, 1000);
}

// A serial line is kept after a missed reply, so the next poll can use it again; for the TCP types
// the answer is false.
bool AbxSystem::keep_comm_on_timeout(const IoConfig& config) const { return is_serial(config.comm_type); }

// The config comes by value, so the coroutine still owns its settings and variables after it has
// been suspended in connect.
Task<SessionResult<IoSessionPtr>> AbxSystem::open_session(CommPtr link, IoConfig config) const {
    const AbxSettings s = abx_read_settings(config.settings);
    const auto entries = abx_parse_address(config.variables, s.family);
    AbxClient client(std::move(link), is_serial(config.comm_type), s.crc, s.family, reply_timeout(config));
    auto connected = co_await client.connect();
    if (!connected) co_return fail_message(to_string(connected.error()));
    IoSessionPtr session =
        std::make_unique<AbxSession>(std::move(client), abx_poller_new(entries, config.variables), s.swap_words);
    co_return session;
}

SessionResult<DeviceServerPtr> AbxSystem::create_server(const IoConfig& config, RequestLogPtr log) const {
    return abx_create_server(config, std::move(log));
}

const AbxSystem& abx_system() {
    static const AbxSystem system;
    return system;
}

std::vector<IoSystem::NewVariableType> AbxSystem::new_variable_types() const { return {new_variable_type("Int16 LittleEndian")}; }

}  // namespace wb::io::abx
