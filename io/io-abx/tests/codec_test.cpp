// Addresses, word swap, DF1 framing, CSP and PCCC layouts and the error texts, as byte tables.

#include "wirebench/io/abx/address.hpp"
#include "wirebench/io/abx/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wb::io::abx {
namespace {

// Spaces are stripped first, so digits may be grouped freely; the rest is read two digits at a
// time, and a lone last digit is dropped. "0102 FF" gives the three bytes 01 02 FF.
Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

VariableDef var(std::string address, std::uint32_t bits = 16, std::string name = "v") {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = "Int16";
    v.size_in_bits = bits;
    v.parameters["AbxAddress"] = std::move(address);
    return v;
}

// One variable in gives one entry out, with the result or the error inside it; at(0) throws if the
// parser returned no entry.
AbxAddressEntry parse(std::string address, PlcFamily family = PlcFamily::Slc500, std::uint32_t bits = 16) {
    return abx_parse_address({var(std::move(address), bits)}, family).at(0);
}

// --- addresses ----------------------------------------------------------------------------------

struct AddressCase {
    // One address and the place it must resolve to. The byte offset is element * element size +
    // word * 2 + bit / 8, and the bit within that byte is bit % 8. T4:1.DN is element 1 of a
    // 6-byte type with bit 13, so byte 6 + 0 + 1 = 7, bit 5.
    std::string text;
    AbxFileType type;
    std::uint16_t file;
    std::uint16_t element;
    std::uint8_t word;
    // Counted from the start of the addressed word and not limited to 15: B3/21 keeps 21 here and
    // reaches the second word through the offset, 21 / 8 = 2.
    std::uint8_t bit;
    bool has_bit;
    // Wider than the 16-bit element number because the product outgrows it: A10:65535 lies at
    // 65535 * 2 = 131070.
    std::uint64_t offset;
    std::uint8_t bit_in_byte;
};

TEST(AbxAddress, ParsesTheGrammar) {
    using T = AbxFileType;
    const std::vector<AddressCase> cases = {
        {"N7:10", T::N, 7, 10, 0, 0, false, 20, 0},
        {"B3:2/5", T::B, 3, 2, 0, 5, true, 4, 5},
        {"B3/21", T::B, 3, 0, 0, 21, true, 2, 5},
        {"T4:1.ACC", T::T, 4, 1, 2, 0, false, 10, 0},
        {"T4:1.DN", T::T, 4, 1, 0, 13, true, 7, 5},
        {"F8:3", T::F, 8, 3, 0, 0, false, 12, 0},
        {"ST9:1", T::ST, 9, 1, 0, 0, false, 84, 0},
        {"S:1/15", T::S, 2, 1, 0, 15, true, 3, 7},
        {"n7:0", T::N, 7, 0, 0, 0, false, 0, 0},
        {"st9:0", T::ST, 9, 0, 0, 0, false, 0, 0},
        {"S2:0", T::S, 2, 0, 0, 0, false, 0, 0},
        {"S:0", T::S, 2, 0, 0, 0, false, 0, 0},
        {"O:0/3", T::O, 0, 0, 0, 3, true, 0, 3},
        {"I:2", T::I, 1, 2, 0, 0, false, 4, 0},
        {"T4:0.PRE/3", T::T, 4, 0, 1, 3, true, 2, 3},
        {"T4:0.DN/3", T::T, 4, 0, 0, 3, true, 0, 3},
        {"R6:0.POS", T::R, 6, 0, 2, 0, false, 4, 0},
        {"R6:1.fd", T::R, 6, 1, 0, 8, true, 7, 0},
        {"C5:2.OV", T::C, 5, 2, 0, 12, true, 13, 4},
        {"N7: 12", T::N, 7, 12, 0, 0, false, 24, 0},
        {"N7:", T::N, 7, 0, 0, 0, false, 0, 0},
        {"N7:+4", T::N, 7, 4, 0, 0, false, 8, 0},
        {"N7:1.3", T::N, 7, 1, 3, 0, false, 8, 0},
        {"  L11:2/+31 ", T::L, 11, 2, 0, 31, true, 11, 7},
        {"A10:65535", T::A, 10, 65535, 0, 0, false, 131070, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse(c.text);
        // The fatal form is needed here, since the checks below dereference the result.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->file_type, c.type);
        EXPECT_EQ(r->file_number, c.file);
        EXPECT_EQ(r->element, c.element);
        EXPECT_EQ(r->word, c.word);
        EXPECT_EQ(r->bit, c.bit);
        EXPECT_EQ(r->has_bit, c.has_bit);
        EXPECT_EQ(r->byte_offset, c.offset);
        EXPECT_EQ(r->bit_in_byte, c.bit_in_byte);
        // The size is the variable's own, not that of the file type: F8:3 has 4-byte elements, yet
        // the entry says 16 bits because parse asked for 16.
        EXPECT_EQ(r->size_in_bits, 16u);
        EXPECT_EQ(r->name, "v");
    }
}

TEST(AbxAddress, ErrorsNameTheAddressAndTheFamily) {
    for (std::string bad : {"X9:0", "N:5", "N7:0.DN", "N7:0/256", "N7:70000", "N7: /3", "N7:0.", "B3:x", "T4:0.BOGUS",
                            "N70000:0", "", "ST", "Ñ7:0", "N7:1/-1"}) {
        SCOPED_TRACE(bad);
        auto r = parse(bad);
        ASSERT_FALSE(r);
        // An empty address is reported as missing rather than invalid, so the message has no text
        // to quote.
        if (bad.empty()) {
            EXPECT_EQ(r.error(), "missing AbxAddress");
        } else {
            EXPECT_EQ(r.error(), "AbxAddress: \"" + bad + "\" is not a valid Slc500 data-table address");
        }
    }
    EXPECT_EQ(parse("X9:0", PlcFamily::Plc5).error(), "AbxAddress: \"X9:0\" is not a valid Plc5 data-table address");
    // The message quotes the address without its outer blanks.
    EXPECT_EQ(parse(" X9:0 ").error(), "AbxAddress: \"X9:0\" is not a valid Slc500 data-table address");
    // The address is valid here; the zero width alone makes the entry an error, with a text that
    // tells the user what to change.
    EXPECT_EQ(parse("N7:0", PlcFamily::Slc500, 0).error(),
              "no size: the variable is 0 bits wide, so there is nothing to read; set its size");
    VariableDef none = var("");
    // With the parameter gone altogether, the result is the same as for an empty address.
    none.parameters.clear();
    EXPECT_EQ(abx_parse_address({none}, PlcFamily::Slc500)[0].error(), "missing AbxAddress");
}

TEST(AbxAddress, ABadAddressStaysWithItsVariable) {
    // Results stay in the order of the variables, one for each. The error in the middle must not
    // shift or drop the third entry, because callers match entries to variables by position.
    auto entries = abx_parse_address({var("N7:0", 16, "a"), var("Q1:0", 16, "b"), var("F8:1", 32, "c")},
                                     PlcFamily::MicroLogix);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0]);
    EXPECT_EQ(entries[1].error(), "AbxAddress: \"Q1:0\" is not a valid MicroLogix data-table address");
    EXPECT_EQ(entries[2]->name, "c");
}

TEST(AbxAddress, Families) {
    // Case and outer blanks don't matter, but a blank inside does: "slc5/05" is accepted while
    // "SLC 5/04" is not.
    const std::vector<std::pair<std::string, std::optional<PlcFamily>>> cases = {
        {"slc", PlcFamily::Slc500},        {"SLC500", PlcFamily::Slc500},    {"slc5/05", PlcFamily::Slc500},
        {"Slc505", PlcFamily::Slc500},     {"micro", PlcFamily::MicroLogix}, {"MicroLogix", PlcFamily::MicroLogix},
        {"ML", PlcFamily::MicroLogix},     {"plc5", PlcFamily::Plc5},        {"  PLC-5 ", PlcFamily::Plc5},
        {"plc5e", PlcFamily::Plc5},        {"SLC 5/04", std::nullopt},       {"", std::nullopt},
        {"logix", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(abx_parse_family(text), want) << text;
    nlohmann::json settings = {{"plcFamily", "SLC 5/04"}, {"swapWords", true}};
    const AbxSettings s = abx_read_settings(settings);
    // A family text that isn't recognised falls back to Slc500 instead of failing, and the absent
    // df1Crc reads as false, so settings that are incomplete still give a usable result.
    EXPECT_EQ(s.family, PlcFamily::Slc500);
    EXPECT_TRUE(s.swap_words);
    EXPECT_FALSE(s.crc);
    EXPECT_EQ(abx_read_settings(nlohmann::json{{"plcFamily", "plc-5"}, {"df1Crc", true}}).family, PlcFamily::Plc5);
}

TEST(AbxAddress, WordSwap) {
    struct Case {
        Bytes in;
        std::uint64_t element;
        Bytes out;
    };
    // The 16-bit words of an element change places in reverse order while the two bytes inside
    // each word stay as they are: 0102 0304 0506 becomes 0506 0304 0102. Elements of one word, or
    // of an odd size such as 5, are left alone.
    const std::vector<Case> cases = {
        {hex("01020304"), 4, hex("03040102")},
        {hex("010203040506"), 6, hex("050603040102")},
        {hex("01020304"), 2, hex("01020304")},
        {hex("0102030405"), 4, hex("0304010205")},  // a trailing part stays
        {hex("010203040506"), 5, hex("010203040506")},
        {hex("803F0000"), 4, hex("0000803F")},
    };
    for (const auto& c : cases) {
        Bytes b = c.in;
        abx_swap_words(b, c.element);
        EXPECT_EQ(b, c.out);
    }
    // An 84-byte element is 42 words, so the first word trades places with the last: bytes 82 and
    // 83 come to the front, and 0 and 1 go to the end.
    Bytes st(84);
    for (std::size_t i = 0; i < st.size(); ++i) st[i] = static_cast<std::uint8_t>(i);
    abx_swap_words(st, 84);
    EXPECT_EQ(st[0], 82);
    EXPECT_EQ(st[1], 83);
    EXPECT_EQ(st[82], 0);
    EXPECT_EQ(st[83], 1);
}

TEST(AbxAddress, FileTypeTable) {
    // Both tables are indexed by the numeric value of AbxFileType, as the cast below shows, so
    // reordering the enum means reordering these rows too. The order is O, I, S, B, T, C, R, N, F,
    // ST, A, L.
    const std::vector<std::uint8_t> wire = {0x8B, 0x8C, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8D, 0x8E, 0x91};
    const std::vector<std::uint64_t> sizes = {2, 2, 2, 2, 6, 6, 6, 2, 4, 84, 2, 4};
    for (std::size_t i = 0; i < wire.size(); ++i) {
        const auto t = static_cast<AbxFileType>(i);
        EXPECT_EQ(pccc_file_type(t), wire[i]);
        EXPECT_EQ(file_type_from_pccc(wire[i]), t);
        EXPECT_EQ(element_bytes(t), sizes[i]);
    }
    // An unknown wire code gives no type at all rather than a default one.
    EXPECT_EQ(file_type_from_pccc(0x99), std::nullopt);
}

// --- DF1 --------------------------------------------------------------------------------------

TEST(AbxDf1, CheckSums) {
    // The BCC is the two's complement of the byte sum: 01 + 02 + FF = 0x102, the low byte is 02,
    // and its negative is FE.
    EXPECT_EQ(df1_bcc(hex("0102FF")), 0xFE);
    // The CRC runs over the data and the closing ETX, so 01 03 here is the frame with the single
    // data byte 01; the encoder sends the same value low byte first, as 41 91.
    EXPECT_EQ(df1_crc16(hex("0103")), 0x9141);
    const std::string digits = "123456789";
    // 0xBB3D is the well-known check value of CRC-16/ARC for these nine digits.
    EXPECT_EQ(df1_crc16(Bytes(digits.begin(), digits.end())), 0xBB3D);
}

TEST(AbxDf1, Encoding) {
    // A data byte 10 goes out twice but counts once in the check: 10 + 02 = 12, and its negative
    // is EE.
    EXPECT_EQ(df1_encode(hex("1002"), false), hex("10 02 10 10 02 10 03 EE"));
    EXPECT_EQ(df1_encode(hex("01"), true), hex("10 02 01 10 03 41 91"));
    // Check bytes are never doubled, even a BCC of 0x10.
    EXPECT_EQ(df1_encode(hex("F0"), false), hex("10 02 F0 10 03 10"));
}

TEST(AbxDf1, ReceiverEvents) {
    using K = Df1EventKind;
    struct Case {
        std::string name;
        Bytes input;
        bool crc;
        std::vector<Df1Event> want;
    };
    const Bytes frame_4142 = df1_encode(hex("411042"), false);
    // A second DLE STX inside a frame discards what was gathered and starts afresh, so the check
    // byte must cover 42 alone.
    Bytes restart = hex("10 02 41 10 02 42 10 03");
    restart.push_back(df1_bcc(hex("42")));
    Bytes bad = df1_encode(hex("0102"), false);
    // Flipping the last byte spoils the check and leaves the framing whole, so the receiver
    // reaches the end of the frame and reports BadChecksum.
    bad.back() ^= 0xFF;
    Bytes bad_then_good = bad;
    const Bytes good = df1_encode(hex("0304"), false);
    bad_then_good.insert(bad_then_good.end(), good.begin(), good.end());
    Bytes enq_between = hex("10 05");
    enq_between.insert(enq_between.end(), good.begin(), good.end());
    // DLE followed by 07 is no valid pair inside a frame: the frame is dropped without an event,
    // and the receiver must find the next DLE STX by itself.
    Bytes abandoned = hex("10 02 41 10 07");
    abandoned.insert(abandoned.end(), good.begin(), good.end());
    // One data byte over the limit. The frame vanishes without a BadChecksum event, and the good
    // frame behind it still has to arrive.
    Bytes too_long = {kDle, kStx};
    too_long.insert(too_long.end(), kDf1MaxData + 1, 0x41);
    too_long.insert(too_long.end(), {kDle, kEtx, 0x00});
    too_long.insert(too_long.end(), good.begin(), good.end());
    // In the "ack nak" row the stray 41 and the doubled DLE lie outside a frame and give no event.
    const std::vector<Case> cases = {
        {"doubled DLE", frame_4142, false, {{K::Frame, hex("411042")}}},
        {"restart", restart, false, {{K::Frame, hex("42")}}},
        {"bad then good", bad_then_good, false, {{K::BadChecksum, {}}, {K::Frame, hex("0304")}}},
        {"enq", enq_between, false, {{K::Enq, {}}, {K::Frame, hex("0304")}}},
        {"ack nak", hex("10 06 10 15 41 10 10"), false, {{K::Ack, {}}, {K::Nak, {}}}},
        {"crc", df1_encode(hex("0110"), true), true, {{K::Frame, hex("0110")}}},
        {"abandoned", abandoned, false, {{K::Frame, hex("0304")}}},
        {"too long", too_long, false, {{K::Frame, hex("0304")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Df1Receiver whole(c.crc);
        EXPECT_EQ(whole.receive(c.input), c.want);
        // Bytes split anywhere give the same events.
        for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
            // A receiver keeps its state between calls, so every cut needs a new one. The cuts
            // fall between DLE and its partner as well as before the check bytes, the places where
            // forgotten state would show.
            Df1Receiver split(c.crc);
            auto events = split.receive(std::span(c.input).first(cut));
            auto more = split.receive(std::span(c.input).subspan(cut));
            events.insert(events.end(), more.begin(), more.end());
            ASSERT_EQ(events, c.want) << "cut at " << cut;
        }
    }
}

// --- CSP --------------------------------------------------------------------------------------

TEST(AbxCsp, Messages) {
    EXPECT_EQ(csp_register_request(), hex("01 01 0000 00000000 00000000 00040005 000000000000000000000000"));
    const Bytes cmd = hex("0F 00 01 00 A2");
    const Bytes req = csp_pccc_request(0x08010100, 0x1234, cmd);
    // The length 9 is the 4 bytes 00 05 00 00 plus the 5 command bytes. Header numbers go high
    // byte first, and the transaction number 1234 sits in the context behind EE DD, which lets a
    // reply be matched to its request.
    EXPECT_EQ(req, hex("01 07 0009 08010100 00000000 EEDD1234 000000000000000000000000 00050000 0F000100A2"));
    const CspMessage m = csp_parse_header(req);
    EXPECT_EQ(m.mode, 1);
    EXPECT_EQ(m.submode, 7);
    EXPECT_EQ(m.length, 9);
    EXPECT_EQ(m.session, 0x08010100u);
    EXPECT_EQ(m.context[0], 0xEE);
    EXPECT_EQ(m.context[3], 0x34);
    EXPECT_EQ(Bytes(csp_pccc_payload(m.data).begin(), csp_pccc_payload(m.data).end()), cmd);
    // A reply turns mode 1 into 2 and repeats session and context from the request; its length is
    // 4 + 4 = 8.
    EXPECT_EQ(csp_pccc_reply(m, hex("4F000100")),
              hex("02 07 0008 08010100 00000000 EEDD1234 000000000000000000000000 00050000 4F000100"));
    // The request carries session 0, and the reply hands out the one the client is to use from
    // then on.
    EXPECT_EQ(csp_register_reply(csp_parse_header(csp_register_request())),
              hex("02 01 0000 08010100 00000000 00040005 000000000000000000000000"));
    EXPECT_EQ(csp_message_size(req), 37u);
}

TEST(AbxCsp, CutterTakesTheHeaderAndItsAnnouncedData) {
    // The header is 28 bytes and announces 10 more, so a whole message is 38.
    const Bytes message = csp_encode_header(2, 7, 1, 0, {}, hex("00112233445566778899"));
    Bytes two = message;
    two.insert(two.end(), message.begin(), message.end());
    struct Case {
        const char* name;
        Bytes bytes;
        FrameCut want;
    };
    // The cut is decided from the front of the buffer: 27 bytes are one short of a header, and
    // with two messages waiting the answer is still 38, which leaves the second for the next call.
    const std::vector<Case> cases = {
        {"nothing", Bytes{}, FrameCut::need_more()},
        {"a header cut short", Bytes(message.begin(), message.begin() + 27), FrameCut::need_more()},
        {"data cut short", Bytes(message.begin(), message.end() - 1), FrameCut::need_more()},
        {"one message", message, FrameCut::complete(38)},
        {"two messages", two, FrameCut::complete(38)},
        {"a header without data", csp_register_reply(csp_parse_header(csp_register_request())), FrameCut::complete(28)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(csp_cut(c.bytes), c.want);
    }
}

TEST(AbxCsp, ShortInputParsesWithZeros) {
    // Twenty bytes end in the middle of the 16-byte context. Fields that are complete are read,
    // but the half-present context comes out as zeros rather than as its first eight bytes.
    const Bytes twenty = hex("02 07 0000 01020304 00000000 AABBCCDD 11223344");
    const CspMessage m = csp_parse_header(twenty);
    EXPECT_EQ(m.session, 0x01020304u);
    EXPECT_EQ(m.context, (std::array<std::uint8_t, 16>{}));
    EXPECT_TRUE(m.data.empty());
    Bytes partial = csp_encode_header(2, 7, 1, 0, {}, hex("00112233445566778899"));
    // Six of the ten announced bytes are there. The length still says 10 while the data is empty,
    // so a partial payload can't pass for a whole one.
    partial.resize(kCspHeaderSize + 6);
    const CspMessage p = csp_parse_header(partial);
    EXPECT_EQ(p.length, 10);
    EXPECT_TRUE(p.data.empty());
    EXPECT_EQ(csp_parse_header(hex("02")).mode, 2);
    // Three bytes are fewer than the 4-byte prefix, so there is no payload to return.
    EXPECT_TRUE(csp_pccc_payload(hex("000500")).empty());
}

// --- PCCC -------------------------------------------------------------------------------------

TEST(AbxPccc, Commands) {
    struct Case {
        std::string name;
        Bytes got;
        Bytes want;
    };
    // Numbers up to 254 take one byte; from 255 on they are FF and two bytes, low byte first. 255
    // needs the long form itself because FF is the marker, and 300 = 0x012C becomes FF 2C 01.
    Bytes n254, n255, n300;
    pccc_put_number(n254, 254);
    pccc_put_number(n255, 255);
    pccc_put_number(n300, 300);
    // The last number given to a read is a count of bytes, not elements. The SLC and MicroLogix
    // layouts carry the file type code, 89 for N, while the PLC-5 layout doesn't. The "far" row
    // needs the long form twice, for file 300 and for element 256.
    const std::vector<Case> cases = {
        {"254", n254, hex("FE")},
        {"255", n255, hex("FF FF 00")},
        {"300", n300, hex("FF 2C 01")},
        {"plc5 read", pccc_read_command(PlcFamily::Plc5, 1, AbxFileType::N, 7, 0, 10), hex("0F 00 01 00 01 07 00 07 00 0A")},
        {"slc read", pccc_read_command(PlcFamily::Slc500, 5, AbxFileType::F, 8, 2, 4), hex("0F 00 05 00 A2 04 08 8A 02 00")},
        {"micro read far", pccc_read_command(PlcFamily::MicroLogix, 0x1234, AbxFileType::N, 300, 256, 2),
         hex("0F 00 34 12 A2 02 FF 2C 01 89 FF 00 01 00")},
        {"slc write", pccc_write_command(PlcFamily::Slc500, 2, AbxFileType::N, 7, 1, hex("3412")),
         hex("0F 00 02 00 AA 02 07 89 01 00 34 12")},
        {"plc5 write", pccc_write_command(PlcFamily::Plc5, 3, AbxFileType::N, 7, 1, hex("3412")),
         hex("0F 00 03 00 00 07 00 07 01 02 34 12")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(AbxPccc, TransactionNumbers) {
    EXPECT_EQ(pccc_next_tns(0), 1);
    EXPECT_EQ(pccc_next_tns(1), 2);
    // The number wraps from 0x7FFF to 1, so 0 doesn't come back once counting has begun.
    EXPECT_EQ(pccc_next_tns(0x7FFE), 0x7FFF);
    EXPECT_EQ(pccc_next_tns(0x7FFF), 1);
}

TEST(AbxPccc, RepliesAndErrorTexts) {
    struct Case {
        Bytes reply;
        std::uint16_t tns;
        std::string error;  // empty: accepted
    };
    // Status F0 says that an extended status byte follows; when that byte is absent it is read as
    // 00. Other codes are printed with 0x00 in its place.
    const std::vector<Case> cases = {
        {hex("4F 00 05 00 34 12"), 5, ""},
        {hex("4F F0 05 00 10"), 5, "PCCC status 0xf0/0x10: No access"},
        {hex("4F F0 05 00"), 5, "PCCC status 0xf0/0x00: No error (EXT STS not used)"},
        {hex("4F 10 05 00"), 5, "PCCC status 0x10/0x00: Illegal command or format"},
        {hex("4F 11 05 00"), 5, "PCCC status 0x11/0x00: Unknown PCCC status"},
        {hex("4F 00 05"), 5, "protocol error: PCCC reply too short"},
    };
    for (const auto& c : cases) {
        // The three-byte reply isn't a mismatch either, since it has no complete number to
        // compare. It goes on to the decoder, which reports it as too short.
        ASSERT_FALSE(pccc_tns_mismatch(c.reply, c.tns));
        auto r = pccc_decode_reply(c.reply);
        if (c.error.empty()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->cmd, 0x4F);
            EXPECT_EQ(r->tns, 5);
            EXPECT_EQ(r->data, hex("3412"));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(to_string(r.error()), c.error);
        }
    }
    const Bytes other = hex("4F 00 05 00 01");
    EXPECT_TRUE(pccc_tns_mismatch(other, 6));
    EXPECT_EQ(pccc_tns_mismatch_text(other, 6), "reply for TNS 0x0005, expected 0x0006");
    // The number travels low byte first, so AB 7F is 0x7FAB.
    EXPECT_EQ(pccc_tns_mismatch_text(hex("4F 00 AB 7F"), 0x10), "reply for TNS 0x7FAB, expected 0x0010");
}

TEST(AbxPccc, StatusTables) {
    // The text goes by the whole byte: 0x11 and 0x0F are unknown although 0x10 is listed. F0 has
    // no row because its text comes from the extended table.
    const std::vector<std::pair<std::uint8_t, std::string>> sts = {
        {0x10, "Illegal command or format"},
        {0x20, "Host has a problem and will not communicate"},
        {0x30, "Remote node host is missing, disconnected, or shut down"},
        {0x40, "Host could not complete function due to hardware fault"},
        {0x50, "Addressing problem or memory protect rungs"},
        {0x60, "Function not allowed due to command protection selection"},
        {0x70, "Processor is in Program mode"},
        {0x80, "Compatibility mode file missing or communication zone problem"},
        {0x90, "Remote node cannot buffer command"},
        {0xA0, "Wait ACK (1775-KA buffer full)"},
        {0xB0, "Remote node problem due to download"},
        {0xC0, "Wait ACK (1775-KA buffer full)"},
        {0xD0, "Unknown PCCC status"},
        {0xE0, "Unknown PCCC status"},
        {0x11, "Unknown PCCC status"},
        {0x0F, "Unknown PCCC status"},
    };
    for (const auto& [code, text] : sts) EXPECT_EQ(pccc_sts_text(code), text) << int(code);
    // The position in this list is the status code, so a row added or removed in the middle shifts
    // every text after it. "No access" is the 17th row, code 0x10.
    const std::vector<std::string> ext = {
        "No error (EXT STS not used)",
        "A field has an illegal value",
        "Less levels specified in address than minimum for any address",
        "More levels specified in address than system supports",
        "Symbol not found",
        "Symbol is of improper format",
        "Address doesn't point to something usable",
        "File is wrong size",
        "Cannot complete request, situation has changed since start",
        "Data or file is too large",
        "Transaction size plus word address is too large",
        "Access denied, improper privilege",
        "Condition cannot be generated - resource is not available",
        "Condition already exists - resource is already available",
        "Command cannot be executed",
        "Histogram overflow",
        "No access",
        "Illegal data type",
        "Invalid parameter or invalid data",
        "Address reference exists to deleted area",
        "Command execution failure for unknown reason",
        "Data conversion error",
        "Scanner not able to communicate with 1771 rack adapter",
        "Type mismatch",
        "1771 module response was not valid",
        "Duplicated label",
        "File is open; another node owns it",
        "Another node is the program owner",
        "Reserved",
        "Reserved",
        "Data table element protection violation",
        "Temporary internal problem",
        "Unknown PCCC extended status",
        "Unknown PCCC extended status",
        "Remote rack fault",
        "Timeout",
        "Unknown error",
        "Unknown PCCC extended status",
    };
    for (std::size_t i = 0; i < ext.size(); ++i) EXPECT_EQ(pccc_ext_sts_text(static_cast<std::uint8_t>(i)), ext[i]) << i;
    EXPECT_EQ(pccc_ext_sts_text(0xFF), "Unknown PCCC extended status");
}

TEST(AbxPccc, ErrorTexts) {
    EXPECT_EQ(to_string(AbxError::from_comm(CommError::timeout(1000))), "comm error: no reply within 1000 ms");
    EXPECT_EQ(to_string(AbxError::closed()), "connection closed by peer");
    EXPECT_EQ(to_string(AbxError::timeout(1000, false)), "no reply within 1000 ms");
    // The flag marks a request given up because an earlier one had already timed out, so that the
    // user can tell the two apart.
    EXPECT_EQ(to_string(AbxError::timeout(250, true)), "no reply within 250 ms (skipped)");
    // A line error is shown word for word, while a protocol error gets a prefix.
    EXPECT_EQ(to_string(AbxError::line("reply for TNS 0x0005, expected 0x0006")), "reply for TNS 0x0005, expected 0x0006");
    EXPECT_EQ(to_string(AbxError::protocol("DF1 reply checksum failed")), "protocol error: DF1 reply checksum failed");
}

}  // namespace
}  // namespace wb::io::abx
