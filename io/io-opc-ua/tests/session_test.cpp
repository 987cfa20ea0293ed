// The session and the attribute services against node-opcua servers on loopback
// (testenv/node/opcua_server.js): anonymous and user-name login on an unsecured endpoint and on
// every secured policy and mode, Read and Write of every scalar type and of arrays, an unknown
// node, an Uncertain value, Browse of Objects and of a child, and the refusals of the login.

#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/opcua/browse.hpp"
#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/security.hpp"
#include "wirebench/io/opcua/service.hpp"
#include "wirebench/io/opcua/session.hpp"
#include "wirebench/io/opcua/system.hpp"
#include "wirebench/io/opcua/transport.hpp"
#include "node_server.hpp"

#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/free_port.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

using namespace wb;
using namespace wb::io::opcua;
using nlohmann::json;
namespace test = wb::testing;
namespace fs = std::filesystem;
using wb::io::opcua::live::kNotInstalled;
using wb::io::opcua::live::node_opcua_installed;
using wb::io::opcua::live::NodeServer;

namespace {

// An open channel: unsecured without `ctx`, secured with it.
Task<UaResult<SecureChannel>> open_channel(std::uint16_t port, std::string url,
                                           std::shared_ptr<SecuredChannelContext> ctx) {
    CommTcpClientConnector connector("127.0.0.1", port, 5000, CommLog::make());
    auto link = co_await connector.connect();
    if (!link) co_return ua_fail(OpcUaError::from_comm(link.error()));
    // Each step takes over what the previous one produced: the link moves into the hello, and the
    // resulting channel is opened in place and only then moved to the caller. A failure at any
    // step returns that step's error; a connector error is first converted with from_comm, so
    // callers see one error type.
    auto channel = co_await opcua_send_hello(std::move(url), std::move(*link));
    if (!channel) co_return ua_fail(channel.error());
    // A null `ctx` selects the plain open. Otherwise the context moves into the secured open, so
    // `ctx` must not be used after this line.
    auto opened = ctx ? co_await opcua_open_secure_channel(*channel, std::move(ctx)) : co_await opcua_open_channel(*channel);
    if (!opened) co_return ua_fail(opened.error());
    co_return std::move(*channel);
}

// The parse result is dereferenced unchecked, so pass only well-formed ids here. The malformed
// "ns=1;x=1" used further down goes in as configuration text instead.
NodeId node(const std::string& text) { return *opcua_parse_node_id(text); }

// A blocking front for the coroutine services: each call runs its task to the end on `rt` before
// it returns. It holds `rt` by reference, so the runtime must outlive it, and owns the channel,
// which every call shares. The session is not stored; callers pass back the SessionInfo from
// login, whose authentication token goes with each request.
struct Client {
    test::Runtime& rt;
    SecureChannel channel;

    // `allow_plain` defaults to false, so a test has to ask explicitly before a password may go
    // over an unsecured channel.
    UaResult<SessionInfo> login(UserIdentity identity, bool allow_plain = false) {
        return rt.run(opcua_establish_session(channel, "WireBench", std::move(identity), allow_plain));
    }
    UaResult<std::vector<DataValue>> read(const SessionInfo& s, const std::vector<NodeId>& nodes) {
        return rt.run(opcua_read(channel, s.authentication_token, nodes));
    }
    UaResult<std::vector<std::uint32_t>> write(const SessionInfo& s, const std::vector<WriteValue>& values) {
        return rt.run(opcua_write(channel, s.authentication_token, values));
    }
    UaResult<std::vector<BrowseReference>> browse(const SessionInfo& s, const NodeId& n) {
        return rt.run(opcua_browse(channel, s.authentication_token, n));
    }
    // The session goes first because its close request travels over the channel; with the channel
    // closed first it could not be sent.
    void close(const SessionInfo& s) {
        rt.run(opcua_close_session(channel, s.authentication_token));
        rt.run(opcua_close_channel(channel));
    }
};

// ASSERT macros need a function returning void, so this one records the failure with EXPECT and
// returns nullopt. Callers then assert on the optional before they use it.
std::optional<Client> unsecured(test::Runtime& rt, const NodeServer& server) {
    auto channel = rt.run(open_channel(server.port, server.url, nullptr));
    EXPECT_TRUE(channel) << opcua_error_text(channel.error());
    if (!channel) return std::nullopt;
    return Client{rt, std::move(*channel)};
}

const ClientIdentity& client_identity() {
    // Built on the first call and kept for the rest of the process, so all secured logins present
    // the same certificate instead of generating a key pair each time.
    static const ClientIdentity id = *opcua_generate_client_cert(kClientApplicationUri);
    return id;
}

}  // namespace

TEST(OpcUaSessionLive, ReadWriteAndBrowseOnAnUnsecuredEndpoint) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    test::Runtime rt;
    NodeServer server("None", "None");
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    auto client = unsecured(rt, server);
    ASSERT_TRUE(client);
    auto session = client->login(UserIdentity::anonymous());
    // The streamed text is evaluated only when the assertion fails, which is why calling error()
    // here is fine for a session that succeeded.
    ASSERT_TRUE(session) << opcua_error_text(session.error());
    // An anonymous login must still yield a token of its own; a default NodeId would mean that the
    // later requests carry no session.
    EXPECT_FALSE(session->authentication_token == NodeId{});

    // `initial` is what the server must hold at the start, `written` is sent to it, and `expected`
    // is the JSON form of the same value after the second read.
    struct Row {
        const char* name;
        json initial;
        Variant written;
        json expected;
    };
    // The written integers sit mostly at the edges of their types. Int64 gets -(2^53 + 1), which a
    // double cannot hold, so a detour through floating point would show up as a changed value. The
    // arrays carry their element type id (6 for Int32, 11 for Double) and are written shorter than
    // they were, 3 to 2 and 2 to 1 elements, so leftovers of the old value would be noticed.
    const std::vector<Row> rows{
        {"Boolean", true, Variant(false), false},
        {"SByte", -5, Variant(std::int8_t{-128}), -128},
        {"Byte", 200, Variant(std::uint8_t{255}), 255},
        {"Int16", -300, Variant(std::int16_t{-32768}), -32768},
        {"UInt16", 60000, Variant(std::uint16_t{65535}), 65535},
        {"Int32", -70000, Variant(std::int32_t{2147483647}), 2147483647},
        {"UInt32", 4000000000u, Variant(std::uint32_t{1}), 1},
        {"Int64", -2, Variant(std::int64_t{-9007199254740993}), -9007199254740993},
        {"UInt64", 4294967296u, Variant(std::uint64_t{18446744073709551615u}), 18446744073709551615u},
        {"Float", 1.5, Variant(-0.25f), -0.25},
        {"Double", 2.25, Variant(1e300), 1e300},
        {"String", "hello", Variant(std::optional<std::string>("grüße")), "grüße"},
        {"Int32Array", json::array({1, -2, 3}),
         Variant(VariantArray{6, {Variant(std::int32_t{4}), Variant(std::int32_t{-5})}}), json::array({4, -5})},
        {"DoubleArray", json::array({0.5, 1.5}), Variant(VariantArray{11, {Variant(3.5)}}), json::array({3.5})},
    };
    std::vector<NodeId> nodes;
    for (const auto& r : rows) nodes.push_back(node(fmt::format("ns=1;s={}", r.name)));
    // Results come back by position, so the order matters: with 14 rows, the unknown node is at
    // index rows.size() = 14 and the uncertain one at 15. A new type belongs in `rows`, which
    // keeps both offsets right.
    nodes.push_back(node("ns=1;s=Nowhere"));
    nodes.push_back(node("ns=1;s=Uncertain"));

    auto first = client->read(*session, nodes);
    ASSERT_TRUE(first) << opcua_error_text(first.error());
    // The loops and the two offsets below index without a check, so a short answer has to stop the
    // test here.
    ASSERT_EQ(first->size(), nodes.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // Status 0 is Good.
        EXPECT_EQ((*first)[i].status, 0u);
        EXPECT_EQ(opcua_variant_to_json((*first)[i].value), rows[i].initial);
    }
    // One unknown node spoils only its own entry: the Read as a whole succeeds and the reason
    // stands in that entry's status.
    EXPECT_EQ(opcua_status_name((*first)[rows.size()].status), "BadNodeIdUnknown");
    EXPECT_EQ(opcua_status_name((*first)[rows.size() + 1].status), "UncertainInitialValue");
    // An Uncertain status, unlike a Bad one, still comes with a usable value, and the client must
    // not drop it.
    EXPECT_EQ(opcua_variant_to_json((*first)[rows.size() + 1].value), 7);

    std::vector<WriteValue> writes;
    for (std::size_t i = 0; i < rows.size(); ++i) writes.push_back({nodes[i], rows[i].written});
    writes.push_back({node("ns=1;s=Nowhere"), Variant(std::int32_t{1})});
    // This node already gets 2147483647 earlier in the same request. The string must be refused
    // with a status of its own, and the second read shows that the refused write left the number
    // in place.
    writes.push_back({node("ns=1;s=Int32"), Variant(std::optional<std::string>("not a number"))});
    auto statuses = client->write(*session, writes);
    ASSERT_TRUE(statuses) << opcua_error_text(statuses.error());
    ASSERT_EQ(statuses->size(), writes.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ((*statuses)[i], 0u) << rows[i].name;
    EXPECT_EQ(opcua_status_name((*statuses)[rows.size()]), "BadNodeIdUnknown");
    EXPECT_EQ(opcua_status_name((*statuses)[rows.size() + 1]), "BadTypeMismatch");

    // Only the typed rows are read back; the slice stops before the two extra nodes.
    auto second = client->read(*session, std::vector<NodeId>(nodes.begin(), nodes.begin() + static_cast<long>(rows.size())));
    ASSERT_TRUE(second) << opcua_error_text(second.error());
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(opcua_variant_to_json((*second)[i].value), rows[i].expected) << rows[i].name;

    // Node 85 in namespace 0 is the standard Objects folder, the usual root for browsing.
    auto objects = client->browse(*session, NodeId::numeric(0, 85));
    ASSERT_TRUE(objects) << opcua_error_text(objects.error());
    // The entry is searched by browse name because the order and number of references are up to
    // the server. The ASSERT after it protects the dereferences that follow.
    auto plant = std::ranges::find_if(*objects, [](const BrowseReference& r) { return r.browse_name.name == "Plant"; });
    ASSERT_NE(plant, objects->end());
    EXPECT_EQ(opcua_node_id_text(plant->node), "ns=1;s=Plant");
    // Node class 1 is Object; the child checked below has class 2, Variable.
    EXPECT_EQ(plant->node_class, 1u);
    EXPECT_TRUE(std::ranges::any_of(*objects, [](const BrowseReference& r) { return r.browse_name.name == "Server"; }));
    // The id from the first answer is used unchanged, which checks that a browse result can itself
    // be browsed.
    auto children = client->browse(*session, plant->node);
    ASSERT_TRUE(children) << opcua_error_text(children.error());
    auto speed = std::ranges::find_if(*children, [](const BrowseReference& r) { return r.browse_name.name == "Int32"; });
    ASSERT_NE(speed, children->end());
    EXPECT_EQ(speed->node_class, 2u);
    EXPECT_EQ(speed->display_name.text, "Int32");
    // Browsing an unknown node gives a successful, empty list, whereas reading the same node gives
    // BadNodeIdUnknown.
    auto unknown = client->browse(*session, node("ns=1;s=Nowhere"));
    ASSERT_TRUE(unknown) << opcua_error_text(unknown.error());
    EXPECT_TRUE(unknown->empty());

    client->close(*session);
}

TEST(OpcUaSessionLive, PasswordsOnAnUnsecuredEndpoint) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    test::Runtime rt;
    NodeServer server("None", "None");
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    // node-opcua's None endpoint offers no user-name policy: the password is refused here unless
    // allowPlainPassword is set, and then the server refuses the token.
    struct Row {
        bool allow_plain;
        OpcUaError::Kind kind;
        std::string_view text;
    };
    for (const auto& row : {Row{false, OpcUaError::Kind::Message, "allowPlainPassword"},
                            Row{true, OpcUaError::Kind::ServiceFault, "BadIdentityTokenInvalid"}}) {
        // Each row gets a fresh channel, so the state left by one refused login cannot influence
        // the next.
        auto client = unsecured(rt, server);
        ASSERT_TRUE(client);
        auto session = client->login(UserIdentity::user_name("user", "secret"), row.allow_plain);
        ASSERT_FALSE(session);
        // The kind tells who refused: Message for the client's own check, ServiceFault for an
        // answer from the server. The text is matched as a part only, since the full message holds
        // more.
        EXPECT_EQ(session.error().kind, row.kind) << opcua_error_text(session.error());
        EXPECT_NE(opcua_error_text(session.error()).find(row.text), std::string::npos) << opcua_error_text(session.error());
        // No session exists after a refused login, so only the channel is closed; Client::close
        // would need a token.
        rt.run(opcua_close_channel(client->channel));
    }
}

TEST(OpcUaSessionLive, EverySecuredPolicyAndModeWithBothLogins) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    test::TempDir dir;
    test::Runtime rt;
    for (auto policy : {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128_Sha256_RsaOaep,
                        SecurityPolicy::Aes256_Sha256_RsaPss}) {
        for (auto mode : {SecurityMode::Sign, SecurityMode::SignAndEncrypt}) {
            const std::string mode_name = mode == SecurityMode::Sign ? "Sign" : "SignAndEncrypt";
            SCOPED_TRACE(fmt::format("{} {}", security_policy_name(policy), mode_name));
            // One server is started per combination, six in all, and each takes three logins, so
            // the body below runs 18 times.
            NodeServer server(std::string(security_policy_name(policy)), mode_name);
            ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
            struct Login {
                UserIdentity identity;
                bool accepted;
            };
            for (const auto& login : {Login{UserIdentity::anonymous(), true},
                                      Login{UserIdentity::user_name("user", "secret"), true},
                                      Login{UserIdentity::user_name("user", "wrong"), false}}) {
                // A new context is made for every login and moves into its channel, while the
                // client identity and the "tls" directory stay the same throughout.
                auto ctx = SecuredChannelContext::create(policy, mode, client_identity(), server.certificate,
                                                         fmt::format("127.0.0.1:{}", server.port), dir.path() / "tls");
                ASSERT_TRUE(ctx) << opcua_error_text(ctx.error());
                auto channel = rt.run(open_channel(server.port, server.url, *ctx));
                ASSERT_TRUE(channel) << opcua_error_text(channel.error());
                Client client{rt, std::move(*channel)};
                // `allow_plain` stays false here, yet the password login is accepted: on a secured
                // endpoint no permission for plain passwords is needed.
                auto session = client.login(login.identity);
                if (!login.accepted) {
                    ASSERT_FALSE(session);
                    EXPECT_EQ(session.error().kind, OpcUaError::Kind::ServiceFault) << opcua_error_text(session.error());
                    EXPECT_EQ(session.error().text, "BadUserAccessDenied");
                    rt.run(opcua_close_channel(client.channel));
                    continue;
                }
                ASSERT_TRUE(session) << opcua_error_text(session.error());
                const std::vector<NodeId> nodes{node("ns=1;s=String")};
                auto values = client.read(*session, nodes);
                ASSERT_TRUE(values) << opcua_error_text(values.error());
                // Nothing in this test writes, so the server's initial value must come back. It
                // shows that the session works for requests and not merely that the login was
                // answered.
                EXPECT_EQ(opcua_variant_to_json(values->at(0).value), "hello");
                client.close(*session);
            }
        }
    }
}

namespace {

VariableDef var(std::string name, std::map<std::string, std::string> params, std::string type = "") {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.parameters = std::move(params);
    return v;
}

IoConfig driver_config(const NodeServer& server, json settings) {
    IoConfig c;
    c.comm_type = CommType::TcpClient;
    c.connection = json{{"hostname", "127.0.0.1"}, {"port", server.port}};
    c.settings = std::move(settings);
    // Three of the six variables can be read: speed, name and short. The others fail in different
    // ways: gone is unknown to the server, bare has no NodeId and bad has one that does not parse.
    // The read counters checked later depend on this split of three and three, so adding a
    // variable changes them.
    c.variables = {var("speed", {{"NodeId", "ns=1;s=Int32"}}), var("name", {{"NodeId", "ns=1;s=String"}}),
                   var("gone", {{"NodeId", "ns=1;s=Nowhere"}}), var("bare", {}),
                   var("bad", {{"NodeId", "ns=1;x=1"}}), var("short", {{"NodeId", "ns=1;s=Int16"}}, "Int16")};
    return c;
}

// If a name occurs twice, the last update wins. Looking up a missing name with [] inserts an empty
// update, so tests check the size before they look at entries.
std::map<std::string, ValueUpdate> by_name(const std::vector<ValueUpdate>& updates) {
    std::map<std::string, ValueUpdate> out;
    for (const auto& u : updates) out[u.name] = u;
    return out;
}

}  // namespace

// The driver's connect on the host's link, unsecured and secured (with the discovery of the
// server's certificate and a user-name login), then polls and writes through the session.
TEST(OpcUaDriverLive, ConnectPollAndWrite) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    // The data directory has to be set before a session opens. The last argument of setenv, 1,
    // replaces a value that an earlier test left in the process.
    test::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    test::Runtime rt;
    struct Row {
        std::string policy, mode;
        json settings;
    };
    // The secured row asks for mode "None", which does not fit a secured policy, but the server
    // offers only SignAndEncrypt and the connect must still succeed.
    for (const auto& row : {Row{"None", "None", json{{"securityPolicy", "none"}}},
                            Row{"Basic256Sha256", "SignAndEncrypt",
                                json{{"securityPolicy", "Basic256Sha256"}, {"securityMode", "None"},
                                     {"user", "user"}, {"password", "secret"}}}}) {
        SCOPED_TRACE(row.policy);
        NodeServer server(row.policy, row.mode);
        ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
        const IoConfig config = driver_config(server, row.settings);
        EXPECT_EQ(opcua_endpoint_url(config), fmt::format("opc.tcp://127.0.0.1:{}", server.port));
        // The lambda captures by reference and is itself a temporary. That works because run
        // blocks until the task is done, within the same full expression; storing the task for
        // later would leave it with dangling captures.
        auto opened = rt.run([&]() -> Task<SessionResult<IoSessionPtr>> {
            CommTcpClientConnector connector("127.0.0.1", server.port, 5000, CommLog::make());
            auto link = co_await connector.connect();
            if (!link) co_return std::unexpected(SessionError(link.error()));
            IoConfig copy = config;
            co_return co_await opcua_system().open_session(std::move(*link), std::move(copy));
        }());
        ASSERT_TRUE(opened) << to_string(opened.error());
        // This reference is valid only until opened->reset() below, so all checks of values and
        // counters come before it.
        IoSession& session = **opened;
        auto first = by_name(rt.run(session.poll()));
        ASSERT_EQ(first.size(), 6u);
        EXPECT_EQ(first["speed"].value, -70000);
        EXPECT_EQ(first["name"].value, "hello");
        EXPECT_EQ(first["gone"].error, "BadNodeIdUnknown (0x80340000)");
        EXPECT_EQ(first["bare"].error, "no NodeId");
        EXPECT_FALSE(first["bad"].ok);
        EXPECT_TRUE(first["bad"].error.starts_with("NodeId ns=1;x=1: ")) << first["bad"].error;

        // Two of the six writes can succeed, speed and name. The four others cover a node the
        // server does not know, a variable without NodeId, a name that is not configured and a
        // number outside its declared type.
        std::vector<WriteRequest> writes{{"speed", 12}, {"name", "changed"}, {"gone", 1}, {"bare", 1}, {"nothing", 1},
                                         {"short", 70000}};
        auto written = rt.run(session.write_values(writes));
        ASSERT_FALSE(written);
        ASSERT_TRUE(written.error().failures());
        // One failure entry may cover several names, so the list is spread out to one entry per
        // name before it is counted.
        std::map<std::string, WriteFailure> failed;
        for (const auto& f : written.error().failures()->failures)
            for (const auto& n : f.names) failed[n] = f;
        EXPECT_EQ(failed.size(), 4u);
        EXPECT_EQ(failed["gone"].code, 0x80340000u);
        EXPECT_EQ(failed["gone"].error_class, WriteErrorClass::GiveUp);
        EXPECT_EQ(failed["bare"].message, "not a polled variable: no NodeId");
        EXPECT_EQ(failed["nothing"].message, "not a polled variable");
        EXPECT_EQ(failed["short"].error_class, WriteErrorClass::GiveUp);  // 70000 is no Int16
        auto second = by_name(rt.run(session.poll()));
        // The call returned an error, yet its valid writes took effect: a failure of some names
        // does not hold back the others.
        EXPECT_EQ(second["speed"].value, 12);
        EXPECT_EQ(second["name"].value, "changed");
        EXPECT_TRUE(session.is_connected());
        // Two reads; every row counts, so the three that never read (an unknown node, none, one
        // that does not parse) count against the quality in each.
        EXPECT_EQ(session.stats().read_time.count, 2u);
        EXPECT_EQ(session.stats().reads_good, 6u);
        EXPECT_EQ(session.stats().reads_bad, 6u);
        // Four names failed but the counter shows 1, since it counts the write call and not the
        // single variables.
        EXPECT_EQ(session.stats().writes_bad, 1u);
        // A dropped session ends itself in order: the server sees CloseSession (deleteSubscriptions).
        opened->reset();
        EXPECT_TRUE(server.saw_session_closed());
    }
}

TEST(OpcUaDriverLive, ConnectFailures) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    test::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    test::Runtime rt;
    NodeServer server("None", "None");
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    struct Row {
        json settings;
        std::string error;
    };
    // TCP connects in both rows, so the errors come from open_session. The first policy name is
    // rejected as unknown; the second is known but not offered, and the message lists what the
    // server has. The mode numbers are those of the standard: 1 is None, 3 is SignAndEncrypt.
    for (const auto& row : {
             Row{json{{"securityPolicy", "Basic256"}}, "unknown securityPolicy \"Basic256\""},
             Row{json{{"securityPolicy", "Basic256Sha256"}},
                 "server has no http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256|mode=3 endpoint (available: "
                 "http://opcfoundation.org/UA/SecurityPolicy#None|mode=1)"},
         }) {
        IoConfig config = driver_config(server, row.settings);
        auto opened = rt.run([&]() -> Task<SessionResult<IoSessionPtr>> {
            CommTcpClientConnector connector("127.0.0.1", server.port, 5000, CommLog::make());
            auto link = co_await connector.connect();
            if (!link) co_return std::unexpected(SessionError(link.error()));
            co_return co_await opcua_system().open_session(std::move(*link), std::move(config));
        }());
        ASSERT_FALSE(opened);
        EXPECT_EQ(to_string(opened.error()), row.error);
    }
}

TEST(OpcUaDriver, EndpointUrlAndReplyTimeout) {
    IoConfig c;
    c.comm_type = CommType::WebSocket;
    c.connection = json{{"endpoint", "ws://plc.local:8080/ua/path"}};
    // The derived URL keeps only host and port: the scheme becomes opc.tcp and the path is
    // dropped. An explicit endpointUrl, set next, overrides the connection and is taken as
    // written, path included.
    EXPECT_EQ(opcua_endpoint_url(c), "opc.tcp://plc.local:8080");
    c.settings = json{{"endpointUrl", "opc.tcp://other:1/x"}};
    EXPECT_EQ(opcua_endpoint_url(c), "opc.tcp://other:1/x");
    c.settings = json{{"subscribe", true}, {"publishingIntervalMs", 5}, {"timeoutMs", 2000}};
    // A subscribing driver gets more than the plain timeout, as the server may hold a Publish
    // back: here 2000 + 50 ms. With neither time configured the result is 7500 ms.
    EXPECT_EQ(opcua_reply_timeout(c), std::chrono::milliseconds(2050));
    c.settings = json{{"subscribe", true}};
    EXPECT_EQ(opcua_reply_timeout(c), std::chrono::milliseconds(7500));
    c.settings = json{{"timeoutMs", 0}};
    // A timeout of 0 gives an empty result, meaning no limit, and not a limit of zero
    // milliseconds.
    EXPECT_FALSE(opcua_reply_timeout(c));
}

TEST(OpcUaBrowseLive, ObjectsAChildAndTheRefusals) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    test::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    test::Runtime rt;
    NodeServer server("None", "None");
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    const std::vector<const CommFactory*> factories{&tcp_client_factory()};
    const json connection{{"hostname", "127.0.0.1"}, {"port", server.port}};
    auto browse = [&](std::span<const CommFactory* const> f, json settings, std::optional<std::string> node) {
        return rt.run(browse_opc_ua_server(f, connection, std::move(settings), CommType::TcpClient, std::move(node)));
    };
    auto names = [](const std::vector<BrowseEntry>& entries) {
        std::map<std::string, BrowseEntry> out;
        for (const auto& e : entries) out[e.browse_name] = e;
        return out;
    };

    // A missing start node and a blank one both mean the Objects folder.
    for (const auto& start : {std::optional<std::string>{}, std::optional<std::string>("  ")}) {
        auto objects = browse(factories, json::object(), start);
        ASSERT_TRUE(objects) << objects.error();
        auto found = names(*objects);
        ASSERT_TRUE(found.contains("Plant"));
        EXPECT_TRUE(found.contains("Server"));
        // The text is compared as a whole, so the names, the order of the fields and the absence
        // of spaces all count.
        EXPECT_EQ(browse_entry_json(found["Plant"]),
                  R"({"nodeId":"ns=1;s=Plant","displayName":"Plant","browseName":"Plant","nodeClass":1,"isVariable":false})");
    }
    // The blanks around the id are deliberate: input is trimmed before it is parsed.
    auto children = browse(factories, json::object(), " ns=1;s=Plant ");
    ASSERT_TRUE(children) << children.error();
    auto found = names(*children);
    ASSERT_TRUE(found.contains("DoubleArray"));
    EXPECT_EQ(found["DoubleArray"].node_id, "ns=1;s=DoubleArray");
    EXPECT_TRUE(found["DoubleArray"].is_variable);

    auto unknown = browse(factories, json::object(), "ns=1;s=Nowhere");
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_TRUE(unknown->empty());

    struct Row {
        std::vector<const CommFactory*> factories;
        json settings;
        std::optional<std::string> node;
        std::string error;
    };
    // Each row breaks one thing: no factory for the transport, an unknown policy, a malformed id.
    // Only the start of the message is compared, so the detail after "invalid NodeId: " may vary.
    for (const auto& row : {Row{{}, json::object(), std::nullopt, "no transport factory for TcpClient"},
                            Row{factories, json{{"securityPolicy", "Basic256"}}, std::nullopt,
                                "unknown securityPolicy \"Basic256\""},
                            Row{factories, json::object(), "ns=1;x=1", "invalid NodeId: "}}) {
        auto failed = browse(row.factories, row.settings, row.node);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with(row.error)) << failed.error();
    }
}

TEST(OpcUaService, BatchesKeepCountAndSizeLimits) {
    // The expected pairs are half-open index ranges into `sizes`, and a `max_items` of 0 means no
    // limit on the count.
    struct Row {
        std::vector<std::size_t> sizes;
        std::size_t max_items, budget;
        std::vector<std::pair<std::size_t, std::size_t>> expected;
    };
    // In the fourth row 60 + 50 would exceed the budget of 100, so the first batch ends after one
    // item; 50 + 40 + 10 is exactly 100 and still fits, giving {1, 4}. In the third the count
    // limit of 2 cuts five items into 2, 2 and 1.
    const std::vector<Row> rows{
        {{}, 0, 100, {}},
        {{10, 10, 10}, 0, 100, {{0, 3}}},
        {{10, 10, 10, 10, 10}, 2, 100, {{0, 2}, {2, 4}, {4, 5}}},
        {{60, 50, 40, 10}, 0, 100, {{0, 1}, {1, 4}}},
        {{500, 10}, 0, 100, {{0, 1}, {1, 2}}},  // too large for any request: alone
    };
    for (const auto& r : rows) EXPECT_EQ(opcua_batches(r.sizes, r.max_items, r.budget), r.expected);
}

// 1,000 variables against a server that takes at most 100 nodes per Read and Write.
TEST(OpcUaDriverLive, ThousandVariablesAgainstTheServersOperationLimits) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    test::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    test::Runtime rt;
    NodeServer server("None", "None", true);
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    IoConfig config = driver_config(server, json::object());
    // The six default variables are removed so that index i in the results is variable v{i}.
    config.variables.clear();
    for (int i = 0; i < 1000; ++i) config.variables.push_back(var(fmt::format("v{}", i), {{"NodeId", fmt::format("ns=1;s=V{}", i)}}));
    auto opened = rt.run([&]() -> Task<SessionResult<IoSessionPtr>> {
        CommTcpClientConnector connector("127.0.0.1", server.port, 5000, CommLog::make());
        auto link = co_await connector.connect();
        if (!link) co_return std::unexpected(SessionError(link.error()));
        co_return co_await opcua_system().open_session(std::move(*link), std::move(config));
    }());
    ASSERT_TRUE(opened) << to_string(opened.error());
    IoSession& session = **opened;
    auto values = rt.run(session.poll());
    ASSERT_EQ(values.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(values[i].ok) << values[i].name << ": " << values[i].error;
        // Checking by index also proves that the answers of the separate requests are joined in
        // configuration order.
        ASSERT_EQ(values[i].value, i) << values[i].name;
    }
    std::vector<WriteRequest> writes;
    // Negating makes every value but v0 differ from its initial one, so the second poll cannot
    // pass on old data.
    for (int i = 0; i < 1000; ++i) writes.push_back({fmt::format("v{}", i), -i});
    auto written = rt.run(session.write_values(writes));
    ASSERT_TRUE(written) << to_string(written.error());
    values = rt.run(session.poll());
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(values[i].value, -i) << values[i].name;
    // Each poll is one read time (its values counted one by one), each batch one write time.
    EXPECT_EQ(session.stats().read_time.count, 2u);
    EXPECT_EQ(session.stats().reads_good, 2000u);
    // All 1,000 writes went through one write_values call and count as one, whereas reads_good
    // counts 2 polls of 1,000 values.
    EXPECT_EQ(session.stats().writes_good, 1u);
}
