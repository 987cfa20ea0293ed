#include "wirebench/io/opcua/browse.hpp"

#include "connect.hpp"

#include "wirebench/core/deadline.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/service.hpp"
#include "wirebench/io/opcua/session.hpp"
#include "wirebench/io/opcua/system.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace wb::io::opcua {

namespace {

using BrowseResult = std::expected<std::vector<BrowseEntry>, std::string>;

std::string session_text(const OpcUaError& e) { return to_string(opcua_to_session_error(e)); }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The Browse on an activated session; the session and channel are closed afterwards whatever
// its outcome.
Task<BrowseResult> browse_and_close(SecureChannel& channel, const SessionInfo& session, const NodeId& start) {
    auto refs = co_await opcua_browse(channel, session.authentication_token, start);
    co_await opcua_close_session(channel, session.authentication_token);
    co_await opcua_close_channel(channel);
    if (!refs) co_return std::unexpected(session_text(refs.error()));
    std::vector<BrowseEntry> out;
    out.reserve(refs->size());
    for (const auto& r : *refs)
        out.push_back(BrowseEntry{opcua_node_id_text(r.node), r.display_name.text.value_or(""),
                                  r.browse_name.name.value_or(""), r.node_class, r.node_class == 2});
    co_return out;
}

}  // namespace

std::string browse_entry_json(const BrowseEntry& e) {
    nlohmann::ordered_json j;
    j["nodeId"] = e.node_id;
    j["displayName"] = e.display_name;
    j["browseName"] = e.browse_name;
    j["nodeClass"] = e.node_class;
    j["isVariable"] = e.is_variable;
    return j.dump();
}

Task<BrowseResult> browse_opc_ua_server(std::span<const CommFactory* const> factories, nlohmann::json connection,
                                        nlohmann::json settings, CommType comm_type,
                                        std::optional<std::string> node_id) {
    if (!connection.is_object()) connection = nlohmann::json::object();
    if (!settings.is_object()) settings = nlohmann::json::object();
    const CommFactory* factory = find_comm_factory(factories, comm_type);
    if (!factory) co_return std::unexpected(fmt::format("no transport factory for {}", comm_type_name(comm_type)));
    auto connector = factory->create_connector(connection, CommLog::make());
    if (!connector) co_return std::unexpected(to_string(connector.error()));
    IoConfig config;
    config.settings = std::move(settings);
    config.connection = std::move(connection);
    config.comm_type = comm_type;
    // A browse must never hang the form that asked for it.
    const auto timeout = opcua_reply_timeout(config);
    auto link = co_await opcua_connect_within(**connector, timeout);
    if (!link) co_return std::unexpected(to_string(link.error()));
    CommPtr comm = std::move(*link);
    if (timeout) comm = std::make_unique<DeadlineComm>(std::move(comm), *timeout, false);

    const std::string user = setting_str_or(config.settings, "user", "");
    UserIdentity identity = user.empty() ? UserIdentity::anonymous()
                                         : UserIdentity::user_name(user, setting_str_or(config.settings, "password", ""));
    const bool allow_plain = setting_bool_or(config.settings, "allowPlainPassword", false);
    std::vector<const CommFactory*> lookup(factories.begin(), factories.end());
    auto channel = co_await opcua_open_configured_channel(std::move(comm), config, std::move(lookup));
    if (!channel) co_return std::unexpected(session_text(channel.error()));
    EndpointTrust trust{opcua_peer_key(config), std::nullopt};
    auto session = co_await opcua_establish_session(*channel, "WireBench", std::move(identity), allow_plain,
                                                    std::move(trust));
    if (!session) {
        const std::string text = session_text(session.error());
        co_await opcua_close_channel(*channel);
        co_return std::unexpected(text);
    }
    const std::string start_text(node_id && !trimmed(*node_id).empty() ? trimmed(*node_id) : std::string_view("i=85"));
    auto start = opcua_parse_node_id(start_text);
    if (!start) {
        co_await opcua_close_session(*channel, session->authentication_token);
        co_await opcua_close_channel(*channel);
        co_return std::unexpected("invalid NodeId: " + start.error());
    }
    co_return co_await browse_and_close(*channel, *session, *start);
}

}  // namespace wb::io::opcua
