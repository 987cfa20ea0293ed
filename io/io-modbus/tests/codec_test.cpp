// The frame cutter both sides of a link share: whole frames in every framing and direction,
// frames split anywhere, noise, checksum faults and lengths no frame can have.

#include "wirebench/io/modbus/codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wb::io::modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = ModbusCut::Status;

// Copies the characters without a terminating zero, so the `consumed` counts in the tables are
// plain text lengths.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// `a` is a copy, so cat(wire, wire) is fine: growing it cannot invalidate the iterators into `b`.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// RTU and ASCII cases pass 0 as the id, because those framings have no transaction id on the wire.
ModbusFrame frame(std::uint16_t id, std::uint8_t unit, std::uint8_t function, Bytes data) {
    ModbusFrame f;
    f.transaction_id = id;
    f.unit = unit;
    f.function = function;
    f.data = std::move(data);
    return f;
}

// `frame` is both the encoder's input and the expected result, so a case needs no hand-written
// wire bytes.
struct WholeFrame {
    const char* name;
    ModbusFraming framing;
    FrameDirection direction;
    ModbusFrame frame;
};

// What the encoder writes, the cutter reads back whole, and never before its last byte.
TEST(ModbusCodecTest, EveryPrefixNeedsMoreAndTheWholeFrameIsCut) {
    // RTU has no length field, so the cutter must work out the size from function and direction.
    // That is why functions 3 and 16 appear both ways: a write request carries a byte count and
    // values, its echo only address and quantity. 0x83 is function 3 with the exception bit 0x80
    // set.
    const WholeFrame cases[] = {
        {"mbap request", ModbusFraming::Mbap, FrameDirection::Request, frame(0x0102, 1, 3, {0, 0, 0, 10})},
        {"mbap reply", ModbusFraming::Mbap, FrameDirection::Reply, frame(7, 1, 3, {2, 0x12, 0x34})},
        {"mbap without data", ModbusFraming::Mbap, FrameDirection::Reply, frame(9, 1, 0x41, {})},
        {"udp as stream", ModbusFraming::Udp, FrameDirection::Reply, frame(0xFFFF, 2, 4, {2, 0, 1})},
        {"rtu read request", ModbusFraming::Rtu, FrameDirection::Request, frame(0, 1, 3, {0, 0, 0, 10})},
        {"rtu write request", ModbusFraming::Rtu, FrameDirection::Request, frame(0, 1, 16, {0, 1, 0, 2, 4, 1, 2, 3, 4})},
        {"rtu read reply", ModbusFraming::Rtu, FrameDirection::Reply, frame(0, 1, 3, {2, 0, 1})},
        {"rtu write echo", ModbusFraming::Rtu, FrameDirection::Reply, frame(0, 1, 16, {0, 1, 0, 2})},
        {"rtu exception", ModbusFraming::Rtu, FrameDirection::Reply, frame(0, 1, 0x83, {2})},
        {"ascii request", ModbusFraming::Ascii, FrameDirection::Request, frame(0, 1, 6, {0, 2, 0, 5})},
        {"ascii reply", ModbusFraming::Ascii, FrameDirection::Reply, frame(0, 1, 3, {2, 0, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes wire = modbus_encode_frame(c.framing, c.frame.transaction_id, c.frame.unit, c.frame.function, c.frame.data);
        // Starts at 0 to cover an empty buffer and stops one byte short of the frame. Nothing may
        // be consumed meanwhile, as the caller must still hold those bytes when the rest arrives.
        for (std::size_t n = 0; n < wire.size(); ++n) {
            const ModbusCut part = extract_frame(c.framing, c.direction, std::span(wire).first(n));
            EXPECT_EQ(part.status, Status::NeedMore) << n << " bytes";
            EXPECT_EQ(part.consumed, 0u) << n << " bytes";
        }
        // A second frame behind the first stays where it is.
        const Bytes two = cat(wire, wire);
        const ModbusCut cut = extract_frame(c.framing, c.direction, two);
        ASSERT_EQ(cut.status, Status::Complete);
        // Callers drop `consumed` bytes, so a larger count would eat into the second frame.
        EXPECT_EQ(cut.consumed, wire.size());
        ModbusFrame want = c.frame;
        // Keeps the comparison right should a serial case be given a non-zero id, which the
        // encoding cannot carry.
        if (c.framing == ModbusFraming::Rtu || c.framing == ModbusFraming::Ascii) want.transaction_id = 0;
        EXPECT_EQ(cut.frame, want);
    }
}

// `consumed` is what the caller must drop, on errors too. The corrupt RTU reply gives up 7 of its
// 8 bytes (unit, function, count, two data, two CRC) and leaves 0xEE, whereas the corrupt request
// gives up all 10. `stream_lost` is expected only for bad MBAP lengths, after which the next
// frame's start cannot be found.
struct CutCase {
    const char* name;
    ModbusFraming framing;
    FrameDirection direction;
    Bytes bytes;
    Status status;
    std::size_t consumed;
    std::string error;  // the Protocol text of an Error
    bool stream_lost = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of CutCase;
// without it a failure prints the object's raw bytes.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class ModbusCutTest : public ::testing::TestWithParam<CutCase> {};

// The case's error text leaves out the "protocol error: " prefix, which is added here before
// comparing.
TEST_P(ModbusCutTest, Cuts) {
    const CutCase& c = GetParam();
    const ModbusCut cut = extract_frame(c.framing, c.direction, c.bytes);
    EXPECT_EQ(cut.status, c.status);
    EXPECT_EQ(cut.consumed, c.consumed);
    EXPECT_EQ(cut.stream_lost, c.stream_lost);
    if (c.status == Status::Error) {
        // Has to be an ASSERT, since the next line dereferences the optional.
        ASSERT_TRUE(cut.error.has_value());
        EXPECT_EQ(to_string(*cut.error), "protocol error: " + c.error);
    }
}

constexpr auto Req = FrameDirection::Request;
constexpr auto Rep = FrameDirection::Reply;

// Bytes 4 and 5 of an MBAP header hold the length, which counts unit and function too: 0x0100 is
// 256 and too long, while 254 makes a frame of 6 + 254 = 260 bytes. The ASCII checksum is the
// negated byte sum: 01+03+02+00+01 is 7, so F9 is right and F8 fails. Noise ahead of a frame
// counts as consumed: 4 bytes of "junk" plus the 15 of the frame give 19.
INSTANTIATE_TEST_SUITE_P(
    Faults, ModbusCutTest,
    ::testing::Values(
        CutCase{"mbap_empty_reply", ModbusFraming::Mbap, Rep, {0, 1, 0, 0, 0, 1, 1, 9}, Status::Error, 8, "empty reply", true},
        CutCase{"mbap_oversize_reply", ModbusFraming::Mbap, Rep, {0, 1, 0, 0, 0x01, 0x00}, Status::Error, 6,
                "reply length 256 is more than the 254 bytes of a Modbus frame", true},
        CutCase{"mbap_oversize_request", ModbusFraming::Mbap, Req, {0, 1, 0, 0, 0x00, 0xFF}, Status::Error, 6,
                "request length 255 is more than the 254 bytes of a Modbus frame", true},
        // The longest frame there is still is one.
        CutCase{"mbap_longest", ModbusFraming::Mbap, Rep, cat({0, 1, 0, 0, 0, 254, 1, 3}, Bytes(252, 0)),
                Status::Complete, 260, ""},
        CutCase{"rtu_reply_crc", ModbusFraming::Rtu, Rep, {0x01, 0x03, 0x02, 0x00, 0x01, 0x00, 0x00, 0xEE},
                Status::Error, 7, "RTU CRC mismatch: received 0x0000, calculated 0x8479"},
        // A corrupt request takes everything buffered with it: where the next one starts is unknown.
        CutCase{"rtu_request_crc", ModbusFraming::Rtu, Req, {0x01, 0x06, 0x00, 0x02, 0x12, 0x34, 0x00, 0x00, 0x01, 0x03},
                Status::Error, 10, "RTU CRC mismatch: received 0x0000, calculated 0x7d25"},
        CutCase{"rtu_unknown_function_waits_for_quiet", ModbusFraming::Rtu, Req, {0x01, 0x41, 0x01}, Status::NeedMore, 0, ""},
        CutCase{"rtu_endless_unknown_function", ModbusFraming::Rtu, Req, cat({0x01, 0x41}, Bytes(300, 0x41)),
                Status::Error, 302, "no RTU frame in 302 bytes"},
        CutCase{"ascii_reply_noise_then_frame", ModbusFraming::Ascii, Rep, text_bytes("junk:0103020001F9\r\n"),
                Status::Complete, 19, ""},
        CutCase{"ascii_reply_noise_waits", ModbusFraming::Ascii, Rep, text_bytes("junk"), Status::NeedMore, 0, ""},
        CutCase{"ascii_reply_started_frame_drops_noise", ModbusFraming::Ascii, Rep, text_bytes("ab:0103"),
                Status::NeedMore, 2, ""},
        CutCase{"ascii_reply_endless_noise", ModbusFraming::Ascii, Rep, Bytes(2000, 'x'), Status::Error, 1025,
                "no ASCII frame start in 1025 bytes"},
        CutCase{"ascii_reply_lrc", ModbusFraming::Ascii, Rep, text_bytes(":0103020001F8\r\n"), Status::Error, 15,
                "ASCII LRC mismatch: received 0xf8, calculated 0xf9"},
        CutCase{"ascii_reply_short", ModbusFraming::Ascii, Rep, text_bytes(":01\r\n"), Status::Error, 5,
                "invalid ASCII frame terminator"},
        CutCase{"ascii_reply_odd", ModbusFraming::Ascii, Rep, text_bytes(":0103020001F\r\n"), Status::Error, 14,
                "ASCII frame hex length is odd"},
        CutCase{"ascii_reply_not_hex", ModbusFraming::Ascii, Rep, text_bytes(":01030200GG\r\n"), Status::Error, 13,
                "ASCII hex decode failed"},
        CutCase{"ascii_reply_too_long", ModbusFraming::Ascii, Rep, text_bytes(":" + std::string(700, '0')),
                Status::Error, 602, "ASCII frame too long"},
        CutCase{"ascii_reply_colon_is_ordinary", ModbusFraming::Ascii, Rep, text_bytes(":01:3\r\n"), Status::Error, 7,
                "ASCII hex decode failed"},
        // A request side resynchronises on the next ':' instead.
        CutCase{"ascii_request_restarts", ModbusFraming::Ascii, Req, text_bytes(":0106:010600020005F2\r\n"),
                Status::Error, 5, "ASCII frame interrupted by a new frame"},
        CutCase{"ascii_request_noise_goes", ModbusFraming::Ascii, Req, text_bytes("noise"), Status::NeedMore, 5, ""},
        CutCase{"ascii_request_too_long", ModbusFraming::Ascii, Req, text_bytes(":" + std::string(600, '0')),
                Status::Error, 514, "ASCII frame too long"}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// The result is the whole frame with its CRC. 0 means that too few bytes have arrived to tell, and
// the largest size_t means that the function has no known length.
TEST(ModbusCodecTest, RtuRequestLengths) {
    // Function 3 has a fixed size: unit, function, four data bytes and two CRC bytes make 8.
    // Function 16 has its byte count at index 6, so five bytes give 0, and a count of 4 gives 7 +
    // 4 + 2 = 13. Function 23 has it at index 10: 11 + 2 + 2 = 15.
    const std::pair<Bytes, std::size_t> cases[] = {
        {{1}, 0},
        {{1, 3}, 8},
        {{1, 17}, 4},
        {{1, 16, 0, 0, 0}, 0},
        {{1, 16, 0, 0, 0, 2, 4}, 13},
        {{1, 23, 0, 0, 0, 1, 0, 0, 0, 1, 2}, 15},
        {{1, 0x41}, std::numeric_limits<std::size_t>::max()},
    };
    for (const auto& [bytes, length] : cases) EXPECT_EQ(rtu_request_length(bytes), length);
}

// With no length to go by, only silence on the line ends such a frame. `until_quiet` tells the
// caller to wait for that silence and then ask again with the last argument true.
TEST(ModbusCodecTest, RtuRequestOfUnknownFunctionEndsWithTheQuiet) {
    const Bytes burst = modbus_encode_frame(ModbusFraming::Rtu, 0, 1, 0x41, Bytes{1, 2, 3});
    const ModbusCut waiting = extract_frame(ModbusFraming::Rtu, Req, burst);
    EXPECT_EQ(waiting.status, Status::NeedMore);
    EXPECT_TRUE(waiting.until_quiet);
    // The same bytes as before; only the quiet flag differs, and it turns the wait into a complete
    // frame.
    const ModbusCut cut = extract_frame(ModbusFraming::Rtu, Req, burst, true);
    ASSERT_EQ(cut.status, Status::Complete);
    EXPECT_EQ(cut.frame, frame(0, 1, 0x41, {1, 2, 3}));
    // Three bytes cannot hold unit, function and a two-byte CRC. All of them are consumed, so the
    // scrap does not end up in front of the next request.
    const ModbusCut scrap = extract_frame(ModbusFraming::Rtu, Req, Bytes{1, 0x41, 2}, true);
    EXPECT_EQ(scrap.status, Status::Error);
    EXPECT_EQ(scrap.consumed, 3u);
}

// A datagram has no continuation, so a short one is an error here where the stream cutter would
// answer NeedMore.
TEST(ModbusCodecTest, DatagramReplies) {
    // Length 5 covers unit, function and three data bytes, so the frame ends after 6 + 5 = 11
    // bytes and 0xEE lies beyond it.
    auto parsed = modbus_parse_datagram_reply(Bytes{0, 5, 0, 0, 0, 5, 1, 3, 2, 0, 7, 0xEE});
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, frame(5, 1, 3, {2, 0, 7}));  // bytes after the frame are ignored
    // In turn: 7 bytes, too few for header, unit and function; a length of 1, which covers the
    // unit alone; and a length of 5 with only 3 bytes behind it.
    const std::pair<Bytes, const char*> faults[] = {
        {{0, 5, 0, 0, 0, 5, 1}, "protocol error: short MBAP reply"},
        {{0, 5, 0, 0, 0, 1, 1, 3}, "protocol error: empty reply"},
        {{0, 5, 0, 0, 0, 5, 1, 3, 2}, "protocol error: truncated MBAP body"},
    };
    for (const auto& [bytes, text] : faults) {
        auto r = modbus_parse_datagram_reply(bytes);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(to_string(r.error()), text);
    }
}

// Each reply in the table is checked against a request to unit 1 with function 3.
TEST(ModbusCodecTest, ReplyChecks) {
    struct Case {
        ModbusFrame reply;
        bool serial;
        std::string error;  // empty: the data comes back
    };
    // The exception code is the first data byte, and a reply without one reads as 0x00. A wrong
    // function is refused on both kinds of link, but only the non-serial text carries the
    // "protocol error: " prefix.
    const Case cases[] = {
        {frame(0, 1, 3, {2, 0, 1}), false, ""},
        {frame(0, 9, 3, {2, 0, 1}), false, ""},  // the unit is only checked on a serial line
        {frame(0, 9, 3, {2, 0, 1}), true, "reply from slave 9 to a request for slave 1"},
        {frame(0, 1, 0x83, {2}), true, "modbus exception 0x02: ILLEGAL DATA ADDRESS"},
        {frame(0, 1, 0x83, {}), false, "modbus exception 0x00: UNKNOWN ERROR"},
        {frame(0, 1, 4, {2, 0, 1}), false, "protocol error: unexpected function 0x04 in reply (wanted 0x03)"},
        {frame(0, 1, 4, {2, 0, 1}), true, "unexpected function 0x04 in reply (wanted 0x03)"},
    };
    for (const auto& c : cases) {
        auto r = modbus_check_reply(c.reply, 1, 3, c.serial);
        // An empty text marks a case that must succeed, and the data must then come back
        // unchanged, its leading byte count included.
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << to_string(r.error());
            EXPECT_EQ(*r, c.reply.data);
        } else {
            ASSERT_FALSE(r.has_value()) << c.error;
            EXPECT_EQ(to_string(r.error()), c.error);
        }
    }
    // Slave 0 on a serial line takes a reply from any unit.
    EXPECT_TRUE(modbus_check_reply(frame(0, 7, 3, {}), 0, 3, true).has_value());
}

}  // namespace
}  // namespace wb::io::modbus
