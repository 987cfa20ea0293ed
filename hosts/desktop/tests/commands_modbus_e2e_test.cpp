// End to end through the dispatcher alone: one host runs the Modbus simulator as a server
// connection, a second host polls it as a Modbus client over loopback TCP. Every step is a
// command call, every observation a command answer or a published event.

#include "dispatcher_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>


namespace wb::desktop {
namespace {

using nlohmann::json;
using testing::DesktopFixture;
using testing::wait_for;

json plant_variables() {
    auto var = [](std::string name, std::string type, std::string area) {
        return json{{"name", std::move(name)},
                    {"typeName", std::move(type)},
                    {"sizeInBits", type == "Bool" ? 1 : 16},
                    {"write", true},
                    {"parameters", {{"ModbusArea", std::move(area)}, {"ModbusAddress", "0"}}}};
    };
    return json::array({var("setpoint", "short", "HoldingRegister"), var("pump", "Bool", "Coil")});
}

// Every good value `name` was announced with, in order.
std::vector<json> announced(const testing::EventRecorder& events, std::string_view name) {
    std::vector<json> out;
    for (const auto& p : events.payloads_of("values")) {
        for (const auto& u : json::parse(p)) {
            if (u["name"] == name && u["ok"] == true) out.push_back(u["value"]);
        }
    }
    return out;
}

bool announced_last(const testing::EventRecorder& events, std::string_view name, const json& value) {
    auto all = announced(events, name);
    return !all.empty() && all.back() == value;
}

bool has_detail(const testing::EventRecorder& events, std::string_view detail) {
    for (const auto& p : events.payloads_of("connection-state")) {
        if (json::parse(p)["detail"] == detail) return true;
    }
    return false;
}

TEST(ModbusEndToEnd, ClientConnectionAgainstTheSimulatorOfASecondHost) {
    DesktopFixture device;
    DesktopFixture client;

    // The simulator: a server connection on a port the system picks.
    const json served = device.ok("connect", {{"config",
                                               {{"id", "plc-sim"},
                                                {"ioName", "Modbus"},
                                                {"commType", "TcpServer"},
                                                {"connection", {{"port", 0}}},
                                                {"pollPeriodMs", 20},
                                                {"variables", plant_variables()}}}});
    EXPECT_NE(served["state"], "Error");
    EXPECT_EQ(served["connectionId"], "plc-sim");
    ASSERT_TRUE(wait_for([&] { return device.host->listening_port().has_value(); }));
    const std::uint16_t port = *device.host->listening_port();

    // The client: a stored connection, edited and connected by its id.
    json record = client.ok("create_connection", {{"input", {{"name", "Plant"}, {"ioName", "Modbus"}, {"commType", "TcpClient"}}}});
    const std::string id = record["id"];
    record["connection"] = {{"hostname", "127.0.0.1"}, {"port", port}};
    record["pollPeriodMs"] = 20;
    record["settings"]["optimizeGaps"] = true;
    record["variables"] = plant_variables();
    ASSERT_EQ(client.ok("save_connection", {{"conn", record}}), nullptr);
    client.events->clear();
    const json started = client.ok("connect_to_connection", {{"id", id}});
    // The answer is the status when the start was handed over; the session may have moved on.
    EXPECT_TRUE(started["state"] == "Connecting" || started["state"] == "Connected") << started.dump();
    EXPECT_EQ(started["connectionId"], id);
    {
        // The start's own Connecting comes first; the active connection is announced after it.
        const auto events = client.events->events();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events[0], (std::pair<std::string, std::string>{
                                 "connection-state",
                                 fmt::format(R"({{"state":"Connecting","detail":"Connecting…","connectionId":"{}"}})", id)}));
        const auto active = std::find(events.begin(), events.end(),
                                      std::pair<std::string, std::string>{"active-connection", json(id).dump()});
        EXPECT_NE(active, events.end());
    }
    const std::string target = fmt::format("127.0.0.1:{}", port);
    ASSERT_TRUE(wait_for([&] { return has_detail(*client.events, "Connected to " + target); }));
    EXPECT_EQ(client.ok("connection_status")["state"], "Connected");

    // Values and statistics.
    ASSERT_TRUE(wait_for([&] { return !announced(*client.events, "pump").empty(); }))
        << ::testing::PrintToString(client.events->events());
    EXPECT_EQ(announced(*client.events, "setpoint"), std::vector<json>{0});
    ASSERT_TRUE(wait_for([&] { return client.ok("connection_stats")["readQuality"]["good"].get<int>() >= 3; }));
    const json stats = client.ok("connection_stats");
    EXPECT_EQ(stats["readQuality"]["bad"], 0);
    EXPECT_EQ(stats["delivery"], "Poll");
    EXPECT_EQ(stats["pollPeriodMs"], 20);

    // One write, then a batch.
    EXPECT_EQ(client.ok("write", {{"request", {{"name", "setpoint"}, {"value", 1234}}}}), nullptr);
    ASSERT_TRUE(wait_for([&] { return announced_last(*client.events, "setpoint", 1234); }));
    EXPECT_EQ(client.events->payloads_of("write-status").at(0), R"([{"name":"setpoint","error":null,"retrying":false}])");
    EXPECT_EQ(client.ok("write_many", {{"requests", {{{"name", "setpoint"}, {"value", 7}}, {{"name", "pump"}, {"value", true}}}}}),
              nullptr);
    ASSERT_TRUE(wait_for([&] { return announced_last(*client.events, "setpoint", 7) && announced_last(*client.events, "pump", true); }));
    // The simulator's own host sees the client's writes.
    ASSERT_TRUE(wait_for([&] { return announced_last(*device.events, "setpoint", 7); }));

    // The poll view and the memory image: collected once somebody asks.
    json areas;
    ASSERT_TRUE(wait_for([&] {
        areas = client.ok("connection_memory");
        return areas.size() == 2 && !areas[0]["blocks"].empty() && !areas[1]["blocks"].empty();
    }));
    EXPECT_FALSE(client.ok("connection_poll_blocks").empty());
    std::size_t registers = areas.size();
    for (std::size_t i = 0; i < areas.size(); ++i) {
        for (const auto& v : areas[i]["vars"]) {
            if (v["name"] == "setpoint") registers = i;
        }
    }
    ASSERT_LT(registers, areas.size()) << areas.dump();
    const json hits = client.ok("connection_memory_search", {{"query", "7"}});
    bool found = false;
    for (const auto& h : hits) {
        found = found || (h["key"] == areas[registers]["key"] && h["offset"] == 0 && h["decoderId"] == "Int16 LittleEndian");
    }
    EXPECT_TRUE(found) << hits.dump();
    EXPECT_EQ(client.ok("connection_memory_search", {{"query", "   "}}), json::array());

    // Raw memory writes: an area the session does not have is refused at once; a real one lands.
    // The image holds each register in the byte order the memory view shows it (low byte first).
    EXPECT_EQ(client.call("connection_memory_write", {{"areaIndex", areas.size()}, {"offset", 0}, {"bytes", {0, 9}}})->text,
              fmt::format("memory write: no area at index {}", areas.size()));
    EXPECT_EQ(client.ok("connection_memory_write", {{"areaIndex", registers}, {"offset", 0}, {"bytes", {9, 0}}}), nullptr);
    ASSERT_TRUE(wait_for([&] { return announced_last(*client.events, "setpoint", 9); }));

    // Snapshots of the values as the page shows them, and their difference.
    auto values_now = [&] {
        return json::array({{{"key", "setpoint"}, {"typeName", "short"}, {"value", announced(*client.events, "setpoint").back()}},
                            {{"key", "pump"}, {"typeName", "Bool"}, {"value", announced(*client.events, "pump").back()}}});
    };
    const json a = client.ok("snapshot_take", {{"connId", id}, {"values", values_now()}, {"name", "nine"}});
    EXPECT_EQ(client.ok("write", {{"request", {{"name", "setpoint"}, {"value", 5}}}}), nullptr);
    ASSERT_TRUE(wait_for([&] { return announced_last(*client.events, "setpoint", 5); }));
    const json b = client.ok("snapshot_take", {{"connId", id}, {"values", values_now()}, {"name", "five"}});
    EXPECT_EQ(client.ok("snapshot_diff", {{"connId", id}, {"idA", a["id"]}, {"idB", b["id"]}}),
              json::parse(R"([{"key":"setpoint","typeName":"short","valA":9,"valB":5}])"));

    // A page opened (or reloaded) now shows the last values at once, not after the next change;
    // another connection's id gets nothing of this session.
    ASSERT_TRUE(wait_for([&] { return client.ok("connection_values", {{"connId", id}}).size() == 2; }));
    EXPECT_EQ(client.ok("connection_values", {{"connId", id}}),
              json::parse(R"([{"key":"setpoint","typeName":"short","value":5},{"key":"pump","typeName":"Bool","value":true}])"));
    EXPECT_EQ(client.call("connection_values", {{"connId", "plc-sim"}})->text, "connection plc-sim is not running");

    // A word that is no value of any type finds nothing (it once matched every clear Bool bit).
    EXPECT_EQ(client.ok("connection_memory_search", {{"query", "nothing-like-this"}}), json::array());

    // The simulator's side: one client, its requests logged.
    const json server = device.ok("server_stats");
    EXPECT_EQ(server["connectedClients"], 1);
    EXPECT_GT(server["extReads"].get<int>(), 0);
    EXPECT_EQ(server["repliesEnabled"], true);
    const json log = device.ok("server_request_log", {{"limit", 5}});
    EXPECT_EQ(log["rows"].size(), 5u);
    EXPECT_NE(std::find(log["columns"].begin(), log["columns"].end(), "Function"), log["columns"].end()) << log.dump();
    EXPECT_EQ(client.ok("server_stats"), nullptr);

    // Disconnect: Disconnected, then active-connection null, in that order.
    client.events->clear();
    EXPECT_EQ(client.ok("disconnect"), json::parse(R"({"state":"Disconnected","detail":"Disconnected","connectionId":null})"));
    {
        const auto events = client.events->events();
        ASSERT_GE(events.size(), 2u);
        const auto& last = events[events.size() - 1];
        const auto& before = events[events.size() - 2];
        EXPECT_EQ(before, (std::pair<std::string, std::string>{
                              "connection-state", R"({"state":"Disconnected","detail":"Disconnected","connectionId":null})"}));
        EXPECT_EQ(last, (std::pair<std::string, std::string>{"active-connection", "null"}));
    }
    // The last statistics stay readable after the session ended.
    EXPECT_GT(client.ok("connection_stats")["readQuality"]["good"].get<int>(), 0);
    ASSERT_TRUE(wait_for([&] { return device.ok("server_stats")["connectedClients"] == 0; }));
    EXPECT_EQ(device.ok("disconnect")["state"], "Disconnected");
    EXPECT_EQ(device.ok("server_stats"), nullptr);
}

}  // namespace
}  // namespace wb::desktop
