/*
 * Offers CLX to the host as a connection type, with its default settings, its editable fields and
 * two ways of running it. For a client, open_session reads the settings, parses the variables into
 * address records and starts a ClxClient on the link; the client then goes into a ClxSession with
 * a poller and a type map built from those same records. For a server, create_server passes the
 * configuration on to clx_create_server.
 */
#include "clx_session.hpp"
#include "wirebench/io/clx/server.hpp"
#include "wirebench/io/clx/system.hpp"

#include "wirebench/core/settings.hpp"

namespace wb::io::clx {

namespace {

// A missing key or a value that is not a boolean, such as the string "false", gives true.
bool bool_setting(const nlohmann::json& settings, const char* key) {
    auto it = settings.find(key);
    return it != settings.end() && it->is_boolean() ? it->get<bool>() : true;
}

}  // namespace

std::vector<CommType> ClxSystem::supported_comm_types() const { return {CommType::TcpClient, CommType::TcpServer}; }

IoSettings ClxSystem::default_settings() const {
    IoSettings s(std::string(io_type()), kind(), std::string(settings_view_id()));
    s.set_setting("commNetHostname", "");
    s.set_setting("commNetPort", kEtherNetIpPort);
    // These three values match the fallbacks in open_session, so a configuration without the keys
    // behaves like a fresh one; change both together.
    s.set_setting("routePath", "1,0");
    s.set_setting("connected", true);
    s.set_setting("batch", true);
    return s;
}

std::vector<FieldDescriptor> ClxSystem::variable_fields() const {
    return {FieldDescriptor("ClxPath", "Tag", FieldString{})};
}

std::vector<FieldDescriptor> ClxSystem::settings_fields() const {
    return {
        FieldDescriptor("routePath", "Route path", FieldString{}),
        FieldDescriptor("connected", "Connected", FieldBool{}),
        FieldDescriptor("batch", "Batch reads", FieldBool{}),
        timeout_field(),
    };
}

std::optional<Duration> ClxSystem::reply_timeout(const IoConfig& config) const {
    return reply_timeout_setting(config.settings, 1000);
}

Task<SessionResult<IoSessionPtr>> ClxSystem::open_session(CommPtr link, IoConfig config) const {
    const bool connected = bool_setting(config.settings, "connected");
    const bool batch = bool_setting(config.settings, "batch");
    std::string route_text = "1,0";
    if (auto it = config.settings.find("routePath"); it != config.settings.end() && it->is_string())
        route_text = it->get<std::string>();
    const auto records = clx_parse_addresses(config.variables);

    // From here the client owns the link, so a failed start has to close it through the client
    // before returning.
    ClxClient client(std::move(link), parse_number_list(route_text), connected);
    auto started = co_await client.start();
    if (!started) {
        co_await client.close();
        co_return fail_message(to_string(started.error()));
    }
    auto poller = clx_poller_new(records, config.variables);
    IoSessionPtr session =
        std::make_unique<ClxSession>(std::move(client), std::move(poller), clx_type_map(records), batch);
    co_return session;
}

SessionResult<DeviceServerPtr> ClxSystem::create_server(const IoConfig& config, RequestLogPtr log) const {
    return clx_create_server(config, std::move(log));
}

const ClxSystem& clx_system() {
    static const ClxSystem system;
    return system;
}

std::vector<IoSystem::NewVariableType> ClxSystem::new_variable_types() const { return {new_variable_type("Int16 LittleEndian")}; }

}  // namespace wb::io::clx
