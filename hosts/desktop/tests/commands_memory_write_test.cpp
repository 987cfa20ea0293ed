// Raw memory writes through the page's command against a running Modbus simulator of a second
// host: a write the page would refuse is refused by the command as well, and nothing of it reaches
// the device; a write as meant lands where it was meant to.

#include "dispatcher_test_support.hpp"

#include "wirebench/host/testing/host_probe.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

namespace wb::desktop {
namespace {

using nlohmann::json;
using testing::DesktopFixture;
using testing::wait_for;

json register_variable() {
    return json::array({{{"name", "r0"},
                         {"typeName", "Int16 LittleEndian"},
                         {"sizeInBits", 16},
                         {"write", true},
                         {"parameters", {{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", "0"}}}}});
}

std::uint16_t listening_port(const testing::EventRecorder& events) {
    for (const auto& p : events.payloads_of("connection-state")) {
        unsigned port = 0;
        const std::string detail = json::parse(p)["detail"];
        if (std::sscanf(detail.c_str(), "Listening on :%u", &port) == 1) return static_cast<std::uint16_t>(port);
    }
    return 0;
}

// The simulator's request log: how many requests it served, and how many of them wrote.
struct Served {
    std::size_t requests = 0;
    std::size_t writes = 0;
};

Served served(DesktopFixture& device) {
    Served s;
    for (const auto& row : device.ok("server_request_log", {{"limit", 1000}})["rows"]) {
        ++s.requests;
        for (const auto& cell : row["data"]) {
            if (cell[0] == "Dir" && cell[1] != "R") ++s.writes;
        }
    }
    return s;
}

std::optional<json> last_value(const testing::EventRecorder& events, std::string_view name) {
    std::optional<json> out;
    for (const auto& p : events.payloads_of("values")) {
        for (const auto& u : json::parse(p)) {
            if (u["name"] == name && u["ok"] == true) out = u["value"];
        }
    }
    return out;
}

TEST(MemoryWriteCommand, WhatThePageRefusesNeverReachesTheDevice) {
    DesktopFixture device;
    DesktopFixture client;
    device.ok("connect", {{"config",
                           {{"id", "sim"},
                            {"ioName", "Modbus"},
                            {"commType", "TcpServer"},
                            {"connection", {{"port", 0}}},
                            {"pollPeriodMs", 20},
                            {"variables", register_variable()}}}});
    ASSERT_TRUE(wait_for([&] { return listening_port(*device.events) != 0; }));
    client.ok("connect", {{"config",
                           {{"id", "client"},
                            {"ioName", "Modbus"},
                            {"commType", "TcpClient"},
                            {"connection", {{"hostname", "127.0.0.1"}, {"port", listening_port(*device.events)}}},
                            {"pollPeriodMs", 20},
                            {"variables", register_variable()}}}});
    ASSERT_TRUE(wait_for([&] { return last_value(*client.events, "r0") == json(0); }));
    // The memory image the writes address: one holding-register area.
    ASSERT_TRUE(wait_for([&] { return client.ok("connection_memory").size() == 1; }));

    const auto pre = [](std::string_view key) {
        return fmt::format("invalid args `{}` for command `connection_memory_write`: ", key);
    };
    struct Row {
        json args;
        std::string refusal;
    };
    const std::vector<Row> rows{
        {{{"areaIndex", 0}, {"offset", 0}, {"bytes", json::array()}}, pre("bytes") + "no bytes to write"},
        {{{"areaIndex", 0}, {"offset", nullptr}, {"bytes", {7}}}, pre("offset") + "invalid type: null, expected u64"},
        {{{"areaIndex", 0}, {"offset", -1}, {"bytes", {7}}},
         pre("offset") + "invalid value: integer `-1`, expected u64"},
        {{{"areaIndex", 0}, {"offset", std::numeric_limits<double>::infinity()}, {"bytes", {7}}}, pre("offset")},
        {{{"areaIndex", 0}, {"offset", 1e3}, {"bytes", {7}}}, pre("offset")},
    };
    const Served before = served(device);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.dump());
        const auto a = client.call("connection_memory_write", row.args);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->ok);
        EXPECT_TRUE(a->text.starts_with(row.refusal)) << a->text;
    }
    EXPECT_TRUE(host::HostProbe::pending_memory_writes(*client.host).value.empty());
    // Many cycles later the device has been read and never written.
    ASSERT_TRUE(wait_for([&] { return served(device).requests >= before.requests + 10; }));
    EXPECT_EQ(served(device).writes, before.writes);
    EXPECT_EQ(last_value(*device.events, "r0"), json(0));

    // A write as meant lands: the register's low byte first, as the memory image holds it.
    EXPECT_EQ(client.ok("connection_memory_write", {{"areaIndex", 0}, {"offset", 0}, {"bytes", {0xD2, 0x04}}}), nullptr);
    EXPECT_TRUE(wait_for([&] { return last_value(*device.events, "r0") == json(1234); }));
}

}  // namespace
}  // namespace wb::desktop
