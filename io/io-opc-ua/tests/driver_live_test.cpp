// The driver's connect against node-opcua servers on loopback: sessions that end in order so a
// server with few session slots takes connect after connect.

#include "connect.hpp"
#include "node_server.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/ws.hpp"
#include "wirebench/io/opcua/browse.hpp"
#include "wirebench/io/opcua/system.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/temp_dir.hpp"
#include "wirebench/tls/verifier.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

using namespace wb;
using namespace wb::io::opcua;
using nlohmann::json;
using wb::io::opcua::live::kNotInstalled;
using wb::io::opcua::live::node_opcua_installed;
using wb::io::opcua::live::NodeServer;

namespace {

VariableDef variable(std::string name, std::string node_id) {
    VariableDef v;
    v.name = std::move(name);
    v.parameters = {{"NodeId", std::move(node_id)}};
    return v;
}

IoConfig tcp_config(std::uint16_t port, json settings) {
    IoConfig c;
    c.comm_type = CommType::TcpClient;
    c.connection = json{{"hostname", "127.0.0.1"}, {"port", port}};
    c.settings = std::move(settings);
    c.variables = {variable("speed", "ns=1;s=Int32")};
    return c;
}

// The driver's connect on a TCP link of the test's own, as the host would open it.
Task<SessionResult<IoSessionPtr>> connect_tcp(IoConfig config) {
    const std::uint16_t port = static_cast<std::uint16_t>(config.connection["port"].get<int>());
    CommTcpClientConnector connector("127.0.0.1", port, 5000, CommLog::make());
    auto link = co_await connector.connect();
    if (!link) co_return std::unexpected(SessionError(link.error()));
    co_return co_await opcua_system().open_session(std::move(*link), std::move(config));
}

}  // namespace

// A server with two session slots, connected, polled, closed or just dropped, ten times in a row,
// with a browse (a session of its own) each time: only sessions that end with CloseSession free
// their slots, so every connect succeeds only if every end is orderly.
TEST(OpcUaDriverLive, TenConnectsToAServerOfTwoSessions) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    wb::testing::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    wb::testing::Runtime rt;
    struct Row {
        std::string policy, mode;
        json settings;
    };
    for (const auto& row : {Row{"None", "None", json::object()},
                            Row{"Basic256Sha256", "SignAndEncrypt",
                                json{{"securityPolicy", "Basic256Sha256"}, {"user", "user"}, {"password", "secret"}}}}) {
        SCOPED_TRACE(row.policy);
        NodeServer server(row.policy, row.mode, std::vector<std::string>{"sessions=2"});
        ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
        const std::vector<const CommFactory*> factories{&tcp_client_factory()};
        for (int i = 0; i < 10; ++i) {
            SCOPED_TRACE(fmt::format("connect {}", i + 1));
            auto opened = rt.run(connect_tcp(tcp_config(server.port, row.settings)));
            ASSERT_TRUE(opened) << to_string(opened.error());
            auto values = rt.run((*opened)->poll());
            ASSERT_EQ(values.size(), 1u);
            EXPECT_EQ(values[0].value, -70000) << values[0].error;
            // Every other time the host's close first, else the dropped session's own task.
            if (i % 2 == 0) {
                rt.run((*opened)->close());
                EXPECT_FALSE((*opened)->is_connected());
            }
            opened->reset();
            ASSERT_TRUE(server.saw_session_closed());

            const IoConfig config = tcp_config(server.port, row.settings);
            auto browsed = rt.run(browse_opc_ua_server(factories, config.connection, config.settings,
                                                       CommType::TcpClient, std::nullopt));
            ASSERT_TRUE(browsed) << browsed.error();
            EXPECT_FALSE(browsed->empty());
            ASSERT_TRUE(server.saw_session_closed());
        }
    }
}

// An unsecured endpoint whose user-name token policy names Basic256Sha256: the password goes
// encrypted to the endpoint's certificate, which the trust store checks under the link's
// host:port and pins only once the server accepted the token.
TEST(OpcUaDriverLive, PasswordEncryptedToTheEndpointCertificateOnAnUnsecuredChannel) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    wb::testing::Runtime rt;
    NodeServer server("None", "None", std::vector<std::string>{"tokenPolicy=Basic256Sha256"});
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    const std::string peer = fmt::format("127.0.0.1:{}", server.port);
    const auto presented = tls::Fingerprint::of_der(server.certificate);
    const auto other = tls::Fingerprint::of_der(Bytes{1, 2, 3});
    struct Row {
        std::string password;
        bool pinned_other;
        std::string error;  // empty: the connect succeeds
        bool pinned_after;
    };
    for (const auto& row : {
             Row{"secret", false, "", true},
             Row{"wrong", false, "service fault: BadUserAccessDenied (0x801F0000)", false},
             Row{"secret", true,
                 fmt::format("certificate fingerprint changed for {}: pinned {}, presented {}", peer,
                             other.to_colon_text(), presented.to_colon_text()),
                 false},
         }) {
        SCOPED_TRACE(fmt::format("{} {}", row.password, row.pinned_other));
        wb::testing::TempDir dir;
        ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
        const auto trust_dir = dir.path() / "tls";
        if (row.pinned_other) {
            tls::TrustStore store;
            store.insert(peer, other);
            ASSERT_TRUE(tls::TrustStore::save(trust_dir, store));
        }
        auto opened = rt.run(connect_tcp(tcp_config(server.port, json{{"user", "user"}, {"password", row.password}})));
        if (row.error.empty()) {
            ASSERT_TRUE(opened) << to_string(opened.error());
            auto values = rt.run((*opened)->poll());
            ASSERT_EQ(values.size(), 1u);
            EXPECT_EQ(values[0].value, -70000) << values[0].error;
            opened->reset();
            EXPECT_TRUE(server.saw_session_closed());
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(to_string(opened.error()), row.error);
        }
        auto store = tls::TrustStore::load(trust_dir);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->check(peer, presented).kind == tls::PinCheck::Kind::Match, row.pinned_after);
    }
}

// The driver and the browser over a WebSocket link (a `ws` relay in front of the server),
// unsecured and secured: a secured connect discovers the server's certificate on a second
// WebSocket through the same relay, and pins it under the relay's host:port.
TEST(OpcUaDriverLive, OverAWebSocketRelay) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    wb::testing::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    wb::testing::Runtime rt;
    struct Row {
        std::string policy, mode;
        json settings;
        int links;  // WebSocket links per connect
    };
    for (const auto& row : {Row{"None", "None", json::object(), 1},
                            Row{"Aes256_Sha256_RsaPss", "SignAndEncrypt",
                                json{{"securityPolicy", "Aes256_Sha256_RsaPss"}, {"user", "user"}, {"password", "secret"}},
                                2}}) {
        SCOPED_TRACE(row.policy);
        NodeServer server(row.policy, row.mode, std::vector<std::string>{});
        ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
        const std::uint16_t ws_port = wb::testing::free_loopback_port();
        wb::testing::ChildProcess relay({"node", (wb::io::opcua::live::kNodeDir / "opcua_ws_relay.js").string(),
                                         std::to_string(ws_port), std::to_string(server.port)},
                                        wb::testing::ChildProcess::Stdio::Piped);
        ASSERT_EQ(relay.read_line(), "ready");
        auto relayed = [&](int expected) {
            for (int i = 0; i < expected; ++i)
                if (relay.read_line() != "connected") return false;
            return true;
        };

        IoConfig config;
        config.comm_type = CommType::WebSocket;
        config.connection = json{{"endpoint", fmt::format("ws://127.0.0.1:{}/ua", ws_port)}, {"subprotocol", "opcua+uacp"}};
        config.settings = row.settings;
        config.variables = {variable("speed", "ns=1;s=Int32")};
        auto opened = rt.run([](IoConfig c) -> Task<SessionResult<IoSessionPtr>> {
            auto connector = ws_client_factory().create_connector(c.connection, CommLog::make());
            if (!connector) co_return std::unexpected(SessionError(connector.error()));
            auto link = co_await (*connector)->connect();
            if (!link) co_return std::unexpected(SessionError(link.error()));
            co_return co_await opcua_system().open_session(std::move(*link), std::move(c));
        }(config));
        ASSERT_TRUE(opened) << to_string(opened.error());
        EXPECT_TRUE(relayed(row.links));
        auto values = rt.run((*opened)->poll());
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].value, -70000) << values[0].error;
        auto written = rt.run((*opened)->write_values({{"speed", 5}}));
        EXPECT_TRUE(written) << to_string(written.error());
        EXPECT_EQ(rt.run((*opened)->poll())[0].value, 5);
        opened->reset();
        EXPECT_TRUE(server.saw_session_closed());

        const std::vector<const CommFactory*> factories{&ws_client_factory()};
        auto browsed = rt.run(browse_opc_ua_server(factories, config.connection, config.settings, CommType::WebSocket,
                                                   std::string("ns=1;s=Plant")));
        ASSERT_TRUE(browsed) << browsed.error();
        EXPECT_TRUE(std::ranges::any_of(*browsed, [](const BrowseEntry& e) { return e.browse_name == "Int32"; }));
        EXPECT_TRUE(relayed(row.links));
    }
    // The secured connects pinned the server's certificate under the relay's address.
    auto store = tls::TrustStore::load(dir.path() / "tls");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), 1u);
}

// The trust store key of the link: host:port of TCP, the authority of a WebSocket URL.
TEST(OpcUaDriver, PeerKeyOfTheLink) {
    struct Row {
        CommType type;
        json connection;
        std::string key;
    };
    for (const auto& row : {Row{CommType::TcpClient, json{{"hostname", "plc"}, {"port", 4841}}, "plc:4841"},
                            Row{CommType::TcpClient, json::object(), "127.0.0.1:4840"},
                            Row{CommType::WebSocket, json{{"endpoint", "ws://plc:8080/ua"}}, "plc:8080"},
                            Row{CommType::WebSocket, json{{"endpoint", "ws://plc/ua"}}, "plc:80"},
                            Row{CommType::WebSocket, json{{"endpoint", "WSS://u@plc"}}, "plc:443"},
                            Row{CommType::WebSocket, json{{"endpoint", "wss://[::1]/"}}, "[::1]:443"},
                            Row{CommType::WebSocket, json{{"endpoint", "ws://[::1]:9/"}}, "[::1]:9"}}) {
        IoConfig c;
        c.comm_type = row.type;
        c.connection = row.connection;
        EXPECT_EQ(opcua_peer_key(c), row.key) << row.connection.dump();
    }
}

// The links the driver opens itself (discovery, browse) give up after the reply timeout even on
// a transport whose connect has no limit of its own: a WebSocket peer that takes the TCP
// connection and never answers the opening handshake.
TEST(OpcUaDriver, OwnLinksGiveUpAfterTheReplyTimeout) {
    wb::testing::Runtime rt;
    auto listener = rt.run(CommTcpServerConnector::bind(0, CommLog::make()));  // never accepts
    ASSERT_TRUE(listener);
    const std::uint16_t port = (*listener)->port();
    const json connection{{"endpoint", fmt::format("ws://127.0.0.1:{}/ua", port)}};
    const json settings{{"securityPolicy", "Basic256Sha256"}, {"timeoutMs", 300}};

    const std::vector<const CommFactory*> factories{&ws_client_factory()};
    auto browsed = rt.run(browse_opc_ua_server(factories, connection, settings, CommType::WebSocket, std::nullopt));
    ASSERT_FALSE(browsed);
    EXPECT_EQ(browsed.error(), "no reply within 300 ms");

    IoConfig config;
    config.comm_type = CommType::WebSocket;
    config.connection = connection;
    config.settings = settings;
    auto opened = rt.run([](IoConfig c, std::uint16_t port) -> Task<SessionResult<IoSessionPtr>> {
        // The host's link is never used: discovery comes first.
        CommTcpClientConnector connector("127.0.0.1", port, 5000, CommLog::make());
        auto link = co_await connector.connect();
        if (!link) co_return std::unexpected(SessionError(link.error()));
        co_return co_await opcua_system().open_session(std::move(*link), std::move(c));
    }(config, port));
    ASSERT_FALSE(opened);
    EXPECT_EQ(to_string(opened.error()), "discovery connect: no reply within 300 ms");
}
