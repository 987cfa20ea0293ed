// Our client and our simulator against node-snap7's S7Server and S7Client on loopback.

#include "s7_session.hpp"
#include "support.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/siemens/system.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/free_port.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/tasks.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace wb::io::siemens {
namespace {

using test::shown;
using test::var;
using test::write_request;
using json = nlohmann::json;

const std::filesystem::path kNodeDir = WB_NODE_DIR;
const std::filesystem::path kPeer = std::filesystem::path(WB_SIEMENS_PEERS) / "snap7_peer.js";

std::optional<std::string> missing_snap7() {
    if (!testing::have_program("node")) return "node is not installed: run scripts/deps";
    if (!std::filesystem::exists(kNodeDir / "node_modules" / "node-snap7" / "build" / "Release" / "node_snap7.node"))
        return "node-snap7 is not built in testenv/node: run scripts/deps";
    return std::nullopt;
}

testing::ChildProcess start_peer(const std::string& mode, std::uint16_t port) {
    ::setenv("WB_NODE_MODULES", (kNodeDir / "node_modules").c_str(), 1);
    return testing::ChildProcess({"node", kPeer.string(), mode, std::to_string(port)}, testing::ChildProcess::Stdio::Piped);
}

CommPtr connect_to(testing::Runtime& rt, std::uint16_t port) {
    json settings = json::object();
    settings["hostname"] = "127.0.0.1";
    settings["port"] = port;
    auto connector = tcp_client_factory().create_connector(settings, CommLog::make());
    if (!connector) return nullptr;
    auto link = rt.run((*connector)->connect());
    return link ? std::move(*link) : nullptr;
}

TEST(Snap7Interop, OurClientReadsAndWritesTheSnap7Server) {
    if (auto why = missing_snap7()) WB_MISSING_PEER(*why);
    const std::uint16_t port = testing::free_loopback_port();
    auto peer = start_peer("server", port);
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.read_line(), std::optional<std::string>("ready"));

    testing::Runtime rt;
    IoConfig config;
    config.comm_type = CommType::TcpClient;
    config.settings["cpuType"] = "S7300";
    config.settings["slot"] = 2;
    config.variables = {var("db", "Int16 BigEndian", 16, "DataBlock", "2", "1"),
                        var("m", "Bool", 1, "Memory", "10", "", "4"),
                        var("in", "UInt16 BigEndian", 16, "Input", "4"),
                        var("out", "UInt16 BigEndian", 16, "Output", "0"),
                        var("t0", "UInt16 BigEndian", 16, "Timer", "0"),
                        var("c0", "UInt16 BigEndian", 16, "Counter", "0")};
    auto link = connect_to(rt, port);
    ASSERT_NE(link, nullptr);
    auto opened = rt.run(siemens_system().open_session(std::move(link), config));
    ASSERT_TRUE(opened) << to_string(opened.error());
    auto* iso = dynamic_cast<SiemensIsoSession*>(opened->get());
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(iso->link().pdu_size(), 480);

    auto values = rt.run((*opened)->poll());
    EXPECT_EQ(shown(values, "db"), "-300");
    EXPECT_EQ(shown(values, "m"), "true");
    EXPECT_EQ(shown(values, "in"), "42");
    EXPECT_EQ(shown(values, "t0"), "4660");
    EXPECT_EQ(shown(values, "c0"), "7");

    std::vector<WriteRequest> writes{write_request("db", 555), write_request("m", false), write_request("out", 0xBEEF),
                                     write_request("t0", 0x0100), write_request("c0", 9)};
    auto written = rt.run((*opened)->write_values(writes));
    ASSERT_TRUE(written) << to_string(written.error());

    peer.write_line("dump");
    const auto dump_line = peer.read_line();
    ASSERT_TRUE(dump_line);
    const json dump = json::parse(*dump_line);
    EXPECT_EQ(dump["db1"].get<std::string>().substr(4, 4), "022b");
    EXPECT_EQ(dump["mk"].get<std::string>().substr(20, 2), "00");
    EXPECT_EQ(dump["pa"].get<std::string>().substr(0, 4), "beef");
    EXPECT_EQ(dump["tm"].get<std::string>().substr(0, 4), "0100");
    EXPECT_EQ(dump["ct"].get<std::string>().substr(0, 4), "0009");
}

TEST(Snap7Interop, Snap7ClientReadsAndWritesOurSimulator) {
    if (auto why = missing_snap7()) WB_MISSING_PEER(*why);
    testing::Runtime rt(2);
    IoConfig config;
    config.comm_type = CommType::TcpServer;
    // The long SZL reply form: S7Client repeats its SZL request without end on the short one.
    config.settings["cpuType"] = "S71500";
    config.variables = {var("db", "Int16 BigEndian", 16, "DataBlock", "2", "1"),
                        var("pa", "UInt16 BigEndian", 16, "Output", "0"),
                        var("db3", "UInt8", 8, "DataBlock", "1", "3"),
                        var("m", "Bool", 1, "Memory", "10", "", "4")};
    auto server = siemens_system().create_server(config, request_log_new()).value();
    ASSERT_TRUE(server->write_value(write_request("db", 0x0102)));
    auto listener = rt.run(CommTcpServerConnector::bind(0, CommLog::make()));
    ASSERT_TRUE(listener);
    const std::uint16_t port = (*listener)->port();
    std::shared_ptr<CommListener> shared(std::move(*listener));
    testing::Tasks tasks;
    testing::serve_each_client(tasks, rt.executor(), [shared]() { return shared->accept(); }, server);

    auto peer = start_peer("client", port);
    ASSERT_TRUE(peer.started());
    const auto line = peer.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(line);
    const json out = json::parse(*line);
    ASSERT_FALSE(out.contains("error")) << out.dump();
    EXPECT_EQ(out["pdu"], 480);
    EXPECT_EQ(out["db"], "0000fed40000");
    EXPECT_EQ(out["tm"], "000012340000");
    EXPECT_EQ(out["ct"], "0007");
    EXPECT_EQ(out["multi"], json::parse(R"(["fed400", "10", "1234", "0007"])"));
    EXPECT_EQ(out["writemulti"], json::parse("[0, 0]"));
    EXPECT_EQ(out["pa"], "aabb");
    EXPECT_EQ(out["db3"], "005a");
    EXPECT_EQ(out["big"], 1000);
    EXPECT_GT(out["szl"].get<int>(), 0);

    const auto device = server->read_values();
    EXPECT_EQ(shown(device, "db"), "-300");
    EXPECT_EQ(shown(device, "pa"), "43707");
    EXPECT_EQ(shown(device, "db3"), "90");
    EXPECT_EQ(shown(device, "m"), "true");
    shared->close();
    rt.run(tasks.stop());
}

}  // namespace
}  // namespace wb::io::siemens
