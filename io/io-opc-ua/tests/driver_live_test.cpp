// The driver's connect against node-opcua servers on loopback: sessions that end in order so a
// server with few session slots takes connect after connect.

#include "node_server.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/opcua/browse.hpp"
#include "wirebench/io/opcua/system.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/temp_dir.hpp"
#include "wirebench/tls/verifier.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

using namespace wb;
using namespace wb::opcua;
using nlohmann::json;
using wb::opcua::live::kNotInstalled;
using wb::opcua::live::node_opcua_installed;
using wb::opcua::live::NodeServer;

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

// A server with two session slots, connected, polled and dropped ten times in a row, with a
// browse (a session of its own) each time: only sessions that end with CloseSession free their
// slots, so every connect succeeds only if every end is orderly.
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
