// The session commands while no session runs: what they answer and what they leave behind.

#include "dispatcher_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include <gtest/gtest.h>

namespace wb::desktop {
namespace {

using nlohmann::json;
using testing::DesktopFixture;

TEST(SessionCommands, WithoutASession) {
    DesktopFixture f;
    EXPECT_EQ(f.ok("connection_status"), json::parse(R"({"state":"Disconnected","detail":"Not connected","connectionId":null})"));
    EXPECT_EQ(f.ok("connection_poll_blocks"), json::array());
    EXPECT_EQ(f.ok("connection_memory"), json::array());
    EXPECT_EQ(f.ok("connection_memory_search", {{"query", "7"}}), json::array());
    EXPECT_EQ(f.call("set_signal_program", {{"connId", "c"}, {"program", json::object()}})->text,
              "connection c is not running");
    EXPECT_EQ(f.ok("connection_stats_reset"), nullptr);
    const json stats = f.ok("connection_stats");
    EXPECT_EQ(stats["readQuality"], json::parse(R"({"good":0,"bad":0,"quality":0.0})"));
    EXPECT_EQ(stats["event"].size(), 5u);

    // Writes wait in the queues for the next session: nothing to check an area index against.
    EXPECT_EQ(f.ok("write", {{"request", {{"name", "a"}, {"value", 1}}}}), nullptr);
    EXPECT_EQ(f.ok("connection_memory_write", {{"areaIndex", 5}, {"offset", 2}, {"bytes", {1}}}), nullptr);
    {
        auto g = host::HostProbe::pending_memory_writes(*f.host).value;
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(g[0].area_index, 5u);
        EXPECT_EQ(g[0].offset, 2u);
    }
    EXPECT_EQ(host::HostProbe::pending_writes(*f.host).value.size(), 1u);

    // A transport this host cannot run is refused before anything changes.
    f.events->clear();
    const json config{{"id", "c"}, {"ioName", "Modbus"}, {"commType", "Ssh"}, {"pollPeriodMs", 100}, {"variables", json::array()}};
    EXPECT_EQ(f.call("connect", {{"config", config}})->text, "transport Ssh is not available yet on this host");
    EXPECT_EQ(f.call("connect_to_connection", {{"id", "nope"}})->text, "connection nope not found");
    EXPECT_TRUE(f.events->events().empty());

    // disconnect always runs every step: the status, then the active connection, both published.
    EXPECT_EQ(f.ok("disconnect"), json::parse(R"({"state":"Disconnected","detail":"Disconnected","connectionId":null})"));
    const auto events = f.events->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "connection-state");
    EXPECT_EQ(events[1], (std::pair<std::string, std::string>{"active-connection", "null"}));
}

}  // namespace
}  // namespace wb::desktop
