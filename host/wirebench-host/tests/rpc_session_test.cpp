// The router end to end: a stored simulator connection started by a remote operator, watched
// through the simulator methods and stopped again.

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using namespace testing;
using nlohmann::json;

TEST(RpcSessionTest, StoredSimulatorStartsIsWatchedAndStops) {
    run_host_test([](Executor ex) -> Task<void> {
        auto state = std::make_shared<LineDeviceState>();
        state->set("a", 1);
        LineIoSystem io(state);
        Registry registry;
        registry.comm_factories = {&tcp_client_factory(), &tcp_server_factory()};
        registry.io_systems = {&io};

        wb::testing::TempDir dir;
        Connection c;
        c.id = "5e5e5e5e-0000-4000-8000-000000000001";
        c.name = "Simulated line device";
        c.io_name = "LineDevice";
        c.comm_type = CommType::TcpServer;
        c.connection = json::parse(R"({"port": 0})");
        c.poll_period_ms = 20;
        c.variables = {variable("a")};
        dir.write(c.id + ".json", c.serialize_pretty());
        auto store = ConnectionStore::open(dir.path(), registry);
        CO_ASSERT_TRUE(store.has_value());

        auto sink = std::make_shared<RecordingSink>();
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = sink;
        setup.registry = [registry] { return registry; };
        setup.connection_store = *store;
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        auto host = Host::create(std::move(setup));
        const RpcContext ctx = RpcContext::for_host(host, nullptr, RpcCaller{true, ShareRole::Operator, true});

        json by_id = json::object();
        by_id["id"] = c.id;
        const RpcResult started = co_await dispatch_rpc(ctx, "connect_to_connection", by_id);
        CO_ASSERT_TRUE(started.has_value());
        EXPECT_EQ((*started)["state"], "Connecting");
        EXPECT_EQ((*started)["connectionId"], c.id);
        auto active = sink->of<HostEvent::ActiveConnection>();
        CO_ASSERT_EQ(active.size(), 1u);
        EXPECT_EQ(active[0].connection_id, std::optional<std::string>(c.id));

        const bool serving = co_await eventually([&] {
            std::lock_guard lock(HostProbe::request_log_mutex(*host));
            return HostProbe::request_log(*host) != nullptr;
        });
        CO_ASSERT_TRUE(serving);
        const RpcResult stats = co_await dispatch_rpc(ctx, "server_stats", nullptr);
        CO_ASSERT_TRUE(stats.has_value());
        EXPECT_EQ((*stats)["repliesEnabled"], true);

        const RpcResult stopped = co_await dispatch_rpc(ctx, "disconnect", nullptr);
        CO_ASSERT_TRUE(stopped.has_value());
        EXPECT_EQ(*stopped, json::parse(R"({"state": "Disconnected", "detail": "Disconnected", "connectionId": null})"));
        active = sink->of<HostEvent::ActiveConnection>();
        CO_ASSERT_EQ(active.size(), 2u);
        EXPECT_EQ(active[1].connection_id, std::nullopt);
        // The session task has ended: its simulator is gone.
        const RpcResult after = co_await dispatch_rpc(ctx, "server_stats", nullptr);
        EXPECT_EQ(after, RpcResult(json()));

        // A free configuration from the page starts without announcing an active connection; its
        // status carries the configuration's id.
        sink->clear();
        const std::string free_server = R"({"config": {"id": "page-1", "ioName": "LineDevice", "commType": "TcpServer",
                                           "connection": {"port": 0}, "pollPeriodMs": 20, "variables": []}})";
        json free_params = json::parse(free_server);
        const RpcContext page = RpcContext::for_host(host, nullptr, RpcCaller{});
        const RpcResult free_start = co_await dispatch_rpc(page, "connect", free_params);
        CO_ASSERT_TRUE(free_start.has_value());
        EXPECT_EQ((*free_start)["connectionId"], "page-1");
        EXPECT_TRUE(sink->of<HostEvent::ActiveConnection>().empty());
        const RpcResult free_stop = co_await dispatch_rpc(page, "disconnect", nullptr);
        CO_ASSERT_TRUE(free_stop.has_value());

        // A refused start changes nothing and announces nothing.
        sink->clear();
        const std::string free_config = R"({"config": {"ioName": "LineDevice", "commType": "WebRtc", "pollPeriodMs": 20,
                                           "variables": []}})";
        json params = json::parse(free_config);
        const RpcContext local = RpcContext::for_host(host, nullptr, RpcCaller{});
        const RpcResult refused = co_await dispatch_rpc(local, "connect", params);
        EXPECT_EQ(refused, RpcResult(std::unexpected(std::string("transport WebRtc is not available yet on this host"))));
        EXPECT_TRUE(sink->events().empty());
    });
}

}  // namespace
}  // namespace wb::host
