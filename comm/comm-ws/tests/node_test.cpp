// Our WebSocket transports against the npm package ws (testenv/node/ws-peer.js), plain and TLS.

#include "support.hpp"

#include "wirebench/comm/ws.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ws_test::NodePeer;
using ws_test::read_once;
using ws_test::TempDir;

// Each test starts node, which alone can take tens of seconds on a busy machine: this limit only
// guards against a hang.
constexpr auto kPeerLimit = std::chrono::seconds(120);

// Neither iterator converts to uint8_t, so the braces pick the vector's range constructor and copy
// the characters, rather than building a two-element list.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Starts the npm server peer and yields its port (0 when it did not come up).
Task<std::uint16_t> peer_port(NodePeer& peer) {
    // expect skips other output lines and returns what follows the prefix, so a line "PORT 40123"
    // gives "40123".
    auto port = co_await peer.expect("PORT ");
    // No value means that the peer's output ended or the wait ran out. Port 0 stands for both, and
    // callers must check it before building an endpoint.
    if (!port) co_return 0;
    co_return static_cast<std::uint16_t>(std::stoi(*port));
}

// The parameter is true for TLS and false for plain, so a test body written once covers both.
// server_args and client_settings both consult tls(), which keeps the two ends on the same scheme.
class WsAgainstNode : public ::testing::TestWithParam<bool> {
protected:
    // The certificate has to exist before a test body runs, because server_args hands its paths to
    // node. A failed ASSERT here makes GoogleTest skip the body.
    void SetUp() override {
        if (auto why = NodePeer::unavailable()) WB_MISSING_PEER(*why);
        if (tls()) {
            ASSERT_TRUE(ws_test::make_self_signed(data.path())) << "openssl could not make a certificate";
        }
    }
    bool tls() const { return GetParam(); }

    // The arguments are positional: the mode, the subprotocol answer, then for TLS the certificate
    // path followed by the key path. A plain server gets just the first two.
    std::vector<std::string> server_args(const std::string& answer) const {
        std::vector<std::string> args{"server", answer};
        if (tls()) {
            args.push_back((data.path() / "cert.pem").string());
            args.push_back((data.path() / "key.pem").string());
        }
        return args;
    }

    // An empty subprotocol leaves the key out of the settings altogether, while a blank one such
    // as "   " is passed on as it is.
    nlohmann::json client_settings(std::uint16_t port, const std::string& subprotocol = "") const {
        nlohmann::json s = nlohmann::json::object();
        s["endpoint"] = fmt::format("{}://127.0.0.1:{}/peer", tls() ? "wss" : "ws", port);
        if (!subprotocol.empty()) s["subprotocol"] = subprotocol;
        // The server's certificate is self-signed, so there is no separate root certificate to
        // check it against; the client pins it instead.
        if (tls()) s["tlsVerify"] = "pin";
        return s;
    }

    // data must stay declared before env: env's initializer reads data.path(), and members are
    // destroyed in reverse, so env goes before the directory object does.
    TempDir data;
    ws_test::ScopedEnv env{"WIREBENCH_DATA_DIR", data.path().string()};
};

// The generator makes test names end in Plain or Tls instead of the index 0 or 1.
INSTANTIATE_TEST_SUITE_P(Ws, WsAgainstNode, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Tls") : std::string("Plain"); });

// The answer mode is a command line argument of the peer, so each case starts its own node process
// and makes a fresh connection.
TEST_P(WsAgainstNode, ClientChecksTheServersSubprotocolAnswer) {
    const std::string prefix = "connection failed: WebSocket protocol error: SubProtocol error: ";
    struct Case {
        const char* answer;
        const char* subprotocol;
        std::string error;  // empty: the connect succeeds
    };
    // With "first" and nothing requested, the connect must still succeed. The blank request "   "
    // has to behave like no request at all, so a forced answer gives the same error as for "".
    const Case cases[] = {
        {"first", "mqtt", ""},
        {"first", "", ""},
        {"none", "mqtt", prefix + "Server sent no subprotocol"},
        {"other", "mqtt", prefix + "Server sent an invalid subprotocol"},
        {"forced", "", prefix + "Server sent a subprotocol but none was requested"},
        {"forced", "   ", prefix + "Server sent a subprotocol but none was requested"},
    };
    for (const auto& c : cases) {
        // The peer is created inside the task because its output is read on that task's executor.
        // The limit applies to one case, not to the whole table.
        testing::run_task([&]() -> Task<void> {
            NodePeer peer(server_args(c.answer));
            auto port = co_await peer_port(peer);
            // GoogleTest's own ASSERT macros expand to a plain return, which a coroutine may not
            // contain, hence the CO_ variants in task bodies.
            CO_ASSERT_TRUE(port != 0);
            auto log = CommLog::make();
            auto connector = ws_client_factory().create_connector(client_settings(port, c.subprotocol), log);
            auto link = co_await (*connector)->connect();
            if (c.error.empty()) {
                // The streamed message is evaluated only if the check fails, so link.error() is
                // not touched on a successful connect.
                EXPECT_TRUE(link) << c.answer << " " << to_string(link.error());
                EXPECT_EQ(log->entries().size(), 1u);
            } else {
                CO_ASSERT_FALSE(link);
                EXPECT_EQ(to_string(link.error()), c.error) << c.answer << " '" << c.subprotocol << "'";
                // A refused subprotocol is reported through the returned error alone, whereas a
                // successful connect leaves one log entry.
                EXPECT_TRUE(log->entries().empty());
            }
        }, kPeerLimit);
    }
}

// All steps share one connection, and the messages written through the link tell the peer what to
// send back. Their order matters: a reply left unread would be taken by the next step, and "close"
// has to come last.
TEST_P(WsAgainstNode, ClientReadsWhatTheServerSends) {
    testing::run_task([&]() -> Task<void> {
        NodePeer peer(server_args("first"));
        auto port = co_await peer_port(peer);
        CO_ASSERT_TRUE(port != 0);
        auto log = CommLog::make();
        auto connector = ws_client_factory().create_connector(client_settings(port, "mqtt"), log);
        auto connected = co_await (*connector)->connect();
        CO_ASSERT_TRUE(connected);
        // The reference points into the object that connected owns, so connected must stay in
        // place until the last use of link.
        Comm& link = **connected;

        // A text message is its UTF-8 bytes.
        CO_ASSERT_TRUE(co_await link.write(bytes("text:abc")));
        auto got = co_await read_once(link, 64);
        EXPECT_EQ(*got, bytes("abc"));

        // A ping before a message is skipped.
        CO_ASSERT_TRUE(co_await link.write(bytes("ping:after-ping")));
        got = co_await read_once(link, 64);
        EXPECT_EQ(*got, bytes("after-ping"));

        // An empty message reads as 0 and the link stays open.
        CO_ASSERT_TRUE(co_await link.write(bytes("empty")));
        got = co_await read_once(link, 64);
        CO_ASSERT_TRUE(got);
        EXPECT_TRUE(got->empty());
        // A read of 0 bytes is also what a close message gives; is_connected() is what tells the
        // two apart.
        EXPECT_TRUE(link.is_connected());
        got = co_await read_once(link, 64);
        EXPECT_EQ(*got, bytes("after-empty"));

        // 300 bytes through a 256-byte buffer.
        CO_ASSERT_TRUE(co_await link.write(bytes("big:300")));
        auto head = co_await read_once(link, 256);
        // The rest of a message that did not fit must be kept for the next read: 300 - 256 leaves
        // 44 bytes.
        auto tail = co_await read_once(link, 256);
        CO_ASSERT_TRUE(head && tail);
        EXPECT_EQ(head->size(), 256u);
        EXPECT_EQ(tail->size(), 44u);
        // Place 43 of the tail is byte 256 + 43 = 299 of the message, and 299 % 251 is 48.
        // Counting from the start of the tail would give 43 instead.
        EXPECT_EQ((*tail)[43], 299 % 251);

        // Each write is one message, echoed back whole.
        std::vector<std::uint8_t> binary{0, 1, 2, 0xff, 0x80};
        CO_ASSERT_TRUE(co_await link.write(binary));
        got = co_await read_once(link, 64);
        EXPECT_EQ(*got, binary);

        // The server's close message ends the link without an error.
        CO_ASSERT_TRUE(co_await link.write(bytes("close")));
        got = co_await read_once(link, 64);
        CO_ASSERT_TRUE(got);
        EXPECT_TRUE(got->empty());
        EXPECT_FALSE(link.is_connected());
        auto w = co_await link.write(bytes("12345"));
        CO_ASSERT_FALSE(w);
        // Writing after the close is an ordinary returned error, and the loop below checks that it
        // puts no level 3 entry in the log.
        EXPECT_EQ(to_string(w.error()), "i/o error: link closed");
        for (const auto& e : log->entries()) EXPECT_NE(e.level, 3) << e.text;
    }, kPeerLimit);
}

// Unlike a close message, which reads as 0 bytes, a dropped connection must surface as an Io error
// from the read, as one level 3 log entry and as a link that is no longer connected.
TEST_P(WsAgainstNode, ServerThatDropsTheConnectionFailsTheRead) {
    testing::run_task([&]() -> Task<void> {
        NodePeer peer(server_args("first"));
        auto port = co_await peer_port(peer);
        CO_ASSERT_TRUE(port != 0);
        auto log = CommLog::make();
        auto connector = ws_client_factory().create_connector(client_settings(port), log);
        auto connected = co_await (*connector)->connect();
        CO_ASSERT_TRUE(connected);
        CO_ASSERT_TRUE(co_await (*connected)->write(bytes("drop")));
        auto r = co_await read_once(**connected, 64);
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CommError::Kind::Io);
        std::vector<CommLogEntry> errors;
        for (const auto& e : log->entries())
            if (e.level == 3) errors.push_back(e);
        // This check has to stop the task, since the next line reads errors[0].
        CO_ASSERT_EQ(errors.size(), 1u);
        // The log holds the bare text; to_string puts the "i/o error: " in front.
        EXPECT_EQ("i/o error: " + errors[0].text, to_string(r.error()));
        EXPECT_FALSE((*connected)->is_connected());
    }, kPeerLimit);
}

// A server link and the npm client on the other end.
struct Served {
    // Members are destroyed in reverse order: the link first, then the node process, then the
    // listening server.
    std::unique_ptr<CommWsServerConnector> server;
    std::unique_ptr<NodePeer> peer;
    CommPtr link;
};

// protocols is a reference held across suspension points, so callers must await the task in the
// same expression that creates the string. A failed bind or accept gives nullopt, and whatever was
// already started is released with s.
Task<std::optional<Served>> serve_node_client(bool tls, const std::string& protocols, CommLogPtr log) {
    Served s;
    nlohmann::json settings = ws_server_factory().default_settings("MQTT");
    if (tls) settings["tls"] = true;
    auto bound = co_await CommWsServerConnector::bind(settings, 0, log);
    if (!bound) co_return std::nullopt;
    s.server = std::move(*bound);
    // The port was requested as 0, so the client has to be given the one the server reports.
    auto url = fmt::format("{}://127.0.0.1:{}/", tls ? "wss" : "ws", s.server->port());
    std::vector<std::string> args{"client", url, protocols};
    // The peer starts after bind, so that a listener is there to connect to, and before accept,
    // which would otherwise wait for a client that never comes.
    s.peer = std::make_unique<NodePeer>(args);
    auto link = co_await s.server->accept();
    if (!link) co_return std::nullopt;
    s.link = std::move(*link);
    co_return std::optional<Served>(std::move(s));
}

TEST_P(WsAgainstNode, ServerEchoesTheFirstProtocolAndReadsTheClient) {
    testing::run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto s = co_await serve_node_client(tls(), "mqtt,mqttv3.1", log);
        CO_ASSERT_TRUE(s);
        auto opened = co_await s->peer->expect("OPEN ");
        // Comparing optionals lets a missing line fail the check without dereferencing an empty
        // value.
        EXPECT_EQ(opened, std::optional<std::string>("mqtt"));
        Comm& link = *s->link;

        // Commands travel over the peer's standard input, not over the WebSocket; the read below
        // gets the message that the peer sends in response.
        s->peer->command("bin 0102ff");
        auto got = co_await read_once(link, 64);
        EXPECT_EQ(*got, (std::vector<std::uint8_t>{1, 2, 0xff}));
        s->peer->command("text abc");
        got = co_await read_once(link, 64);
        EXPECT_EQ(*got, bytes("abc"));
        s->peer->command("ping");
        s->peer->command("bin 03");
        // The ping sent before this message must not show up as a read of its own, so the next
        // bytes are 03.
        got = co_await read_once(link, 64);
        EXPECT_EQ(*got, (std::vector<std::uint8_t>{3}));

        CO_ASSERT_TRUE(co_await link.write(bytes("xyz")));
        auto msg = co_await s->peer->expect("MSG ");
        // The link's writes arrive as binary messages, even for plain text: "xyz" is reported as
        // "binary 78797a".
        EXPECT_EQ(msg, std::optional<std::string>("binary " + ws_test::hex("xyz")));

        // The client's close message ends the link without an error.
        s->peer->command("close");
        got = co_await read_once(link, 64);
        CO_ASSERT_TRUE(got);
        EXPECT_TRUE(got->empty());
        EXPECT_FALSE(link.is_connected());
        // The connection goes with the link (over TLS it stays open until then).
        s->link.reset();
        // link now refers to a destroyed object, so the remaining checks use just the peer and the
        // log.
        auto closed = co_await s->peer->expect("CLOSE ");
        // 1000 is the WebSocket status code for a normal closure.
        EXPECT_EQ(closed, std::optional<std::string>("1000"));
        EXPECT_TRUE(log->entries().size() >= 2u);
        for (const auto& e : log->entries()) EXPECT_LT(e.level, 3) << e.text;
    }, kPeerLimit);
}

// The "-" argument makes the client offer no protocol, and the "-" after OPEN shows that none was
// agreed. The connection must still open, since a server may not answer with a protocol nobody
// offered.
TEST_P(WsAgainstNode, ServerWithoutOfferedProtocolAnswersNoneAndSeesAnAbruptDrop) {
    testing::run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto s = co_await serve_node_client(tls(), "-", log);
        CO_ASSERT_TRUE(s);
        auto opened = co_await s->peer->expect("OPEN ");
        EXPECT_EQ(opened, std::optional<std::string>("-"));
        s->peer->command("drop");
        auto r = co_await read_once(*s->link, 64);
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CommError::Kind::Io);
        EXPECT_FALSE(s->link->is_connected());
        int errors = 0;
        for (const auto& e : log->entries()) errors += e.level == 3 ? 1 : 0;
        // Exactly one entry: the drop must be logged, but not a second time when the error is
        // returned.
        EXPECT_EQ(errors, 1);
    }, kPeerLimit);
}

}  // namespace
}  // namespace wb
