// Our H1 client and our simulator on the two ends of a veth pair, over the raw-Ethernet
// datagram endpoint, with tshark reading the frames from the wire.

#include "support.hpp"

#include "wirebench/comm/ether.hpp"
#include "wirebench/core/ether.hpp"
#include "wirebench/io/siemens/system.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

namespace wb::io::siemens {
namespace {

using test::shown;
using test::var;
using test::write_request;

constexpr const char* kPlcSide = "wbs0";
constexpr const char* kPcSide = "wbs1";
constexpr const char* kPlcMac = "02:00:00:00:07:01";
constexpr const char* kPcMac = "02:00:00:00:07:02";

// tshark takes seconds to start on a busy machine: waits on it only guard against a hang.
constexpr auto kToolWait = std::chrono::seconds(120);

std::string g_problem = "the test environment did not run";

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

class VethEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // This thread and what it starts from now on live in the new namespace.
        if (::unshare(CLONE_NEWNET) != 0) {
            g_problem = "cannot create a network namespace (the H1 test runs as root)";
            return;
        }
        if (!testing::have_program("ip")) {
            g_problem = "the ip tool (iproute2) is not installed";
            return;
        }
        run("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 >/dev/null 2>&1");
        const std::string cmd = std::string("ip link add ") + kPlcSide + " address " + kPlcMac + " type veth peer name " +
                                kPcSide + " address " + kPcMac + " && ip link set " + kPlcSide + " up && ip link set " +
                                kPcSide + " up";
        if (!run(cmd)) {
            g_problem = "cannot create a veth pair in the test's network namespace";
            return;
        }
        for (int i = 0; i < 500; ++i) {
            std::ifstream a(std::string("/sys/class/net/") + kPlcSide + "/operstate");
            std::string state;
            a >> state;
            if (state == "up") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        g_problem.clear();
    }
};

[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new VethEnvironment);

Task<CommResult<DatagramPtr>> open_endpoint(const char* device, const char* peer, const char* local) {
    nlohmann::json s = nlohmann::json::object();
    s["network_device"] = device;
    s["mac"] = peer;
    s["local_mac"] = local;
    auto connector = comm::ether_factory().create_connector(s, CommLog::make());
    if (!connector) co_return std::unexpected(connector.error());
    auto* ether = dynamic_cast<comm::CommEtherConnector*>(connector->get());
    ether->use_driver(comm::DriverKind::Packet);
    auto datagram = co_await (*connector)->open_datagram();
    co_return datagram;
}

TEST(H1OverVeth, ClientPollsAndWritesTheSimulator) {
    if (!g_problem.empty()) WB_MISSING_PEER(g_problem);
    const bool have_tshark = testing::have_program("tshark");
    if (!have_tshark) WB_MISSING_PEER("tshark is not installed: run scripts/deps");
    testing::TempDir dir;
    const auto capture = dir.path() / "h1.pcap";
    testing::ChildProcess tshark({"tshark", "-i", kPcSide, "-w", capture.string(), "-c", "12"},
                                 testing::ChildProcess::Stdio::Piped);
    ASSERT_TRUE(tshark.started());
    // The capture file appears once dumpcap has the interface open (tshark's "Capturing on" comes
    // before that, too early to send). Starting takes seconds on a busy machine: the limit only
    // guards against a tshark that hangs.
    const auto give_up = std::chrono::steady_clock::now() + kToolWait;
    while (!std::filesystem::exists(capture) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(capture));

    IoConfig config;
    config.comm_type = CommType::RawEther;
    config.connection["mac"] = kPlcMac;
    config.settings["destTsap"] = "0302";
    config.variables = {var("speed", "Int16 BigEndian", 16, "DataBlock", "2", "1"),
                        var("t5", "UInt16 BigEndian", 16, "Timer", "5")};
    auto log = request_log_new();
    auto server = siemens_system().create_server(config, log).value();
    ASSERT_TRUE(server->write_value(write_request("speed", -12)));

    testing::Runtime rt(2);
    auto plc = rt.run(open_endpoint(kPlcSide, kPcMac, kPlcMac));
    if (!plc || *plc == nullptr) WB_MISSING_PEER("no packet socket on the veth pair (run as root): " + (plc ? std::string("none") : to_string(plc.error())));
    auto plc_side = std::make_shared<DatagramPtr>(std::move(*plc));
    std::function<Task<void>()> serve = [server, plc_side]() -> Task<void> {
        co_await server->serve_datagram(std::move(*plc_side));
    };
    rt.spawn(std::move(serve));

    auto pc = rt.run(open_endpoint(kPcSide, kPlcMac, kPcMac));
    ASSERT_TRUE(pc && *pc != nullptr);
    auto opened = rt.run(siemens_system().open_datagram_session(std::move(*pc), config));
    ASSERT_TRUE(opened) << to_string(opened.error());
    auto values = rt.run((*opened)->poll());
    EXPECT_EQ(shown(values, "speed"), "-12");
    std::vector<WriteRequest> writes{write_request("t5", 300)};
    auto written = rt.run((*opened)->write_values(writes));
    EXPECT_TRUE(written);
    EXPECT_EQ(shown(server->read_values(), "t5"), "300");
    EXPECT_TRUE((*opened)->is_connected());
    EXPECT_EQ(log->rows().back().cells[1], kPcMac);

    // CR, CC, then for each of setup, two reads and a write: request DT, AK, reply DT (and the
    // responder's AK from the second request on).
    EXPECT_TRUE(tshark.wait_exit(static_cast<int>(std::chrono::milliseconds(kToolWait).count())));
    testing::ChildProcess reader({"tshark", "-r", capture.string(), "-T", "fields", "-e", "llc.dsap", "-e", "cotp.type",
                                  "-e", "_ws.malformed"},
                                 testing::ChildProcess::Stdio::Piped);
    std::vector<std::string> lines;
    while (auto line = reader.read_line(kToolWait)) lines.push_back(*line);
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[0].rfind("0xfe\t0x0e", 0), 0u) << lines[0];  // LLC to SAP 0xFE, COTP CR
    EXPECT_EQ(lines[1].rfind("0xfe\t0x0d", 0), 0u) << lines[1];  // CC
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("malformed"), std::string::npos) << l;
        EXPECT_EQ(l.rfind("0xfe\t", 0), 0u) << l;
    }
}

}  // namespace
}  // namespace wb::io::siemens
