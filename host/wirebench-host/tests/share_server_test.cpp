// The LAN share's settings, lifecycle, status, address offer, plain HTTP answers, and its lock
// on guessing under hellos that arrive together.

#include "crowd_test_support.hpp"
#include "share_test_support.hpp"

#include "wirebench/core/json/record.hpp"
#include "wirebench/testing/co_assert.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

namespace wb::host::share {
namespace {

using namespace wb::host::testing;
using Json = nlohmann::json;

TEST(ShareConfigTest, StoresNeitherKeyNorPinNorEnabledAndDefaultsWhatDoesNotRead) {
    ShareRuntime rt;
    wb::testing::TempDir dir;
    auto t = make_mcp_host(rt.executor(), dir);
    EXPECT_EQ(load_lan_share_config(*t.host), LanShareConfig{});
    EXPECT_EQ(json::to_value(LanShareConfig{}),
              Json::parse(R"({"allowWrites":false,"enabled":false,"key":"","pin":"","port":8322,"role":"viewer","serveUi":true,"tls":false})"));

    auto config = share_config("s3cret", ShareRole::Operator, true, "4711");
    config.enabled = false;
    config.port = 9123;
    config.serve_ui = false;
    ASSERT_TRUE(rt.run(set_lan_share_config(t.host, config, {})).has_value());
    const auto stored = load_lan_share_config(*t.host);
    EXPECT_FALSE(stored.enabled);
    EXPECT_EQ(stored.key, "");
    EXPECT_EQ(stored.pin, "");
    EXPECT_EQ(stored.port, 9123);
    EXPECT_EQ(stored.role, ShareRole::Operator);
    EXPECT_TRUE(stored.allow_writes);
    EXPECT_FALSE(stored.serve_ui);
    const auto status = rt.run(lan_share_status(t.host));
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.port, 9123);

    // A stored record that lacks one of the seven keys gives the default record.
    Json partial = json::to_value(stored);
    partial.erase("serveUi");
    ASSERT_TRUE(t.host->runtime_store->set(kAppScope, kShareConfigKey, partial).has_value());
    EXPECT_EQ(load_lan_share_config(*t.host), LanShareConfig{});
}

TEST(ShareLifecycleTest, RefusesABlankKeyAndABusyPortLeavingNoServer) {
    ShareRuntime rt;
    wb::testing::TempDir dir;
    auto t = make_mcp_host(rt.executor(), dir);
    ASSERT_TRUE(rt.run(set_lan_share_config(t.host, share_config("first"), {})).has_value());
    EXPECT_TRUE(rt.run(lan_share_status(t.host)).running);

    auto blank = rt.run(set_lan_share_config(t.host, share_config(" \t "), {}));
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(blank.error(), "refusing to share on the network without a key");
    EXPECT_FALSE(rt.run(lan_share_status(t.host)).running) << "the old server was stopped too";

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::address_v4::any(), 0});
    auto busy = share_config("k");
    busy.port = holder.local_endpoint().port();
    auto bound = rt.run(set_lan_share_config(t.host, busy, {}));
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().rfind(fmt::format("could not bind the share server on port {}: ", busy.port), 0), 0u)
        << bound.error();
    const auto status = rt.run(lan_share_status(t.host));
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.port, busy.port);
}

TEST(ShareLifecycleTest, PortZeroShowsTheChosenPortAndARestartStartsAfresh) {
    ShareRuntime rt;
    wb::testing::TempDir dir;
    auto t = make_mcp_host(rt.executor(), dir);
    ASSERT_TRUE(rt.run(set_lan_share_config(t.host, share_config("k"), {})).has_value());
    const auto status = rt.run(lan_share_status(t.host));
    EXPECT_TRUE(status.running);
    EXPECT_NE(status.port, 0);
    EXPECT_EQ(status.viewers, 0u);
    EXPECT_FALSE(status.locked);
    for (const auto& a : status.addresses) EXPECT_TRUE(a.ends_with(fmt::format(":{}", status.port))) << a;
    rt.run(stop_share_server(t.host));
    EXPECT_FALSE(rt.run(lan_share_status(t.host)).running);
    EXPECT_EQ(tcp_exchange(status.port, "GET / HTTP/1.1\r\n\r\n").rfind("connect failed", 0), 0u);
}

NetworkInterface iface(std::string name, std::vector<std::string> addresses, bool up = true, bool loopback = false) {
    NetworkInterface i;
    i.name = std::move(name);
    for (auto& a : addresses) i.entries.push_back(IpEntry{std::move(a), "", {}, {}, {}});
    i.is_up = up;
    i.is_loopback = loopback;
    return i;
}

TEST(ShareAddressesTest, RanksPrivateRangesWithVirtualAdaptersLast) {
    NetworkInfo info;
    info.interfaces = {
        iface("lo", {"127.0.0.1"}, true, true),
        iface("vEthernet (Default Switch)", {"172.20.0.1"}),
        iface("eth0", {"192.168.1.20", "fe80::1", "169.254.10.1", "8.8.8.8", "172.15.0.1", "172.32.0.1", "172.+16.0.4"}),
        iface("eth1", {"10.1.2.3", "10.0.0.12", "10.0.0.2", "192.168.1.20"}),
        iface("eth2", {"192.168.7.7"}, false),
        iface("docker0", {"192.168.1.21"}),
    };
    EXPECT_EQ(rank_share_addresses(info, 8322),
              (std::vector<std::string>{"192.168.1.20:8322", "192.168.1.21:8322", "10.0.0.12:8322", "10.0.0.2:8322",
                                        "10.1.2.3:8322", "172.+16.0.4:8322", "172.20.0.1:8322"}));
    EXPECT_TRUE(rank_share_addresses(NetworkInfo{}, 8322).empty());
}

// ---- plain HTTP ---------------------------------------------------------------------------------

std::optional<ShareAsset> fixture_asset(std::vector<std::string>* asked, std::string_view path) {
    asked->push_back(std::string(path));
    if (path == "/" || path == "/index.html") return ShareAsset{{'<', 'p', '>'}, "text/html; charset=utf-8"};
    if (path == "/assets/x.js") return ShareAsset{{'1', ';'}, "text/javascript"};
    return std::nullopt;
}

TEST(ShareHttpTest, AnswersWithTheFrontEndOrExactlyTheNotFoundBytes) {
    ShareRuntime rt;
    wb::testing::TempDir dir;
    auto t = make_mcp_host(rt.executor(), dir);
    auto asked = std::make_shared<std::vector<std::string>>();
    ShareAssetResolver resolver = [asked](std::string_view p) { return fixture_asset(asked.get(), p); };
    ASSERT_TRUE(rt.run(set_lan_share_config(t.host, share_config("k"), resolver)).has_value());
    const std::uint16_t port = rt.run(lan_share_status(t.host)).port;

    const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                                  "Connection: close\r\n\r\nnot found";
    EXPECT_EQ(tcp_exchange(port, "GET /assets/x.js?v=2 HTTP/1.1\r\nHost: a\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nContent-Length: 2\r\nCache-Control: no-store\r\n"
              "Connection: close\r\n\r\n1;");
    EXPECT_EQ(tcp_exchange(port, "GET /nothing#x HTTP/1.1\r\n\r\n"), kNotFound);
    // Without the blank after the colon the upgrade is not recognised: plain HTTP.
    EXPECT_EQ(tcp_exchange(port, "GET / HTTP/1.1\r\nUpgrade:websocket\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
    // A request line without a target asks for "/".
    EXPECT_EQ(tcp_exchange(port, "GET\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(*asked, (std::vector<std::string>{"/assets/x.js", "/nothing", "/", "/"}));
    const std::string bridge = tcp_exchange(port, "GET /__wirebench/bridge.js HTTP/1.1\r\n\r\n");
    EXPECT_NE(bridge.find("Content-Type: text/javascript; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(bridge.find("kind: \"share\""), std::string::npos);

    auto off = share_config("k");
    off.serve_ui = false;
    ASSERT_TRUE(rt.run(set_lan_share_config(t.host, off, resolver)).has_value());
    const std::uint16_t port2 = rt.run(lan_share_status(t.host)).port;
    EXPECT_EQ(tcp_exchange(port2, "GET / HTTP/1.1\r\n\r\n"), kNotFound);
    EXPECT_EQ(tcp_exchange(port2, "GET /__wirebench/bridge.js HTTP/1.1\r\n\r\n"), kNotFound);
    rt.run(stop_share_server(t.host));
}

TEST(ShareHttpTest, AClientThatSendsNothingGetsThePlainAnswerAfterFiveSeconds) {
    ShareRuntime rt;
    wb::testing::TempDir dir;
    auto t = make_mcp_host(rt.executor(), dir);
    auto off = share_config("k");
    off.serve_ui = false;
    ASSERT_TRUE(rt.run(set_lan_share_config(t.host, off, {})).has_value());
    const std::uint16_t port = rt.run(lan_share_status(t.host)).port;
    // The client half-closes nothing and sends nothing; the server gives up sniffing and answers.
    EXPECT_EQ(tcp_exchange(port, ""), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                                      "Connection: close\r\n\r\nnot found");
    rt.run(stop_share_server(t.host));
}

TEST(ShareBoundsTest, ASilentConnectionGivesItsPlaceToANewcomerWhenAllAreTaken) {
    ShareRuntime rt;
    wb::testing::TempDir dir;
    ServerLimits limits;
    limits.share_connections = 2;
    limits.silent_grace = std::chrono::milliseconds(200);
    auto t = make_mcp_host(rt.executor(), dir, {}, {}, limits);
    auto off = share_config("k");
    off.serve_ui = false;
    ASSERT_TRUE(rt.run(set_lan_share_config(t.host, off, {})).has_value());
    const std::uint16_t port = rt.run(lan_share_status(t.host)).port;
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < 2; ++i) silent.push_back(std::make_unique<RawClient>(port));
    // Both places are taken by clients that sent nothing; once they are past the silent time the
    // newcomer is answered, and one of them (they came together: either may count as silent
    // longest) is closed without the answer the other gets after five seconds.
    const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                                  "Connection: close\r\n\r\nnot found";
    EXPECT_EQ(tcp_exchange(port, "GET / HTTP/1.1\r\n\r\n"), not_found);
    std::multiset<std::string> got;
    for (const auto& client : silent) {
        EXPECT_TRUE(client->closed_within());
        got.insert(client->received());
    }
    EXPECT_EQ(got, (std::multiset<std::string>{"", not_found}));
    rt.run(stop_share_server(t.host));
}

// A peer that opens a WebSocket, says hello with `key` and waits for its welcome; true once it
// came. It leaves right after.
bool welcomed(std::uint16_t port, std::string_view key) {
    RawClient peer(port);
    const bool upgraded = peer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") &&
                          peer.read_until("\r\n\r\n") && peer.received().starts_with("HTTP/1.1 101");
    if (!upgraded) return false;
    // One masked text frame; a zero mask leaves the payload as it is.
    const std::string hello = fmt::format(R"({{"key":"{}"}})", key);
    std::string frame = {'\x81', static_cast<char>(0x80 | hello.size()), 0, 0, 0, 0};
    frame += hello;
    return peer.send(frame) && peer.read_until(R"("hello":1)");
}

// A silent flood in the backlog must not hold a peer with the right key back, and a burst of
// peers beyond the cap must all be welcomed: each where the other is too.
TEST(ShareBoundsTest, PeersAreWelcomedBehindASilentFloodAndInABurstBeyondTheCap) {
    struct Case {
        const char* what;
        std::size_t flood;
        int peers;
    };
    const Case cases[] = {
        {"one peer behind a flood 25 times the cap", 200, 1},
        {"a burst of peers five times the cap", 0, 40},
        {"that burst behind the flood", 200, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShareRuntime rt;
        wb::testing::TempDir dir;
        ServerLimits limits;
        limits.share_connections = 8;
        auto t = make_mcp_host(rt.executor(), dir, {}, {}, limits);
        ASSERT_TRUE(rt.run(set_lan_share_config(t.host, share_config("k"), {})).has_value());
        const std::uint16_t port = rt.run(lan_share_status(t.host)).port;
        const SilentFlood flood(port, c.flood);
        ASSERT_EQ(flood.size(), c.flood);
        EXPECT_EQ(burst(c.peers, [port](int, const std::function<void()>&) { return welcomed(port, "k"); }), c.peers);
        rt.run(stop_share_server(t.host));
    }
}

TEST(ShareBoundsTest, EventsTheShareFallsBehindOnAreLoggedAndCounted) {
    ::testing::internal::CaptureStderr();
    std::uint64_t dropped = 0;
    // One thread: the events below are all published before the share's fan-out runs again.
    run_host_test(
        [&dropped](Executor ex) -> Task<void> {
            wb::testing::TempDir dir;
            auto t = make_mcp_host(ex, dir);
            const ShareAssetResolver no_assets;
            auto started = co_await set_lan_share_config(t.host, share_config("k"), no_assets);
            CO_ASSERT_TRUE(started.has_value());
            const bool listening = co_await eventually([&] { return t.host->events.receiver_count() > 0; });
            CO_ASSERT_TRUE(listening);
            for (std::size_t i = 0; i < kHostEventCapacity + 44; ++i) {
                t.host->publish_event(HostEvent{HostEvent::ActiveConnection{std::nullopt}});
            }
            const auto counter = (co_await t.host->share_service.running())->dropped_events;
            const bool counted = co_await eventually([&] { return counter->load() > 0; });
            EXPECT_TRUE(counted);
            dropped = counter->load();
            co_await stop_share_server(t.host);
        },
        1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(dropped, 0u);
    EXPECT_NE(log.find(fmt::format("[wirebench] share: dropped {} host events: the share fell behind the host's event bus",
                                   dropped)),
              std::string::npos)
        << log;
}

// When the hellos of a crowd of peers are sent: after every peer has its WebSocket open, and
// while every thread of the share's runtime is held, so that the share finds all of them waiting
// at once when it goes on.
struct Crowd {
    explicit Crowd(int peers) : open(peers), sent(peers) {}
    std::latch open;
    std::latch go{1};
    std::latch sent;
};

// Opens a WebSocket to the share and, when the crowd may, sends a hello with a wrong key; the
// share's answer frame, or what went wrong.
std::string wrong_hello(std::uint16_t port, Crowd& crowd) {
    namespace websocket = boost::beast::websocket;
    boost::asio::io_context io;
    websocket::stream<boost::asio::ip::tcp::socket> ws(io);
    boost::system::error_code ec;
    ws.next_layer().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (!ec) ws.handshake("127.0.0.1", "/", ec);
    crowd.open.count_down();
    crowd.go.wait();
    if (!ec) {
        ws.text(true);
        const std::string hello = R"({"key":"guess"})";
        ws.write(boost::asio::buffer(hello), ec);
    }
    crowd.sent.count_down();
    if (ec) return "no hello sent: " + ec.message();
    boost::beast::flat_buffer answer;
    ws.read(answer, ec);
    if (ec) return "no answer: " + ec.message();
    return boost::beast::buffers_to_string(answer.data());
}

// Holds every thread of a runtime until it goes out of scope.
class HeldRuntime {
public:
    HeldRuntime(boost::asio::io_context& io, int threads) : state_(std::make_shared<State>(threads)) {
        for (int i = 0; i < threads; ++i) {
            boost::asio::post(io, [state = state_] {
                state->held.count_down();
                state->release.wait();
            });
        }
        state_->held.wait();
    }
    ~HeldRuntime() { state_->release.count_down(); }
    HeldRuntime(const HeldRuntime&) = delete;
    HeldRuntime& operator=(const HeldRuntime&) = delete;

private:
    struct State {
        explicit State(int threads) : held(threads) {}
        std::latch held;
        std::latch release{1};
    };
    std::shared_ptr<State> state_;
};

// The share's runtime runs on several threads, so hellos that arrive together are checked at the
// same time. Each is compared and counted before the next may be: after four refusals one by
// one, a crowd of wrong hellos at once gets one more comparison, the fifth, and every other hello
// of it finds the share locked. The runtime has more threads than the machine has cores, as on a
// loaded machine, where a thread stopped between two steps keeps the gap between them open; and
// a few rounds, each on a share started afresh, since hellos that arrive together do not always
// meet inside the share.
TEST(ShareLockTest, WrongHellosArrivingTogetherAreComparedFiveTimesInAll) {
    constexpr int kThreads = 32;
    constexpr int kCrowd = 44;
    wb::testing::Runtime rt(kThreads);
    wb::testing::TempDir dir;
    auto t = make_mcp_host(rt.executor(), dir);
    auto config = share_config("k3y-secret", ShareRole::Viewer, false, "4711");
    config.serve_ui = false;
    const std::string refused = R"({"error":"bad key"})";
    const std::string locked = R"({"error":"too many failed attempts; the host must restart sharing"})";
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        ASSERT_TRUE(rt.run(set_lan_share_config(t.host, config, {})).has_value());
        const std::uint16_t port = rt.run(lan_share_status(t.host)).port;
        for (int i = 0; i < 4; ++i) {
            Crowd alone(1);
            alone.go.count_down();
            EXPECT_EQ(wrong_hello(port, alone), refused);
        }

        Crowd crowd(kCrowd);
        std::vector<std::string> answers(kCrowd);
        std::vector<std::thread> peers;
        for (int i = 0; i < kCrowd; ++i) {
            peers.emplace_back([&answers, &crowd, port, i] { answers[i] = wrong_hello(port, crowd); });
        }
        crowd.open.wait();
        {
            const HeldRuntime held(rt.io(), kThreads);
            crowd.go.count_down();
            crowd.sent.wait();
        }
        for (auto& p : peers) p.join();

        int refusals = 0;
        int lockouts = 0;
        for (const auto& a : answers) {
            if (a == refused) ++refusals;
            else if (a == locked) ++lockouts;
            else ADD_FAILURE() << a;
        }
        // The fifth refusal already says the share is locked.
        EXPECT_EQ(refusals, 0);
        EXPECT_EQ(lockouts, kCrowd);
        const auto server = rt.run(t.host->share_service.running());
        ASSERT_TRUE(server);
        EXPECT_EQ(server->gate->failures(), 5u) << "keys compared and refused";
        EXPECT_TRUE(rt.run(lan_share_status(t.host)).locked);
        rt.run(stop_share_server(t.host));
    }
}

}  // namespace
}  // namespace wb::host::share
