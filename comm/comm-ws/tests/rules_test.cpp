// Settings, endpoint and subprotocol rules of the WebSocket transports; nothing here opens a
// connection.

#include "endpoint.hpp"
#include "inner.hpp"

#include "wirebench/comm/ws.hpp"
#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

namespace wb {
namespace {

using ws_detail::echo_subprotocol;
using ws_detail::parse_endpoint;
using ws_detail::subprotocol_failure;

// The transport types are compared as the numbers 5 and 6, so reordering the enumerators fails
// here even if the code still compiles. The view ids are pinned as exact strings in the same way.
TEST(WsFactories, DescribeTheTwoTransports) {
    const CommFactory& client = ws_client_factory();
    const CommFactory& server = ws_server_factory();
    EXPECT_EQ(static_cast<int>(client.comm_type()), 5);
    EXPECT_EQ(client.view_id(), "comm.ws.client");
    EXPECT_FALSE(client.is_server());
    EXPECT_EQ(static_cast<int>(server.comm_type()), 6);
    EXPECT_EQ(server.view_id(), "comm.ws.server");
    EXPECT_TRUE(server.is_server());

    auto expected = nlohmann::json::parse(R"({"hostname":"0.0.0.0","port":502})");
    // The server's defaults do not depend on the driver, unlike the client's, which gain a
    // subprotocol for MQTT.
    EXPECT_EQ(server.default_settings("MQTT"), expected);
    EXPECT_EQ(server.default_settings("Modbus"), expected);

    auto log = CommLog::make();
    auto refused = server.create_connector(expected, log);
    // The check must end the test on a success, because error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "WsServer has no client connector; it is opened with listen");
    EXPECT_EQ(log.use_count(), 1);  // the factory let its reference go
}

// The driver name is matched as a whole and without regard to case: "Mqtt" counts, "MQTT5" does
// not. For other drivers the subprotocol key must be absent, not empty, since the JSON objects are
// compared whole.
TEST(WsClientFactory, DefaultSettingsAddMqttOnlyForTheMqttDriver) {
    struct Case {
        const char* io_type;
        bool mqtt;
    };
    const Case cases[] = {{"MQTT", true}, {"mqtt", true}, {"Mqtt", true}, {"MQTT5", false}, {"Modbus", false}, {"", false}};
    for (const auto& c : cases) {
        auto s = ws_client_factory().default_settings(c.io_type);
        auto expected = nlohmann::json::parse(R"({"endpoint":"ws://127.0.0.1:502"})");
        if (c.mqtt) expected["subprotocol"] = "mqtt";
        EXPECT_EQ(s, expected) << c.io_type;
    }
}

// The two settings are treated differently: an unusable subprotocol counts as not given, while an
// unusable endpoint makes the factory fail.
TEST(WsClientFactory, CreateConnectorReadsEndpointAndTrimmedSubprotocol) {
    struct Case {
        const char* settings;
        std::optional<std::string> subprotocol;
    };
    // Trimming covers tabs as well as blanks, so "  mqtt\t" becomes "mqtt". A text of blanks, the
    // number 7 and a missing key all end as no subprotocol.
    const Case cases[] = {
        {R"({"endpoint":" ws://h:1 ","subprotocol":"  mqtt\t"})", "mqtt"},
        {R"({"endpoint":" ws://h:1 ","subprotocol":"   "})", std::nullopt},
        {R"({"endpoint":" ws://h:1 ","subprotocol":7})", std::nullopt},
        {R"({"endpoint":" ws://h:1 "})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto made = ws_client_factory().create_connector(nlohmann::json::parse(c.settings), CommLog::make());
        ASSERT_TRUE(made) << c.settings;
        // The getters are reached through the concrete type. The pointer is borrowed; made still
        // owns the connector.
        auto* connector = dynamic_cast<CommWsClientConnector*>(made->get());
        ASSERT_NE(connector, nullptr);
        EXPECT_EQ(connector->endpoint(), " ws://h:1 ");  // as configured, untrimmed
        EXPECT_EQ(connector->subprotocol(), c.subprotocol) << c.settings;
    }

    // A missing key, a value that is not a string and settings that are not an object must all
    // give the same error.
    for (const char* bad : {R"({})", R"({"endpoint":5})", R"([])"}) {
        auto log = CommLog::make();
        auto made = ws_client_factory().create_connector(nlohmann::json::parse(bad), log);
        ASSERT_FALSE(made) << bad;
        EXPECT_EQ(to_string(made.error()), "missing or invalid setting: 'endpoint' is required");
        EXPECT_EQ(log.use_count(), 1);
    }
}

// The host is the name to connect to, while the authority keeps the form used in the URI:
// "[::1]:8443" has the host "::1" without brackets. User info and fragment are dropped, the query
// stays in the target, and a missing path becomes "/".
TEST(WsEndpoint, PartsOfTheUri) {
    struct Case {
        const char* endpoint;
        const char* host;
        std::optional<std::uint16_t> port;
        const char* authority;
        const char* target;
    };
    const Case cases[] = {
        {"wss://[::1]:8443/mqtt", "::1", 8443, "[::1]:8443", "/mqtt"},
        {"wss://192.168.0.10/ws", "192.168.0.10", std::nullopt, "192.168.0.10", "/ws"},
        {"ws://plc.local", "plc.local", std::nullopt, "plc.local", "/"},
        {"ws://user:pw@h:81/a/b?x=1&y=2#frag", "h", 81, "h:81", "/a/b?x=1&y=2"},
        {"ws://h:/p", "h", std::nullopt, "h", "/p"},
    };
    for (const auto& c : cases) {
        auto t = parse_endpoint(c.endpoint);
        ASSERT_TRUE(t) << c.endpoint << ": " << t.error();
        EXPECT_EQ(t->host, c.host) << c.endpoint;
        EXPECT_EQ(t->port, c.port) << c.endpoint;
        EXPECT_EQ(t->authority, c.authority) << c.endpoint;
        EXPECT_EQ(t->target, c.target) << c.endpoint;
    }
}

// Failures that come before any connection is opened.
TEST(WsClientConnector, RefusesBadEndpointsAndSubprotocolsUpFront) {
    struct Case {
        const char* settings;
        const char* error;
    };
    // The prefix depends on the fault: an endpoint or subprotocol that cannot be used as written
    // is an invalid setting, while an unsupported scheme or a bad TLS choice is a failed
    // connection. 70000 is refused because a port ends at 65535. In the subprotocol case the JSON
    // parser turns \n into a real line break, which the error text repeats unescaped.
    const Case cases[] = {
        {R"({"endpoint":"/mqtt"})", "missing or invalid setting: /mqtt: URL error: No host name in the URL"},
        {R"({"endpoint":"mailto:someone"})", "missing or invalid setting: mailto:someone: URL error: No host name in the URL"},
        {R"({"endpoint":"ws://"})", "missing or invalid setting: ws://: URL error: No host name in the URL"},
        {R"({"endpoint":"ws://h:70000/"})", "missing or invalid setting: ws://h:70000/: URL error: invalid port number"},
        {R"({"endpoint":"ws://127.0.0.1:9/","subprotocol":"mq\ntt"})",
         "missing or invalid setting: subprotocol \"mq\ntt\" is not a header value"},
        {R"({"endpoint":"http://127.0.0.1/ws"})", "connection failed: URL error: URL scheme not supported"},
        {R"({"endpoint":"wss://127.0.0.1:9/","tlsVerify":"ca"})",
         "connection failed: TLS: no CA file: give the root certificate that signed the server's certificate, or "
         "trust the server by pinning"},
        {R"({"endpoint":"wss://127.0.0.1:9/","tlsVerify":"sometimes"})",
         "connection failed: TLS: unknown certificate check \"sometimes\""},
    };
    for (const auto& c : cases) {
        auto log = CommLog::make();
        auto connector = ws_client_factory().create_connector(nlohmann::json::parse(c.settings), log);
        // Creating the connector succeeds even for these settings; the endpoint is not parsed
        // until connect().
        ASSERT_TRUE(connector);
        auto result = testing::run_task([&] { return (*connector)->connect(); });
        ASSERT_FALSE(result) << c.settings;
        EXPECT_EQ(to_string(result.error()), c.error);
        EXPECT_TRUE(log->entries().empty());  // connect failures are only returned
    }
    // A text that is no URI at all is named as such.
    auto connector = ws_client_factory().create_connector(nlohmann::json::parse(R"({"endpoint":"ws://a b"})"),
                                                          CommLog::make());
    auto result = testing::run_task([&] { return (*connector)->connect(); });
    ASSERT_FALSE(result);
    // Just the beginning is compared, which leaves the wording of the parser's own message open.
    EXPECT_TRUE(to_string(result.error()).starts_with("missing or invalid setting: ws://a b: HTTP format error: "))
        << to_string(result.error());
}

// The offer is split at commas, the pieces are trimmed, and the first one that is not empty is the
// answer.
TEST(WsSubprotocol, ServerEchoesTheFirstOfferedProtocol) {
    struct Case {
        std::string offered;
        std::optional<std::string> answer;
    };
    // In " \t, mqttv3.1 ,mqtt" the first piece is blank, so the second one wins although "mqtt"
    // follows. The last three rows hold a control character, DEL and a non-ASCII letter; such an
    // offer gets no answer rather than a cleaned-up one.
    const Case cases[] = {
        {"mqtt", "mqtt"},
        {"mqtt, mqttv3.1", "mqtt"},
        {",mqtt", "mqtt"},
        {" \t, mqttv3.1 ,mqtt", "mqttv3.1"},
        {"", std::nullopt},
        {" , ,", std::nullopt},
        {"mq\x01tt", std::nullopt},
        {"mqtt\x7f", std::nullopt},
        {"mq\xc3\xa9tt", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(echo_subprotocol(c.offered), c.answer) << c.offered;
}

// These texts lack the "connection failed: " that a user sees in front of them, because
// subprotocol_failure returns the reason alone.
TEST(WsSubprotocol, ClientChecksTheAnswer) {
    const std::string prefix = "WebSocket protocol error: SubProtocol error: ";
    struct Case {
        std::optional<std::string> asked;
        std::optional<std::string> answered;
        // Empty when the answer is acceptable.
        std::optional<std::string> failure;
    };
    // The comparison is exact, so "MQTT" is not an answer to "mqtt". Silence is fine when nothing
    // was asked but a failure when something was, and an unrequested answer fails whatever it
    // names.
    const Case cases[] = {
        {"mqtt", "mqtt", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        {"mqtt", std::nullopt, prefix + "Server sent no subprotocol"},
        {"mqtt", "mqttv3.1", prefix + "Server sent an invalid subprotocol"},
        {"mqtt", "MQTT", prefix + "Server sent an invalid subprotocol"},
        {std::nullopt, "mqtt", prefix + "Server sent a subprotocol but none was requested"},
    };
    for (const auto& c : cases) EXPECT_EQ(subprotocol_failure(c.asked, c.answered), c.failure);
}

}  // namespace
}  // namespace wb
