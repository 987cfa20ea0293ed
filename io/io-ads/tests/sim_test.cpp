// The ADS simulator: placement, every command and error answer as a table over its request
// handling, the serving loop's framing, request log and limits, our client against it over
// loopback TCP, and the driver conformance suite.

#include "served_sim.hpp"
#include "sim/ads_sim.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/io/ads/ams.hpp"
#include "wirebench/io/ads/system.hpp"
#include "wirebench/testing/driver_conformance.hpp"
#include "wirebench/testing/links.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace wb::io::ads {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An empty group or offset leaves that parameter out altogether, which is different from a
// parameter holding an empty text. A variable without AdsIndexGroup is placed as a symbol under
// its name and reached through a handle.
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

// Both net ids are literals in valid form, so the parse results are dereferenced without a check.
// The invoke id keeps its default here; frame() sets it where answers have to be told apart.
AmsPeer client_peer() {
    AmsPeer p;
    p.source = *parse_ams_net_id("10.0.0.1.1.1");
    p.target = *parse_ams_net_id("5.1.2.3.1.1");
    p.target_port = 851;
    p.source_port = 32905;
    return p;
}

// ads_sim_handle takes the AMS header and data without the TCP prefix, so the prefix is cut off
// the built request. The serving tests use frame() instead, which keeps it.
Bytes packet(std::uint16_t command, const Bytes& data) {
    const Bytes frame = ads_build_request(client_peer(), command, data);
    return Bytes(frame.begin() + kAmsTcpPrefixSize, frame.end());
}

// Writes the values as little-endian 32-bit words and then the tail unchanged. u32s({0, 2}, {0x22,
// 0x33}) gives ten bytes: four for the 0, four for the 2, then 22 33.
Bytes u32s(std::initializer_list<std::uint32_t> values, const Bytes& tail = {}) {
    ByteWriter w;
    for (auto v : values) w.u32le(v);
    w.bytes(tail);
    return w.take();
}

// The closing zero byte counts in the write length a request states: "MAIN.a" has 6 characters and
// is sent with length 7, ".MAIN.a" with length 8.
Bytes name_bytes(std::string_view s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// The seven variables cover each way of placing. 16416 is 0x4020, so a, b and blank share one area
// at offsets 0, 10 and 1; MAIN.a and .b have no group and become symbols; hex and neg carry group
// texts that are refused. Several tests rely on these offsets and on the order, which decides the
// handle numbers.
std::vector<VariableDef> sim_variables() {
    return {var("a", "UInt8", 8, "16416", "0"), var("b", "UInt16 LittleEndian", 16, "16416", "10"),
            var("MAIN.a", "UInt16 LittleEndian", 16), var(".b", "UInt8", 8), var("hex", "UInt8", 8, "0x4020"),
            var("neg", "UInt8", 8, "-1"), var("blank", "UInt8", 8, " +16416 ", "1")};
}

TEST(AdsSimPlace, AreasHandlesAndErrors) {
    AdsSimMemory m;
    auto placed = ads_sim_place(m, sim_variables());
    // The area reaches to the end of its farthest variable: b starts at offset 10 and takes 2
    // bytes, which makes 12.
    EXPECT_EQ(m.areas.at(0x4020).size(), 12u);
    // Handles start at 0x1000 and go up by 4 in variable order. MAIN.a is stored with a leading
    // dot, while .b already has one. The memory of a symbol is an area of its own, numbered
    // 0x80000000 plus the handle.
    EXPECT_EQ(m.handles, (SymbolHandles{{".MAIN.a", 0x1000}, {".b", 0x1004}}));
    EXPECT_EQ(m.areas.at(0x80001000).size(), 2u);
    ASSERT_EQ(placed.errors.size(), 2u);
    // Group numbers are decimal text, so "0x4020" is an error although 16416 names the same group.
    // Spaces around the number and a plus sign are accepted, as the variable blank shows.
    EXPECT_EQ(placed.errors[0].error, "AdsIndexGroup \"0x4020\" is not a number in 0..=4294967295");
    EXPECT_EQ(placed.errors[1].error, "AdsIndexGroup \"-1\" is not a number in 0..=4294967295");
    // Bad variables do not stop the others: seven go in, two are reported and five get an address.
    EXPECT_EQ(placed.addressed.size(), 5u);
    // A variable list that asks for more memory than the simulator holds is refused, not allocated.
    AdsSimMemory big;
    // One byte at offset 4294967290 would need an area of 4294967291 bytes. The check has to come
    // before the area is created, since the map must still be empty afterwards.
    auto huge = ads_sim_place(big, {var("far", "UInt8", 8, "1", "4294967290")});
    ASSERT_EQ(huge.errors.size(), 1u);
    EXPECT_TRUE(big.areas.empty());
    // Names that differ only in case are one symbol, as on a controller.
    AdsSimMemory same;
    auto one = ads_sim_place(same, {var("MAIN.a", "UInt8", 8), var("main.A", "UInt16 LittleEndian", 16)});
    EXPECT_EQ(same.handles, (SymbolHandles{{".MAIN.a", 0x1000}}));
    ASSERT_EQ(one.addressed.size(), 2u);
    // The second spelling gets the address of the first, and the shared area is 2 bytes long so
    // that the wider UInt16 fits.
    EXPECT_EQ(one.addressed[1].index_group, 0x80001000u);
    EXPECT_EQ(same.areas.at(0x80001000).size(), 2u);
}

TEST(AdsSimHandle, CommandsAndAnswers) {
    // The data is what follows the AMS header in the request, and the body is what follows it in
    // the answer. In this table each body starts with the 32-bit result code.
    struct Case {
        std::string name;
        std::uint16_t command;
        Bytes data;
        Bytes body;
    };
    // The device info answer is the result, major version 3, minor version 1, the build number
    // 0x0FB8 with its low byte first, and the name in a fixed field of 16 bytes. The name has 13
    // characters, hence the 3 zeros of padding.
    Bytes info = u32s({0});
    info.insert(info.end(), {3, 1, 0xB8, 0x0F});
    const std::string device = "WireBench ADS";
    info.insert(info.end(), device.begin(), device.end());
    info.resize(info.size() + 3, 0);
    // This is the 0x4020 area as the loop below prepares it: 12 bytes, the first one 0x11. A Read
    // of 20 bytes runs past its end and gets zeros for the other 8.
    Bytes twelve(12, 0);
    twelve[0] = 0x11;
    Bytes twenty = twelve;
    twenty.resize(20, 0);
    // Read data is group, offset and length; Write adds the bytes; ReadWrite has a read length and
    // a write length before its bytes. The extended handle answer takes 4 + 4 + 4 + 2 bytes plus
    // the type name and its zero byte: 19 for UINT, 20 for USINT. A read length of 19 for .b is
    // therefore one too small and gets the plain 4-byte handle. In the last case the write happens
    // first, so the read returns the new 0x44.
    const std::vector<Case> cases = {
        {"device info", kAdsReadDeviceInfo, {}, info},
        {"state", kAdsReadState, {}, {0, 0, 0, 0, 5, 0, 0, 0}},
        {"control", kAdsWriteControl, u32s({1, 2}), u32s({0})},
        {"area and zeros", kAdsRead, u32s({0x4020, 0, 20}), u32s({0, 20}, twenty)},
        {"no area", kAdsRead, u32s({0x9999, 0, 3}), u32s({0, 3}, {0, 0, 0})},
        {"by handle", kAdsRead, u32s({0xF005, 0x1000, 2}), u32s({0, 2}, {0x22, 0x33})},
        // Refused Reads and ReadWrites answer result and length 0; other commands the result alone.
        {"unknown handle", kAdsRead, u32s({0xF005, 0x1008, 2}), u32s({0x710, 0})},
        {"handle of dotted name", kAdsReadWrite, u32s({0xF003, 0, 4, 8}, name_bytes(".MAIN.a")), u32s({0, 4, 0x1000})},
        {"handle of name as written", kAdsReadWrite, u32s({0xF003, 0, 4, 7}, name_bytes("MAIN.a")),
         u32s({0, 4, 0x1000})},
        {"handle of name in another case", kAdsReadWrite, u32s({0xF003, 0, 4, 7}, name_bytes("main.A")),
         u32s({0, 4, 0x1000})},
        // Room for more than the handle: handle, size, type decoration, the type name's length,
        // the name and its zero byte, as a runtime answers.
        {"handle asked with read length 0xFFFFFFFF", kAdsReadWrite, u32s({0xF003, 0, 0xFFFFFFFF, 7}, name_bytes("MAIN.a")),
         u32s({0, 19, 0x1000, 2, 0}, {4, 0, 'U', 'I', 'N', 'T', 0})},
        {"handle asked with room for exactly the extended answer", kAdsReadWrite,
         u32s({0xF003, 0, 20, 3}, name_bytes(".b")), u32s({0, 20, 0x1004, 1, 0}, {5, 0, 'U', 'S', 'I', 'N', 'T', 0})},
        {"handle asked with room for less than the extended answer", kAdsReadWrite,
         u32s({0xF003, 0, 19, 3}, name_bytes(".b")), u32s({0, 4, 0x1004})},
        {"unknown name", kAdsReadWrite, u32s({0xF003, 0, 4, 5}, name_bytes("nope")), u32s({0x710, 0})},
        {"unknown name asked with read length 0xFFFFFFFF", kAdsReadWrite, u32s({0xF003, 0, 0xFFFFFFFF, 5}, name_bytes("nope")),
         u32s({0x710, 0})},
        {"release", kAdsWrite, u32s({0xF006, 0, 4, 0x1000}), u32s({0})},
        {"sum read", kAdsReadWrite, u32s({0xF080, 1, 4, 0}), u32s({0x701, 0})},
        {"sum write", kAdsReadWrite, u32s({0xF081, 1, 4, 0}), u32s({0x701, 0})},
        {"sum last", kAdsRead, u32s({0xF084, 1, 4}), u32s({0x701, 0})},
        {"short read", kAdsRead, u32s({0x4020, 0}), u32s({0x706, 0})},
        {"short write", kAdsWrite, u32s({0x4020, 0, 4}, {1, 2}), u32s({0x706})},
        {"short read write", kAdsReadWrite, u32s({0x4020, 0, 4, 9}, {1}), u32s({0x706, 0})},
        {"read over 4 MiB", kAdsRead, u32s({0x4020, 0, 4u * 1024 * 1024 + 1}), u32s({0x706, 0})},
        {"read write over 4 MiB", kAdsReadWrite, u32s({0x4020, 0, 0xFFFFFFFF, 1}, {0x44}), u32s({0x706, 0})},
        {"write too big", kAdsWrite, u32s({0x7777, 64u * 1024 * 1024, 1}, {1}), u32s({0x70A})},
        {"read write too big", kAdsReadWrite, u32s({0x7777, 64u * 1024 * 1024, 0, 1}, {1}), u32s({0x70A, 0})},
        {"notification", 6, u32s({0x4020, 0, 2, 0, 0, 0}), u32s({0x701})},
        {"write then read", kAdsReadWrite, u32s({0x4020, 0, 2, 1}, {0x44}), u32s({0, 2}, {0x44, 0})},
    };
    for (const auto& c : cases) {
        // Each case gets fresh memory, so a write in one row cannot change what a later row reads.
        AdsSimMemory m;
        ads_sim_place(m, sim_variables());
        // The marker bytes tell real memory from zero fill. Indexing byte 0 relies on the
        // placement above having already sized the 0x4020 area.
        m.areas[0x4020][0] = 0x11;
        m.areas[0x80001000] = {0x22, 0x33};
        const auto before = m.areas;
        EXPECT_EQ(ads_sim_handle(m, packet(c.command, c.data)), c.body) << c.name;
        // A result other than 0 means refusal, and a refused request must leave the areas exactly
        // as they were. For the writes that are too big this also means that no empty area 0x7777
        // may appear.
        const bool refused = ByteReader(c.body).u32le() != 0;
        if (refused) EXPECT_EQ(m.areas, before) << c.name << " changed memory";
    }
    // A write to a group without an area creates it.
    AdsSimMemory m;
    EXPECT_EQ(ads_sim_handle(m, packet(kAdsWrite, u32s({0x9999, 2, 1}, {7}))), u32s({0}));
    // The new area reaches from offset 0 to the end of the write: one byte at offset 2 gives 3
    // bytes, with zeros in front.
    EXPECT_EQ(m.areas.at(0x9999), (Bytes{0, 0, 7}));
}

TEST(AdsSimPlace, SymbolTypesAsTheControllerNamesThem) {
    struct Case {
        const char* type;
        std::uint32_t bits;
        const char* plc;
    };
    const Case cases[] = {
        {"Bool", 1, "BOOL"},           {"UInt8", 8, "USINT"},           {"Int8", 8, "SINT"},
        {"UInt16 LittleEndian", 16, "UINT"}, {"Int16 BigEndian", 16, "INT"}, {"UInt32 LittleEndian", 32, "UDINT"},
        {"Int32 LittleEndian", 32, "DINT"}, {"UInt64 LittleEndian", 64, "ULINT"}, {"Int64 LittleEndian", 64, "LINT"},
        {"Single LittleEndian", 32, "REAL"}, {"Double LittleEndian", 64, "LREAL"}, {"UTF-8", 80, "ARRAY [0..9] OF BYTE"},
    };
    // The byte order in the type text does not show in the PLC name. Text becomes a byte array
    // whose last index is the byte count less one: 80 bits are 10 bytes, so [0..9].
    for (const Case& c : cases) EXPECT_EQ(ads_sim_type_name(c.type, c.bits), c.plc) << c.type;
    // A symbol named twice takes its widest variable's type and size.
    AdsSimMemory m;
    // The wider variable comes second here, so a rule that kept the first type seen would give
    // USINT with 1 byte and fail.
    ads_sim_place(m, {var("MAIN.a", "UInt8", 8), var("main.A", "Int32 LittleEndian", 32)});
    EXPECT_EQ(m.symbol_types.at(0x1000).name, "DINT");
    EXPECT_EQ(m.symbol_types.at(0x1000).size, 4u);
}

TEST(AdsSimHost, PlacedGroupsAreAddressedDirectly) {
    // A variable placed in group 0xF005 itself is memory of its own on the host's side, not the
    // handle whose number its offset happens to be.
    IoConfig config;
    // 61445 is 0xF005 and 4096 is 0x1000, the very number that MAIN.a gets as its handle. Over the
    // wire that address means the symbol, so this is where the two could be confused.
    config.variables = {var("raw", "UInt8", 8, "61445", "4096"), var("MAIN.a", "UInt8", 8)};
    auto server = *ads_system().create_server(config, request_log_new());
    WriteRequest w;
    w.name = "raw";
    w.value = 5;
    ASSERT_TRUE(server->write_value(w));
    w.name = "MAIN.a";
    w.value = 9;
    ASSERT_TRUE(server->write_value(w));
    // Both values are read after both writes. If the two variables shared memory, the 9 written
    // last would show in raw as well.
    const auto values = server->read_values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].value, 5);
    EXPECT_EQ(values[1].value, 9);
}

// --- serving ----------------------------------------------------------------------------------

Bytes frame(std::uint16_t command, const Bytes& data, std::uint32_t invoke) {
    // Builds a complete frame, TCP prefix included, with an invoke id of the caller's choice. The
    // answer carries the same id, which lets a test match it to its request.
    AmsPeer p = client_peer();
    p.invoke_id = invoke;
    return ads_build_request(p, command, data);
}

// The script is shared with the link, so the writes and the close count can still be examined
// after the server has finished and is gone.
struct Served {
    std::shared_ptr<testing::CommScript> script;
    RequestLogPtr log;
};

// Runs one client connection to its end. Each element of reads reaches the server as one read, and
// the end of stream pushed after them lets the serving loop finish.
Served serve(std::vector<Bytes> reads, bool quiet, bool replies = true) {
    IoConfig config;
    config.variables = sim_variables();
    auto log = request_log_new();
    // This flag turns the replies off, not the logging: with it false a request is still counted
    // and gets a row.
    log->enabled = replies;
    auto server = *ads_system().create_server(config, log);
    auto [link, script] = testing::scripted_comm();
    for (auto& r : reads) script->push(std::move(r));
    script->push_eof();
    CommPtr owned = std::move(link);
    testing::run_task([&]() -> Task<void> { co_await server->serve(std::move(owned), quiet); });
    return {script, log};
}

TEST(AdsSimServe, FramesInOneReadAndSplitAcrossReads) {
    Bytes both = frame(kAdsReadState, {}, 1);
    const Bytes second = frame(kAdsReadDeviceInfo, {}, 2);
    both.insert(both.end(), second.begin(), second.end());
    const Bytes third = frame(kAdsRead, u32s({0x4020, 0, 2}), 3);
    // The cut after 10 bytes falls inside the AMS header, 4 bytes past the 6-byte prefix. The
    // server has to keep that piece until the next read, and must not write anything for it.
    auto s = serve({both, Bytes(third.begin(), third.begin() + 10), Bytes(third.begin() + 10, third.end())}, false);
    // The answers to what one read brought leave in one write, in order.
    ASSERT_EQ(s.script->writes.size(), 2u);
    std::vector<std::uint32_t> invokes_per_write;
    for (const auto& write : s.script->writes) {
        std::span<const std::uint8_t> rest(write);
        while (!rest.empty()) {
            // One write may hold several answers, so each is cut off by its own length until
            // nothing is left.
            const FrameCut cut = ams_cut(AmsStream::TcpReplies, rest);
            ASSERT_EQ(cut.status, FrameCut::Status::Complete);
            // The invoke id is the last 4 bytes of the 32-byte AMS header, which starts after the
            // 6-byte prefix.
            invokes_per_write.push_back(ByteReader(rest.subspan(6 + 28, 4)).u32le());
            rest = rest.subspan(cut.length);
        }
        invokes_per_write.push_back(0);  // the end of a write
    }
    // The 0 marks are unambiguous because the requests use ids 1 to 3. Answers 1 and 2 share the
    // first write, and 3 has the second to itself.
    EXPECT_EQ(invokes_per_write, (std::vector<std::uint32_t>{1, 2, 0, 3, 0}));
    EXPECT_EQ(s.log->requests.load(), 3u);
    const auto rows = s.log->rows();
    ASSERT_EQ(rows.size(), 3u);
    // The newest row comes first, so this is the third request. Prefix and header take 38 bytes;
    // the Read adds 12 for its three words, and the answer adds 4 for the result, 4 for the length
    // and 2 of data.
    EXPECT_EQ(rows[0].cells, (std::vector<std::string>{"Command", "0x02", "ReqLen", "50", "RespLen", "48"}));
}

TEST(AdsSimServe, ImpossibleLengthsCloseTheClient) {
    // 20 is less than the 32-byte AMS header that each packet must have, and the other length is
    // one byte over 4 MiB.
    for (std::uint32_t length : {20u, 4u * 1024 * 1024 + 1}) {
        ByteWriter w;
        w.u16le(0).u32le(length).zeros(32);
        // The well-formed request after the bad one must stay unanswered: once a length is wrong,
        // the start of the next frame is no longer known.
        auto s = serve({w.take(), frame(kAdsReadState, {}, 1)}, false);
        EXPECT_TRUE(s.script->writes.empty()) << length;
        EXPECT_EQ(s.script->closes, 1) << length;
    }
}

TEST(AdsSimServe, DisabledRepliesAndQuietClients) {
    auto off = serve({frame(kAdsReadState, {}, 1)}, false, false);
    EXPECT_TRUE(off.script->writes.empty());
    ASSERT_EQ(off.log->rows().size(), 1u);
    // The row gives the length the answer would have had, 38 + 8 = 46, although nothing was sent.
    EXPECT_EQ(off.log->rows()[0].cells,
              (std::vector<std::string>{"Command", "0x04", "ReqLen", "38", "RespLen", "46", "DisabledReply", "true"}));
    // Replies are switched off here too, yet the quiet client gets its answer. Its request leaves
    // no row and does not raise the counter.
    auto quiet = serve({frame(kAdsReadState, {}, 1)}, true, false);
    EXPECT_EQ(quiet.script->writes.size(), 1u);
    EXPECT_TRUE(quiet.log->rows().empty());
    EXPECT_EQ(quiet.log->requests.load(), 0u);
}

// --- our client against our simulator over loopback TCP ---------------------------------------

TEST(AdsLoopback, ClientPollsWritesAndResolvesAgainstTheSimulator) {
    IoConfig config;
    config.variables = {var("a", "UInt8", 8, "16416", "0"), var("b", "UInt16 LittleEndian", 16, "16416", "10"),
                        var("MAIN.a", "UInt16 LittleEndian", 16), var(".b", "UInt8", 8)};
    config.settings = {{"sourceAmsNetId", "10.0.0.1.1.1"}, {"targetAmsNetId", "5.1.2.3.1.1"}};
    test::ServedSimulator sim(config);
    ASSERT_TRUE(sim.ready());
    // These values are set on the host's side before the client connects, so its first poll must
    // already bring them.
    WriteRequest set;
    set.name = "MAIN.a";
    set.value = 4242;
    ASSERT_TRUE(sim.server->write_value(set));
    set.name = "a";
    set.value = 7;
    ASSERT_TRUE(sim.server->write_value(set));

    const bool done = testing::run_task_void([&]() -> Task<void> {
        nlohmann::json settings = {{"hostname", "127.0.0.1"}, {"port", sim.port}};
        auto link = co_await testing::connect_link(tcp_client_factory(), settings);
        CO_ASSERT_TRUE(link.has_value());
        auto session = co_await ads_system().open_session(std::move(*link), config);
        CO_ASSERT_TRUE(session.has_value());
        auto values = co_await (*session)->poll();
        // The values come in the order of the configured variables, so index 2 is MAIN.a, read
        // through its handle, and index 3 is .b.
        CO_ASSERT_EQ(values.size(), 4u);
        EXPECT_EQ(values[0].value, 7);
        EXPECT_EQ(values[2].value, 4242);
        EXPECT_TRUE(values[3].ok) << values[3].error;
        std::vector<WriteRequest> writes(2);
        writes[0].name = ".b";
        writes[0].value = 9;
        writes[1].name = "b";
        writes[1].value = 0x1234;
        auto wrote = co_await (*session)->write_values(std::move(writes));
        EXPECT_TRUE(wrote.has_value());
        // Closing releases the two handles, and those requests are part of the count checked at
        // the end.
        co_await (*session)->close();
    });
    ASSERT_TRUE(done);
    std::map<std::string, nlohmann::json> device;
    // Reading back on the host's side shows that the client's writes reached the simulator's
    // memory, one through a handle and one by group and offset.
    for (const auto& v : sim.server->read_values()) device[v.name] = v.value;
    EXPECT_EQ(device[".b"], 9);
    EXPECT_EQ(device["b"], 0x1234);
    // Two handle lookups, one poll of four spans (a and b lie 9 bytes apart), two writes, two
    // releases. A request is logged after its answer went out, so the last row may come just
    // after the client has its answer.
    const std::uint64_t wanted = 2u + 4u + 2u + 2u;
    // Waits at most 500 times 10 ms, about 5 seconds, and stops as soon as the count is reached.
    for (int i = 0; i < 500 && sim.log->requests.load() < wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim.log->requests.load(), wanted);
}

// --- the shared driver suite ------------------------------------------------------------------

testing::DriverCase ads_case() {
    IoConfig config;
    // The variables take different routes: setpoint is addressed directly, MAIN.sensor goes
    // through a symbol handle, and sum lies in group 61568, which is 0xF080, where the simulator
    // answers 0x701.
    config.variables = {var("setpoint", "UInt16 LittleEndian", 16, "16416", "0"),
                        var("MAIN.sensor", "Int32 LittleEndian", 32), var("sum", "UInt8", 8, "61568", "0")};
    config.settings = {{"sourceAmsNetId", "10.0.0.1.1.1"}, {"targetAmsNetId", "5.1.2.3.1.1"}};
    config.comm_type = CommType::TcpClient;
    testing::DriverCase c;
    // The config is captured by value because the suite calls this after ads_case has returned.
    c.rig = [config] { return testing::simulator_rig(ads_system(), config); };
    c.input.name = "MAIN.sensor";
    // A negative value also checks that the sign survives the trip through the 32-bit integer.
    c.input.value = -5;
    WriteRequest out;
    out.name = "setpoint";
    out.value = 777;
    c.output = out;
    WriteRequest refused;
    refused.name = "sum";
    refused.value = 1;
    c.refused = refused;
    // This is the client's text for result 0x701, so the refusal has to come from the device's
    // answer.
    c.refusal = "service not supported by the device";
    return c;
}

WB_DRIVER_CONFORMANCE(Ads, ads_case);

}  // namespace
}  // namespace wb::io::ads
