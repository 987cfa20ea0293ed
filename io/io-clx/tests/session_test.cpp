// The CLX simulator's answers, our client's session start against scripted peers, and our client
// against our simulator over loopback TCP, connected and unconnected, batched and one by one.

#include "clx_client.hpp"
#include "clx_session.hpp"
#include "sim/clx_sim.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/io/clx/server.hpp"
#include "wirebench/io/clx/system.hpp"
#include "wirebench/testing/driver_conformance.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"
#include "wirebench/testing/tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

namespace wb::io::clx {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

// Turns a spaced hex dump into bytes: blanks are dropped, then each pair of digits becomes one
// byte, so "CD 00" gives 0xCD, 0x00. A lone last digit is ignored.
Bytes hex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    Bytes out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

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

// Points into the given vector, so the result lasts no longer than that vector, and is null for an
// unknown name.
const ValueUpdate* find(const std::vector<ValueUpdate>& values, const std::string& name) {
    for (const auto& v : values)
        if (v.name == name) return &v;
    return nullptr;
}

// Only for text that parses as a tag path, because the parse result is dereferenced directly.
Bytes path_of(std::string_view text) { return clx_encode_epath(clx_parse_tag_path(text)->segments); }

// --- the simulator's dispatch ----------------------------------------------------------------

struct SimFixture {
    ClxTagStore store;
    SimFixture() {
        // The variables cover different ways a tag comes about: a plain name, a dotted member, a
        // bit, an array element, a structure, and a 600-byte value for the tests of replies sent
        // in parts.
        const std::vector<VariableDef> vars = {var("tag", "Int32 LittleEndian", 32, "Tag"),
                                               var("speed", "Single LittleEndian", 32, "Motor.Speed"),
                                               var("flag", "Bool", 1, "Flags.3"),
                                               var("grid", "Int16 LittleEndian", 16, "Grid[1,2]"),
                                               var("name", "Logix STRING", 704, "Name"),
                                               var("big", "UInt8", 8 * 600, "Big")};
        const auto records = clx_parse_addresses(vars);
        clx_sim_fill_store(store, records);
        // Tag starts at 7 in little-endian order, the "07 00 00 00" that expected replies below
        // repeat.
        const Bytes seven = hex("07 00 00 00");
        EXPECT_TRUE(clx_sim_write_block(store, "Tag", 0, seven));
    }
    // Takes the store's mutex itself, so a test that already holds it must call clx_sim_dispatch
    // directly, as MemoryStopsAtItsCap does.
    Bytes dispatch(const Bytes& request, std::size_t max_reply = kSimUnconnectedSize) {
        DispatchContext ctx;
        ctx.max_reply = max_reply;
        std::lock_guard lock(store.mutex);
        return clx_sim_dispatch(store, request, ctx);
    }
};

TEST(ClxSim, StoreMadeFromTheVariables) {
    SimFixture f;
    std::lock_guard lock(f.store.mutex);
    const SimTag* speed = f.store.find_base("Motor.Speed");
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->type.code, 0xCA);
    EXPECT_EQ(speed->value, hex("00 00 00 00"));
    // Flags.3 names a bit, so the tag made for it is its base, Flags, stored as a 4-byte DINT
    // (0xC4) though the variable is a Bool of one bit.
    const SimTag* flags = f.store.find_base("Flags");
    ASSERT_NE(flags, nullptr);
    EXPECT_EQ(flags->type.code, 0xC4);
    EXPECT_EQ(flags->value.size(), 4u);
    const SimTag* name = f.store.find_base("Name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->type, (CipType{kCipStructure, kLogixStringHandle}));
    // 704 bits are 88 bytes: a 4-byte length, 82 characters and 2 bytes of padding.
    EXPECT_EQ(name->value.size(), 88u);
}

TEST(ClxSim, AnswersRequestByRequest) {
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // Service 0x4C, a path of three words, the symbolic segment 0x91 with length 3 and "Tag", a
    // pad byte since the name's length is odd, then an element count of 1.
    const Bytes read_tag = hex("4C 03 91 03 54 61 67 00 01 00");
    const Bytes read_missing = hex("4C 03 91 03 4E 6F 70 00 01 00");
    // The reply's service is the request's with 0x80 added. After a zero status follow the type,
    // C4 00 for DINT, and the value 7.
    const Bytes tag_reply = hex("CC 00 00 00 C4 00 07 00 00 00");
    auto msp = [](std::initializer_list<Bytes> reqs) { return cip_multiple_request(std::vector<Bytes>(reqs)); };
    // Wraps a message the way a client sends it along a route: the message's size, the message, a
    // pad byte when the size is odd, and the route. The size field does not count the pad.
    auto unconnected_send = [](const Bytes& embedded) {
        Bytes data = hex("0A 0E");
        data.push_back(static_cast<std::uint8_t>(embedded.size()));
        data.push_back(static_cast<std::uint8_t>(embedded.size() >> 8));
        data.insert(data.end(), embedded.begin(), embedded.end());
        if (embedded.size() % 2) data.push_back(0);
        const Bytes route = hex("01 00 01 00");
        data.insert(data.end(), route.begin(), route.end());
        return cip_request(kCipUnconnectedSend, kConnectionManagerPath, data);
    };
    // A reply count of 2, then offsets measured from that count: count and offsets take 2 + 2 * 2
    // = 6 bytes, and the first reply is 10 bytes long, so the second starts at 16, 0x10.
    Bytes two_reads = hex("8A 00 00 00 02 00 06 00 10 00");
    two_reads.insert(two_reads.end(), tag_reply.begin(), tag_reply.end());
    const Bytes missing_reply = hex("CC 00 04 00");
    two_reads.insert(two_reads.end(), tag_reply.begin(), tag_reply.end());
    // The failure shows only in the embedded reply; the packet itself keeps status 0 and the first
    // read its data.
    Bytes one_bad = hex("8A 00 00 00 02 00 06 00 10 00");
    one_bad.insert(one_bad.end(), tag_reply.begin(), tag_reply.end());
    one_bad.insert(one_bad.end(), missing_reply.begin(), missing_reply.end());
    // A Multiple Service request inside another is refused with 0x08 in its own embedded reply,
    // while the outer packet still succeeds.
    Bytes nested = hex("8A 00 00 00 01 00 04 00 8A 00 08 00");

    // Fragment offsets count within the value: offset 2 of a DINT returns its last two bytes, and
    // offset 4, its end, is 0x03. A path size of 5 words with only two bytes behind it is a path
    // error, 0x04; a request of a single byte is 0x13.
    const Case cases[] = {
        {"read", read_tag, tag_reply},
        {"read a missing tag", read_missing, missing_reply},
        {"read fragmented", cip_read_fragmented_request(path_of("Tag"), 1, 2), hex("D2 00 00 00 C4 00 00 00")},
        {"read fragmented past the end", cip_read_fragmented_request(path_of("Tag"), 1, 4), hex("D2 00 03 00")},
        {"read by another spelling", cip_read_fragmented_request(path_of("Grid[ 1 , 2 ]"), 1),
         hex("D2 00 00 00 C3 00 00 00")},
        {"read a string", cip_read_fragmented_request(path_of("Name"), 1),
         [] {
             // A structure's type takes four bytes, 0x02A0 and the handle 0x0FCE; resize then adds
             // 88 zero bytes for the string nobody has written.
             Bytes r = hex("D2 00 00 00 A0 02 CE 0F");
             r.resize(r.size() + 88);
             return r;
         }()},
        {"unknown service", hex("4B 00"), hex("CB 00 08 00")},
        {"one byte", hex("4C"), hex("80 00 13 00")},
        {"path longer than the request", hex("4C 05 91 03"), hex("CC 00 04 00")},
        {"multiple service", msp({read_tag, read_tag}), two_reads},
        {"multiple service, one tag missing", msp({read_tag, read_missing}), one_bad},
        {"nested multiple service", msp({msp({read_tag})}), nested},
        {"unconnected send", unconnected_send(read_tag), tag_reply},
        {"unconnected send of a multiple service", unconnected_send(msp({read_tag, read_tag})), two_reads},
        {"identity", cip_request(kCipGetAttributeAll, kIdentityPath, {}), cip_reply(0x01, 0, clx_sim_identity())},
        {"forward close", *cip_forward_close(hex("01 00"), ForwardOpenParams{}),
         hex("CE 00 00 00 37 13 37 13 2A 00 00 00 00 00")},
    };
    // One fixture serves all the cases, since none of the requests writes a tag; a writing case
    // would change what later ones read.
    SimFixture f;
    for (const auto& c : cases) EXPECT_EQ(f.dispatch(c.request), c.reply) << c.what;
}

TEST(ClxSim, WritesFindTheirTagByName) {
    SimFixture f;
    // Another spelling of Grid[1,2] writes that tag and does not replace it.
    const Bytes other = cip_write_request(path_of("Grid[ 1 , 2 ]"), {0xC3, std::nullopt}, 1, hex("09 00"));
    EXPECT_EQ(f.dispatch(other), hex("CD 00 00 00"));
    EXPECT_EQ(*clx_sim_read_block(f.store, "Grid[1,2]", 0, 2), hex("09 00"));
    // Write Tag Fragmented at an offset keeps the bytes before it.
    Bytes frag = cip_request(kCipWriteTagFragmented, path_of("Tag"), hex("C4 00 01 00 02 00 00 00 AA"));
    // The data gives type DINT, count 1 and offset 2 ahead of the single byte AA, so byte 2 of 07
    // 00 00 00 changes and the last byte stays as well.
    EXPECT_EQ(f.dispatch(frag), hex("D3 00 00 00"));
    EXPECT_EQ(*clx_sim_read_block(f.store, "Tag", 0, 4), hex("07 00 AA 00"));
    // A structure keeps its handle.
    const Bytes str = cip_write_request(path_of("Name"), {kCipStructure, kLogixStringHandle}, 1, hex("01 00 00 00 41"));
    EXPECT_EQ(f.dispatch(str), hex("CD 00 00 00"));
    // Byte 6 follows the 4-byte reply header and the type word A0 02, so it is the low byte of the
    // handle 0x0FCE.
    EXPECT_EQ(f.dispatch(cip_read_fragmented_request(path_of("Name"), 1)).at(6), 0xCE);
}

TEST(ClxSim, RefusesWritesOfAnotherTypeAndToTagsItDoesNotHave) {
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // "FF 01 07 21" is status 0xFF with one extended word, 0x2107 in little-endian order. A
    // matching size is not enough: a REAL is as long as a DINT and is still refused. A name or
    // element the store does not have gets 0x04 instead.
    const Case cases[] = {
        {"an INT to a DINT", cip_write_request(path_of("Tag"), {0xC3, std::nullopt}, 1, hex("05 00")),
         hex("CD 00 FF 01 07 21")},
        {"a REAL to a DINT", cip_write_request(path_of("Tag"), {0xCA, std::nullopt}, 1, hex("00 00 80 3F")),
         hex("CD 00 FF 01 07 21")},
        {"a DINT in fragments to a REAL",
         cip_request(kCipWriteTagFragmented, path_of("Motor.Speed"), hex("C4 00 01 00 00 00 00 00 01 00 00 00")),
         hex("D3 00 FF 01 07 21")},
        {"a structure of another handle", cip_write_request(path_of("Name"), {kCipStructure, 0x1234}, 1, hex("01 00 00 00 41")),
         hex("CD 00 FF 01 07 21")},
        {"a SHORT_STRING to a STRING", cip_write_request(path_of("Name"), {0xDA, std::nullopt}, 1, hex("01 41")),
         hex("CD 00 FF 01 07 21")},
        {"a tag it does not have", hex("4D 03 91 03 4E 65 77 00 C3 00 01 00 05 00"), hex("CD 00 04 00")},
        {"a tag it does not have, in fragments", cip_request(kCipWriteTagFragmented, path_of("New"), hex("C4 00 01 00 00 00 00 00 01 00 00 00")),
         hex("D3 00 04 00")},
        {"an element it does not have", cip_write_request(path_of("Grid[1,3]"), {0xC3, std::nullopt}, 1, hex("05 00")),
         hex("CD 00 04 00")},
    };
    for (const auto& c : cases) {
        // A fresh store for each case keeps one wrongly accepted write from disturbing the next.
        SimFixture f;
        const std::size_t tags = f.store.size();
        const std::size_t bytes = f.store.bytes();
        const auto before = f.dispatch(cip_read_fragmented_request(path_of("Tag"), 1));
        EXPECT_EQ(f.dispatch(c.request), c.reply) << c.what;
        // The reply alone would not show a partial write, so value, tag count and byte total are
        // compared with those taken before the request.
        EXPECT_EQ(f.dispatch(cip_read_fragmented_request(path_of("Tag"), 1)), before) << c.what;
        EXPECT_EQ(f.store.size(), tags) << c.what;
        EXPECT_EQ(f.store.bytes(), bytes) << c.what;
    }
    // The DINT keeps its type and value, and a read of the refused name still finds nothing.
    SimFixture f;
    f.dispatch(cip_write_request(path_of("Tag"), {0xC3, std::nullopt}, 1, hex("05 00")));
    EXPECT_EQ(f.dispatch(hex("4C 03 91 03 54 61 67 00 01 00")), hex("CC 00 00 00 C4 00 07 00 00 00"));
    f.dispatch(hex("4D 03 91 03 4E 65 77 00 C3 00 01 00 05 00"));
    EXPECT_EQ(f.dispatch(hex("4C 03 91 03 4E 65 77 00 01 00")), hex("CC 00 04 00"));
}

TEST(ClxSim, ReadModifyWriteChangesTheMaskedBits) {
    struct Case {
        const char* what;
        std::string path;
        Bytes data;  // mask size, OR mask, AND mask
        Bytes reply;
        Bytes value;  // of the tag afterwards
    };
    // The new value is (old OR first mask) AND second mask. Setting and clearing in one: 7 OR
    // 0x100 is 0x107, and clearing bit 2 leaves 0x103. A mask shorter than the tag changes only
    // its low bytes: 0x07 OR 0x80 gives 0x87 and the other three bytes stay. A refused request
    // leaves the 7.
    const Case cases[] = {
        {"set bit 3 of a DINT", "Tag", hex("04 00 08 00 00 00 FF FF FF FF"), hex("CE 00 00 00"), hex("0F 00 00 00")},
        {"clear bit 0 of a DINT", "Tag", hex("04 00 00 00 00 00 FE FF FF FF"), hex("CE 00 00 00"), hex("06 00 00 00")},
        {"set and clear in one", "Tag", hex("04 00 00 01 00 00 FB FF FF FF"), hex("CE 00 00 00"), hex("03 01 00 00")},
        {"a smaller mask", "Tag", hex("01 00 80 FF"), hex("CE 00 00 00"), hex("87 00 00 00")},
        {"an INT element", "Grid[1,2]", hex("02 00 00 80 FF FF"), hex("CE 00 00 00"), hex("00 80")},
        {"a mask larger than the type", "Tag", hex("08 00 01 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF"),
         hex("CE 00 03 00"), hex("07 00 00 00")},
        {"a mask size no controller takes", "Tag", hex("03 00 01 00 00 FF FF FF"), hex("CE 00 03 00"), hex("07 00 00 00")},
        {"masks shorter than announced", "Tag", hex("04 00 01 00 00 00 FF"), hex("CE 00 13 00"), hex("07 00 00 00")},
        {"a tag it does not have", "Nope", hex("04 00 01 00 00 00 FF FF FF FF"), hex("CE 00 04 00"), {}},
    };
    for (const auto& c : cases) {
        SimFixture f;
        // 0x4E is also the Forward Close service; the path tells them apart, a tag here and the
        // connection manager there.
        EXPECT_EQ(f.dispatch(cip_request(0x4E, path_of(c.path), c.data)), c.reply) << c.what;
        // Asks for up to 16 bytes, more than the tags hold, so a tag that had grown would show.
        // The missing tag has no value to read.
        if (!c.value.empty()) EXPECT_EQ(*clx_sim_read_block(f.store, c.path, 0, 16), c.value) << c.what;
    }
}

TEST(ClxSim, ReadsOfArrayElementsAnswerTheElementsAsked) {
    SimFixture f;
    // Arr[3] to Arr[5] are alike and Arr[6] is a DINT, which ends a run of INTs. The spaces in
    // "Arr[ 5 ]" must not hide it from a read that starts at a neighbour. Wide crosses from 255 to
    // 256, where an index no longer fits one byte.
    const std::vector<VariableDef> more = {var("a3", "Int16 LittleEndian", 16, "Arr[3]"),
                                           var("a4", "Int16 LittleEndian", 16, "Arr[4]"),
                                           var("a5", "Int16 LittleEndian", 16, "Arr[ 5 ]"),
                                           var("a6", "Int32 LittleEndian", 32, "Arr[6]"),
                                           var("g13", "Int16 LittleEndian", 16, "Grid[1,3]"),
                                           var("w255", "UInt8", 8, "Wide[255]"),
                                           var("w256", "UInt8", 8, "Wide[256]")};
    clx_sim_fill_store(f.store, clx_parse_addresses(more));
    for (const auto& [base, value] : std::vector<std::pair<std::string, Bytes>>{
             {"Arr[3]", hex("03 00")}, {"Arr[4]", hex("04 00")}, {"Arr[5]", hex("05 00")}, {"Grid[1,2]", hex("12 00")},
             {"Grid[1,3]", hex("13 00")}, {"Wide[255]", hex("FF")}, {"Wide[256]", hex("01")}})
        ASSERT_TRUE(clx_sim_write_block(f.store, base, 0, value));
    struct Case {
        const char* what;
        Bytes request;
        Bytes reply;
    };
    // The element count walks the last index, from Grid[1,2] to Grid[1,3]. When the walk meets a
    // missing element or another type, the whole request is refused with 0x2105; when the first
    // element is missing, with 0x04. Offsets run across the joined elements: offset 3 in 03 00 04
    // 00 05 00 leaves 00 05 00. Tag has no index, so a count of 5 returns its one DINT.
    const Case cases[] = {
        {"three elements", cip_read_fragmented_request(path_of("Arr[3]"), 3), hex("D2 00 00 00 C3 00 03 00 04 00 05 00")},
        {"Read Tag of two", cip_request(kCipReadTag, path_of("Arr[4]"), hex("02 00")), hex("CC 00 00 00 C3 00 04 00 05 00")},
        {"one element", cip_read_fragmented_request(path_of("Arr[3]"), 1), hex("D2 00 00 00 C3 00 03 00")},
        {"the last index counts", cip_read_fragmented_request(path_of("Grid[1,2]"), 2), hex("D2 00 00 00 C3 00 12 00 13 00")},
        {"past an index byte", cip_read_fragmented_request(path_of("Wide[255]"), 2), hex("D2 00 00 00 C6 00 FF 01")},
        {"from an offset", cip_read_fragmented_request(path_of("Arr[3]"), 3, 3), hex("D2 00 00 00 C3 00 00 05 00")},
        {"beyond the last element", cip_read_fragmented_request(path_of("Grid[1,2]"), 3), hex("D2 00 FF 01 05 21")},
        {"into an element of another type", cip_read_fragmented_request(path_of("Arr[5]"), 2), hex("D2 00 FF 01 05 21")},
        {"a whole tag is one element", cip_read_fragmented_request(path_of("Tag"), 5), hex("D2 00 00 00 C4 00 07 00 00 00")},
        {"a missing first element", cip_read_fragmented_request(path_of("Arr[2]"), 2), hex("D2 00 04 00")},
    };
    for (const auto& c : cases) EXPECT_EQ(f.dispatch(c.request), c.reply) << c.what;
    // Elements that do not fit the reply answer 0x06 with what fits, the rest by offset.
    const Bytes first = f.dispatch(cip_read_fragmented_request(path_of("Arr[3]"), 3), 4 + 2 + 3);
    // The limit of 9 leaves 3 data bytes after the 4-byte header and 2-byte type, so the cut falls
    // inside Arr[4].
    EXPECT_EQ(first, hex("D2 00 06 00 C3 00 03 00 04"));
    EXPECT_EQ(f.dispatch(cip_read_fragmented_request(path_of("Arr[3]"), 3, 3), 4 + 2 + 3), hex("D2 00 00 00 C3 00 00 05 00"));
}

TEST(ClxSim, KeepsItsLimits) {
    SimFixture f;
    // A value larger than the reply: 0x06 with what fits, the rest by offset.
    const Bytes first = f.dispatch(cip_read_fragmented_request(path_of("Big"), 1, 0), 100);
    // Header and type take 6 of the 100 bytes, so 94 bytes of Big fit.
    EXPECT_EQ(first.size(), 100u);
    EXPECT_EQ(first[2], 0x06);
    // 600 - 588 leaves 12 bytes, which fit, so the status is 0 and the transfer is complete.
    const Bytes last = f.dispatch(cip_read_fragmented_request(path_of("Big"), 1, 588), 100);
    EXPECT_EQ(last[2], 0x00);
    EXPECT_EQ(last.size(), 4u + 2 + 12);
    // A Multiple Service reply stays within the size too: what does not fit says so.
    const Bytes big = cip_read_fragmented_request(path_of("Big"), 1);
    const Bytes reads[] = {big, big};
    // Both reads ask for the whole of Big. The first embedded reply is already cut short with
    // 0x06, which is how the packet stays within kSimUnconnectedSize.
    auto split = cip_split_multiple_reply(cip_parse_reply(f.dispatch(cip_multiple_request(reads))).value().data);
    ASSERT_TRUE(split);
    EXPECT_EQ((*split)[0].status, 0x06);
    EXPECT_LE(f.dispatch(cip_multiple_request(reads)).size(), kSimUnconnectedSize);
    // A value beyond 64 KiB: 0x15.
    Bytes huge = cip_request(kCipWriteTagFragmented, path_of("Tag"), hex("C4 00 01 00 FF FF 00 00 01 02"));
    // Offset 0xFFFF plus two bytes would end at 65537, one past 65536.
    EXPECT_EQ(f.dispatch(huge), hex("D3 00 15 00"));
    // No more tags than the cap, however many variables.
    std::vector<VariableDef> many;
    for (std::size_t i = 0; i < kSimMaxTags + 5; ++i) many.push_back(var("t", "UInt8", 8, "T" + std::to_string(i)));
    ClxTagStore store;
    clx_sim_fill_store(store, clx_parse_addresses(many));
    EXPECT_EQ(store.size(), kSimMaxTags);
}

// The store's bytes stop at its memory cap: a write that would pass it answers 0x02 and changes
// nothing, and so does the host's write; variables beyond it make no tag.
TEST(ClxSim, MemoryStopsAtItsCap) {
    ClxTagStore store(1000);
    const std::vector<VariableDef> vars = {var("a", "UInt8", 8 * 400, "A"), var("b", "UInt8", 8 * 400, "B"),
                                           var("c", "UInt8", 8 * 400, "C"), var("d", "Int32 LittleEndian", 32, "D")};
    const auto placed = clx_sim_fill_store(store, clx_parse_addresses(vars));
    ASSERT_EQ(placed.size(), 4u);
    // A refusal does not stop the filling: C fails because 800 + 400 passes the cap, yet D, four
    // bytes, still finds room after it, for 804 in all.
    EXPECT_TRUE(placed[0] && placed[1] && placed[3]);
    ASSERT_FALSE(placed[2]);
    EXPECT_EQ(placed[2].error(), "needs 400 bytes of tag C; the simulator holds at most 64 MiB of tags in all");
    // Held to the end of the test, for the direct store lookups and for the dispatch lambda below,
    // which does not lock.
    std::lock_guard lock(store.mutex);
    EXPECT_NE(store.find_base("A"), nullptr);
    EXPECT_NE(store.find_base("B"), nullptr);
    EXPECT_EQ(store.find_base("C"), nullptr);  // 1200 bytes would pass 1000
    ASSERT_NE(store.find_base("D"), nullptr);
    EXPECT_EQ(store.bytes(), 804u);

    auto dispatch = [&](const Bytes& request) {
        DispatchContext ctx;
        return clx_sim_dispatch(store, request, ctx);
    };
    // Growing D by 196 bytes fits; by one more does not.
    Bytes fits(200, 0xAB);
    // A write longer than the tag makes it grow. D's 4 bytes become 200, so 804 - 4 + 200 lands
    // exactly on the cap of 1000: the limit itself is allowed.
    EXPECT_EQ(dispatch(cip_write_request(path_of("D"), {0xC4, std::nullopt}, 1, fits)), hex("CD 00 00 00"));
    EXPECT_EQ(store.bytes(), 1000u);
    // Type USINT, count 1, offset 0x190 = 400, one byte: A would need 401 bytes and the store
    // 1001.
    Bytes over = hex("C6 00 01 00 90 01 00 00 01");
    EXPECT_EQ(dispatch(cip_request(kCipWriteTagFragmented, path_of("A"), over)), hex("D3 00 02 00"));
    EXPECT_EQ(store.find_base("A")->value.size(), 400u);
    // The capacity is checked as well as the size, because memory reserved ahead of the refusal
    // would otherwise go unnoticed.
    EXPECT_EQ(store.find_base("A")->value.capacity(), 400u);
    EXPECT_EQ(store.bytes(), 1000u);
    // Writes within what a tag holds still go through.
    EXPECT_EQ(dispatch(cip_request(kCipWriteTagFragmented, path_of("A"), hex("C6 00 01 00 8F 01 00 00 01"))),
              hex("D3 00 00 00"));
}

// Variables that find no room are reported to the host, not dropped without a word.
TEST(ClxSim, VariablesBeyondTheLimitsReportWhy) {
    IoConfig config;
    // One byte more than a tag may hold, and a small tag next to it that must not suffer.
    config.variables = {var("huge", "UInt8", 8 * (kSimMaxTagBytes + 1), "Huge"), var("ok", "Int32 LittleEndian", 32, "Ok")};
    auto server = *clx_create_server(config, request_log_new());
    const auto values = server->read_values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(find(values, "huge")->error, "needs 65537 bytes of tag Huge; a simulated tag holds at most 64 KiB");
    EXPECT_TRUE(find(values, "ok")->ok);
    // And the tag count: the variable one beyond the cap makes no tag.
    std::vector<VariableDef> many;
    // The loop runs to kSimMaxTags inclusive, one more than fit. Names count from T0, so the last,
    // T10000, is the 10001st.
    for (std::size_t i = 0; i <= kSimMaxTags; ++i) many.push_back(var("t", "UInt8", 8, "T" + std::to_string(i)));
    ClxTagStore store;
    const auto placed = clx_sim_fill_store(store, clx_parse_addresses(many));
    ASSERT_FALSE(placed.back());
    EXPECT_EQ(placed.back().error(), "tag T10000 is one too many; the simulator holds at most 10000 tags");
}

TEST(ClxSim, HostWritesStopAtTheMemoryCapToo) {
    ClxTagStore store(8);
    const std::vector<VariableDef> vars = {var("d", "Int32 LittleEndian", 32, "D")};
    clx_sim_fill_store(store, clx_parse_addresses(vars));
    // A host write past the end grows the tag from 4 to 8 bytes, which just reaches the cap; the
    // ninth byte is refused.
    EXPECT_TRUE(clx_sim_write_block(store, "D", 0, hex("01 02 03 04 05 06 07 08")));
    auto refused = clx_sim_write_block(store, "D", 8, hex("09"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "CIP error 0x02: Resource unavailable");
    EXPECT_EQ(*clx_sim_read_block(store, "D", 0, 16), hex("01 02 03 04 05 06 07 08"));
}

// --- the client against scripted peers ------------------------------------------------------

Bytes frame(std::uint16_t command, std::uint32_t session, std::uint32_t status, Bytes data) {
    EnipFrame f;
    f.command = command;
    f.session = session;
    f.status = status;
    f.data = std::move(data);
    return enip_encode(f);
}

// The reply to an unconnected request has two items, an empty address and the data. Session 9 is
// the one the scripted RegisterSession replies hand out.
Bytes rr_reply(const Bytes& cip) {
    Cpf cpf;
    cpf.items.push_back({kCpfNull, {}});
    cpf.items.push_back({kCpfUnconnectedData, cip});
    return frame(kEnipSendRRData, 9, 0, cpf_encode(cpf));
}

std::string start_error(bool connected, Bytes route, std::vector<Bytes> replies) {
    auto [link, script] = testing::scripted_comm();
    // All replies are queued before the client starts, and the end of stream after them makes a
    // client that reads on fail instead of waiting.
    for (auto& r : replies) script->push(std::move(r));
    script->push_eof();
    ClxClient client(std::move(link), std::move(route), connected);
    auto r = run_task([&] { return client.start(); });
    return r ? "" : to_string(r.error());
}

TEST(ClxClient, SessionStartFailures) {
    const Bytes registered = frame(kEnipRegisterSession, 9, 0, hex("01 00 00 00"));
    // The 24-byte encapsulation header alone still announces four bytes of data, so the stream
    // ends inside a frame.
    const Bytes header_only = Bytes(registered.begin(), registered.begin() + 24);
    struct Case {
        const char* what;
        bool connected;
        Bytes route;
        std::vector<Bytes> replies;
        std::string error;
    };
    // The cases follow the order of a start: RegisterSession first, then, only when connected, the
    // route check and the Forward Open. 0xDB is service 0x5B with the reply bit. A good Forward
    // Open reply must carry the four bytes of the O->T id; the case with two bytes fails though
    // its status is 0.
    const Case cases[] = {
        {"register refused", false, hex("01 00"), {frame(kEnipRegisterSession, 9, 1, hex("01 00 00 00"))},
         "protocol error: RegisterSession refused with encapsulation status 0x1"},
        {"closed after the header", false, hex("01 00"), {header_only}, "connection closed by peer"},
        {"unconnected needs no Forward Open", false, hex("01 00"), {registered}, ""},
        {"odd route", true, hex("01"), {registered},
         "route path has 1 numbers: it must be pairs of a port and an address (\"1,0\" is backplane port 1, slot 0)"},
        {"forward open refused", true, hex("01 00"), {registered, rr_reply(hex("DB 00 01 00"))},
         "CIP error 0x01: Connection failure"},
        {"forward open without data item", true, hex("01 00"), {registered, frame(kEnipSendRRData, 9, 0, {})},
         "protocol error: Forward Open reply has no data item"},
        {"forward open without id", true, hex("01 00"), {registered, rr_reply(hex("DB 00 00 00 02 00"))},
         "protocol error: Forward Open reply missing O->T connection id"},
        {"forward open accepted", true, hex("01 00"), {registered, rr_reply(hex("DB 00 00 00 11 22 33 44"))}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(start_error(c.connected, c.route, c.replies), c.error) << c.what;
}

TEST(ClxClient, ConnectedRequestsCarryIdAndSequenceAndCloseSaysGoodbye) {
    auto [link, script] = testing::scripted_comm();
    script->push(frame(kEnipRegisterSession, 9, 0, hex("01 00 00 00")));
    script->push(rr_reply(hex("DB 00 00 00 11 22 33 44")));
    ClxClient client(std::move(link), hex("01 00"), true);
    auto started = run_task([&] { return client.start(); });
    ASSERT_TRUE(started) << to_string(started.error());
    const std::uint16_t serial = client.forward_open_params().connection_serial;
    // The serial is the one sent.
    ASSERT_EQ(script->writes.size(), 2u);
    const Cpf fo = cpf_parse(enip_parse(script->writes[1]).data);
    // Service and path take 6 bytes, the two timing bytes and the two connection ids 10 more, so
    // the serial starts at byte 16, low byte first.
    EXPECT_EQ(cpf_find_item(fo, kCpfUnconnectedData)->data.at(16), serial & 0xFF);

    Cpf unit;
    unit.items.push_back({kCpfConnectedAddress, hex("01 00 00 00")});
    // Connected data starts with a two-byte sequence count, here 1, ahead of the CIP reply.
    unit.items.push_back({kCpfConnectedData, hex("01 00 D2 00 00 00 C4 00 05 00 00 00")});
    script->push(frame(kEnipSendUnitData, 9, 0, cpf_encode(unit)));
    auto value = run_task([&] { return client.read_span("Tag"); });
    ASSERT_TRUE(value) << to_string(value.error());
    EXPECT_EQ(value->value, hex("05 00 00 00"));
    const EnipFrame sent = enip_parse(script->writes[2]);
    EXPECT_EQ(sent.command, kEnipSendUnitData);
    EXPECT_EQ(sent.session, 9u);
    const Cpf cpf = cpf_parse(sent.data);
    // The id from the Forward Open reply comes back unchanged as the address of the request, and
    // the first request carries sequence count 1.
    EXPECT_EQ(cpf_find_item(cpf, kCpfConnectedAddress)->data, hex("11 22 33 44"));
    EXPECT_EQ(Bytes(cpf_find_item(cpf, kCpfConnectedData)->data).at(0), 1);

    script->push(rr_reply(hex("CE 00 00 00")));
    run_task([&] { return client.close(); });
    // RegisterSession, Forward Open, the read and Forward Close; the link is then closed once.
    ASSERT_EQ(script->writes.size(), 4u);
    const Cpf fc = cpf_parse(enip_parse(script->writes[3]).data);
    EXPECT_EQ(cpf_find_item(fc, kCpfUnconnectedData)->data.at(0), kCipForwardClose);
    EXPECT_EQ(script->closes, 1);
}

// A client whose session start succeeded (unconnected), with the replies still to come.
std::pair<ClxClient, std::shared_ptr<testing::CommScript>> started_client(std::vector<Bytes> replies) {
    auto [link, script] = testing::scripted_comm();
    script->push(frame(kEnipRegisterSession, 9, 0, hex("01 00 00 00")));
    for (auto& r : replies) script->push(std::move(r));
    ClxClient client(std::move(link), hex("01 00"), false);
    auto started = run_task([&] { return client.start(); });
    EXPECT_TRUE(started);
    return {std::move(client), script};
}

std::vector<std::string> multi_read_texts(const Bytes& reply, std::size_t tags) {
    auto [client, script] = started_client({rr_reply(reply)});
    // The paths are all the same; only their number matters, because the scripted reply decides
    // the results.
    std::vector<Bytes> paths(tags, path_of("Tag"));
    auto results = run_task([&] { return client.multi_read(paths); });
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r ? "ok" : to_string(r.error()));
    return out;
}

TEST(ClxClient, MultipleServiceRepliesFailOnlyWhatFailed) {
    // In the first reply below, the offsets 6 and 16 lead to a good read and to one with status
    // 0x05.
    const std::string missing = "CIP error 0x05: Path destination unknown (tag does not exist)";
    // Status 0x1E: each embedded reply still tells its own request's outcome.
    EXPECT_EQ(multi_read_texts(hex("8A 00 1E 00 02 00 06 00 10 00 CC 00 00 00 C4 00 07 00 00 00 CC 00 05 00"), 2),
              (std::vector<std::string>{"ok", missing}));
    // Another status of the packet fails every request with it.
    const std::string refused = "protocol error: CIP error 0x08: Service not supported";
    EXPECT_EQ(multi_read_texts(hex("8A 00 08 00"), 2), (std::vector<std::string>{refused, refused}));
    const std::string count = "protocol error: multi-service reply count 1 != 2";
    EXPECT_EQ(multi_read_texts(hex("8A 00 00 00 01 00 04 00 CC 00 00 00 C4 00 07 00 00 00"), 2),
              (std::vector<std::string>{count, count}));
    const std::string range = "protocol error: protocol error: multi-service reply offset out of range";
    // Offset 0x60 is 96, far past the end of the reply. One bad offset fails both requests, though
    // the first offset is valid.
    EXPECT_EQ(multi_read_texts(hex("8A 00 00 00 02 00 06 00 60 00 CC 00 00 00"), 2),
              (std::vector<std::string>{range, range}));
    // One request alone is a plain read.
    EXPECT_EQ(multi_read_texts(hex("D2 00 00 00 C4 00 07 00 00 00"), 1), (std::vector<std::string>{"ok"}));
}

TEST(ClxClient, ReplyWithoutDataItemAndWriteWithoutType) {
    auto [client, script] = started_client({frame(kEnipSendRRData, 9, 1, {})});
    auto read = run_task([&] { return client.read_span("Tag"); });
    ASSERT_FALSE(read);
    EXPECT_EQ(to_string(read.error()), "protocol error: reply has no data item");
    const Bytes value = hex("01 00 00 00");
    // The type for a write comes from the caller or from what an earlier read found. Here there is
    // neither, so the write fails, and the script holds no reply for it.
    auto written = run_task([&] { return client.write_tag("Flags", std::nullopt, value); });
    ASSERT_FALSE(written);
    EXPECT_EQ(to_string(written.error()), "no CIP type known for tag 'Flags'");
    auto bad = client.encode_path("Bad..Path");
    ASSERT_FALSE(bad);
    EXPECT_EQ(to_string(bad.error()), "protocol error: bad tag path 'Bad..Path'");
}

TEST(ClxClient, WritesAStructureWithTheHandleItWasReadWith) {
    Bytes string_reply = hex("D2 00 00 00 A0 02 CE 0F 01 00 00 00 41");
    auto [client, script] = started_client({rr_reply(string_reply), rr_reply(hex("CD 00 00 00")),
                                            rr_reply(hex("CD 00 00 00"))});
    auto read = run_task([&] { return client.read_span("Name"); });
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, hex("01 00 00 00 41"));  // the handle is no part of the value
    const Bytes value = hex("01 00 00 00 42");
    // The caller offers 0xDA, but the client remembers that Name was read as a structure and
    // writes with that type and handle. The simulator's own tests show why: 0xDA to a STRING is
    // refused with 0x2107.
    ASSERT_TRUE(run_task([&] { return client.write_tag("Name", 0xDA, value); }));
    const Bytes sent = cpf_find_item(cpf_parse(enip_parse(script->writes.back()).data), kCpfUnconnectedData)->data;
    EXPECT_EQ(sent, cip_write_request(path_of("Name"), {kCipStructure, kLogixStringHandle}, 1, value));
    // A tag never read as a structure is written with its own type.
    const Bytes one = hex("01");
    ASSERT_TRUE(run_task([&] { return client.write_tag("Run", 0xC1, one); }));
    const Bytes plain = cpf_find_item(cpf_parse(enip_parse(script->writes.back()).data), kCpfUnconnectedData)->data;
    EXPECT_EQ(plain, cip_write_request(path_of("Run"), {0xC1, std::nullopt}, 1, hex("01")));
}

TEST(ClxSystem, DescribesItself) {
    const ClxSystem& sys = clx_system();
    EXPECT_EQ(sys.io_type(), "CLX");
    EXPECT_EQ(sys.settings_view_id(), "io.clx.settings");
    EXPECT_EQ(sys.kind(), IoKind::Plc);
    EXPECT_EQ(sys.supported_comm_types(), (std::vector<CommType>{CommType::TcpClient, CommType::TcpServer}));
    EXPECT_EQ(sys.variable_fields(), (std::vector<FieldDescriptor>{FieldDescriptor("ClxPath", "Tag", FieldString{})}));
    std::vector<std::string> keys;
    for (const auto& f : sys.settings_fields()) keys.push_back(f.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"routePath", "connected", "batch", "timeoutMs"}));
    // nlohmann's json sorts object keys, so the text is stable and can be compared whole.
    // timeoutMs has a field but no entry among the defaults; the reply timeout still comes out as
    // 1000 ms below.
    EXPECT_EQ(sys.default_settings().settings().dump(),
              R"({"batch":true,"commNetHostname":"","commNetPort":44818,"connected":true,"routePath":"1,0"})");
    IoConfig config;
    EXPECT_EQ(sys.reply_timeout(config), std::optional<Duration>(std::chrono::milliseconds(1000)));
}

TEST(ClxSystem, OpeningReadsItsSettings) {
    // "connected" as text counts as the default (connected): a Forward Open follows the
    // RegisterSession; an odd route then fails the opening before anything is sent for it.
    auto [link, script] = testing::scripted_comm();
    script->push(frame(kEnipRegisterSession, 9, 0, hex("01 00 00 00")));
    IoConfig config;
    config.settings["connected"] = "false";
    config.settings["routePath"] = "1";
    auto opened = run_task([&] { return clx_system().open_session(std::move(link), config); });
    ASSERT_FALSE(opened);
    EXPECT_EQ(to_string(opened.error()),
              "route path has 1 numbers: it must be pairs of a port and an address (\"1,0\" is backplane port 1, slot 0)");
    EXPECT_EQ(script->writes.size(), 1u);
    EXPECT_GE(script->closes, 1);
}

TEST(ClxSim, RepliesSwitchedOffAreLoggedNotSent) {
    IoConfig config;
    config.variables = {var("tag", "Int32 LittleEndian", 32, "Tag")};
    auto log = request_log_new();
    log->enabled = false;
    DeviceServerPtr server = *clx_create_server(config, log);
    auto [link, script] = testing::scripted_comm();
    script->push(frame(kEnipRegisterSession, 0, 0, hex("01 00 00 00")));
    Cpf cpf;
    cpf.items.push_back({kCpfNull, {}});
    cpf.items.push_back({kCpfUnconnectedData, hex("4C 03 91 03 54 61 67 00 01 00")});
    // The request is scripted before the simulator has answered, so it names session 1 in advance,
    // the number checked on the RegisterSession reply below.
    script->push(frame(kEnipSendRRData, 1, 0, cpf_encode(cpf)));
    script->push(frame(0x0063, 0, 0, {}));  // another command: dropped
    script->push_eof();
    run_task([&] { return server->serve(std::move(link), false); });
    // RegisterSession is still answered; only the reply to the read is held back.
    ASSERT_EQ(script->writes.size(), 1u);
    EXPECT_EQ(enip_parse(script->writes[0]).session, 1u);
    const auto rows = log->rows();
    ASSERT_EQ(rows.size(), 1u);
    // Cells alternate between a name and its value, so the service stands at index 3, where the
    // loopback test looks for it. The row stands for the read alone; the other two frames leave
    // none.
    EXPECT_EQ(rows[0].cells, (std::vector<std::string>{"Command", "0x006F", "Service", "0x4C", "DisabledReply", "true"}));
}

TEST(ClxSession, NothingToReadSendsNothing) {
    auto [link, script] = testing::scripted_comm();
    script->push(frame(kEnipRegisterSession, 9, 0, hex("01 00 00 00")));
    IoConfig config;
    config.settings["connected"] = false;
    config.variables = {var("bad", "Int32 LittleEndian", 32, "1x")};
    auto opened = run_task([&] { return clx_system().open_session(std::move(link), config); });
    ASSERT_TRUE(opened);
    auto values = run_task([&] { return (*opened)->poll(); });
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].error, "ClxPath \"1x\" is not a valid tag path");
    EXPECT_EQ(script->writes.size(), 1u);
    // A poll with nothing to send still counts as a good read; the one write so far is the
    // RegisterSession.
    EXPECT_EQ((*opened)->stats().reads_good, 1u);
    // Tags are reached by name; the session has no memory areas, so even index 0 is refused.
    auto mem = run_task([&] { return (*opened)->write_memory(0, 0, Bytes{1}); });
    ASSERT_FALSE(mem);
    EXPECT_EQ(to_string(mem.error()), "memory write: no area at index 0");
}

TEST(ClxClient, BatchesByCountAndEstimate) {
    // The numbers are the sizes of the encoded paths. Short ones stop at 20 requests a packet;
    // paths of 28 bytes hit the size estimate first, at 10.
    std::vector<std::size_t> short_paths(21, 6);
    EXPECT_EQ(clx_plan_batches(short_paths), (std::vector<std::size_t>{20, 1}));
    std::vector<std::size_t> long_paths(11, 28);
    EXPECT_EQ(clx_plan_batches(long_paths), (std::vector<std::size_t>{10, 1}));
    std::vector<std::size_t> many(45, 6);
    EXPECT_EQ(clx_plan_batches(many), (std::vector<std::size_t>{20, 20, 5}));
    // A path too large to share a packet still gets one of its own; nothing is dropped.
    std::vector<std::size_t> huge{500, 4};
    EXPECT_EQ(clx_plan_batches(huge), (std::vector<std::size_t>{1, 1}));
    EXPECT_TRUE(clx_plan_batches({}).empty());
}

// --- our client against our simulator over loopback TCP --------------------------------------

struct Mode {
    bool connected;
    bool batch;
};

class ClxLoopback : public ::testing::TestWithParam<Mode> {};

std::vector<VariableDef> device_vars() {
    return {var("count", "Int32 LittleEndian", 32, "Count"),
            var("speed", "Single LittleEndian", 32, "Motor.Speed"),
            var("flags", "Int32 LittleEndian", 32, "Flags"),
            var("flag3", "Bool", 1, "Flags.3"),
            var("arr", "Int16 LittleEndian", 16, "Arr[3]"),
            var("scoped", "Int32 LittleEndian", 32, "Program:Main.Total"),
            var("name", "Logix STRING", 704, "Name")};
}

TEST_P(ClxLoopback, PollsWritesAndCloses) {
    const Mode mode = GetParam();
    IoConfig device;
    device.variables = device_vars();
    device.comm_type = CommType::TcpServer;
    auto log = request_log_new();
    auto created = clx_system().create_server(device, log);
    ASSERT_TRUE(created);
    DeviceServerPtr server = *created;
    ASSERT_TRUE(server->write_value(write_request("count", 1234)));
    ASSERT_TRUE(server->write_value(write_request("speed", 2.5)));
    ASSERT_TRUE(server->write_value(write_request("flags", 8)));
    ASSERT_TRUE(server->write_value(write_request("name", "hello")));

    // The client knows the device's variables and two more: ghost, a valid name the simulator
    // lacks, and bad, whose path cannot be encoded and so is not sent.
    IoConfig client = device;
    client.comm_type = CommType::TcpClient;
    client.variables.push_back(var("ghost", "Int32 LittleEndian", 32, "Ghost"));
    client.variables.push_back(var("bad", "Int32 LittleEndian", 32, "Bad..Path"));
    client.settings["connected"] = mode.connected;
    client.settings["batch"] = mode.batch;

    testing::run_task([&]() -> Task<void> {
        const Executor ex = co_await boost::asio::this_coro::executor;
        // Port 0 lets the system pick a free port, read back below, so parallel runs do not
        // collide.
        auto bound = co_await CommTcpServerConnector::bind(0, CommLog::make());
        CO_ASSERT_TRUE(bound.has_value());
        std::shared_ptr<CommTcpServerConnector> listener = std::move(*bound);
        testing::Tasks clients;
        testing::serve_each_client(clients, ex, [listener] { return listener->accept(); }, server);

        nlohmann::json conn = nlohmann::json::object();
        conn["hostname"] = "127.0.0.1";
        conn["port"] = listener->port();
        auto connector = tcp_client_factory().create_connector(conn, CommLog::make());
        CO_ASSERT_TRUE(connector.has_value());
        auto link = co_await (*connector)->connect();
        CO_ASSERT_TRUE(link.has_value());
        // A lost reply ends in an error after five seconds instead of hanging the test.
        CommPtr wrapped = std::make_unique<DeadlineComm>(std::move(*link), 5s, false);
        auto opened = co_await clx_system().open_session(std::move(wrapped), client);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;

        // Opening may log requests of its own, such as the Forward Open, so only the rows added by
        // the poll are counted.
        const std::size_t rows_before = log->rows().size();
        auto values = co_await session.poll();
        // Seven tags read; batched in one packet, else one request each.
        EXPECT_EQ(log->rows().size() - rows_before, mode.batch ? 1u : 7u);
        EXPECT_EQ(find(values, "count")->value, 1234);
        EXPECT_EQ(find(values, "speed")->value, 2.5);
        EXPECT_EQ(find(values, "flag3")->value, true);
        EXPECT_EQ(find(values, "name")->value, "hello");
        EXPECT_EQ(find(values, "scoped")->value, 0);
        EXPECT_FALSE(find(values, "ghost")->ok);
        EXPECT_EQ(find(values, "ghost")->error, "CIP error 0x04: Path segment error (bad tag name)");
        EXPECT_EQ(find(values, "bad")->error, "ClxPath \"Bad..Path\" is not a valid tag path");

        std::vector<WriteRequest> writes{write_request("count", -5), write_request("arr", 300),
                                         write_request("name", "wire"), write_request("scoped", 77)};
        auto written = co_await session.write_values(std::move(writes));
        EXPECT_TRUE(written.has_value());
        // A bit of a tag with a known type rewrites the whole tag.
        std::vector<WriteRequest> bit{write_request("flag3", false)};
        auto bit_written = co_await session.write_values(std::move(bit));
        EXPECT_TRUE(bit_written.has_value());

        auto device_values = server->read_values();
        EXPECT_EQ(find(device_values, "count")->value, -5);
        EXPECT_EQ(find(device_values, "arr")->value, 300);
        EXPECT_EQ(find(device_values, "name")->value, "wire");
        EXPECT_EQ(find(device_values, "scoped")->value, 77);
        // Bit 3 was the only one set, so clearing it leaves 0.
        EXPECT_EQ(find(device_values, "flags")->value, 0);

        co_await session.close();
        EXPECT_FALSE(session.is_connected());
        const auto rows = log->rows();  // newest first
        // cells[3] is the service of the newest request, 0x4E for Forward Close. Without a
        // connection there is none to close, so the newest row must show something else.
        // Read-Modify-Write shares the code 0x4E; the bit write above does not disturb the check
        // because it rewrites the whole tag.
        const bool closed_politely = !rows.empty() && rows.front().cells.size() >= 4 && rows.front().cells[3] == "0x4E";
        EXPECT_EQ(closed_politely, mode.connected);
        // Stops the accept loop and the served clients before the listener and the other locals go
        // away.
        co_await clients.stop();
    });
}

INSTANTIATE_TEST_SUITE_P(Modes, ClxLoopback,
                         ::testing::Values(Mode{true, true}, Mode{true, false}, Mode{false, true}, Mode{false, false}),
                         [](const auto& info) {
                             // gtest takes only letters, digits and underscores in a test name,
                             // hence names such as ConnectedBatched.
                             return std::string(info.param.connected ? "Connected" : "Unconnected") +
                                    (info.param.batch ? "Batched" : "Single");
                         });

// --- the shared driver suite -----------------------------------------------------------------

testing::DriverCase clx_case() {
    IoConfig config;
    // No variable covers Status itself, only its bit 2, so the configuration gives the client no
    // type for the base tag.
    config.variables = {var("setpoint", "Int32 LittleEndian", 32, "Setpoint"),
                        var("sensor", "Single LittleEndian", 32, "Sensor"),
                        var("alarm", "Bool", 1, "Status.2")};
    config.comm_type = CommType::TcpClient;
    testing::DriverCase c;
    // The lambda copies config because the suite calls it after this function has returned.
    c.rig = [config] { return testing::simulator_rig(clx_system(), config); };
    c.input = write_request("sensor", 1.5);
    c.output = write_request("setpoint", 777);
    // A bit is written by rewriting its whole tag, which needs the tag's type. For Status none is
    // known, so the write is refused with the text below.
    c.refused = write_request("alarm", true);
    c.refusal = "no CIP type known for tag 'Status'";
    return c;
}

WB_DRIVER_CONFORMANCE(Clx, clx_case);

}  // namespace
}  // namespace wb::io::clx
