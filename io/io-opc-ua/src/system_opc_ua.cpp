/*
 * Connects the OPC UA client to the program's driver interface: it describes the settings and
 * fields, turns variables into node ids, and opens a session from a link and a configuration. For
 * a secured policy it first learns the server's certificate on a second link and loads the client
 * identity, and only then starts the protocol on the caller's link. open_session next tries to
 * take over a session left by a lost channel and otherwise creates a new one. The peer key derived
 * from the connection settings names the server for both certificate trust and session reuse.
 */
#include "wirebench/io/opcua/system.hpp"

#include "client.hpp"
#include "connect.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/ws.hpp"
#include "wirebench/core/ascii.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/security.hpp"
#include "wirebench/io/opcua/service.hpp"
#include "wirebench/io/opcua/session.hpp"
#include "wirebench/io/opcua/subscription.hpp"
#include "wirebench/tls/verifier.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

namespace wb::io::opcua {

namespace {

constexpr std::int64_t kDefaultTimeoutMs = 5000;

// Never below 10 ms: a setting of 5 gives 10, and a missing one gives 500. The reply timeout and
// the subscription both take the interval from here, so they agree on it.
std::int64_t publishing_interval_ms(const nlohmann::json& settings) {
    return std::max<std::int64_t>(10, setting_int_or(settings, "publishingIntervalMs", 500));
}

// Treats a wrong type like a missing key, so callers fall back to their default and need not
// handle a JSON exception.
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
    auto endpoints = co_await opcua_get_endpoints(ch);
    if (!endpoints) co_return ua_fail(endpoints.error());
    const std::string uri(security_policy_uri(p));
    const std::uint32_t wire = security_mode_wire(m);
    for (const auto& e : *endpoints) {
        // The first endpoint with the right policy and mode decides. If it has no certificate the
        // search fails there and does not try later entries.
        if (e.security_policy_uri != uri || e.security_mode != wire) continue;
        if (e.server_certificate && !e.server_certificate->empty()) co_return Discovered{*e.server_certificate};
        co_return ua_fail(OpcUaError::message("server returned no certificate"));
    }
    // Only reached when nothing matched. The message lists what the server offers, so the user can
    // correct the policy or mode.
    std::vector<std::string> offered;
    for (const auto& e : *endpoints)
        offered.push_back(fmt::format("{}|mode={}", e.security_policy_uri.value_or("?"), e.security_mode));
    co_return ua_fail(OpcUaError::message(fmt::format("server has no {}|mode={} endpoint (available: {})", uri,
                                                      wire, fmt::join(offered, ", "))));
}

// The stored client identity as the last connect read it. Reading it checks the RSA key's
// components, which costs more than the rest of a secured connect; the copy is used again while
// the folder is unchanged (a new identity is written into it by renames) and for an hour at most
// (the certificate's expiry is only checked on a read).
struct IdentityCache {
    // Guards the other fields. It is held only for short stretches without a co_await, as a
    // coroutine must not suspend while holding it.
    std::mutex mutex;
    std::filesystem::path directory;
    std::filesystem::file_time_type changed;
    // Taken from the steady clock, so setting the system time neither extends nor cuts the reuse
    // period.
    std::chrono::steady_clock::time_point read_at;
    std::optional<ClientIdentity> identity;
};
constexpr auto kIdentityReuse = std::chrono::hours(1);

// Nothing when the folder is missing or cannot be read. opcua_cached_client_identity then neither
// uses nor fills its cache.
std::optional<std::filesystem::file_time_type> folder_time(const std::filesystem::path& dir) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(dir, ec);
    if (ec) return std::nullopt;
    return t;
}

// The transports the driver opens links of its own with, when its caller names none.
std::vector<const CommFactory*> own_factories() { return {&tcp_client_factory(), &ws_client_factory()}; }

// The server's certificate for the chosen endpoint, learnt on a second link of the connection's
// own transport and settings (a second WebSocket for a WebSocket connection). Every exchange on
// it is bounded by the reply timeout.
Task<UaResult<Discovered>> discover(const IoConfig& config, std::span<const CommFactory* const> factories,
                                    std::string url, SecurityPolicy policy, SecurityMode mode) {
    const CommFactory* factory = find_comm_factory(factories, config.comm_type);
    if (!factory)
        co_return ua_fail(OpcUaError::message(
            fmt::format("discovery connector: no transport factory for {}", comm_type_name(config.comm_type))));
    auto connector = factory->create_connector(config.connection, CommLog::make());
    if (!connector) co_return ua_fail(OpcUaError::message("discovery connector: " + to_string(connector.error())));
    // Without a timeout both the connect and the exchanges on the link wait without limit.
    const auto timeout = opcua_reply_timeout(config);
    auto link = co_await opcua_connect_within(**connector, timeout);
    if (!link) co_return ua_fail(OpcUaError::message("discovery connect: " + to_string(link.error())));
    CommPtr comm = std::move(*link);
    // Wrapped before the hello, so the deadline also covers opening the channel, GetEndpoints and
    // the close.
    if (timeout) comm = std::make_unique<DeadlineComm>(std::move(comm), *timeout, false);
    auto channel = co_await opcua_send_hello(std::move(url), std::move(comm));
    if (!channel) co_return ua_fail(channel.error());
    // The result is held back until the discovery channel is closed, so the close happens whether
    // an endpoint was found or not.
    auto result = co_await choose_endpoint(*channel, policy, mode);
    co_await opcua_close_channel(*channel);
    co_return result;
}

}  // namespace

// An empty result of with_timeout means the time ran out and becomes a timeout error with the
// limit in milliseconds. Otherwise the connector's own result is passed on, which may be an error
// too.
Task<CommResult<CommPtr>> opcua_connect_within(CommConnector& connector, std::optional<Duration> timeout) {
    if (!timeout) co_return co_await connector.connect();
    auto link = co_await with_timeout(connector.connect(), *timeout);
    if (!link) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
        co_return std::unexpected(CommError::timeout(static_cast<std::uint64_t>(ms)));
    }
    co_return std::move(*link);
}

// Returns a copy of the client identity, from memory when possible. The lock is released before
// the read, so two connects at once may both read the folder; the later one then simply overwrites
// the entry.
Task<UaResult<ClientIdentity>> opcua_cached_client_identity() {
    static IdentityCache cache;
    auto dir = tls::data_dir_join("opcua");
    if (!dir) co_return ua_fail(OpcUaError::message(tls::to_string(dir.error())));
    {
        std::lock_guard lock(cache.mutex);
        const auto changed = folder_time(*dir);
        // Each condition has to hold: an entry exists, it is for this folder, the folder's time
        // can be read and has not moved, and the entry is less than an hour old.
        if (cache.identity && cache.directory == *dir && changed && *changed == cache.changed &&
            std::chrono::steady_clock::now() - cache.read_at < kIdentityReuse)
            co_return *cache.identity;
    }
    auto identity = co_await opcua_client_identity(*dir);
    if (!identity) co_return ua_fail(identity.error());
    // The time is taken again after the read, because a read that wrote a new identity changed the
    // folder. Keeping the earlier time would make the next lookup miss.
    if (const auto changed = folder_time(*dir)) {
        std::lock_guard lock(cache.mutex);
        cache.directory = *dir;
        cache.changed = *changed;
        cache.read_at = std::chrono::steady_clock::now();
        cache.identity = *identity;
    }
    co_return std::move(*identity);
}

std::string opcua_resume_key(const IoConfig& config) {
    // A session may only move between channels of the same server, security and user.
    return fmt::format("{}|{}|{}|{}|{}", opcua_peer_key(config), opcua_endpoint_url(config),
                       setting_str_or(config.settings, "securityPolicy", "None"),
                       setting_str_or(config.settings, "securityMode", "SignAndEncrypt"),
                       setting_str_or(config.settings, "user", ""));
}

std::string opcua_peer_key(const IoConfig& config) {
    if (config.comm_type != CommType::WebSocket && config.comm_type != CommType::WsServer)
        return fmt::format("{}:{}", setting_str_or(config.connection, "hostname", "127.0.0.1"),
                           setting_int_or(config.connection, "port", kOpcUaPort));
    // The authority of the ws or wss URL, with the scheme's port when it names none.
    const std::string endpoint = setting_str_or(config.connection, "endpoint", "");
    std::string_view rest = endpoint;
    std::string_view scheme;
    if (auto at = rest.find("://"); at != std::string_view::npos) {
        scheme = rest.substr(0, at);
        rest.remove_prefix(at + 3);
    }
    std::string authority(rest.substr(0, rest.find('/')));
    // Cuts a user part such as "name@" so that credentials do not become part of the key. The last
    // @ counts, as the host follows it.
    if (auto user = authority.rfind('@'); user != std::string::npos) authority.erase(0, user + 1);
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon inside the brackets of an IPv6 address is not a port separator. In "[::1]" the last
    // colon is at index 2 and the bracket at 4, so a default port is added; in "[::1]:8080" the
    // colon follows the bracket and the port stays.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        authority += iequals_ascii(scheme, "wss") ? ":443" : ":80";
    return authority;
}

// Returns a channel that is open but has no session yet. Policy None says hello and opens at once.
// Any other policy needs the server's certificate first, which is fetched over a second link while
// the caller's link waits unused.
Task<UaResult<SecureChannel>> opcua_open_configured_channel(CommPtr link, IoConfig config,
                                                            std::vector<const CommFactory*> factories) {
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
    // An unreadable mode, or None beside a real policy, becomes SignAndEncrypt, so a chosen policy
    // is not silently run without protection.
    if (!mode || *mode == SecurityMode::None) mode = SecurityMode::SignAndEncrypt;
    // Checked before the discovery link is made, so a bad port gets a clear message and not a
    // connect error.
    if (config.comm_type == CommType::TcpClient) {
        const std::int64_t port = setting_int_or(config.connection, "port", kOpcUaPort);
        if (port < 1 || port > 65535)
            co_return ua_fail(OpcUaError::message(fmt::format("'port' out of range: {}", port)));
    }
    if (factories.empty()) factories = own_factories();
    auto discovered = co_await discover(config, factories, url, *policy, *mode);
    if (!discovered) co_return ua_fail(discovered.error());
    // Certificate and identity are both at hand before the hello goes out on the main link. The
    // server therefore does not see a half-started connection when either is missing.
    auto identity = co_await opcua_cached_client_identity();
    if (!identity) co_return ua_fail(identity.error());
    auto channel = co_await opcua_send_hello(url, std::move(link));
    if (!channel) co_return ua_fail(channel.error());
    // The certificate came over an unsecured channel and proves nothing by itself. The peer key
    // tells the context which server it is expected to belong to.
    auto ctx = SecuredChannelContext::create(*policy, *mode, std::move(*identity), std::move(discovered->certificate),
                                             opcua_peer_key(config));
    if (!ctx) co_return ua_fail(ctx.error());
    auto opened = co_await opcua_open_secure_channel(*channel, std::move(*ctx));
    if (!opened) co_return ua_fail(opened.error());
    co_return std::move(*channel);
}

// Each variable ends up either in `nodes` or in `rejected` with a reason, so one bad NodeId does
// not keep the others from being read. Both lists keep the order of the variables.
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
        // The declared DataType wins. If it is missing or not recognised, the variable's own type
        // name is tried, and if that fails too the node stays with `type_known` false.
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
                           setting_int_or(config.connection, "port", kOpcUaPort));
    std::string endpoint = setting_str_or(config.connection, "endpoint", "");
    std::string_view rest = endpoint;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    return fmt::format("opc.tcp://{}", rest);
}

// With a subscription, answers come at the pace of the publishing interval, so five intervals are
// added: a base of 5000 ms and an interval of 500 ms give 7500 ms. An unset timeout stays unset.
std::optional<Duration> opcua_reply_timeout(const IoConfig& config) {
    auto base = reply_timeout_setting(config.settings, kDefaultTimeoutMs);
    if (!base) return base;
    if (setting_bool_or(config.settings, "subscribe", false))
        *base += std::chrono::milliseconds(5 * publishing_interval_ms(config.settings));
    return base;
}

std::vector<CommType> OpcUaSystem::supported_comm_types() const { return {CommType::TcpClient, CommType::WebSocket}; }

// The security and interval values repeat the fallbacks used where the settings are read, so a
// configuration that lacks a key behaves like a new one. Change both together.
IoSettings OpcUaSystem::default_settings() const {
    IoSettings s(std::string(io_type()), kind(), std::string(settings_view_id()));
    s.set_setting("commType", "TcpClient");
    s.set_setting("commNetHostname", "");
    s.set_setting("commNetPort", kOpcUaPort);
    s.set_setting("securityPolicy", "None");
    s.set_setting("securityMode", "SignAndEncrypt");
    s.set_setting("user", "");
    s.set_setting("password", "");
    s.set_setting("allowPlainPassword", false);
    s.set_setting("subscribe", false);
    s.set_setting("publishingIntervalMs", 500);
    return s;
}

// "NodeId" and "DataType" are the parameter keys that opcua_prepare_nodes looks up, so renaming
// one here would leave variables without their node.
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
    // None is not offered as a mode, because leaving a channel unsecured is chosen through the
    // security policy.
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

// Opens the channel, obtains an activated session, reads the server's limits and hands everything
// to an OpcUaSession. Variables that could not be prepared do not stop the connect; they travel
// along in `prepared`.
Task<SessionResult<IoSessionPtr>> OpcUaSystem::open_session(CommPtr link, IoConfig config) const {
    const std::string user = setting_str_or(config.settings, "user", "");
    // An empty user name selects the anonymous identity, and a password set without a user is
    // ignored.
    UserIdentity identity = user.empty() ? UserIdentity::anonymous()
                                         : UserIdentity::user_name(user, setting_str_or(config.settings, "password", ""));
    const bool allow_plain = setting_bool_or(config.settings, "allowPlainPassword", false);
    PreparedNodes prepared = opcua_prepare_nodes(config.variables);
    auto channel = co_await opcua_open_configured_channel(std::move(link), config);
    if (!channel) co_return std::unexpected(opcua_to_session_error(channel.error()));
    EndpointTrust trust{opcua_peer_key(config), std::nullopt};
    const std::string resume_key = opcua_resume_key(config);
    std::optional<ParkedSession> parked = opcua_take_parked_session(resume_key);
    // Starts as an error so that the check below creates a session when none was parked. The text
    // does not reach the caller, since that branch replaces it.
    UaResult<SessionInfo> session = ua_fail(OpcUaError::message("no session"));
    if (parked) {
        // The session a lost channel left behind moves here; a server that forgot it (restarted,
        // timed out) refuses, and a new one is made.
        session = co_await opcua_reactivate_session(*channel, parked->info, identity, allow_plain, trust);
        // A link failure says nothing about the state of the session on the server, so it is
        // parked again for the next connect. Other errors mean a refusal, and the parked entry is
        // dropped.
        if (!session && session.error().kind == OpcUaError::Kind::Comm) {
            opcua_park_session(resume_key, std::move(*parked));
            co_return std::unexpected(opcua_to_session_error(session.error()));
        }
        // The OpcUaSession built below is not given the old subscription id, so the old
        // subscription is removed here. The session is usable either way, and the result is
        // ignored.
        if (session && parked->subscription_id) {
            const std::vector<std::uint32_t> ids{*parked->subscription_id};
            (void)co_await opcua_delete_subscriptions(*channel, session->authentication_token, ids);
        }
    }
    // Reached with no parked session or with one the server refused. Identity and trust can be
    // moved here, as this is their last use.
    if (!session)
        session = co_await opcua_establish_session(*channel, "WireBench", std::move(identity), allow_plain,
                                                   std::move(trust));
    if (!session) {
        const SessionError error = opcua_to_session_error(session.error());
        co_await opcua_close_channel(*channel);
        co_return std::unexpected(error);
    }
    // Read once: the requests of every poll and write are split to fit them.
    const OperationLimits limits = co_await opcua_operation_limits(*channel, session->authentication_token);
    auto executor = co_await boost::asio::this_coro::executor;
    // Stays empty unless `subscribe` is on. Otherwise it holds the interval after the lower bound,
    // so a setting of 5 arrives as 10.0.
    std::optional<double> subscribe;
    if (setting_bool_or(config.settings, "subscribe", false))
        subscribe = static_cast<double>(publishing_interval_ms(config.settings));
    auto out = std::make_unique<OpcUaSession>(executor, std::move(*channel), session->authentication_token,
                                              std::move(prepared), limits, subscribe);
    // Must come after the constructor call, which still reads the authentication token from
    // `session`. The key and the session info are what a later connect needs to take this session
    // over.
    out->set_resumable(resume_key, std::move(*session));
    co_return IoSessionPtr(std::move(out));
}

// Created on first use and shared by callers for the rest of the program; the language makes that
// first call thread-safe.
const OpcUaSystem& opcua_system() {
    static const OpcUaSystem system;
    return system;
}

std::vector<IoSystem::NewVariableType> OpcUaSystem::new_variable_types() const {
    // Values come typed by the server; the program's type of each built-in type (a DateTime has
    // none and reads as the fallback's number).
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"Boolean", "Bool"},
        {"SByte", "Int8"},
        {"Byte", "UInt8"},
        {"Int16", "Int16 LittleEndian"},
        {"UInt16", "UInt16 LittleEndian"},
        {"Int32", "Int32 LittleEndian"},
        {"UInt32", "UInt32 LittleEndian"},
        {"Int64", "Int64 LittleEndian"},
        {"UInt64", "UInt64 LittleEndian"},
        {"Float", "Single LittleEndian"},
        {"Double", "Double LittleEndian"},
        {"String", "UTF-8"},
    };
    std::vector<NewVariableType> out;
    for (const auto& [data_type, type_name] : kTypes) out.push_back(new_variable_type(type_name, "DataType", data_type));
    // The entry without a DataType is the fallback for server types missing from the table. It
    // comes last, after the twelve typed ones.
    out.push_back(new_variable_type("Double LittleEndian"));
    return out;
}

}  // namespace wb::io::opcua
