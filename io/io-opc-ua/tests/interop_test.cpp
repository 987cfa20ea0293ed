// The codec and the channel against npm node-opcua (testenv/node/opcua_peer.js): values that
// node-opcua encodes are decoded here field by field, values encoded here are decoded there,
// the status table is checked against node-opcua's list, and a live exchange runs against a
// node-opcua server with a None endpoint on loopback, captured and read by tshark.

#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/transport.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/free_port.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace wb;
using namespace wb::io::opcua;
using nlohmann::json;
namespace test = wb::testing;

namespace {

// Runs one codec and one channel against a second implementation, so an error shared by this
// code's own reader and writer still shows. The offline tests start the peer script in a short
// node run and compare its JSON, either with values decoded here or with a list built beside the
// encoded lines, matched by position. The live test keeps one runtime, one server process and one
// packet capture for its whole length. The capture has to be listening before the first connection
// and has to hold the last message before it is stopped and read.
const std::filesystem::path kNodeDir = WB_NODE_DIR;
const std::string kPeer = (kNodeDir / "opcua_peer.js").string();

bool node_opcua_installed() {
    return test::have_program("node") && std::filesystem::exists(kNodeDir / "node_modules" / "node-opcua");
}
constexpr const char* kNotInstalled = "node or testenv/node/node_modules/node-opcua missing: run scripts/deps";

// Reads two digits at a time, so a single digit left over at the end is dropped: "0a1" gives the
// one byte 0x0a. A pair that does not start like a hex number makes stoi throw.
Bytes from_hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Two lowercase digits for every byte, zero included, so results can be compared as text with the
// hex that the peer prints.
std::string to_hex(std::span<const std::uint8_t> b) {
    std::string out;
    for (auto x : b) out += fmt::format("{:02x}", x);
    return out;
}

// The whole standard output of a short node run.
std::optional<std::string> run_node(const std::vector<std::string>& args) {
    std::string cmd = "node";
    // Single quotes keep spaces in a path within one argument. An argument must therefore contain
    // no single quote itself.
    for (const auto& a : args) cmd += " '" + a + "'";
    // The pipe carries standard output; what node writes to standard error stays out of the text
    // that is parsed as JSON.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string text;
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    // A script that fails halfway may have printed part of its JSON, so a nonzero exit discards
    // the text instead of returning it.
    if (::pclose(p) != 0) return std::nullopt;
    return text;
}

// Has the shape of the peer's own description, because the tests compare whole JSON objects: a
// missing or additional key counts as a difference. The array flag is needed as the type id alone
// does not tell a scalar Int32 from an array of them.
json describe(const Variant& v) {
    return json{{"type", v.type_id()},
                {"array", std::holds_alternative<VariantArray>(v.value)},
                {"value", opcua_variant_to_json(v)}};
}

// Nests the value's description beside status and both timestamps, so a DataValue that decodes the
// right value with a wrong timestamp still differs.
json describe(const DataValue& dv) {
    return json{{"value", describe(dv.value)},
                {"status", dv.status},
                {"source", dv.source_timestamp},
                {"server", dv.server_timestamp}};
}

}  // namespace

TEST(OpcUaNodeOpcua, DecodesWhatNodeOpcuaEncodes) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    const auto out = run_node({kPeer, "cases"});
    ASSERT_TRUE(out.has_value());
    const json cases = json::parse(*out);
    // Without a lower bound, a shortened or empty case list would leave the loop below with little
    // or nothing to check.
    ASSERT_GT(cases.size(), 40u);
    // Collects the type ids that were really decoded, for the completeness check after the loop.
    std::set<std::uint8_t> variant_types;
    for (const auto& c : cases) {
        const std::string kind = c["kind"];
        const std::string name = c["name"];
        const Bytes bytes = from_hex(c["hex"].get<std::string>());
        UaReader r(bytes);
        // Adds kind, name and input bytes to each failure in this pass, as the assertions below do
        // not say which case they belong to.
        SCOPED_TRACE(kind + " " + name + " " + c["hex"].get<std::string>());
        if (kind == "variant") {
            auto v = r.read_variant();
            ASSERT_TRUE(v.has_value()) << opcua_error_text(v.error());
            EXPECT_EQ(describe(*v), c["expect"]);
            variant_types.insert(v->type_id());
            // Writing back gives node-opcua's bytes, except that dimensions are not written.
            ByteWriter w;
            write_variant(w, *v);
            // The first byte of a variant is its encoding byte. Where its 0x40 bit announces
            // dimensions, the bytes written back are shorter than the input, so the comparison is
            // left out for those cases.
            if (!(bytes[0] & 0x40)) EXPECT_EQ(to_hex(w.data()), c["hex"].get<std::string>());
            // A value this codec does not interpret must keep its raw content. That is everything
            // after the encoding byte, which is why the expected bytes start at index 1.
            if (const auto* u = std::get_if<UnsupportedValue>(&v->value))
                EXPECT_EQ(u->bytes, Bytes(bytes.begin() + 1, bytes.end()));
        } else if (kind == "datavalue") {
            auto dv = r.read_data_value();
            ASSERT_TRUE(dv.has_value()) << opcua_error_text(dv.error());
            EXPECT_EQ(describe(*dv), c["expect"]);
        } else if (kind == "nodeid") {
            auto id = r.read_node_id();
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(opcua_node_id_text(*id), c["expect"].get<std::string>());
            ByteWriter w;
            write_node_id(w, *id);
            // Byte equality is stricter than equal ids: a NodeId has several valid encodings, and
            // the writer has to pick the same one as node-opcua.
            EXPECT_EQ(w.data(), bytes);
        } else if (kind == "expanded") {
            auto id = r.read_expanded_node_id();
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(opcua_node_id_text(*id), c["expect"].get<std::string>());
        } else if (kind == "extension") {
            auto e = r.read_extension_object();
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(opcua_node_id_text(e->type_id), c["expect"]["type"].get<std::string>());
            // A null body and an empty body are different things: null must decode to no body at
            // all, while an empty hex string expects a body of zero bytes.
            if (c["expect"]["body"].is_null()) {
                EXPECT_FALSE(e->body.has_value());
            } else {
                ASSERT_TRUE(e->body.has_value());
                EXPECT_EQ(to_hex(*e->body), c["expect"]["body"].get<std::string>());
            }
            ByteWriter w;
            write_extension_object(w, *e);
            EXPECT_EQ(w.data(), bytes);
        } else if (kind == "diagnostic") {
            // Diagnostics are read past and not kept, so the proof that they were understood is
            // that the reader ends exactly at the end of the input.
            auto d = r.skip_diagnostic_info();
            ASSERT_TRUE(d.has_value());
        }
        // Holds for every kind. It catches a decoder that returns the right value but stops early,
        // and also a kind that no branch above handles, since its bytes would remain unread.
        EXPECT_EQ(r.remaining(), 0u);
    }
    // Every built-in type but Variant itself (which unwraps) came as a scalar.
    for (std::uint8_t t = 0; t <= 25; ++t)
        if (t != 24) EXPECT_TRUE(variant_types.contains(t)) << "type " << int(t);
}

// Writes each value as a line of kind and hex into one file, lets the peer decode the file, and
// compares its answers by position. The expected entries are built from the same values in the
// same loops, so lines and expectations must be added together.
TEST(OpcUaNodeOpcua, NodeOpcuaDecodesWhatWeEncode) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    // The bytes are in encoded order, where the first three groups are little-endian: 91 2B 96 72
    // is the text group 72962B91, 75 FA is FA75 and E6 4A is 4AE6. The last eight bytes stand as
    // written. The text GUID in the NodeId list below is this same value.
    const Guid guid{0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63};
    // Chosen for edges: an absent string beside a present one, an unsigned value above the signed
    // 64-bit range, numeric ids that need one byte and more than two, a string id holding the
    // separators of the text form, and arrays that are mixed or empty.
    const std::vector<Variant> variants = {
        Variant{},
        Variant(false),
        Variant(std::int8_t{-7}),
        Variant(std::uint8_t{200}),
        Variant(std::int16_t{-300}),
        Variant(std::uint16_t{60000}),
        Variant(std::int32_t{-70000}),
        Variant(std::uint32_t{4000000000u}),
        Variant(std::int64_t{-9000000000000000000}),
        Variant(std::uint64_t{18000000000000000000ull}),
        Variant(-2.5f),
        Variant(6.02214076e23),
        Variant(std::optional<std::string>("Ünïcode ✓")),
        Variant(std::optional<std::string>()),
        Variant(DateTime{116444736000000000 + 17159346152500000}),
        Variant(guid),
        Variant(std::optional<Bytes>(Bytes{0, 127, 255})),
        Variant(NodeId{0, std::uint32_t{85}}),
        Variant(NodeId{2, std::uint32_t{70000}}),
        Variant(NodeId{3, std::string("a=b;c")}),
        Variant(NodeId{4, guid}),
        Variant(NodeId{5, Bytes{9, 8, 7}}),
        Variant(StatusCode{0x80340000}),
        Variant(QualifiedName{2, "Speed"}),
        Variant(LocalizedText{"de", "Drehzahl"}),
        Variant(LocalizedText{std::nullopt, "t"}),
        Variant(VariantArray{6, {Variant(std::int32_t{1}), Variant(std::int32_t{-1})}}),
        Variant(VariantArray{12, {Variant(std::optional<std::string>("x")), Variant(std::optional<std::string>())}}),
        Variant(VariantArray{24, {Variant(true), Variant(1.5)}}),
        Variant(VariantArray{11, {}}),
    };
    std::vector<json> expected;
    std::string lines;
    for (const auto& v : variants) {
        ByteWriter w;
        write_variant(w, v);
        lines += "variant " + to_hex(w.data()) + "\n";
        // The consumed count makes the peer confirm that it read the whole encoding; a value
        // decoded from only the first part of the bytes would otherwise pass.
        expected.push_back(json{{"described", describe(v)}, {"consumed", w.size()}});
    }
    // The writer's DataValue carries the value alone.
    for (const auto& v : {Variant(std::int32_t{7}), Variant{}}) {
        ByteWriter w;
        // With status and both timestamps zero, the expected description built below holds zeros
        // too, which is what the peer must report for fields that were not sent.
        write_data_value(w, DataValue{v, 0, 0, 0});
        lines += "datavalue " + to_hex(w.data()) + "\n";
        expected.push_back(json{{"described", describe(DataValue{v, 0, 0, 0})}, {"consumed", w.size()}});
    }
    // The numeric ids sit on the borders between encodings: 255 is the last that fits the two-byte
    // form, 256 the first that needs four bytes, ns=255;i=65535 the last that fits in four, and
    // ns=256 forces the full numeric form.
    for (const auto* text : {"i=0", "i=255", "i=256", "ns=255;i=65535", "ns=256;i=1", "ns=1;s=", "g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", "ns=9;b=AQID"}) {
        ByteWriter w;
        write_node_id(w, *opcua_parse_node_id(text));
        lines += "nodeid " + to_hex(w.data()) + "\n";
        expected.push_back(json{{"described", text}, {"consumed", w.size()}});
    }
    test::TempDir dir;
    const auto file = dir.path() / "ours.txt";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before node opens it.
    std::ofstream(file) << lines;
    const auto out = run_node({kPeer, "decode", file.string()});
    ASSERT_TRUE(out.has_value());
    const json decoded = json::parse(*out);
    // Must hold before the loop, which indexes the peer's list with positions of the expected one.
    ASSERT_EQ(decoded.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(decoded[i], expected[i]) << "line " << i;
}

// Compares in both directions: equal counts, and each entry here found there by code and name.
// With distinct codes in the table, neither side can then hold a code that the other lacks.
TEST(OpcUaNodeOpcua, StatusTableMatchesNodeOpcua) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    const auto out = run_node({kPeer, "status"});
    ASSERT_TRUE(out.has_value());
    // One code may have several names in the peer's list, so names are gathered in a set and a
    // match with one of them is enough.
    std::map<std::uint32_t, std::set<std::string>> theirs;
    for (const auto& row : json::parse(*out)) {
        const auto code = row[0].get<std::uint32_t>();
        // Keeps rows whose low 16 bits are zero: 0x80340000 is kept, while a value such as
        // 0x80340001 would be left out.
        if ((code & 0xFFFF) == 0) theirs[code].insert(row[1].get<std::string>());
    }
    EXPECT_EQ(theirs.size(), opcua_status_table().size());
    for (const auto& e : opcua_status_table()) {
        // Checked first because the map's index operator on the next line would insert an empty
        // set for an unknown code.
        ASSERT_TRUE(theirs.contains(e.code)) << e.name;
        EXPECT_TRUE(theirs[e.code].contains(std::string(e.name))) << e.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Live against a node-opcua server

namespace {

constexpr std::uint32_t kGetEndpointsRequest = 428;
constexpr std::uint32_t kGetEndpointsResponse = 431;
constexpr std::uint32_t kReadRequest = 631;

// Builds the service body without its own type id, which is handed to opcua_send_request
// separately. The number of URIs written must equal the count written in front of them, or the
// server would misread what follows.
Bytes get_endpoints_request(const std::string& url, std::size_t padding_uris = 0) {
    ByteWriter w;
    opcua_request_header(w, NodeId{}, 1, 10000);
    write_string(w, std::string_view(url));
    write_i32(w, 0);  // localeIds
    // profileUris: an empty list, or the binary TCP profile so many times over that the request
    // spans several chunks.
    write_i32(w, static_cast<std::int32_t>(padding_uris));
    // Each entry takes 69 bytes, 4 for the length and 65 for the text. The 300 entries used below
    // come to 20,700 bytes, which needs at least three chunks at a limit of 8192.
    for (std::size_t i = 0; i < padding_uris; ++i)
        write_string(w, "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
    return w.take();
}

// A Read of a single node under an empty session token. The fields have no tags, so their order
// and widths are the whole format; the count of 1 covers the four fields after it.
Bytes read_request() {
    ByteWriter w;
    opcua_request_header(w, NodeId{}, 10, 10000);
    write_f64(w, 0);
    write_u32(w, 0);
    write_i32(w, 1);
    write_node_id(w, NodeId{0, std::uint32_t{2258}});
    write_u32(w, 13);
    write_string(w, std::optional<std::string>{});
    write_qualified_name(w, QualifiedName{});
    return w.take();
}

// The connector is a local of this coroutine, so it stays alive in the frame while the connection
// attempt is suspended.
Task<CommResult<CommPtr>> connect_to(std::uint16_t port) {
    CommTcpClientConnector connector("127.0.0.1", port, 5000, CommLog::make());
    co_return co_await connector.connect();
}

// tcpdump on loopback for one port, until stopped.
struct Capture {
    // The order of the members matters: the file path is built from the directory, and the
    // process, declared later, is destroyed before the directory it writes into.
    test::TempDir dir;
    std::filesystem::path file = dir.path() / "opcua.pcap";
    test::ChildProcess proc;
    // Stays false when tcpdump is not there, exits early or never reports that it listens; the
    // test looks at nothing else.
    bool ready = false;

    // Returns once tcpdump has printed that it listens, since packets sent earlier would be
    // missing from the file. It polls the log up to 2000 times with 5 ms between, so it gives up
    // after roughly ten seconds.
    explicit Capture(std::uint16_t port) {
        if (!test::have_program("tcpdump")) return;
        const auto log = dir.path() / "stderr";
        // With exec, tcpdump takes the place of the shell, so stopping the process reaches tcpdump
        // itself. Packets are written as they arrive, which lets the file be read during the
        // capture.
        proc = test::ChildProcess({"sh", "-c",
                                   fmt::format("exec tcpdump -i lo -nn -U --immediate-mode -Z root -s 0 -w {} tcp port {} 2>{}",
                                               file.string(), port, log.string())});
        for (int i = 0; i < 2000 && proc.started(); ++i) {
            std::ifstream in(log);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find("listening on") != std::string::npos) {
                ready = true;
                return;
            }
            // An exit before the listening line means the capture cannot start, so waiting out the
            // remaining turns would be pointless.
            if (proc.wait_exit(0)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

// The output of a shell command that must succeed (a filter tshark cannot read fails it).
std::string shell_output(const std::string& cmd, bool must_succeed = true) {
    std::string text;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    const int status = ::pclose(p);
    // Polling passes false, because a capture still being written may end in the middle of a
    // packet, and tshark reports that as a failure.
    if (must_succeed) EXPECT_EQ(status, 0) << cmd;
    return text;
}

// A lambda coroutine refers to its captures through the lambda object. Holding that object by
// value here keeps it alive until run has finished the task.
template <class F>
auto on(test::Runtime& rt, F make) {
    return rt.run(make());
}

std::size_t count_lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(OpcUaNodeOpcua, LiveExchangeWithANoneEndpoint) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    // One runtime for the whole exchange: the link lives on its context.
    test::Runtime rt;
    const std::uint16_t port = test::free_loopback_port();
    // Started before the server and the first connection, so that the HEL message is in the file.
    Capture capture(port);
    if (!capture.ready) WB_MISSING_PEER("tcpdump is not installed or could not listen on lo");

    // The server sends us chunks of at most 1024 bytes, so its replies come in many chunks.
    test::ChildProcess server({"node", kPeer, "server", std::to_string(port), "1024"}, test::ChildProcess::Stdio::Piped);
    ASSERT_TRUE(server.started());
    // node-opcua prints notes of its own before the line that says it listens.
    bool ready = false;
    // The time limit applies to each line, not to the whole start.
    while (auto line = server.read_line(std::chrono::seconds(120))) {
        if (line->starts_with("ready ")) {
            ready = true;
            break;
        }
    }
    ASSERT_TRUE(ready) << "node-opcua server did not start";
    const std::string url = fmt::format("opc.tcp://127.0.0.1:{}", port);

    // HEL, OPN, GetEndpoints (answered in many chunks), a long GetEndpoints sent in several
    // chunks, a Read without a session (a service fault), CLO.
    auto link = on(rt, [&]() -> Task<CommResult<CommPtr>> { co_return co_await connect_to(port); });
    ASSERT_TRUE(link.has_value()) << to_string(link.error());
    CommPtr comm = std::move(*link);
    auto channel = on(rt, [&]() -> Task<UaResult<SecureChannel>> {
        co_return co_await opcua_send_hello(url, std::move(comm));
    });
    ASSERT_TRUE(channel.has_value()) << opcua_error_text(channel.error());
    EXPECT_EQ(channel->send_limit, 8192u);
    EXPECT_EQ(channel->receive_limit, 8192u);
    auto opened = on(rt, [&]() -> Task<UaResult<void>> { co_return co_await opcua_open_channel(*channel); });
    ASSERT_TRUE(opened.has_value()) << opcua_error_text(opened.error());
    EXPECT_NE(channel->channel_id, 0u);

    // The first request fits one chunk and the second does not, so both ways of sending are taken
    // on the same channel.
    for (std::size_t padding : {std::size_t{0}, std::size_t{300}}) {
        const Bytes request = get_endpoints_request(url, padding);
        auto body = on(rt, [&]() -> Task<UaResult<Bytes>> {
            co_return co_await opcua_send_request(*channel, kGetEndpointsRequest, request);
        });
        ASSERT_TRUE(body.has_value()) << opcua_error_text(body.error());
        // The server puts at most 1024 bytes into a chunk, so a longer body must have been joined
        // from several.
        EXPECT_GT(body->size(), 1024u);
        auto r = opcua_check_response(*body, kGetEndpointsResponse);
        ASSERT_TRUE(r.has_value()) << opcua_error_text(r.error());
        auto endpoints = r->read_endpoint_descriptions();
        ASSERT_TRUE(endpoints.has_value()) << opcua_error_text(endpoints.error());
        ASSERT_FALSE(endpoints->empty());
        EXPECT_EQ(endpoints->front().security_policy_uri, std::string(kSecurityPolicyNone));
        EXPECT_EQ(endpoints->front().security_mode, 1u);
        EXPECT_FALSE(endpoints->front().user_identity_tokens.empty());
    }

    const Bytes read = read_request();
    auto fault = on(rt, [&]() -> Task<UaResult<Bytes>> {
        co_return co_await opcua_send_request(*channel, kReadRequest, read);
    });
    // The exchange itself succeeds even though the service failed: the fault is an ordinary reply
    // body, and opcua_check_response turns it into an error.
    ASSERT_TRUE(fault.has_value()) << opcua_error_text(fault.error());
    auto checked = opcua_check_response(*fault, 634);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, OpcUaError::Kind::ServiceFault);
    // Codes from 0x80000000 upward have the top bit set, which is the Bad severity.
    EXPECT_GE(checked.error().code, 0x80000000u) << opcua_error_text(checked.error());

    on(rt, [&]() -> Task<void> { co_await opcua_close_channel(*channel); });

    // An endpoint URL the server does not serve is refused with ERR.
    auto link2 = on(rt, [&]() -> Task<CommResult<CommPtr>> { co_return co_await connect_to(port); });
    ASSERT_TRUE(link2.has_value());
    CommPtr comm2 = std::move(*link2);
    auto refused = on(rt, [&]() -> Task<UaResult<SecureChannel>> {
        co_return co_await opcua_send_hello(url + "/nowhere/at/all", std::move(comm2));
    });
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(opcua_error_text(refused.error()).starts_with("protocol error: server ERR 0x")) << opcua_error_text(refused.error());

    server.stop();

    // tshark's dissector reads the capture: OPC UA messages, continuation chunks among them,
    // and no malformed packet. The capture is read once it holds the last message (the ERR).
    if (!test::have_program("tshark")) WB_MISSING_PEER("tshark is not installed");
    // The port is picked at run time, so tshark has to be told to read it as OPC UA.
    const std::string base = fmt::format("tshark -n -r {} -d tcp.port=={},opcua ", capture.file.string(), port);
    const std::string fields = base + "-Y opcua -T fields -e opcua.transport.type -e opcua.transport.chunk 2>/dev/null";
    std::function<bool()> holds_err = [&] { return shell_output(fields, false).find("ERR") != std::string::npos; };
    const bool complete = on(rt, [&]() -> Task<bool> { co_return co_await test::eventually(holds_err, std::chrono::seconds(30)); });
    // Stopped only after the ERR message has been seen in the file; the reads below then work on a
    // file that no longer grows.
    capture.proc.stop();
    ASSERT_TRUE(complete) << "the capture never showed the ERR message";
    const auto messages = shell_output(fields);
    EXPECT_NE(messages.find("HEL"), std::string::npos) << messages;
    EXPECT_NE(messages.find("ERR"), std::string::npos) << messages;
    EXPECT_NE(messages.find("CLO"), std::string::npos) << messages;
    // The fields are separated by a tab, and C marks a chunk that is not the last of its message.
    EXPECT_NE(messages.find("MSG\tC"), std::string::npos) << messages;
    // No output is the good result here, so the exit check in shell_output matters: a rejected
    // filter prints nothing either.
    const auto malformed = shell_output(base + "-Y '_ws.malformed || _ws.expert.severity >= error' 2>/dev/null");
    EXPECT_EQ(count_lines(malformed), 0u) << malformed;
}
