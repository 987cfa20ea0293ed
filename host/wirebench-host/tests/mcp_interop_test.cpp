// The MCP endpoint against the official TypeScript SDK client (testenv/node/mcp_client.mjs): it
// connects over streamable HTTP, lists the tools and calls every one of them, first against a
// running Virtual connection, then against a Modbus client session polling the Modbus simulator
// of a second host.

#include "mcp_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/host/secrets.hpp"
#include "wirebench/io/modbus/system.hpp"
#include "wirebench/io/virtual/system.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace wb::host {
namespace {

using namespace testing;
using Json = nlohmann::json;
using wb::testing::ChildProcess;

// Both the client script and the installed node_modules are looked up under this folder, so
// run_client and node_ready depend on the same WB_NODE_DIR.
const std::filesystem::path kNodeDir = WB_NODE_DIR;

// Both hosts of the test are built from this one set: the simulator needs the TCP server factory,
// the "plc" connection the TCP client factory, and the Virtual connection neither, as its comm
// type is None. The lists take addresses, so the factories must outlive the registry.
Registry registry() {
    Registry r;
    r.comm_factories.push_back(&tcp_client_factory());
    r.comm_factories.push_back(&tcp_server_factory());
    r.io_systems.push_back(&io::virtual_io::virtual_io_system());
    r.io_systems.push_back(&io::modbus::modbus_system());
    return r;
}

// Takes the definition by value and hands it back, so it can be nested inside push_back. A key
// that is already there is overwritten.
VariableDef with_parameter(VariableDef v, std::string key, std::string value) {
    v.parameters[std::move(key)] = std::move(value);
    return v;
}

// One writable and one read-only variable. The calls below rely on that: writing "label" must be
// refused, and the totals and snapshot counts of 2 come from this pair.
Connection virtual_connection() {
    Connection c;
    c.id = "virt";
    c.name = "Virtual bench";
    c.io_name = "Virtual";
    c.comm_type = CommType::None;
    c.poll_period_ms = 20;
    c.variables.push_back(with_parameter(variable("speed", "Int32", true), "InitialValue", "5"));
    // The text value carries its own quotes inside the parameter, whereas the number for "speed"
    // is bare. The first read of "speed" expects that 5 back as a number.
    c.variables.push_back(with_parameter(variable("label", "String", false), "InitialValue", "\"idle\""));
    // Planted for the get_connection call, which must show kSecretMarker in place of this
    // password.
    c.settings = Json{{"password", "hunter2"}};
    return c;
}

// Describes either end of the Modbus link: the simulator borrows just the variables, and the
// client connection uses the whole result. Sharing them keeps types, areas and addresses the same
// on both sides.
Connection modbus_connection(std::string id, CommType type, Json transport) {
    Connection c;
    c.id = std::move(id);
    c.name = "Modbus " + c.id;
    c.io_name = "Modbus";
    c.comm_type = type;
    c.connection = std::move(transport);
    c.poll_period_ms = 20;
    auto setpoint = variable("setpoint", "short", true);
    setpoint.parameters["ModbusArea"] = "HoldingRegister";
    setpoint.parameters["ModbusAddress"] = "0";
    auto pump = variable("pump", "Bool", true);
    pump.parameters["ModbusArea"] = "Coil";
    // Address 0 again, but in the coil area, so it does not collide with the setpoint's holding
    // register 0.
    pump.parameters["ModbusAddress"] = "0";
    c.variables = {setpoint, pump};
    return c;
}

// Runs the SDK client with these calls; the tool list line, then one parsed line per call.
std::vector<Json> run_client(const std::string& url, const Json& calls) {
    // The calls travel as a single command line argument in JSON form. The output has to be piped,
    // because the answers are read back from it line by line.
    ChildProcess node({"node", (kNodeDir / "mcp_client.mjs").string(), url, json::dump(calls)}, ChildProcess::Stdio::Piped);
    EXPECT_TRUE(node.started());
    std::vector<Json> lines;
    // The 30 seconds apply to one line, not to the whole run. A line that does not parse is
    // reported and left out, so the count check further down fails as well.
    while (auto line = node.read_line(std::chrono::seconds(30))) {
        auto parsed = json::parse(*line);
        EXPECT_TRUE(parsed.has_value()) << *line;
        if (parsed) lines.push_back(*parsed);
    }
    EXPECT_EQ(node.exit_status(), 0);
    // The extra line is the tool list. These are EXPECT checks because ASSERT cannot be used in a
    // function that returns a value; callers therefore assert the size again before they index.
    EXPECT_EQ(lines.size(), calls.size() + 1);
    return lines;
}

// A tool's JSON answer arrives as a string in the "text" member and needs a second parse. A
// missing or unparsable text gives null, so the caller's comparison fails with a readable message.
Json result_json(const Json& line) {
    auto parsed = json::parse(line.value("text", std::string()));
    return parsed ? *parsed : Json();
}

// Needs both the node program and the SDK package folder. Only the folder's existence is checked,
// not what is in it.
bool node_ready() {
    if (!wb::testing::have_program("node")) return false;
    return std::filesystem::exists(kNodeDir / "node_modules" / "@modelcontextprotocol" / "sdk");
}

TEST(McpInteropTest, TheSdkClientListsAndCallsEveryTool) {
    if (!node_ready()) WB_MISSING_PEER("node or testenv/node/node_modules missing: run scripts/deps");
    // Threads of its own, so the test body may block on the node peer.
    wb::testing::Runtime rt(2);
    // Each directory is declared before the host that uses it and after the runtime, so on the way
    // out the host goes first, then its directory, and the runtime last.
    wb::testing::TempDir dir;

    // The device: a second host serving the Modbus simulator on an ephemeral port.
    wb::testing::TempDir device_dir;
    // This host gets an empty list of stored connections; its session is started directly from a
    // PollConfig instead.
    auto device = make_mcp_host(rt.executor(), device_dir, {}, registry());
    PollConfig sim;
    sim.id = "sim";
    sim.io_name = "Modbus";
    sim.comm_type = CommType::TcpServer;
    // Port 0 lets the system pick a free port, so the real number has to be asked for once the
    // listener is up.
    sim.connection = Json{{"port", 0}};
    sim.poll_period_ms = 20;
    // The null transport passed here is dropped with the rest of the connection; just the variable
    // list is kept.
    sim.variables = modbus_connection("sim", CommType::TcpServer, Json()).variables;
    ASSERT_TRUE(rt.run(device.host->connect(sim)).has_value());
    // A successful connect does not yet prove that the port is bound, so the test waits until the
    // host reports one.
    ASSERT_TRUE(rt.run(eventually([&] { return device.host->listening_port().has_value(); })));
    const std::uint16_t sim_port = device.host->listening_port().value_or(0);

    // Built after the device because the stored "plc" connection must contain the simulator's
    // actual port.
    auto t = make_mcp_host(rt.executor(), dir,
                           {virtual_connection(),
                            modbus_connection("plc", CommType::TcpClient, Json{{"hostname", "127.0.0.1"}, {"port", sim_port}})},
                           registry());
    mcp::McpConfig config{true, 0, false};
    ASSERT_TRUE(rt.run(mcp::set_mcp_config(t.host, config)).has_value());
    // The URL is taken from the status once the configuration has been applied, since the
    // configuration alone does not give the address the server ended up with.
    const McpStatus status = rt.run(mcp::mcp_status(t.host));
    const std::string url = status.address;

    // Waits until a variable has a good value. The predicate is a plain function and cannot await
    // the mutex, so it tries the lock and counts a failure as "not yet". The contains check must
    // come before at(), which throws for a name that has not been polled. The lambda holds its own
    // copies of the host pointer and the name.
    auto has_value = [&](std::string name) {
        return rt.run(eventually([host = t.host, name] {
            auto g = HostProbe::latest_values(*host).mutex.try_lock();
            return g && HostProbe::latest_values(*host).value.contains(name) && HostProbe::latest_values(*host).value.at(name).ok;
        }));
    };

    // ---- a running Virtual connection ----
    ASSERT_TRUE(rt.run(t.host->connect_stored_connection("virt")).has_value());
    // Being connected is not enough: a variable has no value to read before a poll has delivered
    // one.
    ASSERT_TRUE(has_value("label"));
    // The calls run in this order and build on each other: "speed" goes from 5 to 7, the batch
    // with "ghost" must change nothing, and the next batch queues 9. A write takes effect on a
    // later poll cycle, so the read after it carries an "until" text to wait for. The refused
    // calls are deliberate.
    const Json virtual_calls = Json::parse(R"([
        {"tool":"list_variables"},
        {"tool":"read_variable","args":{"name":"speed"}},
        {"tool":"read_variable","args":{}},
        {"tool":"write_variable","args":{"name":"speed","value":7}},
        {"tool":"read_variable","args":{"name":"speed"},"until":"\"value\":7"},
        {"tool":"write_variable","args":{"name":"label","value":"x"}},
        {"tool":"write_many","args":{"writes":[{"name":"speed","value":9},{"name":"ghost","value":1}]}},
        {"tool":"write_many","args":{"writes":[{"name":"speed","value":9}]}},
        {"tool":"get_status"},
        {"tool":"get_stats"},
        {"tool":"get_poll_blocks"},
        {"tool":"list_connections"},
        {"tool":"get_connection","args":{"include":["variables","signalGen"],"limit":1}},
        {"tool":"read_memory"},
        {"tool":"search_memory","args":{"query":"9"}},
        {"tool":"query_log","args":{"limit":5}},
        {"tool":"list_log_sources"},
        {"tool":"log_variable_names"},
        {"tool":"value_at_time","args":{"variable":"speed","timestampMs":0}},
        {"tool":"take_snapshot","args":{"name":"bench"}},
        {"tool":"list_snapshots"},
        {"tool":"get_snapshot","args":{"id":"nope"}},
        {"tool":"diff_snapshots","args":{"idA":"x","idB":"y"}},
        {"tool":"get_modules"},
        {"tool":"take_snapshot","args":{"connId":"plc"}},
        {"tool":"no_such_tool"}
    ])");
    const auto lines = run_client(url, virtual_calls);
    ASSERT_EQ(lines.size(), virtual_calls.size() + 1);
    EXPECT_EQ(lines[0]["tools"].size(), 20u);
    EXPECT_EQ(lines[0]["server"], Json::parse(R"({"name":"WireBench","version":"3.3.0"})"));
    // Skips the tool list line, so at(i) is the answer to entry i of virtual_calls, counted from
    // 0. Inserting a call in the list shifts each index after it.
    auto at = [&](std::size_t i) -> const Json& { return lines[i + 1]; };
    EXPECT_EQ(result_json(at(0))["total"], 2);
    EXPECT_EQ(at(1)["text"], R"({"error":"","name":"speed","ok":true,"value":5})");
    // A missing argument comes back as a JSON-RPC error, while a refused write, as in at(5), is an
    // ordinary result flagged with isError.
    EXPECT_EQ(at(2)["rpcError"]["code"], -32602);
    EXPECT_NE(at(2)["rpcError"]["message"].get<std::string>().find("missing argument: name"), std::string::npos);
    EXPECT_EQ(at(3)["text"], R"({"name":"speed","note":"applied on the next poll cycle","queued":7})");
    EXPECT_EQ(result_json(at(4))["value"], 7);
    EXPECT_EQ(at(5)["isError"], true);
    EXPECT_EQ(at(5)["text"], "variable is not writable: label");
    EXPECT_EQ(at(6)["isError"], true);
    // The index is the entry's position in "writes", from 0. The valid "speed" entry at position 0
    // is not listed, yet it is not written either.
    EXPECT_EQ(result_json(at(6))["problems"], Json::parse(R"([{"error":"unknown variable","index":1,"name":"ghost"}])"));
    EXPECT_EQ(at(7)["text"], R"({"note":"applied together on the next poll cycle","queued":1})");
    EXPECT_EQ(result_json(at(8))["state"], "Connected");
    EXPECT_EQ(result_json(at(8))["connectionId"], "virt");
    EXPECT_EQ(result_json(at(9))["pollPeriodMs"], 20);
    EXPECT_EQ(at(10)["isError"], false);
    EXPECT_EQ(result_json(at(11))["connections"].size(), 2u);
    const Json conn = result_json(at(12));
    EXPECT_EQ(conn["id"], "virt");
    // The call asked for limit 1 and the connection has two variables, so one is given and the
    // truncation flag is set.
    EXPECT_EQ(conn["variables"].size(), 1u);
    EXPECT_EQ(conn["variablesTruncated"], true);
    // "signalGen" was requested but the connection has none: the member is null, and hasSignalGen
    // tells the same as a flag.
    EXPECT_EQ(conn["signalGen"], Json());
    EXPECT_EQ(conn["hasSignalGen"], false);
    EXPECT_EQ(conn["settings"]["password"], kSecretMarker) << conn["settings"];
    EXPECT_EQ(result_json(at(13))["note"],
              "No memory areas \u2014 this protocol has no memory model, or nothing has been polled yet.");
    EXPECT_EQ(result_json(at(14))["total"], 0);
    EXPECT_EQ(at(15)["isError"], false);
    EXPECT_EQ(result_json(at(16))["sources"][0]["id"], 1);
    EXPECT_EQ(at(17)["isError"], false);
    // Timestamp 0 lies before anything this session could have logged.
    EXPECT_EQ(result_json(at(18))["found"], false);
    EXPECT_EQ(result_json(at(19))["snapshot"]["valueCount"], 2);
    EXPECT_EQ(result_json(at(20))["snapshots"].size(), 1u);
    EXPECT_EQ(at(21)["text"], "no snapshot nope for connection virt");
    EXPECT_EQ(at(22)["text"], "snapshot x not found");
    EXPECT_EQ(at(23)["text"], R"({"connId":"virt","modules":null})");
    // "plc" is a stored connection, but a snapshot can be taken just from the running session,
    // which is still "virt".
    EXPECT_EQ(at(24)["isError"], true);
    EXPECT_EQ(at(25)["text"], "unknown tool: no_such_tool");

    // ---- a Modbus client session polling the simulator ----
    ASSERT_TRUE(rt.run(t.host->connect_stored_connection("plc")).has_value());
    ASSERT_TRUE(has_value("setpoint"));
    const Json modbus_calls = Json::parse(R"([
        {"tool":"get_status"},
        {"tool":"read_variable","args":{"name":"setpoint"}},
        {"tool":"write_variable","args":{"name":"setpoint","value":1234}},
        {"tool":"read_variable","args":{"name":"setpoint"},"until":"\"value\":1234"},
        {"tool":"get_poll_blocks","args":{"limit":1}},
        {"tool":"read_memory","args":{"includeBytes":true,"maxBytes":2},"until":"D204"},
        {"tool":"search_memory","args":{"query":"1234","limit":1},"until":"\"key\""},
        {"tool":"take_snapshot"},
        {"tool":"query_log","args":{"variable":"setpoint"}}
    ])");
    const auto m = run_client(url, modbus_calls);
    ASSERT_EQ(m.size(), modbus_calls.size() + 1);
    auto mb = [&](std::size_t i) -> const Json& { return m[i + 1]; };
    EXPECT_EQ(result_json(mb(0))["connectionId"], "plc");
    // The simulator's register was given no initial value and reads as 0 before the write.
    EXPECT_EQ(result_json(mb(1))["value"], 0);
    EXPECT_EQ(result_json(mb(3))["value"], 1234);
    EXPECT_GE(result_json(mb(4))["total"].get<int>(), 1);
    Json holding;
    const Json memory = result_json(mb(5));
    // Picks the area by a part of its key. If none matches, "holding" stays null and the assertion
    // after the loop prints the whole answer.
    for (const auto& area : memory["areas"]) {
        if (area["key"].get<std::string>().find("Holding") != std::string::npos) holding = area;
    }
    ASSERT_TRUE(holding.is_object()) << mb(5);
    // The memory image is made only while somebody asks for it, so the first view may predate
    // the write; the call is repeated until the image has caught up.
    EXPECT_EQ(holding["blocks"][0]["hex"], "D204");  // 1234 as the image holds it
    EXPECT_EQ(holding["blocks"][0]["bytesTruncated"], true);
    const Json hits = result_json(mb(6));
    EXPECT_GE(hits["total"].get<int>(), 1) << mb(6);
    // The total is checked as a lower bound, but the list is exactly one long because the call set
    // limit 1.
    EXPECT_EQ(hits["hits"].size(), 1u);
    EXPECT_EQ(result_json(mb(7))["snapshot"]["valueCount"], 2);
    EXPECT_GE(result_json(mb(8))["entries"].size(), 1u);

    // The client session stops before the device, so it does not lose its peer in the middle of
    // polling.
    rt.run(t.host->stop_session());
    rt.run(mcp::stop_mcp_server(t.host));
    rt.run(device.host->stop_session());
}

}  // namespace
}  // namespace wb::host
