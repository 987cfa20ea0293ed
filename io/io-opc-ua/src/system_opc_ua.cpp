#include "wirebench/io/opcua/system.hpp"

#include "client.hpp"
#include "connect.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/ascii.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/security.hpp"
#include "wirebench/io/opcua/service.hpp"
#include "wirebench/io/opcua/session.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace wb::opcua {

namespace {

constexpr std::int64_t kDefaultTimeoutMs = 5000;
constexpr std::uint32_t kGetEndpointsRequestId = 428;
constexpr std::uint32_t kGetEndpointsResponseId = 431;

std::int64_t publishing_interval_ms(const nlohmann::json& settings) {
    return std::max<std::int64_t>(10, setting_int_or(settings, "publishingIntervalMs", 500));
}

std::optional<std::string> text_member(const nlohmann::json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> param(const TextMap& params, const std::string& key) {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    return it->second;
}

struct Discovered {
    Bytes certificate;
};

// The server's endpoint list (GetEndpoints, which servers answer on an unsecured channel even when
// they refuse sessions there): the certificate of the first endpoint of our policy and mode.
Task<UaResult<Discovered>> choose_endpoint(SecureChannel& ch, SecurityPolicy p, SecurityMode m) {
    auto opened = co_await opcua_open_channel(ch);
    if (!opened) co_return ua_fail(opened.error());
    ByteWriter w;
    opcua_request_header(w, NodeId{}, 3, kServiceTimeoutHintMs);
    write_string(w, ch.endpoint_url);
    write_i32(w, 0);  // localeIds
    write_i32(w, 0);  // profileUris
    const Bytes request = w.take();
    auto body = co_await opcua_send_request(ch, kGetEndpointsRequestId, request);
    if (!body) co_return ua_fail(body.error());
    auto r = opcua_check_response(*body, kGetEndpointsResponseId);
    if (!r) co_return ua_fail(r.error());
    auto endpoints = r->read_endpoint_descriptions();
    if (!endpoints) co_return ua_fail(endpoints.error());
    const std::string uri(security_policy_uri(p));
    const std::uint32_t wire = security_mode_wire(m);
    for (const auto& e : *endpoints) {
        if (e.security_policy_uri != uri || e.security_mode != wire) continue;
        if (e.server_certificate && !e.server_certificate->empty()) co_return Discovered{*e.server_certificate};
        co_return ua_fail(OpcUaError::message("server returned no certificate"));
    }
    std::vector<std::string> offered;
    for (const auto& e : *endpoints)
        offered.push_back(fmt::format("{}|mode={}", e.security_policy_uri.value_or("?"), e.security_mode));
    co_return ua_fail(OpcUaError::message(fmt::format("server has no {}|mode={} endpoint (available: {})", uri,
                                                      wire, fmt::join(offered, ", "))));
}

// The server's certificate for the chosen endpoint, learnt on a link of our own to host:port.
// Every exchange on it is bounded by the reply timeout.
Task<UaResult<Discovered>> discover(std::string host, std::uint16_t port, std::string url, SecurityPolicy policy,
                                    SecurityMode mode, std::optional<Duration> timeout) {
    CommTcpClientConnector connector(host, port, std::nullopt, CommLog::make());
    auto link = co_await connector.connect();
    if (!link) co_return ua_fail(OpcUaError::message("discovery connect: " + to_string(link.error())));
    CommPtr comm = std::move(*link);
    if (timeout) comm = std::make_unique<DeadlineComm>(std::move(comm), *timeout, false);
    auto channel = co_await opcua_send_hello(std::move(url), std::move(comm));
    if (!channel) co_return ua_fail(channel.error());
    auto result = co_await choose_endpoint(*channel, policy, mode);
    co_await opcua_close_channel(*channel);
    co_return result;
}

}  // namespace

Task<UaResult<SecureChannel>> opcua_open_configured_channel(CommPtr link, IoConfig config) {
    const std::string url = opcua_endpoint_url(config);
    const std::string policy_text = setting_str_or(config.settings, "securityPolicy", "None");
    std::optional<SecurityPolicy> policy;
    if (iequals_ascii(policy_text, "None")) policy = SecurityPolicy::None;
    else policy = opcua_parse_security_policy(policy_text);
    if (!policy) co_return ua_fail(OpcUaError::message(fmt::format("unknown securityPolicy \"{}\"", policy_text)));

    if (*policy == SecurityPolicy::None) {
        auto channel = co_await opcua_send_hello(url, std::move(link));
        if (!channel) co_return ua_fail(channel.error());
        auto opened = co_await opcua_open_channel(*channel);
        if (!opened) co_return ua_fail(opened.error());
        co_return std::move(*channel);
    }

    auto mode = opcua_parse_security_mode(setting_str_or(config.settings, "securityMode", "SignAndEncrypt"));
    if (!mode || *mode == SecurityMode::None) mode = SecurityMode::SignAndEncrypt;
    if (config.comm_type != CommType::TcpClient)
        co_return ua_fail(OpcUaError::message("secured policies need a TCP client connection"));
    const std::string host = setting_str_or(config.connection, "hostname", "127.0.0.1");
    const std::int64_t port = setting_int_or(config.connection, "port", 4840);
    if (port < 1 || port > 65535) co_return ua_fail(OpcUaError::message(fmt::format("'port' out of range: {}", port)));
    const auto timeout = opcua_reply_timeout(config);
    auto discovered = co_await discover(host, static_cast<std::uint16_t>(port), url, *policy, *mode, timeout);
    if (!discovered) co_return ua_fail(discovered.error());
    auto identity = co_await opcua_client_identity();
    if (!identity) co_return ua_fail(identity.error());
    auto channel = co_await opcua_send_hello(url, std::move(link));
    if (!channel) co_return ua_fail(channel.error());
    auto ctx = SecuredChannelContext::create(*policy, *mode, std::move(*identity), std::move(discovered->certificate),
                                             fmt::format("{}:{}", host, port));
    if (!ctx) co_return ua_fail(ctx.error());
    auto opened = co_await opcua_open_secure_channel(*channel, std::move(*ctx));
    if (!opened) co_return ua_fail(opened.error());
    co_return std::move(*channel);
}

PreparedNodes opcua_prepare_nodes(const std::vector<VariableDef>& variables) {
    PreparedNodes out;
    for (const auto& v : variables) {
        auto reject = [&](std::string text) { out.rejected.push_back(ValueUpdate{v.name, nullptr, false, std::move(text)}); };
        auto text = param(v.parameters, "NodeId");
        if (!text) {
            reject("no NodeId");
            continue;
        }
        auto id = opcua_parse_node_id(*text);
        if (!id) {
            reject(fmt::format("{} {}: {}", "NodeId", *text, id.error()));
            continue;
        }
        PolledNode node{std::move(*id), v.name, false, 0};
        std::optional<std::uint8_t> type;
        if (auto declared = param(v.parameters, "DataType")) type = opcua_data_type_id(*declared);
        if (!type) type = opcua_data_type_id(v.type_name);
        if (type) {
            node.type_known = true;
            node.type_id = *type;
        }
        out.nodes.push_back(std::move(node));
    }
    return out;
}

std::string opcua_endpoint_url(const IoConfig& config) {
    if (auto url = text_member(config.settings, "endpointUrl"); url && !url->empty()) return *url;
    if (config.comm_type != CommType::WebSocket && config.comm_type != CommType::WsServer)
        return fmt::format("opc.tcp://{}:{}", setting_str_or(config.connection, "hostname", "127.0.0.1"),
                           setting_int_or(config.connection, "port", 4840));
    std::string endpoint = setting_str_or(config.connection, "endpoint", "");
    std::string_view rest = endpoint;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    return fmt::format("opc.tcp://{}", rest);
}

std::optional<Duration> opcua_reply_timeout(const IoConfig& config) {
    auto base = reply_timeout_setting(config.settings, kDefaultTimeoutMs);
    if (!base) return base;
    if (setting_bool_or(config.settings, "subscribe", false))
        *base += std::chrono::milliseconds(5 * publishing_interval_ms(config.settings));
    return base;
}

std::vector<CommType> OpcUaSystem::supported_comm_types() const { return {CommType::TcpClient, CommType::WebSocket}; }

IoSettings OpcUaSystem::default_settings() const {
    IoSettings s(std::string(io_type()), kind(), std::string(settings_view_id()));
    s.set_setting("commType", "TcpClient");
    s.set_setting("commNetHostname", "");
    s.set_setting("commNetPort", 4840);
    s.set_setting("securityPolicy", "None");
    s.set_setting("securityMode", "SignAndEncrypt");
    s.set_setting("user", "");
    s.set_setting("password", "");
    s.set_setting("allowPlainPassword", false);
    s.set_setting("subscribe", false);
    s.set_setting("publishingIntervalMs", 500);
    return s;
}

std::vector<FieldDescriptor> OpcUaSystem::variable_fields() const {
    FieldDropdown types;
    types.options = {"", "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32",
                     "Int64", "UInt64", "Float", "Double", "String", "DateTime"};
    return {FieldDescriptor("NodeId", "Node Id", FieldString{}), FieldDescriptor("DataType", "Data Type", types)};
}

std::vector<FieldDescriptor> OpcUaSystem::settings_fields() const {
    FieldDropdown policies;
    policies.options = {"None", "Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"};
    FieldDropdown modes;
    modes.options = {"SignAndEncrypt", "Sign"};
    return {
        FieldDescriptor("securityPolicy", "Security Policy", policies),
        FieldDescriptor("securityMode", "Security Mode", modes),
        FieldDescriptor("subscribe", "Subscribe (push)", FieldBool{}),
        FieldDescriptor("publishingIntervalMs", "Publishing interval (ms)", FieldInteger{10, 60000}),
        timeout_field(),
        FieldDescriptor("user", "User", FieldString{}),
        FieldDescriptor("password", "Password", FieldString{}),
        FieldDescriptor("allowPlainPassword", "Allow clear-text password", FieldBool{}),
    };
}

Task<SessionResult<IoSessionPtr>> OpcUaSystem::open_session(CommPtr link, IoConfig config) const {
    const std::string user = setting_str_or(config.settings, "user", "");
    UserIdentity identity = user.empty() ? UserIdentity::anonymous()
                                         : UserIdentity::user_name(user, setting_str_or(config.settings, "password", ""));
    const bool allow_plain = setting_bool_or(config.settings, "allowPlainPassword", false);
    PreparedNodes prepared = opcua_prepare_nodes(config.variables);
    auto channel = co_await opcua_open_configured_channel(std::move(link), config);
    if (!channel) co_return std::unexpected(opcua_to_session_error(channel.error()));
    auto session = co_await opcua_establish_session(*channel, "WireBench", std::move(identity), allow_plain);
    if (!session) {
        const SessionError error = opcua_to_session_error(session.error());
        co_await opcua_close_channel(*channel);
        co_return std::unexpected(error);
    }
    // Read once: the requests of every poll and write are split to fit them.
    const OperationLimits limits = co_await opcua_operation_limits(*channel, session->authentication_token);
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<double> subscribe;
    if (setting_bool_or(config.settings, "subscribe", false))
        subscribe = static_cast<double>(publishing_interval_ms(config.settings));
    IoSessionPtr out = std::make_unique<OpcUaSession>(executor, std::move(*channel), session->authentication_token,
                                                      std::move(prepared), limits, subscribe);
    co_return out;
}

const OpcUaSystem& opcua_system() {
    static const OpcUaSystem system;
    return system;
}

}  // namespace wb::opcua
