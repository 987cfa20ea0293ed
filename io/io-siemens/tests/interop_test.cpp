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
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>

namespace wb::io::siemens {
namespace {

using test::shown;
using test::var;
using test::write_request;
using json = nlohmann::json;

// Both directories come from the build as string macros, so the tests do not depend on the working
// directory.
const std::filesystem::path kNodeDir = WB_NODE_DIR;
const std::filesystem::path kPeer = std::filesystem::path(WB_SIEMENS_PEERS) / "snap7_peer.js";

// node with snap7, text2pcap and tshark each take seconds to start on a busy machine (tshark
// loads every dissector first): waits on them only guard against a peer that hangs.
constexpr auto kToolWait = std::chrono::seconds(120);

// Gives the reason why the peer can't run, or nullopt if it can. The file looked for is the
// compiled addon, because the package's directory can exist without it and node could not load it
// then.
std::optional<std::string> missing_snap7() {
    if (!testing::have_program("node")) return "node is not installed: run scripts/deps";
    if (!std::filesystem::exists(kNodeDir / "node_modules" / "node-snap7" / "build" / "Release" / "node_snap7.node"))
        return "node-snap7 is not built in testenv/node: run scripts/deps";
    return std::nullopt;
}

testing::ChildProcess start_peer(const std::string& mode, std::uint16_t port) {
    ::setenv("WB_NODE_MODULES", (kNodeDir / "node_modules").c_str(), 1);
    // The environment is set before the spawn so that the child inherits it. Piped streams are
    // needed because the tests read the peer's answers line by line and send it commands.
    return testing::ChildProcess({"node", kPeer.string(), mode, std::to_string(port)}, testing::ChildProcess::Stdio::Piped);
}

// Every failure comes back as nullptr, whether the settings were refused or the connection failed,
// so a caller has one thing to assert before using the link.
CommPtr connect_to(testing::Runtime& rt, std::uint16_t port) {
    json settings = json::object();
    settings["hostname"] = "127.0.0.1";
    settings["port"] = port;
    auto connector = tcp_client_factory().create_connector(settings, CommLog::make());
    if (!connector) return nullptr;
    auto link = rt.run((*connector)->connect());
    return link ? std::move(*link) : nullptr;
}


// Both directions of one TCP connection as its two byte streams, kept by a link wrapper.
struct Recording {
    // The session appends from the runtime's threads while the test thread reads the bytes at the
    // end.
    std::mutex mutex;
    std::vector<std::uint8_t> sent;      // what the wrapped side wrote
    std::vector<std::uint8_t> received;  // what it read
};

// Sits between a session or server and its real link, passing everything through and keeping a
// copy of the bytes. The two directions are stored as plain streams, without the boundaries of
// single reads and writes, so the frames have to be cut out again later.
class RecordingComm final : public Comm {
public:
    RecordingComm(CommPtr inner, std::shared_ptr<Recording> rec) : inner_(std::move(inner)), rec_(std::move(rec)) {}
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        // The lock is taken after this await and not before it. A mutex must be released by the
        // thread that locked it, and a coroutine may resume on another one.
        auto got = co_await inner_->read(buf);
        if (got && *got > 0) {
            std::lock_guard lock(rec_->mutex);
            // Copies the count that was read and not the whole buffer, whose tail holds no
            // received data. Failed and empty reads add nothing.
            rec_->received.insert(rec_->received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
        }
        co_return got;
    }
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        {
            // The inner block releases the lock before the await that follows. The bytes are
            // stored ahead of the send, so they are in the recording even if the send fails.
            std::lock_guard lock(rec_->mutex);
            rec_->sent.insert(rec_->sent.end(), bytes.begin(), bytes.end());
        }
        co_return co_await inner_->write(bytes);
    }
    bool is_connected() const override { return inner_->is_connected(); }
    void close() override { inner_->close(); }

private:
    CommPtr inner_;
    // Shared with the test, because the session owns this wrapper and may destroy it before the
    // recording is read.
    std::shared_ptr<Recording> rec_;
};

// The streams cut into TPKT frames, requests and replies in their order (the peers answer one
// request at a time), written as a text2pcap hex dump on TCP port 102 and decoded by tshark:
// one line per frame with ROSCTR, function, item count, request transport sizes, data transport
// sizes and any malformed mark.
std::vector<std::string> tshark_lines(Recording& rec, bool client_side) {
    // Held until tshark is done, so a link that is still running would block on its next read or
    // write. The flag tells which end was wrapped: at a client the sent bytes are the requests, at
    // a server they are the replies.
    std::lock_guard lock(rec.mutex);
    auto frames = [](std::span<const std::uint8_t> stream) {
        std::vector<std::vector<std::uint8_t>> out;
        // A length of 0 ends the loop, and any bytes still left are dropped.
        while (const std::size_t n = tpkt_frame_length(stream)) {
            out.emplace_back(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n));
            stream = stream.subspan(n);
        }
        return out;
    };
    const auto requests = frames(client_side ? rec.sent : rec.received);
    const auto replies = frames(client_side ? rec.received : rec.sent);
    testing::TempDir dir;
    const auto text = dir.path() / "s7.txt";
    const auto pcap = dir.path() / "s7.pcap";
    {
        // The stream lives in its own block so that the file is flushed and closed before
        // text2pcap opens it.
        std::ofstream out(text);
        auto dump = [&](char direction, const std::vector<std::uint8_t>& frame) {
            out << direction << '\n';
            for (std::size_t i = 0; i < frame.size(); ++i) {
                // An offset of 0 starts a new packet in a text2pcap dump, so each frame counts
                // from 0 again. A frame of 22 bytes gives one line at 000000 with 16 bytes and one
                // at 000010 with the other 6.
                if (i % 16 == 0) out << (i == 0 ? "" : "\n") << fmt::format("{:06x}", i);
                out << fmt::format(" {:02x}", frame[i]);
            }
            out << "\n";
        };
        // Request i is followed by reply i. Running to the longer of the two lists keeps a last
        // request that got no reply.
        for (std::size_t i = 0; i < std::max(requests.size(), replies.size()); ++i) {
            if (i < requests.size()) dump('O', requests[i]);
            if (i < replies.size()) dump('I', replies[i]);
        }
    }
    testing::ChildProcess t2p({"text2pcap", "-q", "-D", "-T", "40000,102", text.string(), pcap.string()});
    // The text is returned as if it were a decoded line, so the comparison in the test fails and
    // shows the cause.
    if (!t2p.started() || t2p.exit_status(kToolWait) != 0) return {"text2pcap failed"};
    testing::ChildProcess reader({"tshark", "-r", pcap.string(), "-T", "fields", "-E", "separator=|", "-e",
                                  "s7comm.header.rosctr", "-e", "s7comm.param.func", "-e", "s7comm.param.itemcount",
                                  "-e", "s7comm.param.item.transp_size", "-e", "s7comm.data.transportsize", "-e",
                                  "_ws.malformed"},
                                 testing::ChildProcess::Stdio::Piped);
    // One line per frame with six columns, in the order of the -e options. A read request of one
    // BYTE item looks like "1|0x04|1|2||", where the last two columns, data size and malformed
    // mark, are empty.
    std::vector<std::string> lines;
    while (auto line = reader.read_line(kToolWait)) lines.push_back(*line);
    return lines;
}

// Both programs are needed, one to build the capture and one to decode it.
std::optional<std::string> missing_tshark() {
    if (!testing::have_program("tshark") || !testing::have_program("text2pcap"))
        return "tshark and text2pcap are not installed: run scripts/deps";
    return std::nullopt;
}

// Every line's fields checked against the expected ones: no frame is malformed.
void expect_decoded(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    // Checked on all lines, including the connection frames that the loop below leaves out.
    for (const auto& l : lines) EXPECT_EQ(l.find("Malformed"), std::string::npos) << l;
    std::vector<std::string> got;
    for (const auto& l : lines) {
        if (l.empty() || l.front() == '|') continue;  // COTP connection frames carry no S7 PDU
        // Cuts off the malformed column, which was checked above. "1|0x04|1|2||" becomes
        // "1|0x04|1|2|", the form used in the expected lists.
        got.push_back(l.substr(0, l.find_last_of('|')));
    }
    EXPECT_EQ(got, want);
}

// Checks our client from three sides: the values it decodes from the server, the server's memory
// after the writes, and the frames as an independent dissector sees them.
TEST(Snap7Interop, OurClientReadsAndWritesTheSnap7Server) {
    if (auto why = missing_snap7()) WB_MISSING_PEER(*why);
    const std::uint16_t port = testing::free_loopback_port();
    auto peer = start_peer("server", port);
    ASSERT_TRUE(peer.started());
    // The connection is made after this line has arrived, so the test does not race the server's
    // start.
    ASSERT_EQ(peer.read_line(kToolWait), std::optional<std::string>("ready"));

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
    if (auto why = missing_tshark()) WB_MISSING_PEER(*why);
    auto link = connect_to(rt, port);
    ASSERT_NE(link, nullptr);
    auto rec = std::make_shared<Recording>();
    // Wrapped before the session opens, so that the recording starts with the connection request.
    // Starting later would lose frames from the expected list.
    CommPtr recorded = std::make_unique<RecordingComm>(std::move(link), rec);
    auto opened = rt.run(siemens_system().open_session(std::move(recorded), config));
    ASSERT_TRUE(opened) << to_string(opened.error());
    // The common session interface does not show the negotiated PDU size, so the test needs the
    // concrete type.
    auto* iso = dynamic_cast<SiemensIsoSession*>(opened->get());
    ASSERT_NE(iso, nullptr);
    EXPECT_EQ(iso->link().pdu_size(), 480);

    auto values = rt.run((*opened)->poll());
    EXPECT_EQ(shown(values, "db"), "-300");
    EXPECT_EQ(shown(values, "m"), "true");
    EXPECT_EQ(shown(values, "in"), "42");
    // The timer word is taken as a plain number, 0x1234 = 4660, with no conversion to a time.
    EXPECT_EQ(shown(values, "t0"), "4660");
    EXPECT_EQ(shown(values, "c0"), "7");

    std::vector<WriteRequest> writes{write_request("db", 555), write_request("m", false), write_request("out", 0xBEEF),
                                     write_request("t0", 0x0100), write_request("c0", 9)};
    auto written = rt.run((*opened)->write_values(writes));
    ASSERT_TRUE(written) << to_string(written.error());

    // Asks the server process for its memory. This is a second way to see the writes, apart from
    // reading them back through the same client code.
    peer.write_line("dump");
    const auto dump_line = peer.read_line(kToolWait);
    ASSERT_TRUE(dump_line);
    const json dump = json::parse(*dump_line);
    // The dump is hex text with two digits per byte, so position 4 is byte 2 of the block, and 555
    // is 0x022B.
    EXPECT_EQ(dump["db1"].get<std::string>().substr(4, 4), "022b");
    // Position 20 is byte 10. Bit 4 was the one set bit in it, so clearing it leaves 00.
    EXPECT_EQ(dump["mk"].get<std::string>().substr(20, 2), "00");
    EXPECT_EQ(dump["pa"].get<std::string>().substr(0, 4), "beef");
    EXPECT_EQ(dump["tm"].get<std::string>().substr(0, 4), "0100");
    EXPECT_EQ(dump["ct"].get<std::string>().substr(0, 4), "0009");

    // Setup, six reads (one item each, BYTE or element sizes), five writes.
    expect_decoded(tshark_lines(*rec, true),
                   {"1|0xf0|||", "3|0xf0|||",
                    "1|0x04|1|2|", "3|0x04|1||0x04", "1|0x04|1|2|", "3|0x04|1||0x04", "1|0x04|1|2|", "3|0x04|1||0x04",
                    "1|0x04|1|2|", "3|0x04|1||0x04", "1|0x04|1|29|", "3|0x04|1||0x09", "1|0x04|1|28|", "3|0x04|1||0x09",
                    "1|0x05|1|2|0x04", "3|0x05|1||", "1|0x05|1|2|0x04", "3|0x05|1||", "1|0x05|1|2|0x04", "3|0x05|1||",
                    "1|0x05|1|29|0x09", "3|0x05|1||", "1|0x05|1|28|0x09", "3|0x05|1||"});
}

// The roles are reversed here: the peer drives the requests and our simulator answers. The results
// are checked in the peer's report, in the simulator's own values and in the recorded frames.
TEST(Snap7Interop, Snap7ClientReadsAndWritesOurSimulator) {
    if (auto why = missing_snap7()) WB_MISSING_PEER(*why);
    // The server has to run on the runtime's threads, since the test thread blocks while it waits
    // for the peer's line.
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
    // Gives the block a starting value that differs from the -300 expected at the end, so that
    // result can only come from the peer's write.
    ASSERT_TRUE(server->write_value(write_request("db", 0x0102)));
    // Port 0 lets the system choose a free port, which is read back below and handed to the peer.
    auto listener = rt.run(CommTcpServerConnector::bind(0, CommLog::make()));
    ASSERT_TRUE(listener);
    const std::uint16_t port = (*listener)->port();
    // Shared because the accept function keeps using the listener while the test still needs it
    // for closing.
    std::shared_ptr<CommListener> shared(std::move(*listener));
    testing::Tasks tasks;
    if (auto why = missing_tshark()) WB_MISSING_PEER(*why);
    auto rec = std::make_shared<Recording>();
    // Wraps each accepted link, so the server side is what gets recorded. All links go into one
    // recording, which would mix their bytes if two clients were connected at once. The captures
    // live in the function object and not in the coroutine, so the object has to outlast a pending
    // accept.
    std::function<Task<CommResult<CommPtr>>()> accept = [shared, rec]() -> Task<CommResult<CommPtr>> {
        auto link = co_await shared->accept();
        if (!link) co_return link;
        CommPtr recorded = std::make_unique<RecordingComm>(std::move(*link), rec);
        co_return recorded;
    };
    testing::serve_each_client(tasks, rt.executor(), std::move(accept), server);

    auto peer = start_peer("client", port);
    ASSERT_TRUE(peer.started());
    const auto line = peer.read_line(kToolWait);
    ASSERT_TRUE(line);
    const json out = json::parse(*line);
    // Checked first, and with the whole report as the message, because the fields below would be
    // missing after a failure in the peer.
    ASSERT_FALSE(out.contains("error")) << out.dump();
    EXPECT_EQ(out["pdu"], 480);
    // Six bytes of the block: FE D4 at bytes 2 and 3 is -300, the value at the address of "db".
    EXPECT_EQ(out["db"], "0000fed40000");
    EXPECT_EQ(out["tm"], "000012340000");
    EXPECT_EQ(out["ct"], "0007");
    EXPECT_EQ(out["multi"], json::parse(R"(["fed400", "10", "1234", "0007"])"));
    EXPECT_EQ(out["writemulti"], json::parse("[0, 0]"));
    EXPECT_EQ(out["pa"], "aabb");
    EXPECT_EQ(out["db3"], "005a");
    EXPECT_EQ(out["big"], 1000);
    EXPECT_GT(out["szl"].get<int>(), 0);

    // Reads the simulator's variables directly, without the network. The raw bytes in the report
    // must decode to matching values: AABB is 43707 and 5A is 90.
    const auto device = server->read_values();
    EXPECT_EQ(shown(device, "db"), "-300");
    EXPECT_EQ(shown(device, "pa"), "43707");
    EXPECT_EQ(shown(device, "db3"), "90");
    EXPECT_EQ(shown(device, "m"), "true");
    // Closing the listener comes first, so that no new client is taken, and then the serving tasks
    // are stopped. After that nothing appends to the recording, which is read next.
    shared->close();
    rt.run(tasks.stop());

    const auto lines = tshark_lines(*rec, false);
    // The peer decides which requests it sends and in what order, so the test looks for single
    // lines and does not compare the whole list.
    for (const auto& l : lines) EXPECT_EQ(l.find("Malformed"), std::string::npos) << l;
    // The multi-item read and write as the dissector sees them.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "1|0x04|4|2,2,29,28||"), lines.end());
    // The data sizes come back in the order of the items: the two BYTE items with 0x04, then the
    // timer and the counter with 0x09.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "3|0x04|4||0x04,0x04,0x09,0x09|"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "1|0x05|2|2,2|0x04,0x04|"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "3|0x05|2|||"), lines.end());
}


// With our code on both ends, a mistake shared by client and simulator would cancel out in the
// values. The dissector is the independent judge here.
TEST(Snap7Interop, OurClientAndOurSimulatorAsTsharkDecodesThem) {
    if (auto why = missing_tshark()) WB_MISSING_PEER(*why);
    testing::Runtime rt(2);
    IoConfig config;
    config.comm_type = CommType::TcpServer;
    // The three variables need three reads. The 300 bytes of "big" exceed the 200 at which the
    // poller stops joining neighbours, yet they fit a PDU of 480 and so stay in one request.
    config.variables = {var("db", "Int16 BigEndian", 16, "DataBlock", "2", "1"),
                        var("t5", "UInt16 BigEndian", 16, "Timer", "5"),
                        var("big", "Bytes", 8 * 300, "DataBlock", "0", "2")};
    auto server = siemens_system().create_server(config, request_log_new()).value();
    auto listener = rt.run(CommTcpServerConnector::bind(0, CommLog::make()));
    ASSERT_TRUE(listener);
    const std::uint16_t port = (*listener)->port();
    std::shared_ptr<CommListener> shared(std::move(*listener));
    testing::Tasks tasks;
    testing::serve_each_client(tasks, rt.executor(), [shared]() { return shared->accept(); }, server);

    auto link = connect_to(rt, port);
    ASSERT_NE(link, nullptr);
    auto rec = std::make_shared<Recording>();
    CommPtr recorded = std::make_unique<RecordingComm>(std::move(link), rec);
    // The client uses the same variables and settings as the server, with just the link type
    // changed.
    IoConfig client = config;
    client.comm_type = CommType::TcpClient;
    auto opened = rt.run(siemens_system().open_session(std::move(recorded), client));
    ASSERT_TRUE(opened) << to_string(opened.error());
    auto values = rt.run((*opened)->poll());
    // Values come back in the order of config.variables, so index 2 is "big".
    EXPECT_TRUE(values.at(2).ok) << values.at(2).error;
    std::vector<WriteRequest> writes{write_request("t5", 5)};
    ASSERT_TRUE(rt.run((*opened)->write_values(writes)));
    shared->close();
    rt.run(tasks.stop());

    // Setup, then the reads of "db", "t5" and "big", then the write of "t5". The timer uses its
    // element size 29 with data size 0x09 in both directions, where the data blocks use BYTE with
    // 0x04.
    expect_decoded(tshark_lines(*rec, true),
                   {"1|0xf0|||", "3|0xf0|||", "1|0x04|1|2|", "3|0x04|1||0x04", "1|0x04|1|29|", "3|0x04|1||0x09",
                    "1|0x04|1|2|", "3|0x04|1||0x04", "1|0x05|1|29|0x09", "3|0x05|1||"});
}

}  // namespace
}  // namespace wb::io::siemens
