// A stock EtherNet/IP client (npm ethernet-ip) against our simulator. That client always dials
// port 44818, so the simulator gets that port on a loopback address of its own (127.44.x.y).
// Every connection the simulator serves is recorded, so that tshark can read what crossed it
// without a capture of the loopback interface.

#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/clx/system.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/tcp_recording.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <map>
#include <unistd.h>

namespace wb::io::clx {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::filesystem::path kNodeDir = WB_NODE_DIR;
const std::filesystem::path kPeer = std::filesystem::path(WB_CLX_PEER_DIR) / "ethernet_ip_peer.js";

// An accepted socket as the simulator's link.
class SocketComm final : public Comm {
public:
    explicit SocketComm(tcp::socket s) : socket_(std::move(s)) {}
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        // as_tuple hands back the error code as a value instead of throwing, so a failure leaves
        // this coroutine as a CommResult and not as an exception.
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        // End of stream is an error code to asio but a read of zero bytes here, so this test has
        // to come before the general one; open_ stays true.
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) {
            open_ = false;
            co_return std::unexpected(comm_error_from_io(ec));
        }
        co_return n;
    }
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return std::unexpected(comm_error_from_io(ec));
        co_return CommResult<void>{};
    }
    bool is_connected() const override { return open_; }
    void close() override { open_ = false; }

private:
    tcp::socket socket_;
    // Cleared by close() and by a failed read; end of stream and a failed write leave it as it is.
    bool open_ = true;
};

// 127.44.x.y from the process id; `attempt` moves on when another test process holds it.
std::string own_loopback_address(unsigned attempt) {
    const auto pid = static_cast<unsigned>(::getpid());
    return "127.44." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string((pid + attempt) % 250 + 1);
}

// The width is in bits, so a Bool has 1 and the 88 bytes of a Logix STRING have 704.
VariableDef var(std::string name, std::string type, std::uint32_t bits, std::string path) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    v.parameters["ClxPath"] = std::move(path);
    return v;
}

WriteRequest write_request(std::string name, nlohmann::json value) {
    WriteRequest w;
    w.name = std::move(name);
    w.value = std::move(value);
    return w;
}

// A missing name yields a text that equals no expected value, so the comparison fails with a
// readable message.
nlohmann::json value_of(const std::vector<ValueUpdate>& values, const std::string& name) {
    for (const auto& v : values)
        if (v.name == name) return v.value;
    return "<absent>";
}

// The next JSON line of the peer; a line of step "error" or no line fails the test.
nlohmann::json next_step(testing::ChildProcess& node, const std::string& want) {
    auto line = node.read_line(std::chrono::seconds(20));
    // ADD_FAILURE does not leave the function, so the caller gets an empty object, on which its
    // value() lookups fall back to their defaults.
    if (!line) {
        ADD_FAILURE() << "ethernet-ip said nothing where " << want << " was due";
        return nlohmann::json::object();
    }
    // With exceptions off, a line that is not JSON parses to a discarded value. It is replaced
    // with an empty object because value() throws on anything else.
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_object()) j = nlohmann::json::object();
    EXPECT_EQ(j.value("step", ""), want) << *line;
    return j;
}

// Each array element is a variable of its own. Arr[3] to Arr[5] share a type and follow one
// another, which lets the rules conversation read them as three elements at once.
std::vector<VariableDef> device_vars() {
    return {var("count", "Int32 LittleEndian", 32, "Count"), var("speed", "Single LittleEndian", 32, "Speed"),
            var("run", "Bool", 1, "Run"), var("arr3", "Int16 LittleEndian", 16, "Arr[3]"),
            var("total", "Int32 LittleEndian", 32, "Program:Main.Total"), var("name", "Logix STRING", 704, "Name"),
            var("flags", "Int32 LittleEndian", 32, "Flags"), var("arr4", "Int16 LittleEndian", 16, "Arr[4]"),
            var("arr5", "Int16 LittleEndian", 16, "Arr[5]")};
}

// Our simulator on port 44818 of a loopback address of its own, serving every client that comes.
class SimOnOwnAddress {
public:
    // A failed bind is kept as text in error_ and no accept loop is started, so tests check
    // error() before they use anything else.
    SimOnOwnAddress() {
        IoConfig config;
        config.comm_type = CommType::TcpServer;
        config.variables = device_vars();
        server_ = *clx_system().create_server(config, log_);
        boost::system::error_code ec;
        for (unsigned attempt = 0; attempt < 16; ++attempt) {
            address_ = own_loopback_address(attempt);
            acceptor_ = std::make_shared<tcp::acceptor>(rt_.io());
            const tcp::endpoint at(asio::ip::make_address(address_), 44818);
            acceptor_->open(at.protocol(), ec);
            acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
            acceptor_->bind(at, ec);
            if (!ec) acceptor_->listen(8, ec);
            // Only a taken address is worth another attempt; success and other errors end the
            // loop. When all 16 addresses are taken, ec still holds the last failure and becomes
            // error_.
            if (ec != asio::error::address_in_use) break;
        }
        error_ = ec ? "bind " + address_ + ":44818: " + ec.message() : "";
        if (!error_.empty()) return;
        // The accept loop gets its own shared pointers instead of this. rt_ is destroyed after the
        // other members, so the loop can still be running when they are gone.
        auto acceptor = acceptor_;
        auto server = server_;
        auto recording = recording_;
        rt_.spawn([acceptor, server, recording]() -> Task<void> {
            // Each accepted connection takes the next stream number, which keeps the conversations
            // apart in the one shared recording.
            for (std::uint16_t stream = 0;; ++stream) {
                auto [e, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
                // Closing the acceptor in the destructor completes the pending accept with an
                // error, and that ends the loop.
                if (e) co_return;
                CommPtr link = std::make_unique<testing::RecordingComm>(std::make_unique<SocketComm>(std::move(socket)),
                                                                         recording, false, false, stream);
                // The served coroutine holds the server while it runs.
                auto serve = [](DeviceServerPtr s, CommPtr l) -> Task<void> { co_await s->serve(std::move(l), false); };
                // Each client runs in a coroutine of its own, so a long session does not hold up
                // the next accept. The server and the link are parameters, held in the coroutine's
                // frame, because the lambda is gone by the next iteration.
                asio::co_spawn(acceptor->get_executor(), serve(server, std::move(link)), asio::detached);
            }
        });
    }
    // The accept loop uses the acceptor on the runtime's io context, and an asio object may not be
    // used from two threads at once, so the close is posted there. The posted handler holds its
    // own reference.
    ~SimOnOwnAddress() {
        auto acceptor = acceptor_;
        asio::post(rt_.io(), [acceptor] { acceptor->close(); });
    }

    const std::string& error() const { return error_; }
    const std::string& address() const { return address_; }
    DeviceServer& server() { return *server_; }
    RequestLog& log() { return *log_; }
    testing::Runtime& runtime() { return rt_; }
    std::vector<testing::TcpSegment> traffic() const { return recording_->segments(); }

    // The ethernet-ip peer's whole conversation.
    void converse_with_ethernet_ip() {
        // Node looks for packages from the script's directory upwards, and the script is kept
        // apart from node_modules; NODE_PATH adds that place to the search.
        testing::ChildProcess node({"env", "NODE_PATH=" + (kNodeDir / "node_modules").string(), "node", kPeer.string(),
                                    address_},
                                   testing::ChildProcess::Stdio::Piped);
        ASSERT_TRUE(node.started());
        const auto connected = next_step(node, "connected");
        // In this conversation each lookup's default differs from the expected value, so a missing
        // key fails the comparison too.
        EXPECT_EQ(connected.value("name", ""), "WireBench CLX Simulator");
        EXPECT_EQ(connected.value("serial", 0), 42);
        const auto read = next_step(node, "read");
        EXPECT_EQ(read.value("Count", 0), 1234);
        EXPECT_EQ(read.value("Speed", 0.0), 2.5);
        EXPECT_EQ(read.value("Run", false), true);
        EXPECT_EQ(read.value("Arr3", 0), -3);
        EXPECT_EQ(read.value("Total", 0), 55);
        next_step(node, "written");
        const auto group = next_step(node, "group-read");
        // These are not the values of the first read, so the peer's writes must have been stored
        // in between and not only acknowledged.
        EXPECT_EQ(group.value("Count", 0), 4321);
        EXPECT_EQ(group.value("Speed", 0.0), -0.5);
        EXPECT_EQ(group.value("Run", true), false);
        EXPECT_EQ(group.value("Arr3", 0), 77);
        next_step(node, "group-written");
        EXPECT_EQ(node.exit_status(), 0);
    }

    // The ethernet-ip peer's conversation in "rules" mode: its steps by name.
    std::map<std::string, nlohmann::json> converse_by_rules() {
        testing::ChildProcess node({"env", "NODE_PATH=" + (kNodeDir / "node_modules").string(), "node", kPeer.string(),
                                    address_, "rules"},
                                   testing::ChildProcess::Stdio::Piped);
        std::map<std::string, nlohmann::json> steps;
        if (!node.started()) return steps;
        // The loop ends when the peer closes its output or stays silent for 20 seconds. Lines that
        // are not JSON objects are skipped, and a repeated step replaces the earlier one.
        while (auto line = node.read_line(std::chrono::seconds(20))) {
            auto j = nlohmann::json::parse(*line, nullptr, false);
            if (!j.is_object()) continue;
            steps[j.value("step", "")] = j;
        }
        EXPECT_EQ(node.exit_status(), 0) << nlohmann::json(steps).dump();
        return steps;
    }

    // Our client's session against the simulator: a poll, a write, a poll, a close.
    void converse_with_our_client(bool connected) {
        IoConfig config;
        config.comm_type = CommType::TcpClient;
        config.variables = device_vars();
        config.settings["connected"] = connected;
        const std::string address = address_;
        // Config and address are parameters, not captures, so they live in the coroutine frame.
        // The result is empty on success and otherwise tells what failed, because gtest's ASSERT
        // macros use a plain return, which a coroutine does not allow.
        auto outcome = rt_.run([](IoConfig config, std::string address) -> Task<std::string> {
            nlohmann::json conn = nlohmann::json::object();
            conn["hostname"] = address;
            conn["port"] = 44818;
            auto connector = tcp_client_factory().create_connector(conn, CommLog::make());
            if (!connector) co_return to_string(connector.error());
            auto link = co_await (*connector)->connect();
            if (!link) co_return to_string(link.error());
            auto opened = co_await clx_system().open_session(std::move(*link), config);
            if (!opened) co_return to_string(opened.error());
            auto first = co_await (*opened)->poll();
            for (const auto& v : first)
                if (!v.ok) co_return v.name + ": " + v.error;
            std::vector<WriteRequest> writes{write_request("name", "captured"), write_request("total", 7)};
            auto written = co_await (*opened)->write_values(std::move(writes));
            if (!written) co_return to_string(written.error());
            // Reading again shows that the simulator stored the string, not just that it accepted
            // the write.
            auto second = co_await (*opened)->poll();
            for (const auto& v : second)
                if (v.name == "name" && v.value != "captured") co_return "name reads " + v.value.dump();
            co_await (*opened)->close();
            co_return std::string();
        }(std::move(config), address));
        EXPECT_EQ(outcome, "") << (connected ? "connected" : "unconnected");
    }

private:
    // Declared first so that it is destroyed last: the acceptor refers to its io context.
    testing::Runtime rt_{1};
    std::string address_;
    RequestLogPtr log_ = request_log_new();
    DeviceServerPtr server_;
    std::shared_ptr<tcp::acceptor> acceptor_;
    std::shared_ptr<testing::TcpRecording> recording_ = std::make_shared<testing::TcpRecording>();
    std::string error_;
};

// Writes on the host side, not over the wire. 2.5 is exact in a 32-bit float, so tests may compare
// it for equality.
void preset(DeviceServer& server) {
    ASSERT_TRUE(server.write_value(write_request("count", 1234)));
    ASSERT_TRUE(server.write_value(write_request("speed", 2.5)));
    ASSERT_TRUE(server.write_value(write_request("run", true)));
    ASSERT_TRUE(server.write_value(write_request("arr3", -3)));
    ASSERT_TRUE(server.write_value(write_request("total", 55)));
}

bool ethernet_ip_installed() { return std::filesystem::exists(kNodeDir / "node_modules" / "ethernet-ip"); }

TEST(ClxInterop, EthernetIpControllerReadsAndWritesOurSimulator) {
    if (!testing::have_program("node")) WB_MISSING_PEER("node is not installed");
    if (!ethernet_ip_installed())
        WB_MISSING_PEER("testenv/node has no node_modules/ethernet-ip: scripts/deps runs npm ci there");
    SimOnOwnAddress sim;
    ASSERT_EQ(sim.error(), "");
    preset(sim.server());
    sim.converse_with_ethernet_ip();
    const auto values = sim.server().read_values();
    // 99 and 2.25 come after the 4321 and -0.5 of the group read, so the group write reached the
    // store; run and arr3 still hold what that read saw.
    EXPECT_EQ(value_of(values, "count"), 99);
    EXPECT_EQ(value_of(values, "speed"), 2.25);
    EXPECT_EQ(value_of(values, "run"), false);
    EXPECT_EQ(value_of(values, "arr3"), 77);
}

// The shape in which the peer reports a CIP failure; without an extended status the list is empty,
// not absent.
nlohmann::json cip_error(int status, std::vector<int> extended = {}) {
    return {{"status", status}, {"extended", extended}};
}

// What a controller refuses, ethernet-ip is refused by the simulator too, in the controller's
// words: a write of another type (0xFF, extended 0x2107) changes nothing, a tag that does not
// exist is 0x04 to a write and a read (and no write makes it), and in a group read only the bad
// tag fails. What it serves, the simulator serves: bits written with Read-Modify-Write, three
// elements of an array read at once.
TEST(ClxInterop, EthernetIpMeetsWhatAControllerRefusesAndServes) {
    if (!testing::have_program("node")) WB_MISSING_PEER("node is not installed");
    if (!ethernet_ip_installed())
        WB_MISSING_PEER("testenv/node has no node_modules/ethernet-ip: scripts/deps runs npm ci there");
    SimOnOwnAddress sim;
    ASSERT_EQ(sim.error(), "");
    preset(sim.server());
    // Bits 0 and 4. Setting bit 3 gives 0x19 and clearing bit 0 leaves 0x18; bit 4 shows that the
    // other bits are kept.
    ASSERT_TRUE(sim.server().write_value(write_request("flags", 0x11)));
    ASSERT_TRUE(sim.server().write_value(write_request("arr4", 40)));
    ASSERT_TRUE(sim.server().write_value(write_request("arr5", -500)));
    auto steps = sim.converse_by_rules();

    EXPECT_EQ(steps["wrong-type"]["error"], cip_error(0xFF, {0x2107}));
    EXPECT_EQ(steps["wrong-type"]["count"], 1234);
    EXPECT_EQ(steps["unknown-tag"]["write"], cip_error(0x04));
    EXPECT_EQ(steps["unknown-tag"]["read"], cip_error(0x04));
    // Null stands for no error, but a missing step also reads as null; the flags value below is
    // what proves that the step ran.
    EXPECT_EQ(steps["bits"]["set"], nullptr);
    EXPECT_EQ(steps["bits"]["cleared"], nullptr);
    EXPECT_EQ(steps["bits"]["flags"], 0x18);
    EXPECT_EQ(steps["bits"]["bit3"], true);
    EXPECT_EQ(steps["elements"]["error"], nullptr);
    EXPECT_EQ(steps["elements"]["first"], -3);
    EXPECT_EQ(steps["elements"]["elements"], nlohmann::json({-3, 40, -500}));
    EXPECT_EQ(steps["elements"]["bytes"], 6);
    // ethernet-ip fails the group with the bad tag's status; the others were read.
    EXPECT_EQ(steps["group-with-bad-tag"]["error"], cip_error(0x04));
    // The bad tag sits between two good ones, so the 0 after the 4 shows that the failure does not
    // end the group.
    EXPECT_EQ(steps["group-with-bad-tag"]["statuses"], nlohmann::json({0, 4, 0}));
    EXPECT_EQ(steps["group-with-bad-tag"]["values"], nlohmann::json({1234, nullptr, 2.5}));

    const auto values = sim.server().read_values();
    EXPECT_EQ(value_of(values, "count"), 1234);
    EXPECT_EQ(value_of(values, "flags"), 0x18);
    EXPECT_EQ(value_of(values, "arr4"), 40);
}

// The lines a program prints on standard output until it ends.
std::vector<std::string> output_lines(const std::vector<std::string>& argv) {
    testing::ChildProcess p(argv, testing::ChildProcess::Stdio::Piped);
    std::vector<std::string> lines;
    if (!p.started()) return lines;
    while (auto line = p.read_line(std::chrono::seconds(60))) lines.push_back(std::move(*line));
    return lines;
}

TEST(ClxInterop, CapturesOfEveryClientDecodeWithoutMalformedPacketsOrExpertErrors) {
    if (!testing::have_program("tshark")) WB_MISSING_PEER("tshark is not installed");
    if (!testing::have_program("node")) WB_MISSING_PEER("node is not installed");
    if (!ethernet_ip_installed())
        WB_MISSING_PEER("testenv/node has no node_modules/ethernet-ip: scripts/deps runs npm ci there");
    SimOnOwnAddress sim;
    ASSERT_EQ(sim.error(), "");
    preset(sim.server());
    sim.converse_with_ethernet_ip();
    sim.converse_with_our_client(true);
    sim.converse_with_our_client(false);
    testing::TempDir dir;
    const std::string file = (dir.path() / "clx.pcap").string();
    testing::write_tcp_pcap(file, 44818, sim.traffic());

    // With only the frame number printed, each line stands for one frame, so the size counts the
    // frames that hold CIP.
    const auto cip = output_lines({"tshark", "-r", file, "-Y", "cip", "-T", "fields", "-e", "frame.number"});
    EXPECT_GT(cip.size(), 20u) << "tshark decoded too few CIP messages";
    // Command 0x0070 is SendUnitData, which carries messages over an open connection; unconnected
    // requests travel in SendRRData.
    const auto connected = output_lines({"tshark", "-r", file, "-Y", "enip.command == 0x0070 && cip", "-T", "fields",
                                         "-e", "frame.number"});
    EXPECT_FALSE(connected.empty()) << "no connected CIP message decoded";
    // 8388608 is 0x800000, the Error severity, so notes and warnings pass. No output would also
    // come from a tshark that failed to run, which is why the two checks above demand decoded
    // packets.
    const auto bad = output_lines({"tshark", "-r", file, "-Y", "_ws.malformed || _ws.expert.severity >= 8388608"});
    std::string shown;
    for (std::size_t i = 0; i < bad.size() && i < 20; ++i) shown += bad[i] + "\n";
    EXPECT_TRUE(bad.empty()) << shown;
}

}  // namespace
}  // namespace wb::io::clx
