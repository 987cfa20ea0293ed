// The MCP endpoint over real loopback sockets: its answers, its refusals and its lifecycle.

#include "crowd_test_support.hpp"
#include "mcp_test_support.hpp"

#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace wb::host {
namespace {

using namespace testing;
using Json = nlohmann::json;

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

Task<std::uint16_t> start_loopback(HostPtr host) {
    mcp::McpConfig config;
    config.enabled = true;
    config.port = 0;
    auto started = co_await mcp::set_mcp_config(host, config);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    const McpStatus status = co_await mcp::mcp_status(host);
    co_return status.port;
}

TEST(McpSettingsTest, StoredSettingsReadByTheRecordRules) {
    struct Case {
        const char* stored;
        std::optional<mcp::McpConfig> expected;  // none: unreadable
    };
    const Case cases[] = {
        {R"({"enabled":true,"port":3900})", mcp::McpConfig{true, 3900, false}},
        {R"({"enabled":false,"port":0,"bindAll":true,"other":1})", mcp::McpConfig{false, 0, true}},
        {R"({"enabled":true,"port":70000})", std::nullopt},
        {R"({"enabled":true,"port":3900.0})", std::nullopt},
        {R"({"enabled":true})", std::nullopt},
        {R"({"enabled":null,"port":1})", std::nullopt},
        {R"("on")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = mcp::mcp_config_from_value(*json::parse(c.stored));
        EXPECT_EQ(read.has_value(), c.expected.has_value()) << c.stored;
        if (read && c.expected) {
            EXPECT_EQ(*read, *c.expected) << c.stored;
        }
    }
    EXPECT_EQ(mcp::mcp_endpoint_url(3900, false), "http://127.0.0.1:3900/mcp");
    EXPECT_EQ(mcp::mcp_endpoint_url(81, true), "http://0.0.0.0:81/mcp");
}

TEST(McpServerTest, StatusFollowsTheStoredSettingsAndTheRunningServer) {
    run_host_test([](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        auto t = make_mcp_host(ex, dir);
        const McpStatus idle = co_await mcp::mcp_status(t.host);
        const Json local = co_await mcp::mcp_status_for_local_window(t.host);
        EXPECT_EQ(local["token"], Json());
        EXPECT_EQ(idle, (McpStatus{false, 3900, "http://127.0.0.1:3900/mcp", 0}));
        // Unreadable stored settings count as the defaults.
        (void)t.host->runtime_store->set(kAppScope, "mcp", Json{{"enabled", true}, {"port", 1.5}});
        EXPECT_EQ(mcp::load_mcp_config(*t.host), mcp::McpConfig{});

        const std::uint16_t port = co_await start_loopback(t.host);
        CO_ASSERT_TRUE(port != 0);
        const McpStatus running = co_await mcp::mcp_status(t.host);
        EXPECT_EQ(running, (McpStatus{true, port, mcp::mcp_endpoint_url(port, false), 0}));
        EXPECT_EQ(mcp::load_mcp_config(*t.host), (mcp::McpConfig{true, 0, false}));

        // A port that is taken: the settings are stored, no server runs.
        mcp::McpConfig taken{true, port, false};
        const mcp::McpConfig defaults;
        auto second = co_await mcp::start_mcp_server(t.host, defaults);
        EXPECT_TRUE(second.has_value());
        boost::asio::ip::tcp::acceptor holder(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
        auto refused = co_await mcp::set_mcp_config(t.host, taken);
        CO_ASSERT_FALSE(refused.has_value());
        EXPECT_TRUE(refused.error().starts_with(fmt::format("could not bind MCP server on 127.0.0.1:{}: ", port))) << refused.error();
        const McpStatus after = co_await mcp::mcp_status(t.host);
        EXPECT_FALSE(after.running);
        EXPECT_EQ(mcp::load_mcp_config(*t.host), taken);

        mcp::McpConfig off{false, 4000, true};
        auto stopped = co_await mcp::set_mcp_config(t.host, off);
        EXPECT_TRUE(stopped.has_value());
        const McpStatus last = co_await mcp::mcp_status(t.host);
        EXPECT_EQ(last, (McpStatus{false, 4000, "http://0.0.0.0:4000/mcp", 0}));
    });
}

TEST(McpServerTest, AutostartStartsOnlyEnabledSettings) {
    run_host_test([](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        auto t = make_mcp_host(ex, dir);
        const mcp::McpConfig off{false, 0, false};
        mcp::spawn_mcp_autostart(t.host, off);
        EXPECT_EQ(co_await t.host->mcp_service.running(), nullptr);
        const mcp::McpConfig on{true, 0, false};
        mcp::spawn_mcp_autostart(t.host, on);
        const bool up = co_await eventually([&] {
            const auto server = t.host->mcp_service.try_running();
            return server && *server != nullptr;
        });
        CO_ASSERT_TRUE(up);
        const McpStatus status = co_await mcp::mcp_status(t.host);
        HttpClient c(ex);
        co_await c.connect(status.port);
        auto pong = co_await c.exchange(mcp_post(status.port, kPing));
        EXPECT_EQ(pong.body, kPong);
        co_await mcp::stop_mcp_server(t.host);
    });
}

TEST(McpServerTest, AnswersOnOneKeepAliveConnection) {
    run_host_test([](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        auto t = make_mcp_host(ex, dir);
        const std::uint16_t port = co_await start_loopback(t.host);
        HttpClient c(ex);
        const bool connected = co_await c.connect(port);
        CO_ASSERT_TRUE(connected);
        const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);

        auto pong = co_await c.exchange(mcp_post(port, kPing));
        EXPECT_EQ(pong.status, 200);
        EXPECT_EQ(pong.headers["content-type"], "application/json");
        EXPECT_EQ(pong.headers["connection"], "keep-alive");
        EXPECT_EQ(pong.headers.count("access-control-allow-origin"), 0u);
        EXPECT_EQ(pong.body, kPong);

        auto query = co_await c.exchange(fmt::format(
            "POST /mcp?x=1 HTTP/1.1\r\n{}Content-Type: application/json; charset=utf-8\r\ncontent-LENGTH:  +{} \r\n\r\n{}", host,
            std::strlen(kPing), kPing));
        EXPECT_EQ(query.body, kPong);

        auto get = co_await c.exchange("GET /mcp HTTP/1.1\r\n" + host + "\r\n");
        EXPECT_EQ(get.status, 405);
        EXPECT_EQ(get.headers["content-type"], "text/plain");
        EXPECT_EQ(get.body, "method not allowed");
        for (const char* other : {"DELETE /mcp", "POST /mcp/", "post /mcp", "GET /"}) {
            auto r = co_await c.exchange(fmt::format("{} HTTP/1.1\r\n{}Content-Length: 2\r\n\r\n{{}}", other, host));
            EXPECT_EQ(r.status, 404) << other;
            EXPECT_EQ(r.body, "not found") << other;
        }
        auto preflight = co_await c.exchange("OPTIONS /anything HTTP/1.1\r\n" + host + "\r\n");
        EXPECT_EQ(preflight.status, 204);
        EXPECT_EQ(preflight.headers["access-control-allow-methods"], "POST, OPTIONS");
        EXPECT_EQ(preflight.headers.count("access-control-allow-origin"), 0u);

        const std::string notification = mcp_post(port, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        auto note = co_await c.exchange(notification);
        EXPECT_EQ(note.status, 202);
        EXPECT_EQ(note.headers["content-length"], "0");
        EXPECT_EQ(note.headers["content-type"], "text/plain");

        auto no_length = co_await c.exchange("POST /mcp HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n\r\n");
        EXPECT_EQ(no_length.status, 200);
        EXPECT_NE(no_length.body.find("\"code\":-32700"), std::string::npos) << no_length.body;

        // Two requests in one write are both answered, in order.
        const std::string both = mcp_post(port, R"({"jsonrpc":"2.0","id":"a","method":"ping"})") +
                                 mcp_post(port, R"({"jsonrpc":"2.0","id":"b","method":"ping"})");
        const bool sent = co_await c.send(both);
        CO_ASSERT_TRUE(sent);
        auto a = co_await c.reply();
        auto b = co_await c.reply();
        EXPECT_EQ(a.body, R"({"id":"a","jsonrpc":"2.0","result":{}})");
        EXPECT_EQ(b.body, R"({"id":"b","jsonrpc":"2.0","result":{}})");

        // The endpoint's own origin is named back; nothing else is.
        auto own = co_await c.exchange(mcp_post(port, kPing, fmt::format("Origin: http://localhost:{}\r\n", port)));
        EXPECT_EQ(own.status, 403) << "the Host header says 127.0.0.1, so localhost is not this page's origin";
        auto same = co_await c.exchange(mcp_post(port, kPing, fmt::format("Origin: http://127.0.0.1:{}\r\n", port)));
        EXPECT_EQ(same.status, 200);
        EXPECT_EQ(same.headers["access-control-allow-origin"], fmt::format("http://127.0.0.1:{}", port));
        const McpStatus status = co_await mcp::mcp_status(t.host);
        EXPECT_EQ(status.clients, 0u);
        co_await mcp::stop_mcp_server(t.host);
    });
}

struct Refused {
    const char* name;
    std::string request;
    int status;
    bool closes;  // the connection ends after the answer
};

TEST(McpServerTest, RefusesForeignPagesBadBodiesAndOversizedRequests) {
    run_host_test([](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        auto t = make_mcp_host(ex, dir);
        const std::uint16_t port = co_await start_loopback(t.host);
        const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
        const std::string json_post = "POST /mcp HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
        const Refused cases[] = {
            {"cross-origin page", mcp_post(port, kPing, "Origin: http://evil.example\r\n"), 403, false},
            {"cross-origin preflight", "OPTIONS /mcp HTTP/1.1\r\n" + host + "Origin: http://evil.example\r\n\r\n", 403, false},
            {"foreign Host (DNS rebinding)", fmt::format("POST /mcp HTTP/1.1\r\nHost: attacker.example:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", port, std::strlen(kPing), kPing), 403, false},
            {"Host with another port", fmt::format("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port + 1), 403, false},
            {"no Host", "GET /mcp HTTP/1.1\r\n\r\n", 403, false},
            {"text/plain POST", fmt::format("POST /mcp HTTP/1.1\r\n{}Content-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}", host, std::strlen(kPing), kPing), 415, false},
            {"POST without a type", fmt::format("POST /mcp HTTP/1.1\r\n{}Content-Length: 2\r\n\r\n{{}}", host), 415, false},
            {"chunked body", json_post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411, true},
            {"negative length", json_post + "Content-Length: -1\r\n\r\n", 400, true},
            {"length with a letter", json_post + "Content-Length: 12a\r\n\r\n", 400, true},
            {"Expect: 100-continue", json_post + "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n", 417, true},
            {"body above 4 MiB", json_post + "Content-Length: 4194305\r\n\r\n", 413, true},
            {"request line above 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414, true},
            {"head above 64 KiB", "GET /mcp HTTP/1.1\r\n" + host + std::string(70000, 'x') + ": y\r\n\r\n", 431, true},
        };
        for (const auto& c : cases) {
            HttpClient client(ex);
            const bool connected = co_await client.connect(port);
            CO_ASSERT_TRUE(connected);
            auto r = co_await client.exchange(c.request);
            EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
            if (c.closes) {
                EXPECT_EQ(r.headers["connection"], "close") << c.name;
                const bool closed = co_await client.closed_by_server();
                EXPECT_TRUE(closed) << c.name;
            } else {
                auto next = co_await client.exchange(mcp_post(port, kPing));
                EXPECT_EQ(next.body, kPong) << c.name << ": the connection stays usable";
            }
        }
        // Exactly 4 MiB is read and handled.
        std::string big = kPing;
        big.resize(4194304, ' ');
        HttpClient client(ex);
        co_await client.connect(port);
        auto r = co_await client.exchange(mcp_post(port, big));
        EXPECT_EQ(r.body, kPong);
        co_await mcp::stop_mcp_server(t.host);
    });
}

TEST(McpServerTest, BoundToAllInterfacesItDemandsTheBearerToken) {
    run_host_test([](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        auto t = make_mcp_host(ex, dir);
        mcp::McpConfig all{true, 0, true};
        auto started = co_await mcp::set_mcp_config(t.host, all);
        CO_ASSERT_TRUE(started.has_value());
        const McpStatus status = co_await mcp::mcp_status(t.host);
        EXPECT_TRUE(status.address.starts_with("http://0.0.0.0:"));
        auto token = mcp::mcp_bearer_token(*t.host);
        CO_ASSERT_TRUE(token.has_value());
        EXPECT_EQ(token->size(), 43u);  // 32 bytes, URL-safe, unpadded
        EXPECT_EQ(t.host->runtime_store->get(kAppScope, mcp::kMcpTokenKey), Json(*token));

        HttpClient c(ex);
        co_await c.connect(status.port);
        auto missing = co_await c.exchange(mcp_post(status.port, kPing));
        EXPECT_EQ(missing.status, 401);
        EXPECT_EQ(missing.headers["content-type"], "application/json");
        EXPECT_EQ(missing.headers["www-authenticate"], "Bearer");
        EXPECT_EQ(json::parse(missing.body)->at("error").at("code"), -32001);
        std::string wrong = *token;
        wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
        auto bad = co_await c.exchange(mcp_post(status.port, kPing, "Authorization: Bearer " + wrong + "\r\n"));
        EXPECT_EQ(bad.status, 401);
        auto good_one = co_await c.exchange(mcp_post(status.port, kPing, "Authorization: Bearer " + *token + "\r\n"));
        EXPECT_EQ(good_one.body, kPong);
        const Json local = co_await mcp::mcp_status_for_local_window(t.host);
        EXPECT_EQ(local["token"], *token);
        EXPECT_EQ(serialize(status).contains("token"), false);
        // The token survives a restart.
        co_await mcp::set_mcp_config(t.host, all);
        EXPECT_EQ(mcp::mcp_bearer_token(*t.host), token);
        co_await mcp::stop_mcp_server(t.host);
    });
}

TEST(McpServerTest, ConnectionsBeyondTheCapWaitForAPlace) {
    run_host_test([](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        // Clients that were answered and come back keep their places (within the idle grace,
        // here longer than the test).
        ServerLimits limits;
        limits.idle_grace = std::chrono::hours(1);
        auto t = make_mcp_host(ex, dir, {}, {}, limits);
        const std::uint16_t port = co_await start_loopback(t.host);
        std::vector<std::unique_ptr<HttpClient>> open;
        for (int i = 0; i < 64; ++i) {
            open.push_back(std::make_unique<HttpClient>(ex));
            co_await open.back()->connect(port);
            auto pong = co_await open.back()->exchange(mcp_post(port, kPing));
            CO_ASSERT_EQ(pong.body, std::string(kPong));
        }
        // Every place is held by a client that was answered: the newcomer's request waits in the
        // backlog, and is answered once a client leaves.
        HttpClient extra(ex);
        co_await extra.connect(port);
        const bool sent = co_await extra.send(mcp_post(port, kPing));
        CO_ASSERT_TRUE(sent);
        auto still = co_await open.front()->exchange(mcp_post(port, kPing));
        EXPECT_EQ(still.body, kPong);
        open.back().reset();
        auto answered = co_await extra.reply();
        EXPECT_EQ(answered.status, 200);
        EXPECT_EQ(answered.body, kPong);
        co_await mcp::stop_mcp_server(t.host);
    });
}

TEST(McpServerTest, SlowClientsGiveTheirSlotsToWellBehavedOnes) {
    run_host_test([](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        ServerLimits limits;
        limits.mcp_connections = 4;
        limits.silent_grace = std::chrono::milliseconds(200);
        limits.idle_grace = std::chrono::hours(1);
        auto t = make_mcp_host(ex, dir, {}, {}, limits);
        const std::uint16_t port = co_await start_loopback(t.host);
        // One client was answered and idles; three trickle in a head and never finish it.
        HttpClient served(ex);
        co_await served.connect(port);
        auto first = co_await served.exchange(mcp_post(port, kPing));
        EXPECT_EQ(first.body, kPong);
        std::vector<std::unique_ptr<HttpClient>> slow;
        for (int i = 0; i < 3; ++i) {
            slow.push_back(std::make_unique<HttpClient>(ex));
            co_await slow.back()->connect(port);
            co_await slow.back()->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1");
        }
        // Every slot is held, yet each newcomer is answered: once the slow client that waited
        // longest is past the silent time, it gives its place up, and the answered one keeps its own.
        std::vector<std::unique_ptr<HttpClient>> fresh;  // kept open: answered, they keep their slots
        for (int i = 0; i < 3; ++i) {
            fresh.push_back(std::make_unique<HttpClient>(ex));
            co_await fresh.back()->connect(port);
            auto pong = co_await fresh.back()->exchange(mcp_post(port, kPing));
            EXPECT_EQ(pong.status, 200) << i;
            EXPECT_EQ(pong.body, kPong) << i;
            HttpClient& evicted_client = *slow[static_cast<std::size_t>(i)];
            const bool evicted = co_await evicted_client.closed_by_server();
            EXPECT_TRUE(evicted) << i;
        }
        auto still = co_await served.exchange(mcp_post(port, kPing));
        EXPECT_EQ(still.body, kPong);
        // Now every slot is held by a client that was answered: a newcomer waits until one leaves.
        HttpClient extra(ex);
        co_await extra.connect(port);
        const bool sent = co_await extra.send(mcp_post(port, kPing));
        CO_ASSERT_TRUE(sent);
        fresh.front().reset();
        auto answered = co_await extra.reply();
        EXPECT_EQ(answered.body, kPong);
        co_await mcp::stop_mcp_server(t.host);
    });
}

// Sends `text` one byte at a time, a pause between two, until it is all sent or a send fails.
Task<void> trickle(HttpClient& client, std::string text, std::chrono::milliseconds pause) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (const char c : text) {
        const bool sent = co_await client.send(std::string(1, c));
        if (!sent) co_return;
        timer.expires_after(pause);
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

TEST(McpServerTest, ARequestMustArriveWithinOneDeadlineFromItsFirstByte) {
    run_host_test(
        [](Executor ex) -> Task<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            wb::testing::TempDir dir;
            ServerLimits limits;
            limits.mcp_request_deadline = std::chrono::milliseconds(300);
            auto t = make_mcp_host(ex, dir, {}, {}, limits);
            const std::uint16_t port = co_await start_loopback(t.host);
            // Each byte comes well within the idle time, but the head as a whole would take 20 s:
            // the server ends the connection long before the client is done.
            HttpClient slow(ex);
            co_await slow.connect(port);
            const std::string head = fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pad: {}", port, std::string(1000, 'a'));
            auto raced = co_await (slow.closed_by_server() || trickle(slow, head, std::chrono::milliseconds(20)));
            CO_ASSERT_EQ(raced.index(), 0u) << "the client sent its whole head";
            EXPECT_TRUE(std::get<0>(raced)) << "the server answered instead of closing";
            // A request that comes whole is answered as ever.
            HttpClient quick(ex);
            co_await quick.connect(port);
            auto pong = co_await quick.exchange(mcp_post(port, kPing));
            EXPECT_EQ(pong.body, kPong);
            co_await mcp::stop_mcp_server(t.host);
        },
        2, std::chrono::seconds(60));
}

TEST(McpServerTest, StoppingTheServerEndsOpenConnections) {
    run_host_test([](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        auto t = make_mcp_host(ex, dir);
        const std::uint16_t port = co_await start_loopback(t.host);
        HttpClient idle(ex), mid_request(ex);
        co_await idle.connect(port);
        co_await mid_request.connect(port);
        auto pong = co_await idle.exchange(mcp_post(port, kPing));
        EXPECT_EQ(pong.body, kPong);
        co_await mid_request.send("POST /mcp HTTP/1.1\r\n");  // half a head
        // A restart ends the old server's connections too.
        co_await start_loopback(t.host);
        const bool idle_closed = co_await idle.closed_by_server();
        const bool mid_closed = co_await mid_request.closed_by_server();
        EXPECT_TRUE(idle_closed);
        EXPECT_TRUE(mid_closed);
        const McpStatus status = co_await mcp::mcp_status(t.host);
        HttpClient fresh(ex);
        co_await fresh.connect(status.port);
        auto again = co_await fresh.exchange(mcp_post(status.port, kPing));
        EXPECT_EQ(again.body, kPong);
        co_await mcp::stop_mcp_server(t.host);
        const bool fresh_closed = co_await fresh.closed_by_server();
        EXPECT_TRUE(fresh_closed);
        const McpStatus off = co_await mcp::mcp_status(t.host);
        EXPECT_FALSE(off.running);
    });
}

// ---- crowds at the cap -------------------------------------------------------------------------

// A ping on a connection of its own, kept open after the answer (keep-alive) until the crowd is done.
bool ping_and_stay(std::uint16_t port, const std::function<void()>& hold) {
    RawClient client(port);
    const bool answered = client.send(mcp_post(port, kPing)) && client.read_until(kPong);
    hold();
    return answered;
}

// A silent flood in the backlog must not hold a real client back, and a burst of clients that
// stay connected after their answer must all be answered: each where the other is too.
TEST(McpCrowdTest, ClientsAreAnsweredBehindASilentFloodAndInABurstBeyondTheCap) {
    struct Case {
        const char* what;
        std::size_t flood;
        int clients;
    };
    const Case cases[] = {
        {"one client behind a flood 25 times the cap", 200, 1},
        {"a burst of keep-alive clients five times the cap", 0, 40},
        {"that burst behind the flood", 200, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wb::testing::Runtime rt(2);
        wb::testing::TempDir dir;
        ServerLimits limits;
        limits.mcp_connections = 8;
        limits.idle_grace = std::chrono::milliseconds(200);
        auto t = make_mcp_host(rt.executor(), dir, {}, {}, limits);
        const std::uint16_t port = rt.run(start_loopback(t.host));
        const SilentFlood flood(port, c.flood);
        ASSERT_EQ(flood.size(), c.flood);
        EXPECT_EQ(burst(c.clients, [port](int, const std::function<void()>& hold) { return ping_and_stay(port, hold); }),
                  c.clients);
        rt.run(mcp::stop_mcp_server(t.host));
    }
}

TEST(McpCrowdTest, AtTheCapTheClientIdleLongestGivesItsPlaceToANewcomer) {
    wb::testing::Runtime rt(2);
    wb::testing::TempDir dir;
    ServerLimits limits;
    limits.mcp_connections = 4;
    auto t = make_mcp_host(rt.executor(), dir, {}, {}, limits);
    const std::uint16_t port = rt.run(start_loopback(t.host));
    // Four clients answered in turn keep their connections open and idle. The system tells when a
    // connection last carried data only to its clock's tick (a few milliseconds): answered further
    // apart than that, which of them idled longest is certain.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        idle.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(idle.back()->send(mcp_post(port, kPing)));
        ASSERT_TRUE(idle.back()->read_until(kPong)) << i;
        idle.back()->forget();
    }
    // The newcomer is answered once the first of them has idled past the idle grace, and that one
    // is closed; the other three still hold their places.
    RawClient newcomer(port);
    ASSERT_TRUE(newcomer.send(mcp_post(port, kPing)));
    EXPECT_TRUE(newcomer.read_until(kPong));
    EXPECT_TRUE(idle.front()->closed_within());
    for (std::size_t i = 1; i < idle.size(); ++i) {
        ASSERT_TRUE(idle[i]->send(mcp_post(port, kPing)));
        EXPECT_TRUE(idle[i]->read_until(kPong)) << i;
    }
    rt.run(mcp::stop_mcp_server(t.host));
}

}  // namespace
}  // namespace wb::host
