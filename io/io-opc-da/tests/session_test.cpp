// The DCOM connect sequence and the OPC calls on top of it, against the fake DCOM host
// (tests/peers/dcom_server.py, impacket's NTLM and dcomrt structures on loopback).

#include "support.hpp"

#include "wirebench/io/opc_da/dcom.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/free_port.hpp"
#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace wb::io::opc_da::test {
namespace {

using nlohmann::json;
using wb::testing::run_task;

const Guid kServerClass = *parse_guid("{6E6170F5-0000-4000-8000-000000000001}");
const Guid kIOPCServer = *parse_guid("{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
const Guid kIOPCItemMgt = *parse_guid("{39C13A54-011E-11D0-9675-0020AFD8ADB3}");

DcomSettings settings_for(std::uint16_t port, AuthLevel level = AuthLevel::PktIntegrity) {
    json connection = {{"hostname", "127.0.0.1"}, {"port", port}};
    json settings = {{"domain", "WORKGROUP"}, {"username", "opc"}, {"password", "Secret-1"}, {"timeoutMs", 10000},
                     {"authLevel", level == AuthLevel::PktPrivacy ? "PktPrivacy" : "PktIntegrity"}};
    return *dcom_settings(connection, settings);
}

std::string connect_error(const DcomSettings& s, const Guid& clsid) {
    auto r = run_task([&]() -> Task<SessionResult<DcomConnection>> { co_return co_await rpc_connect(s, clsid); });
    return r ? std::string("connected") : to_string(r.error());
}

TEST(DcomSettings, DefaultsAndRefusals) {
    auto d = dcom_settings(json::object(), json::object());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->hostname, "127.0.0.1");
    EXPECT_EQ(d->port, 135);
    EXPECT_EQ(d->level, AuthLevel::PktIntegrity);
    EXPECT_EQ(d->timeout, std::chrono::milliseconds(5000));
    auto off = dcom_settings(json::object(), json{{"timeoutMs", 0}});
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->timeout);
    for (const char* level : {"None", "Connect", "pktintegrity"}) {
        auto r = dcom_settings(json::object(), json{{"authLevel", level}});
        ASSERT_FALSE(r);
        EXPECT_EQ(to_string(r.error()), fmt::format("OPC DA config: authLevel {} is not supported", level));
    }
}

TEST(DcomConnect, ActivatesAndQueriesInterfaces) {
    for (AuthLevel level : {AuthLevel::PktIntegrity, AuthLevel::PktPrivacy}) {
        ScriptedServer server({}, "dcom_server.py");
        REQUIRE_SERVER(server);
        const auto s = settings_for(server.port(), level);
        run_task([&]() -> Task<void> {
            auto dcom = co_await rpc_connect(s, kServerClass);
            CO_ASSERT_TRUE(dcom.has_value()) << to_string(dcom.error());
            EXPECT_NE(dcom->rem_unknown_ipid, Guid{});
            EXPECT_EQ(dcom->object.iid, dcom_ids::kIUnknown);
            auto server_if = co_await rem_query_interface(*dcom->connection, 0, dcom->rem_unknown_ipid,
                                                          dcom->object.ipid, kIOPCServer);
            CO_ASSERT_TRUE(server_if.has_value()) << to_string(server_if.error());
            EXPECT_NE(server_if->ipid, Guid{});
            EXPECT_NE(server_if->ipid, dcom->object.ipid);
            EXPECT_EQ(server_if->public_refs, 5u);
            auto refused = co_await rem_query_interface(*dcom->connection, 0, dcom->rem_unknown_ipid,
                                                        dcom->object.ipid, kIOPCItemMgt);
            CO_ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(to_string(refused.error()), "OPC DA QueryInterface: hr=0x80004002");
        });
    }
}

TEST(DcomConnect, StageFailures) {
    struct Row {
        std::vector<std::string> options;
        Guid clsid;
        std::string error;
    };
    const Guid unknown{0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const Row rows[] = {
        {{}, unknown, "OPC DA activation: HRESULT 0x80040154 (REGDB_E_CLASSNOTREG)"},
        {{"--deny-activation"}, kServerClass, "OPC DA activation: HRESULT 0x80070005 (E_ACCESSDENIED)"},
        {{"--no-oxid-port"}, kServerClass, "OPC DA activation: no ORPC port in bindings"},
        {{"--bind-nak"}, kServerClass, "OPC DA SCM auth: authentication failed: server rejected bind (bind_nak)"},
        // The fake checks the server name inside the activation request.
        {{"--host", "elsewhere"}, kServerClass, "OPC DA activation: RPC fault 0x000006F7"},
    };
    for (const auto& row : rows) {
        ScriptedServer server(row.options, "dcom_server.py");
        REQUIRE_SERVER(server);
        EXPECT_EQ(connect_error(settings_for(server.port()), row.clsid), row.error);
    }
}

TEST(DcomConnect, RefusedPort) {
    auto s = settings_for(wb::testing::free_loopback_port());
    const std::string error = connect_error(s, kServerClass);
    EXPECT_TRUE(error.starts_with("OPC DA connect: io error: ")) << error;
}

}  // namespace
}  // namespace wb::io::opc_da::test
