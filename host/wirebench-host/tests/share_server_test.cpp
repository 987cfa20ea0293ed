// The LAN share's settings, lifecycle, status, address offer and plain HTTP answers.

#include "share_test_support.hpp"

#include "wirebench/core/json/record.hpp"
#include "wirebench/testing/co_assert.hpp"

#include <gtest/gtest.h>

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
    auto t = make_mcp_host(rt.executor(), dir, {}, {}, limits);
    auto off = share_config("k");
    off.serve_ui = false;
    ASSERT_TRUE(rt.run(set_lan_share_config(t.host, off, {})).has_value());
    const std::uint16_t port = rt.run(lan_share_status(t.host)).port;
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> silent;
    for (int i = 0; i < 2; ++i) {
        silent.emplace_back(io);
        silent.back().connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    }
    // Both places are taken by clients that sent nothing; the newcomer is answered at once and
    // the first silent client is closed without the answer it would have had after five seconds.
    EXPECT_EQ(tcp_exchange(port, "GET / HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                                                          "Content-Length: 9\r\nConnection: close\r\n\r\nnot found");
    std::string first;
    boost::system::error_code ec;
    char buf[256];
    for (;;) {
        const std::size_t n = silent.front().read_some(boost::asio::buffer(buf), ec);
        first.append(buf, n);
        if (ec) break;
    }
    EXPECT_EQ(first, "");
    rt.run(stop_share_server(t.host));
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

}  // namespace
}  // namespace wb::host::share
