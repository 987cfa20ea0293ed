// The CLX codec against byte strings written out by hand: tag paths and their EPATH, the
// encapsulation header, the Common Packet Format, CIP replies and the driver's texts.

#include "wirebench/io/clx/clx_cip.hpp"

#include <gtest/gtest.h>


namespace wb::io::clx {
namespace {

Bytes hex(std::string_view text) {
    // Pairs of hex digits; spaces only group them for the reader.
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    Bytes out;
    // Stops before a lone last digit, so "ABC" gives only AB.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes encode(std::string_view text) {
    auto path = clx_parse_tag_path(text);
    EXPECT_TRUE(path) << text;
    // EXPECT_TRUE lets the function run on, so a refused text has to return here before the empty
    // result is dereferenced.
    if (!path) return {};
    return clx_encode_epath(path->segments);
}

// Builds a name segment by hand, apart from the encoder under test. The length byte counts the
// name without its padding: "Buf" gives 91 03 42 75 66 00, while "Motor" takes 2 + 5 + 1 = 8
// bytes.
Bytes with_name(std::string_view name) {
    Bytes out{0x91, static_cast<std::uint8_t>(name.size())};
    out.insert(out.end(), name.begin(), name.end());
    if (name.size() % 2) out.push_back(0);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each index takes the smallest of the three forms shown: 3 fits the one byte after 28, 300
// (0x012C) goes as 2C 01 after 29 00, and 70000 (0x11170) as 70 11 01 00 after 2A 00. Spaces
// inside the brackets leave no trace in the path.
TEST(ClxTagPath, EncodesToTheSymbolicPath) {
    struct Case {
        std::string_view text;
        Bytes bytes;
    };
    const Case cases[] = {
        {"Counter", hex("91 07 43 6F 75 6E 74 65 72 00")},
        {"Tag", hex("91 03 54 61 67 00")},
        {"Arr[3]", hex("91 03 41 72 72 00 28 03")},
        {"Arr[300]", hex("91 03 41 72 72 00 29 00 2C 01")},
        {"Arr[70000]", hex("91 03 41 72 72 00 2A 00 70 11 01 00")},
        {"Buf[300]", cat({with_name("Buf"), hex("29 00 2C 01")})},
        {"Buf[70000]", cat({with_name("Buf"), hex("2A 00 70 11 01 00")})},
        {"Motor[3].Speed", cat({with_name("Motor"), hex("28 03"), with_name("Speed")})},
        {"Grid[1, 2]", cat({with_name("Grid"), hex("28 01 28 02")})},
        {"Grid[ 1 , 2 ]", cat({with_name("Grid"), hex("28 01 28 02")})},
        {"Program:Main.Tag", cat({with_name("Program:Main"), with_name("Tag")})},
        {"Arr[+4294967295]", cat({with_name("Arr"), hex("2A 00 FF FF FF FF")})},
    };
    for (const auto& c : cases) {
        const Bytes got = encode(c.text);
        EXPECT_EQ(got, c.bytes) << c.text;
        // Requests give the path length in 16-bit words, so a path of odd length could not be
        // expressed.
        EXPECT_EQ(got.size() % 2, 0u) << c.text;
    }
    // Two names of 8 bytes each, padding included, and 2 bytes for the index.
    EXPECT_EQ(encode("Motor[3].Speed").size(), 18u);
}

// A number after the last dot is a bit, not a segment: "Motor.Status.5" keeps two segments and
// leaves "Motor.Status" as its base. The base is the text as written, so "Grid[1, 2]" keeps its
// space, and indices belong to the segment they follow instead of adding one.
TEST(ClxTagPath, SplitsBaseAndBit) {
    struct Case {
        std::string_view text;
        std::string base;
        std::optional<std::uint8_t> bit;
        std::size_t segments;
    };
    const Case cases[] = {
        {"Motor.Speed", "Motor.Speed", std::nullopt, 2},
        {"Motor.Status.5", "Motor.Status", 5, 2},
        {"Flags.7", "Flags", 7, 1},
        {"Flags.255", "Flags", 255, 1},
        {"Grid[1, 2]", "Grid[1, 2]", std::nullopt, 1},
        {"Program:Main.Tag.3", "Program:Main.Tag", 3, 2},
    };
    for (const auto& c : cases) {
        auto p = clx_parse_tag_path(c.text);
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(p->base, c.base) << c.text;
        EXPECT_EQ(p->bit, c.bit) << c.text;
        EXPECT_EQ(p->segments.size(), c.segments) << c.text;
    }
    auto grid = clx_parse_tag_path("Grid[1,2]");
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->segments[0].indices, (std::vector<std::uint32_t>{1, 2}));
}

// The refused texts mark the limits of the grammar: a bit ends at 255, an index at 4294967295, a
// name takes one bracket group and cannot start with a digit, and a "Program:" prefix is accepted
// only in front. Signs without digits and empty parts between dots are refused too.
TEST(ClxTagPath, RefusesWhatIsNoTagPath) {
    for (std::string_view text :
         {"", "5", "7", "Flags.300", "Flags.256", "Grid[1,]", "Grid[]", "Grid[-1]", "Grid[1", "Grid[1]x", "A[1][2]",
          "Grid[+]", "Grid[-]", "Arr[4294967296]", "A..B", "A.", ".A", "1abc", "Motor Speed", "Main:Tag",
          "Tag.Program:Main", "Program:", "Program:1x.Tag", "T\xC3\xA4g", "A.[1]"}) {
        EXPECT_FALSE(clx_parse_tag_path(text)) << text;
    }
    // The length byte of a name segment can count to 255 at most, so 255 characters pass and 256
    // do not.
    EXPECT_FALSE(clx_parse_tag_path(std::string(256, 'a')));
    EXPECT_TRUE(clx_parse_tag_path(std::string(255, 'a')));
}

// Decoding gives one normal spelling, with indices joined by bare commas, so the result can differ
// from the text that was encoded.
TEST(ClxTagPath, DecodesTheNameAPathAddresses) {
    EXPECT_EQ(clx_decode_epath_name(encode("Motor[3].Speed")), "Motor[3].Speed");
    EXPECT_EQ(clx_decode_epath_name(encode("Grid[ 1 , 2 ]")), "Grid[1,2]");
    EXPECT_EQ(clx_decode_epath_name(encode("Grid[1,70000]")), "Grid[1,70000]");
    EXPECT_EQ(clx_decode_epath_name(encode("Program:Main.Tag")), "Program:Main.Tag");
    EXPECT_EQ(clx_decode_epath_name(hex("91 03 4E 65 77 00")), "New");
    // Unknown segment, truncated name, bad UTF-8, nothing: a name from the length.
    EXPECT_EQ(clx_decode_epath_name(hex("20 02 24 01")), "tag_4");
    // The segment promises 5 characters but only 2 follow. The fallback name depends on the byte
    // count alone, so this path shares "tag_4" with the ones above and below.
    EXPECT_EQ(clx_decode_epath_name(hex("91 05 41 42")), "tag_4");
    // C3 opens a two-byte UTF-8 sequence, and 28 cannot continue it.
    EXPECT_EQ(clx_decode_epath_name(hex("91 02 C3 28")), "tag_4");
    EXPECT_EQ(clx_decode_epath_name({}), "tag_0");
}

// An entry that is no number or does not fit a byte is dropped on its own and the rest keep their
// order: "1,256,+2" loses 256 and gives 01 02. A dropped entry can leave an odd count, which
// cip_large_forward_open refuses.
TEST(ClxRoute, KeepsTheNumbersThatParse) {
    EXPECT_EQ(parse_number_list("1,0"), hex("01 00"));
    EXPECT_EQ(parse_number_list(" 1 , 0 ,"), hex("01 00"));
    EXPECT_EQ(parse_number_list("1, x, 3"), hex("01 03"));
    EXPECT_EQ(parse_number_list("1, 0 ,,a"), hex("01 00"));
    EXPECT_EQ(parse_number_list("1,256,+2"), hex("01 02"));
    EXPECT_EQ(parse_number_list(""), Bytes{});
}

// CIP codes print as two lower-case hex digits, and a code without a text of its own still gets a
// message. Protocol and comm errors carry a prefix, while other() shows its text unchanged.
TEST(ClxError, DisplayTexts) {
    EXPECT_EQ(to_string(ClxError::cip(0x05)), "CIP error 0x05: Path destination unknown (tag does not exist)");
    EXPECT_EQ(to_string(ClxError::cip(0x1E)), "CIP error 0x1e: Embedded service error");
    EXPECT_EQ(to_string(ClxError::cip(0x07)), "CIP error 0x07: Unknown CIP status");
    EXPECT_EQ(to_string(ClxError::protocol("x")), "protocol error: x");
    EXPECT_EQ(to_string(ClxError::closed()), "connection closed by peer");
    EXPECT_EQ(to_string(ClxError::from_comm(CommError::timeout(1000))), "comm error: no reply within 1000 ms");
    EXPECT_EQ(to_string(ClxError::other("plain")), "plain");
    EXPECT_EQ(cip_status_text(0xFF), "General error (see extended status)");
    EXPECT_EQ(cip_status_text(0x26), "Invalid path size");
}

// The class follows the kind of error: comm, closed and protocol errors all count as link faults,
// because after any of them the exchange itself has failed. Among CIP statuses 0x02 is retried and
// 0x05 is given up. Only a CIP error carries a code; the others leave it empty.
TEST(ClxError, ClassifiesFailedWrites) {
    struct Case {
        ClxError error;
        WriteErrorClass cls;
        std::optional<std::uint32_t> code;
    };
    const Case cases[] = {
        {ClxError::from_comm(CommError::io("reset")), WriteErrorClass::LinkFault, std::nullopt},
        {ClxError::closed(), WriteErrorClass::LinkFault, std::nullopt},
        {ClxError::protocol("x"), WriteErrorClass::LinkFault, std::nullopt},
        {ClxError::cip(0x02), WriteErrorClass::Retry, 0x02},
        {ClxError::cip(0x05), WriteErrorClass::GiveUp, 0x05},
        {ClxError::other("no CIP type known for tag 'Flags'"), WriteErrorClass::GiveUp, std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = clx_reply_outcome({"a"}, c.error);
        EXPECT_EQ(f.error_class, c.cls) << to_string(c.error);
        EXPECT_EQ(f.code, c.code) << to_string(c.error);
        EXPECT_EQ(f.message, to_string(c.error));
    }
}

TEST(ClxEnip, HeaderAndCpfRoundTrip) {
    EnipFrame f;
    f.command = kEnipRegisterSession;
    f.data = hex("01 00 00 00");
    // The header takes 24 bytes: command 2, length 2, session 4, status 4, context 8, options 4.
    // The length counts only the data after it, hence 04 00 here.
    EXPECT_EQ(enip_encode(f), hex("65 00 04 00 00000000 00000000 0000000000000000 00000000 01 00 00 00"));
    auto back = enip_parse(enip_encode(f));
    EXPECT_EQ(back.command, 0x65);
    EXPECT_EQ(back.length, 4);
    EXPECT_EQ(back.data, f.data);
    // A short header reads its missing bytes as 0.
    auto shortf = enip_parse(hex("6F 00 02"));
    EXPECT_EQ(shortf.command, 0x6F);
    EXPECT_EQ(shortf.length, 2);
    EXPECT_EQ(shortf.session, 0u);

    // The length field is already present in these 4 bytes, yet no frame length comes back, so a
    // caller has to go on collecting.
    EXPECT_EQ(enip_frame_length(hex("6F 00 02 00")), std::nullopt);
    Bytes two = enip_encode(f);
    two.insert(two.end(), two.begin(), two.end());
    // Only the first of the two frames is measured: 24 bytes of header and 4 of data.
    EXPECT_EQ(enip_frame_length(two), 28u);

    Cpf cpf;
    cpf.items.push_back({kCpfNull, {}});
    cpf.items.push_back({kCpfUnconnectedData, hex("4C 03")});
    const Bytes wire = cpf_encode(cpf);
    // Four bytes of interface handle and two of timeout come first, then the item count; each item
    // follows as type, length and data, so the null item is just 00 00 00 00.
    EXPECT_EQ(wire, hex("00000000 0000 0200 0000 0000 B200 0200 4C 03"));
    auto parsed = cpf_parse(wire);
    ASSERT_EQ(parsed.items.size(), 2u);
    ASSERT_NE(cpf_find_item(parsed, kCpfUnconnectedData), nullptr);
    EXPECT_EQ(cpf_find_item(parsed, kCpfUnconnectedData)->data, hex("4C 03"));
    EXPECT_EQ(cpf_find_item(parsed, kCpfConnectedData), nullptr);
    // An item running past the end keeps what is there; fewer than 4 bytes end the items.
    auto cut = cpf_parse(hex("00000000 0000 0300 B200 0500 4C 03"));
    // The count announces 3 items and the first claims 5 bytes, but 2 bytes are left: the result
    // is one item holding those 2.
    ASSERT_EQ(cut.items.size(), 1u);
    EXPECT_EQ(cut.items[0].data, hex("4C 03"));
    EXPECT_TRUE(cpf_parse({}).items.empty());
    // Two items of one type: the first counts.
    auto both = cpf_parse(hex("00000000 0000 0200 B200 0100 01 B200 0100 02"));
    EXPECT_EQ(cpf_find_item(both, kCpfUnconnectedData)->data, hex("01"));
}

// A reply starts with the request's service plus 0x80, so CC answers 4C and D2 answers 52, and
// both decode alike. Next come a reserved byte, the status and the count of additional status
// words. The data opens with the type: 2 bytes for C4, or 4 for a structure, where CE 0F is the
// handle. Status 0x06 is reported as an error, not as a shortened value.
TEST(ClxCip, ReadRepliesDecode) {
    struct Case {
        Bytes reply;
        std::optional<ClxReadValue> value;
        std::string error;
    };
    ClxReadValue dint{{0xC4, std::nullopt}, hex("2A 00 00 00")};
    ClxReadValue str{{kCipStructure, kLogixStringHandle}, hex("02 00 00 00 68 69")};
    const Case cases[] = {
        {hex("CC 00 00 00 C4 00 2A 00 00 00"), dint, ""},
        {hex("D2 00 00 00 C4 00 2A 00 00 00"), dint, ""},
        {hex("CC 00 00 00 A0 02 CE 0F 02 00 00 00 68 69"), str, ""},
        {hex("CC 00 06 00"), std::nullopt,
         "CIP error 0x06: the tag does not fit one reply, and reading it in fragments is not supported yet"},
        {hex("CC 00 05 00"), std::nullopt, "CIP error 0x05: Path destination unknown (tag does not exist)"},
        {hex("CC 00 00 00 C4"), std::nullopt, "protocol error: read reply has no type/value"},
        {hex("CC 00 00 00 A0 02 CE"), std::nullopt, "protocol error: read reply has no type/value"},
        {hex("CC 00 00"), std::nullopt, "protocol error: CIP reply too short"},
    };
    for (const auto& c : cases) {
        auto reply = cip_parse_reply(c.reply);
        // Joins the two stages so that one table covers both: "CC 00 00" already fails in
        // cip_parse_reply, while "CC 00 00 00 C4" parses and fails in clx_decode_read_reply.
        ClxResult<ClxReadValue> got = reply ? clx_decode_read_reply(*reply) : std::unexpected(reply.error());
        if (c.value) {
            ASSERT_TRUE(got) << to_string(got.error());
            EXPECT_EQ(got->type, c.value->type);
            EXPECT_EQ(got->value, c.value->value);
        } else {
            // Stops the test here if a value came back, since error() may only be called on a
            // failed result.
            ASSERT_FALSE(got);
            EXPECT_EQ(to_string(got.error()), c.error);
        }
    }
    // Additional status words are skipped.
    auto extra = cip_parse_reply(hex("CC 00 00 01 AA BB 01 02"));
    ASSERT_TRUE(extra);
    // The fourth byte counts 16-bit words, so 01 skips AA BB and the data begins at byte 6.
    EXPECT_EQ(extra->data, hex("01 02"));
}

TEST(ClxCip, RequestsAreLaidOutByteForByte) {
    const Bytes tag = encode("Tag");
    // After the service comes the path length in words, 03 for the 6 bytes of "Tag", then the
    // path, the element count 01 00 and a 4-byte offset of 0.
    EXPECT_EQ(cip_read_fragmented_request(tag, 1), hex("52 03 91 03 54 61 67 00 01 00 00 00 00 00"));
    EXPECT_EQ(cip_write_request(tag, {0xC3, std::nullopt}, 1, hex("05 00")),
              hex("4D 03 91 03 54 61 67 00 C3 00 01 00 05 00"));
    // A structure's handle goes between its type code and the element count, so the count moves 2
    // bytes further back than for a plain type.
    EXPECT_EQ(cip_write_request(tag, {kCipStructure, kLogixStringHandle}, 1, hex("01 00 00 00 41")),
              hex("4D 03 91 03 54 61 67 00 A0 02 CE 0F 01 00 01 00 00 00 41"));

    const Bytes a = cip_read_fragmented_request(encode("A"), 1);
    const Bytes b = cip_read_fragmented_request(encode("Bb"), 1);
    const Bytes reqs[] = {a, b};
    const Bytes msp = cip_multiple_request(reqs);
    // Offsets are measured from the count field, not from the start of the packet. The count and
    // two offsets take 2 + 2 * 2 = 6 bytes, so the first request starts at 6; it is 12 bytes long,
    // which puts the second at 18, or 0x12.
    EXPECT_EQ(msp, cat({hex("0A 02 20 02 24 01 02 00 06 00"), hex("12 00"), a, b}));
}

// The offsets are the only guide to where a reply ends: the first runs from 6 up to the second's
// 0x10, and the last runs to the end of the data.
TEST(ClxCip, MultipleServiceRepliesSplitReplyByReply) {
    // Status 0x1E on the packet: each embedded reply still says how its own request went.
    const Bytes data = hex("02 00 06 00 10 00  CC 00 00 00 C4 00 07 00 00 00  CC 00 05 00");
    auto split = cip_split_multiple_reply(data);
    ASSERT_TRUE(split);
    ASSERT_EQ(split->size(), 2u);
    EXPECT_TRUE(clx_decode_read_reply((*split)[0]));
    EXPECT_EQ(to_string(clx_decode_read_reply((*split)[1]).error()),
              "CIP error 0x05: Path destination unknown (tag does not exist)");

    // Offset 0x40 is 64, far past these 10 bytes.
    auto bad = cip_split_multiple_reply(hex("02 00 06 00 40 00 CC 00 00 00"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(to_string(bad.error()), "protocol error: multi-service reply offset out of range");
    // The second offset lies before the first, which would give the first reply a negative length.
    auto backwards = cip_split_multiple_reply(hex("02 00 08 00 06 00 CC 00 00 00"));
    EXPECT_FALSE(backwards);
    // The offset is in range, but the single byte it leaves is less than the 4-byte head of a
    // reply.
    auto tiny = cip_split_multiple_reply(hex("01 00 04 00 CC"));
    ASSERT_FALSE(tiny);
    EXPECT_EQ(to_string(tiny.error()), "protocol error: CIP reply too short");
    // A count of zero is a valid packet and gives an empty list, not an error.
    auto none = cip_split_multiple_reply(hex("00 00"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// The route is placed in front of the closing 20 02 24 01, and the length byte after A3 counts
// both in words: 03 with the route 01 00, and 02 with no route.
TEST(ClxCip, ForwardOpenCarriesTheRoute) {
    ForwardOpenParams p;
    auto fo = cip_large_forward_open(hex("01 00"), p);
    ASSERT_TRUE(fo);
    EXPECT_EQ(*fo, hex("5B 02 20 06 24 01 0A 0E 02 00 00 20 03 00 00 20 37 13 37 13 2A 00 00 00 03 00 00 00 "
                       "34 12 20 00 A2 0F 00 42 01 40 20 00 A2 0F 00 42 A3 03 01 00 20 02 24 01"));
    auto empty = cip_large_forward_open({}, p);
    ASSERT_TRUE(empty);
    EXPECT_EQ(Bytes(empty->end() - 6, empty->end()), hex("A3 02 20 02 24 01"));
    // An odd route cannot be pairs of port and address: refused with a clear text.
    auto odd = cip_large_forward_open(hex("01"), p);
    ASSERT_FALSE(odd);
    EXPECT_NE(to_string(odd.error()).find("pairs of a port and an address"), std::string::npos);

    // The close repeats the bytes 37 13 37 13 2A 00 00 00 of the open, by which the target finds
    // the connection, so both must be built from the same parameters. Here a zero byte also stands
    // between the path length and the path.
    auto fc = cip_forward_close(hex("01 00"), p);
    ASSERT_TRUE(fc);
    EXPECT_EQ(*fc, hex("4E 02 20 06 24 01 0A 0E 37 13 37 13 2A 00 00 00 03 00 01 00 20 02 24 01"));
}

// Each variable yields one entry at its own position, holding either a record or an error text, so
// a bad address neither shifts nor stops the ones after it.
TEST(ClxAddresses, RecordsAndTheirErrors) {
    auto var = [](std::string name, std::string type, std::uint32_t bits, std::optional<std::string> path) {
        VariableDef v;
        v.name = std::move(name);
        v.type_name = std::move(type);
        v.size_in_bits = bits;
        // Without a path the key stays absent, which lets the table test a missing ClxPath apart
        // from a blank one; both end in the same error.
        if (path) v.parameters["ClxPath"] = *path;
        return v;
    };
    const std::vector<VariableDef> vars = {
        var("speed", "Single LittleEndian", 32, "Motor.Speed"),
        var("flag", "Bool", 1, " Flags.3 "),
        var("missing", "Bool", 1, std::nullopt),
        var("blank", "Bool", 1, "  "),
        var("bad", "Bool", 1, "Flags.300"),
        var("empty", "Int32 LittleEndian", 0, "Tag"),
        var("be", "Int16 BigEndian", 16, "Be"),
        var("alias", "float", 32, "F"),
        var("text", "Logix STRING", 704, "Program:Main.Name"),
    };
    auto recs = clx_parse_addresses(vars);
    // Has to hold before the entries are reached by index below.
    ASSERT_EQ(recs.size(), vars.size());
    ASSERT_TRUE(recs[0]);
    EXPECT_EQ(recs[0]->base, "Motor.Speed");
    EXPECT_EQ(recs[0]->cip_type, 0xCA);
    ASSERT_TRUE(recs[1]);
    // The spaces around " Flags.3 " are trimmed before the bit is split off.
    EXPECT_EQ(recs[1]->base, "Flags");
    EXPECT_EQ(recs[1]->bit, 3);
    EXPECT_EQ(recs[2].error(), "missing ClxPath");
    EXPECT_EQ(recs[3].error(), "missing ClxPath");
    EXPECT_EQ(recs[4].error(), "ClxPath \"Flags.300\" is not a valid tag path");
    EXPECT_EQ(recs[5].error(), "no size: the variable is 0 bits wide, so there is nothing to read; set its size");
    ASSERT_TRUE(recs[6]);
    // A big-endian type has no CIP type code here, yet the address itself stays valid, so users of
    // cip_type must expect it to be empty.
    EXPECT_EQ(recs[6]->cip_type, std::nullopt);
    ASSERT_TRUE(recs[7]);
    // The alias "float" is resolved to the same code as the full type name.
    EXPECT_EQ(recs[7]->cip_type, clx_cip_type("Single LittleEndian"));
    ASSERT_TRUE(recs[8]);
    EXPECT_EQ(recs[8]->cip_type, 0xDA);
}

}  // namespace
}  // namespace wb::io::clx
