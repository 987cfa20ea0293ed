// Programs written by others against our ADS simulator: node-ads reads and writes by index group
// and by symbol name (handles asked for with 0xF003 and released with 0xF006 when it ends, names
// in any case, the read length 0xFFFFFFFF other clients ask handles with and the handle, size and
// type name they read from its answer), reads zeros where no
// variable lives, gets refused Reads and ReadWrites in their full layout and is refused a
// notification; tshark's AMS dissector reads captures of node-ads and of our own client with our
// simulator, every header field as we wrote it and nothing malformed.

#include "served_sim.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/io/ads/ams.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/links.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

namespace wb::io::ads {
namespace {

const std::filesystem::path kNodeDir = WB_NODE_DIR;
const std::filesystem::path kPeersDir = WB_ADS_PEERS_DIR;

VariableDef var(std::string name, std::string type, std::uint32_t bits, std::string group = "",
                std::string offset = "") {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    if (!group.empty()) v.parameters["AdsIndexGroup"] = group;
    if (!offset.empty()) v.parameters["AdsIndexOffset"] = offset;
    return v;
}


using Pdu = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;  // cmd, flags, invoke, length

// The AMS headers of both directions of a recording, cut with our own framing.
std::vector<Pdu> recorded_pdus(const std::vector<testing::TcpSegment>& segments) {
    std::vector<Pdu> out;
    for (bool from_client : {true, false}) {
        std::vector<std::uint8_t> stream;
        for (const auto& s : segments)
            if (s.from_client == from_client) stream.insert(stream.end(), s.bytes.begin(), s.bytes.end());
        std::size_t at = 0;
        while (stream.size() - at >= kAmsTcpPrefixSize + kAmsHeaderSize) {
            const auto frame = std::span<const std::uint8_t>(stream).subspan(at);
            const std::uint32_t length = ams_prefix_length(frame);
            const auto packet = frame.subspan(kAmsTcpPrefixSize);
            out.emplace_back(ams_command(packet), packet[18] | packet[19] << 8, ams_invoke_id(packet),
                             packet[20] | packet[21] << 8 | packet[22] << 16 | packet[23] << 24);
            at += kAmsTcpPrefixSize + length;
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The answers to Reads and ReadWrites that were refused (result not 0), as (command, data length,
// length field), from the simulator's side of a recording.
std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> refused_reads(
    const std::vector<testing::TcpSegment>& segments) {
    std::vector<std::uint8_t> stream;
    for (const auto& s : segments)
        if (!s.from_client) stream.insert(stream.end(), s.bytes.begin(), s.bytes.end());
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> out;
    std::size_t at = 0;
    while (stream.size() - at >= kAmsTcpPrefixSize + kAmsHeaderSize) {
        const auto frame = std::span<const std::uint8_t>(stream).subspan(at);
        const std::uint32_t length = ams_prefix_length(frame);
        const auto packet = frame.subspan(kAmsTcpPrefixSize, std::min<std::size_t>(length, frame.size() - kAmsTcpPrefixSize));
        const auto data = ams_packet_data(packet);
        const std::uint32_t command = ams_command(packet);
        ByteReader r(data);
        const std::uint32_t result = r.u32le();
        const std::uint32_t declared = r.u32le();
        if ((command == kAdsRead || command == kAdsReadWrite) && result != 0)
            out.emplace_back(command, static_cast<std::uint32_t>(data.size()), declared);
        at += kAmsTcpPrefixSize + length;
    }
    return out;
}

std::string run_text(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
    return out;
}

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, at)) parts.push_back(part);
    return parts;
}

// What tshark's AMS dissector reads in the capture of `segments`: the same headers, nothing
// malformed.
void expect_tshark_reads(const std::vector<testing::TcpSegment>& segments, const std::string& what) {
    if (!testing::have_program("tshark")) WB_MISSING_PEER("tshark is not installed");
    testing::TempDir dir;
    const std::string path = (dir.path() / (what + ".pcap")).string();
    testing::write_tcp_pcap(path, 48898, segments);
    const std::string fields = run_text("tshark -n -r " + path +
                                        " -Y ams -T fields -E separator=/t -e ams.cmdid -e ams.stateflags"
                                        " -e ams.invokeid -e ams.cbdata 2>/dev/null");
    std::vector<Pdu> seen;
    for (const auto& line : split(fields, '\n')) {
        const auto cols = split(line, '\t');
        ASSERT_EQ(cols.size(), 4u) << line;
        const auto cmds = split(cols[0], ',');
        const auto flags = split(cols[1], ',');
        const auto invokes = split(cols[2], ',');
        const auto lengths = split(cols[3], ',');
        ASSERT_EQ(cmds.size(), flags.size()) << line;
        ASSERT_EQ(cmds.size(), invokes.size()) << line;
        ASSERT_EQ(cmds.size(), lengths.size()) << line;
        for (std::size_t i = 0; i < cmds.size(); ++i)
            seen.emplace_back(std::stoul(cmds[i], nullptr, 0), std::stoul(flags[i], nullptr, 0),
                              std::stoul(invokes[i], nullptr, 0), std::stoul(lengths[i], nullptr, 0));
    }
    std::sort(seen.begin(), seen.end());
    const auto want = recorded_pdus(segments);
    EXPECT_GT(want.size(), 4u) << what;
    EXPECT_EQ(seen, want) << what;
    const std::string malformed = run_text("tshark -n -r " + path + " -Y _ws.malformed 2>/dev/null");
    EXPECT_EQ(malformed, "") << what;
}

TEST(NodeAdsInterop, ReadsWritesAndSymbolsAgainstOurSimulator) {
    if (!testing::have_program("node")) WB_MISSING_PEER("node is not installed");
    ASSERT_TRUE(std::filesystem::exists(kNodeDir / "node_modules" / "node-ads"))
        << "testenv/node has no node_modules/node-ads: scripts/deps runs npm ci there";

    IoConfig config;
    config.variables = {var("w0", "UInt16 LittleEndian", 16, "16416", "0"),
                        var("w2", "UInt16 LittleEndian", 16, "16416", "2"),
                        var("MAIN.counter", "Int32 LittleEndian", 32)};
    auto recording = std::make_shared<testing::TcpRecording>();
    test::ServedSimulator sim(config, recording);
    ASSERT_TRUE(sim.ready());
    WriteRequest set;
    set.name = "w0";
    set.value = 4660;
    ASSERT_TRUE(sim.server->write_value(set));
    set.name = "MAIN.counter";
    set.value = 123456;
    ASSERT_TRUE(sim.server->write_value(set));

    testing::ChildProcess node({"env", "NODE_PATH=" + (kNodeDir / "node_modules").string(), "node",
                                (kPeersDir / "node_ads_peer.js").string(), std::to_string(sim.port)},
                               testing::ChildProcess::Stdio::Piped);
    ASSERT_TRUE(node.started());
    std::map<std::string, nlohmann::json> steps;
    while (auto line = node.read_line()) {
        auto j = nlohmann::json::parse(*line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << *line;
        steps[j.value("step", "")] = j;
        if (j["step"] == "done" || j["step"] == "error") break;
    }
    EXPECT_EQ(node.exit_status(), 0);
    ASSERT_TRUE(steps.contains("done")) << nlohmann::json(steps).dump();

    EXPECT_EQ(steps["info"]["error"], nullptr);
    EXPECT_EQ(steps["info"]["result"]["majorVersion"], 3);
    EXPECT_EQ(steps["info"]["result"]["minorVersion"], 1);
    EXPECT_EQ(steps["info"]["result"]["versionBuild"], 4024);
    EXPECT_EQ(steps["info"]["result"]["deviceName"], "WireBench ADS");
    EXPECT_EQ(steps["state"]["result"]["adsState"], 5);
    EXPECT_EQ(steps["state"]["result"]["deviceState"], 0);
    EXPECT_EQ(steps["readGroup"]["result"]["value"], 4660);
    EXPECT_EQ(steps["writeGroup"]["error"], nullptr);
    EXPECT_EQ(steps["readSymbol"]["result"]["value"], 123456);
    EXPECT_EQ(steps["writeSymbol"]["error"], nullptr);
    // node-ads's own texts of 0x710 and 0x701.
    EXPECT_EQ(steps["readUnknown"]["error"], "symbol not found");
    EXPECT_EQ(steps["notify"]["error"], "Service is not supported by server");
    EXPECT_EQ(steps["readOtherCase"]["error"], nullptr);
    EXPECT_EQ(steps["readOtherCase"]["result"]["value"], -77);
    EXPECT_EQ(steps["handleAnyLength"]["error"], nullptr);
    EXPECT_EQ(steps["handleAnyLength"]["result"],
              (nlohmann::json{{"handle", 0x1000}, {"size", 4}, {"decoration", 0}, {"type", "DINT"}, {"terminated", true},
                              {"length", 19}}));
    EXPECT_EQ(steps["readByHandle"]["result"]["value"], -77);
    EXPECT_EQ(steps["handleUnknownAnyLength"]["error"], "symbol not found");
    EXPECT_EQ(steps["readUnknownHandle"]["error"], "symbol not found");
    EXPECT_EQ(steps["readWriteTooLong"]["error"], "invalid parameter value(s)");
    EXPECT_EQ(steps["readEmptyGroup"]["error"], nullptr);
    EXPECT_EQ(steps["readEmptyGroup"]["result"]["value"], 0);

    std::map<std::string, nlohmann::json> device;
    for (const auto& v : sim.server->read_values()) device[v.name] = v.value;
    EXPECT_EQ(device["w2"], 515);
    EXPECT_EQ(device["MAIN.counter"], -77);

    // Every handle it was given (one per symbol access) went back with a Write to 0xF006: the
    // Writes it made are its two value writes plus one per handle lookup that succeeded.
    std::map<std::string, int> commands;
    for (const auto& row : sim.log->rows()) commands[row.cells.at(1)] += 1;
    // readSymbol, writeSymbol, readUnknown, readOtherCase, the two handles asked by hand, readWriteTooLong
    EXPECT_EQ(commands["0x09"], 7);
    EXPECT_EQ(commands["0x03"], 2 + 3);
    EXPECT_EQ(commands["0x06"], 1);

    const auto segments = recording->segments();
    // Each refusal of a Read or ReadWrite carried the result and a length of 0, never the result
    // alone.
    using Refused = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
    EXPECT_EQ(refused_reads(segments),
              (std::vector<Refused>{{kAdsReadWrite, 8, 0}, {kAdsReadWrite, 8, 0}, {kAdsRead, 8, 0}, {kAdsReadWrite, 8, 0}}));
    expect_tshark_reads(segments, "node-ads");
}

TEST(TsharkInterop, ReadsOurClientWithOurSimulator) {
    IoConfig config;
    config.variables = {var("w0", "UInt16 LittleEndian", 16, "16416", "0"), var("MAIN.x", "Int32 LittleEndian", 32)};
    config.settings = {{"sourceAmsNetId", "10.0.0.1.1.1"}, {"targetAmsNetId", "5.1.2.3.1.1"}};
    auto recording = std::make_shared<testing::TcpRecording>();
    test::ServedSimulator sim(config, recording, true);
    ASSERT_TRUE(sim.ready());
    const bool done = testing::run_task_void([&]() -> Task<void> {
        nlohmann::json settings = {{"hostname", "127.0.0.1"}, {"port", sim.port}};
        auto link = co_await testing::connect_link(tcp_client_factory(), settings);
        CO_ASSERT_TRUE(link.has_value());
        CommPtr recorded = std::make_unique<testing::RecordingComm>(std::move(*link), recording, true, true);
        auto session = co_await ads_system().open_session(std::move(recorded), config);
        CO_ASSERT_TRUE(session.has_value());
        for (int i = 0; i < 3; ++i) {
            auto values = co_await (*session)->poll();
            EXPECT_TRUE(values.at(1).ok) << values.at(1).error;
        }
        std::vector<WriteRequest> writes(1);
        writes[0].name = "MAIN.x";
        writes[0].value = 5;
        auto wrote = co_await (*session)->write_values(std::move(writes));
        EXPECT_TRUE(wrote.has_value());
        co_await (*session)->close();
    });
    ASSERT_TRUE(done);
    const auto segments = recording->segments();
    expect_tshark_reads(segments, "our-client");
}

}  // namespace
}  // namespace wb::io::ads
