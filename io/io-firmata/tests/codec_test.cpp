/*
 * Checks the Firmata codec against literal bytes and texts: reading messages from a buffer,
 * building them, splitting values into 7-bit bytes, parsing sysex payloads, and turning variable
 * settings into pins. Because the expected bytes are written out, an encoder and decoder that
 * shared the same mistake would still fail. Most tests are tables walked by a loop that names the
 * failing row. The tests share no state and need no board or link.
 */
#include "wirebench/io/firmata/firmata_codec.hpp"

#include "vars.hpp"

#include "wirebench/io/firmata/i2c.hpp"

#include "wirebench/core/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace wb::io::firmata {
namespace {

using test::var;
std::string hex(std::span<const std::uint8_t> b) { return hex_bytes(b); }

// The two outcomes without content are ruled out first, because std::get throws when Decoded is
// not the one held. The kind is the position in the message variant, enough to tell a wrong
// message type from a wrong byte count.
std::string describe(const DecodeOutcome& o) {
    if (std::holds_alternative<Incomplete>(o)) return "Incomplete";
    if (std::holds_alternative<Malformed>(o)) return "Malformed";
    const auto& d = std::get<Decoded>(o);
    return "Decoded kind " + std::to_string(d.message.index()) + " consumed " + std::to_string(d.consumed);
}

// The consumed count in an expected Decoded runs from the start of the input, so it includes stray
// bytes skipped in front of the message.
struct DecodeCase {
    const char* name;
    Bytes input;
    DecodeOutcome expected;
};

// Incomplete means the bytes so far could still grow into a message, which also covers an empty
// buffer or one with data bytes alone. Malformed means a byte with the high bit set stood where a
// fixed-length message needs a data byte. A lone status byte such as 85 or F6 comes back as a
// Sysex with that byte as its command and no payload, consuming one byte. Inside a sysex, 90 is
// plain payload and only F7 ends it.
TEST(FirmataCodecTest, DecodesTheFrontOfTheBuffer) {
    // Values arrive low 7 bits first: 10 01 is 0x10 + 1 * 128 = 0x90, and the two stray bytes
    // before E3 bring the count to 5. A digital port takes just one bit from its second byte, so
    // 7F 7F is 0xFF. In the wide firmware name, 69 01 is 0xE9, written in UTF-8 as C3 A9; the 00
    // 00 pair is dropped and the unpaired 41 still yields "A". That literal is split in two
    // because "\xA9A" would be read as one longer hex escape.
    const std::vector<DecodeCase> cases = {
        {"analog after stray data bytes", {0x05, 0x07, 0xE3, 0x10, 0x01}, Decoded{AnalogMessage{3, 0x90}, 5}},
        {"digital port", {0x90, 0x41, 0x01}, Decoded{DigitalPortMessage{0, 0xC1}, 3}},
        {"digital port keeps one high bit", {0x9F, 0x7F, 0x7F}, Decoded{DigitalPortMessage{15, 0xFF}, 3}},
        {"analog cut short", {0xE0, 0x10}, Incomplete{}},
        {"analog with a status byte inside", {0xE0, 0x10, 0x91, 0x00}, Malformed{}},
        {"report analog", {0xC3, 0x01}, Decoded{ReportAnalog{3, true}, 2}},
        {"report digital off", {0xD1, 0x00}, Decoded{ReportDigital{1, false}, 2}},
        {"report without its byte", {0xC0}, Incomplete{}},
        {"report with a status byte", {0xD0, 0x80}, Malformed{}},
        {"lone 85", {0x85}, Decoded{Sysex{0x85, {}}, 1}},
        {"lone A0 then data", {0xA0, 0x01}, Decoded{Sysex{0xA0, {}}, 1}},
        {"set pin mode", {0xF4, 0x0D, 0x01}, Decoded{SetPinMode{13, 1}, 3}},
        {"set pin value", {0xF5, 0x0D, 0x01}, Decoded{SetDigitalPinValue{13, true}, 3}},
        {"protocol version", {0xF9, 0x02, 0x06}, Decoded{ProtocolVersion{2, 6}, 3}},
        {"protocol version cut short", {0xF9, 0x02}, Incomplete{}},
        {"pin mode followed by a sysex", {0xF4, 0x0D, 0xF0}, Malformed{}},
        {"system reset", {0xFF}, Decoded{SystemReset{}, 1}},
        {"lone F6", {0xF6}, Decoded{Sysex{0xF6, {}}, 1}},
        {"data bytes only", {0x01, 0x02, 0x03}, Incomplete{}},
        {"empty", {}, Incomplete{}},
        {"firmware query", {0xF0, 0x79, 0xF7}, Decoded{ReportFirmware{0, 0, ""}, 3}},
        {"firmware 2.6 F", {0xF0, 0x79, 0x02, 0x06, 0x46, 0x00, 0xF7}, Decoded{ReportFirmware{2, 6, "F"}, 7}},
        {"firmware name with a wide character", {0xF0, 0x79, 0x01, 0x02, 0x69, 0x01, 0x00, 0x00, 0x41, 0xF7},
         Decoded{ReportFirmware{1, 2, "\xC3\xA9" "A"}, 10}},
        {"sysex without command", {0xF0, 0xF7}, Decoded{Sysex{0, {}}, 2}},
        {"open capability response", {0xF0, 0x6C, 0x7F, 0x00}, Incomplete{}},
        {"capability response", {0xF0, 0x6C, 0x00, 0x01, 0x7F, 0xF7}, Decoded{CapabilityResponse{{0x00, 0x01, 0x7F}}, 6}},
        {"mapping response", {0xF0, 0x6A, 0x00, 0x7F, 0xF7}, Decoded{AnalogMappingResponse{{0x00, 0x7F}}, 5}},
        {"status bytes inside a sysex are payload", {0x01, 0xF0, 0x71, 0x90, 0x20, 0xF7, 0xE0},
         Decoded{Sysex{0x71, {0x90, 0x20}}, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode_message(c.input);
        EXPECT_EQ(got, c.expected) << describe(got) << " for " << hex(c.input);
    }
}

TEST(FirmataCodecTest, AnUnterminatedSysexIsMalformedOnceItReachesTheCap) {
    Bytes open{kStartSysex, 0x71};
    // The length counts F0 and the command byte, and resize fills the rest with 0x41, a valid data
    // byte.
    open.resize(kMaxSysexBytes - 1, 0x41);  // one byte short of the cap, no F7 yet
    EXPECT_EQ(decode_message(open), DecodeOutcome(Incomplete{}));

    // The closing F7 brings the total to the cap itself, which shows that the limit counts both F0
    // and F7 and is inclusive.
    Bytes exact = open;
    exact.push_back(kEndSysex);  // exactly at the cap
    auto whole = decode_message(exact);
    ASSERT_TRUE(std::holds_alternative<Decoded>(whole));
    EXPECT_EQ(std::get<Decoded>(whole).consumed, kMaxSysexBytes);

    // One byte too many, and the F7 at the end does not rescue it: length is judged even when the
    // terminator is present.
    Bytes over = open;
    over.push_back(0x41);
    over.push_back(kEndSysex);
    EXPECT_EQ(decode_message(over), DecodeOutcome(Malformed{}));
    // The reader drops the F0; the payload's data bytes are then skipped in front of the next
    // message.
    EXPECT_EQ(malformed_skip(over), 1u);
    // Two stray bytes plus the broken E0 make 3. Reading then resumes at 10, which is itself a
    // stray byte in front of the new message starting at 91.
    Bytes stray{0x01, 0x02, 0xE0, 0x10, 0x91};
    EXPECT_EQ(malformed_skip(stray), 3u);
}

// The builder is kept as a function so that it runs inside the traced loop, where a failure
// carries the row's name. An empty decodes_to limits a row to the byte comparison.
struct LayoutCase {
    const char* name;
    std::function<Bytes()> build;
    Bytes expected;
    std::optional<FirmataMessage> decodes_to;
};

// Every message either side sends: its bytes, and what the reader makes of them.
TEST(FirmataCodecTest, MessageLayoutsBothWays) {
    // Some builders below capture these arrays by reference, so they must be declared outside the
    // table and outlive the loop that calls the builders.
    const std::uint8_t reg2[] = {0x02};
    const std::uint8_t b4[] = {0xB4};
    const std::uint8_t b37[] = {0x37};
    // Numbers above 127 are split low 7 bits first: 300 is 2 * 128 + 44, so 2C 02, and 200 is 128
    // + 72, so 48 01. I2C registers and data bytes are split the same way, which turns register
    // 0x82 into 02 01. A pin state of 1 takes a single byte while 300 takes two. The firmware
    // query and an empty ReportFirmware are the same message to the decoder.
    const std::vector<LayoutCase> cases = {
        {"firmware query", [] { return firmware_query(); }, {0xF0, 0x79, 0xF7}, ReportFirmware{}},
        {"set pin mode", [] { return set_pin_mode(13, 11); }, {0xF4, 0x0D, 0x0B}, SetPinMode{13, 11}},
        {"sampling interval", [] { return sampling_interval(16383); }, {0xF0, 0x7A, 0x7F, 0x7F, 0xF7},
         Sysex{0x7A, {0x7F, 0x7F}}},
        {"report analog on", [] { return report_analog_on(3); }, {0xC3, 0x01}, ReportAnalog{3, true}},
        {"report digital on", [] { return report_digital_on(15); }, {0xDF, 0x01}, ReportDigital{15, true}},
        {"I2C configuration", [] { return i2c_config(); }, {0xF0, 0x78, 0x00, 0x00, 0xF7}, Sysex{0x78, {0, 0}}},
        {"I2C write", [&] { return i2c_write_request(0x48, reg2); }, {0xF0, 0x76, 0x48, 0x00, 0x02, 0x00, 0xF7},
         Sysex{0x76, {0x48, 0x00, 0x02, 0x00}}},
        {"I2C continuous read", [] { return i2c_continuous_read(0x48, 0x82, 200); },
         {0xF0, 0x76, 0x48, 0x10, 0x02, 0x01, 0x48, 0x01, 0xF7}, Sysex{0x76, {0x48, 0x10, 0x02, 0x01, 0x48, 0x01}}},
        {"encoder auto-report", [] { return encoder_auto_report_on(); }, {0xF0, 0x61, 0x04, 0x01, 0xF7},
         Sysex{0x61, {0x04, 0x01}}},
        {"OneWire configuration", [] { return onewire_config(4); }, {0xF0, 0x73, 0x41, 0x04, 0x00, 0xF7},
         Sysex{0x73, {0x41, 0x04, 0x00}}},
        {"OneWire read", [] { return onewire_read(4, 2); }, {0xF0, 0x73, 0x29, 0x04, 0x02, 0xF7},
         Sysex{0x73, {0x29, 0x04, 0x02}}},
        {"stepper position request", [] { return stepper_position_request(1); }, {0xF0, 0x62, 0x06, 0x01, 0xF7},
         Sysex{0x62, {0x06, 0x01}}},
        {"stepper move", [] { return stepper_move(1, -1); },
         {0xF0, 0x62, 0x02, 0x01, 0x7F, 0x7F, 0x7F, 0x7F, 0x0F, 0xF7},
         Sysex{0x62, {0x02, 0x01, 0x7F, 0x7F, 0x7F, 0x7F, 0x0F}}},
        {"digital port write", [] { return digital_port_message(1, 0x20); }, {0x91, 0x20, 0x00},
         DigitalPortMessage{1, 0x20}},
        {"digital port write, pin 7 high", [] { return digital_port_message(0, 0xC1); }, {0x90, 0x41, 0x01},
         DigitalPortMessage{0, 0xC1}},
        {"digital pin write", [] { return digital_pin_write(13, true); }, {0xF5, 0x0D, 0x01},
         SetDigitalPinValue{13, true}},
        {"analog write", [] { return analog_write(3, 300); }, {0xE3, 0x2C, 0x02}, AnalogMessage{3, 300}},
        {"extended analog write", [] { return extended_analog_write(20, 300); }, {0xF0, 0x6F, 0x14, 0x2C, 0x02, 0xF7},
         Sysex{0x6F, {0x14, 0x2C, 0x02}}},
        {"pin state query", [] { return pin_state_query(13); }, {0xF0, 0x6D, 0x0D, 0xF7}, Sysex{0x6D, {0x0D}}},
        {"protocol version", [] { return protocol_version_message(); }, {0xF9, 0x02, 0x06}, ProtocolVersion{2, 6}},
        {"firmware report", [] { return firmware_report(); },
         {0xF0, 0x79, 0x02, 0x06, 0x46, 0x00, 0x69, 0x00, 0x72, 0x00, 0x6D, 0x00, 0x61, 0x00, 0x74, 0x00,
          0x61, 0x00, 0x53, 0x00, 0x69, 0x00, 0x6D, 0x00, 0x75, 0x00, 0x6C, 0x00, 0x61, 0x00, 0x74, 0x00,
          0x6F, 0x00, 0x72, 0x00, 0xF7},
         ReportFirmware{2, 6, "FirmataSimulator"}},
        {"analog mapping response", [] { return analog_mapping_response(); },
         {0xF0, 0x6A, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
          0x0F, 0xF7},
         AnalogMappingResponse{{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                                0x0E, 0x0F}}},
        {"I2C reply", [&] { return i2c_reply(0x48, 2, b37); }, {0xF0, 0x77, 0x48, 0x00, 0x02, 0x00, 0x37, 0x00, 0xF7},
         Sysex{0x77, {0x48, 0x00, 0x02, 0x00, 0x37, 0x00}}},
        {"OneWire reply", [&] { return onewire_reply(4, b4); }, {0xF0, 0x73, 0x43, 0x04, 0x34, 0x01, 0xF7},
         Sysex{0x73, {0x43, 0x04, 0x34, 0x01}}},
        {"stepper position", [] { return stepper_position(1, 1000); },
         {0xF0, 0x62, 0x06, 0x01, 0x68, 0x07, 0x00, 0x00, 0x00, 0xF7}, Sysex{0x62, {0x06, 0x01, 0x68, 0x07, 0, 0, 0}}},
        {"encoder position", [] { return encoder_position(2, -300); },
         {0xF0, 0x61, 0x02, 0x42, 0x2C, 0x02, 0x00, 0x00, 0xF7}, Sysex{0x61, {0x02, 0x42, 0x2C, 0x02, 0x00, 0x00}}},
        {"pin state, one byte", [] { return pin_state_response(13, 1, 1); }, {0xF0, 0x6E, 0x0D, 0x01, 0x01, 0xF7},
         Sysex{0x6E, {0x0D, 0x01, 0x01}}},
        {"pin state, two bytes", [] { return pin_state_response(5, 3, 300); },
         {0xF0, 0x6E, 0x05, 0x03, 0x2C, 0x02, 0xF7}, Sysex{0x6E, {0x05, 0x03, 0x2C, 0x02}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes built = c.build();
        EXPECT_EQ(hex(built), hex(c.expected));
        if (!c.decodes_to) continue;
        auto got = decode_message(built);
        // The size check proves that the decoder stops at the end of the message and leaves
        // nothing behind. Many sysex messages come back as a raw command and payload here; the
        // parse functions tested further down give those payloads a meaning.
        EXPECT_EQ(got, DecodeOutcome(Decoded{*c.decodes_to, built.size()})) << describe(got);
    }
}

TEST(FirmataCodecTest, SevenBitSplittings) {
    // Four 7F bytes carry 28 bits and the last byte the remaining 4, hence 0F. Small values are
    // not shortened: 1000 is 7 * 128 + 104 and still takes five bytes.
    EXPECT_EQ(hex(encode_u32_7bit(static_cast<std::uint32_t>(-1))), "7f 7f 7f 7f 0f");
    EXPECT_EQ(hex(encode_u32_7bit(1000)), "68 07 00 00 00");
    const Bytes data{0xB4, 0x12, 0x00, 0xFF};
    // A byte becomes its low 7 bits followed by its top bit: B4 turns into 34 01 and FF into 7F
    // 01, so the output is twice as long as the input.
    EXPECT_EQ(hex(encode_7bit_pairs(data)), "34 01 12 00 00 00 7f 01");
    EXPECT_EQ(decode_7bit_pairs(encode_7bit_pairs(data)), data);
    const Bytes odd{0x34, 0x01, 0xC5};  // a lone last byte keeps its low 7 bits
    EXPECT_EQ(hex(decode_7bit_pairs(odd)), "b4 45");
}

TEST(FirmataCodecTest, SysexPayloadsReadBack) {
    using E = std::vector<EncoderPosition>;
    // After the leading byte, a record is five bytes long. The first holds the encoder number with
    // 0x40 as the minus sign, so 43 is encoder 3 counting negative; the other four hold the
    // magnitude, not two's complement.
    EXPECT_EQ(parse_encoder_data(Bytes{0x02, 0x43, 0x05, 0x00, 0x00, 0x00}), E({{3, -5}}));
    // The trailing 07 starts a record that never completes; it is ignored and the full record
    // before it is kept.
    EXPECT_EQ(parse_encoder_data(Bytes{0x01, 0x03, 0x05, 0x00, 0x00, 0x00, 0x07}), E({{3, 5}}));
    auto enc = encoder_position(2, -kMaxEncoderMagnitude);
    // The builder returns a framed message, while the parser wants the payload alone: skipping 2
    // drops F0 and the command, and the length of size - 3 also leaves out F7.
    EXPECT_EQ(parse_encoder_data(std::span(enc).subspan(2, enc.size() - 3)), E({{2, -kMaxEncoderMagnitude}}));
    EXPECT_EQ(parse_encoder_data(Bytes{0x04, 0x01}), std::nullopt);
    EXPECT_EQ(parse_encoder_data(Bytes{}), std::nullopt);

    using S = StepperPosition;
    // 06 and 0A both introduce a position, and 02, the move command, is refused further down. Five
    // bytes rebuild all 32 bits, here all ones, so -1.
    EXPECT_EQ(parse_stepper_data(Bytes{0x06, 0x01, 0x7F, 0x7F, 0x7F, 0x7F, 0x0F}), S({1, -1}));
    // Four bytes give only 28 bits, so the top one of those must be spread upwards; without that
    // step the result would be 268435455.
    EXPECT_EQ(parse_stepper_data(Bytes{0x0A, 0x01, 0x7F, 0x7F, 0x7F, 0x7F}), S({1, -1}));  // 28 bits
    // Fewer bytes are accepted as well: 0x68 + 7 * 128 is 1000.
    EXPECT_EQ(parse_stepper_data(Bytes{0x06, 0x01, 0x68, 0x07}), S({1, 1000}));
    // Bytes past the fifth are ignored, so the 55 does not disturb the value.
    EXPECT_EQ(parse_stepper_data(Bytes{0x06, 0x02, 0x7F, 0x7F, 0x7F, 0x7F, 0x0F, 0x55}), S({2, -1}));
    // A device number without any position bytes reads as position 0, whereas a missing device
    // number is an error.
    EXPECT_EQ(parse_stepper_data(Bytes{0x06, 0x03}), S({3, 0}));
    EXPECT_EQ(parse_stepper_data(Bytes{0x06}), std::nullopt);
    EXPECT_EQ(parse_stepper_data(Bytes{0x02, 0x01, 0x05}), std::nullopt);
    auto moved = stepper_position(7, -123456789);
    EXPECT_EQ(parse_stepper_data(std::span(moved).subspan(2, moved.size() - 3)), S({7, -123456789}));

    // 43 marks the answer to a read; the 42 payload on the next line is refused. After the pin
    // number come split bytes, 34 01 being B4.
    EXPECT_EQ(parse_onewire_data(Bytes{0x43, 0x04, 0x34, 0x01}), OneWireData({4, {0xB4}}));
    EXPECT_EQ(parse_onewire_data(Bytes{0x42, 0x04}), std::nullopt);

    EXPECT_EQ(parse_i2c_reply(Bytes{0x48, 0x00, 0x00, 0x00, 0x34, 0x01, 0x12, 0x00}), I2cReply({0x48, 0, {0xB4, 0x12}}));
    // The register is split too, 7F 01 being 0xFF, and a reply without data is valid. With half a
    // register, as on the next line, parsing fails.
    EXPECT_EQ(parse_i2c_reply(Bytes{0x48, 0x00, 0x7F, 0x01}), I2cReply({0x48, 0xFF, {}}));
    EXPECT_EQ(parse_i2c_reply(Bytes{0x48, 0x00, 0x00}), std::nullopt);

    // The register number is simply the first data byte: the result holds 02 and 37 in one list,
    // the same order in which plan_write puts the register and the value.
    EXPECT_EQ(parse_i2c_write(Bytes{0x48, 0x00, 0x02, 0x00, 0x37, 0x00}), I2cWrite({0x48, {0x02, 0x37}}));
    EXPECT_EQ(parse_i2c_write(Bytes{0x48, 0x08, 0x02, 0x00}), std::nullopt);  // a read request
    EXPECT_EQ(parse_i2c_write(Bytes{0x48}), std::nullopt);

    // At least one value byte must follow the pin and the mode, so the two-byte payload below is
    // refused.
    EXPECT_EQ(parse_pin_state(Bytes{0x05, 0x03, 0x2C, 0x02}), PinState({5, 3, 300}));
    EXPECT_EQ(parse_pin_state(Bytes{0x0D, 0x01}), std::nullopt);
}

TEST(FirmataCodecTest, CapabilityResponseDescribesEveryPin) {
    const Bytes caps = capability_response();
    // A longer response could not be read back, since the decoder calls anything over the cap
    // malformed.
    ASSERT_LE(caps.size(), kMaxSysexBytes);
    auto got = decode_message(caps);
    ASSERT_TRUE(std::holds_alternative<Decoded>(got));
    // The payload is a reference into got, which therefore has to stay alive and unchanged for the
    // rest of the test.
    const auto& payload = std::get<CapabilityResponse>(std::get<Decoded>(got).message).payload;
    // Pins are (mode, resolution) pairs closed by 7F.
    std::vector<std::vector<std::uint8_t>> modes(1);
    // A closing 7F moves on by one, a pair by two. The resolution byte is stepped over, so it can
    // never be mistaken for a mode or a closing mark: 00 01 01 01 7F adds modes 00 and 01 to the
    // current pin.
    for (std::size_t i = 0; i < payload.size();) {
        if (payload[i] == 0x7F) {
            modes.emplace_back();
            ++i;
            continue;
        }
        modes.back().push_back(payload[i]);
        i += 2;
    }
    // The 7F of the last pin has opened one more, empty list. Removing it makes the count equal
    // the number of pins; if that 7F were missing, a real pin would be dropped and the count below
    // would fail.
    modes.pop_back();
    ASSERT_EQ(modes.size(), kDigitalPins);
    auto has = [&](unsigned pin, std::uint8_t mode) {
        return std::find(modes[pin].begin(), modes[pin].end(), mode) != modes[pin].end();
    };
    // The first and last pin stand for the whole range. Analog input is left out because it exists
    // on the first 16 pins alone, which the two checks after the loop confirm with its mode code,
    // 2.
    for (PinMode m : kPinModes) {
        if (m == PinMode::AnalogInput) continue;
        EXPECT_TRUE(has(0, pin_mode_code(m)) && has(127, pin_mode_code(m))) << pin_mode_name(m);
    }
    EXPECT_TRUE(has(15, 2));
    EXPECT_FALSE(has(16, 2));
}

TEST(FirmataCodecTest, PinModeTexts) {
    // Case, outer spaces and the separators space, underscore and hyphen do not matter, and short
    // forms such as DOUT are known. The whole text must match, though: "servo motor" gives no mode
    // even though it begins with one.
    const std::vector<std::pair<std::string, std::optional<PinMode>>> cases = {
        {"Digital Output", PinMode::DigitalOutput}, {"digital_output", PinMode::DigitalOutput},
        {"DOUT", PinMode::DigitalOutput},           {" input ", PinMode::DigitalInput},
        {"din", PinMode::DigitalInput},             {"Input-Pullup", PinMode::DigitalInputPullup},
        {"PULLUP", PinMode::DigitalInputPullup},    {"analog", PinMode::AnalogInput},
        {"AIN", PinMode::AnalogInput},              {"PWM", PinMode::Pwm},
        {"analog output", PinMode::Pwm},            {"Servo", PinMode::Servo},
        {"I2C", PinMode::I2c},                      {"1-Wire", PinMode::OneWire},
        {"one wire", PinMode::OneWire},             {"stepper", PinMode::Stepper},
        {"Encoder", PinMode::Encoder},              {"", std::nullopt},
        {"servo motor", std::nullopt},              {"out put put", std::nullopt},
    };
    for (const auto& [text, mode] : cases) EXPECT_EQ(pin_mode_from_text(text), mode) << text;

    // The code is the number sent on the wire, the option is the text kept in a variable's
    // "PinMode" field, and the type applies when a variable names none. Changing an option text
    // would affect stored variables.
    const std::vector<std::tuple<PinMode, int, std::string_view, std::string_view>> table = {
        {PinMode::DigitalInput, 0, "DigitalInput", "bool"},
        {PinMode::DigitalInputPullup, 11, "DigitalInputPullup", "bool"},
        {PinMode::DigitalOutput, 1, "DigitalOutput", "bool"},
        {PinMode::AnalogInput, 2, "AnalogInput", "UInt16 LittleEndian"},
        {PinMode::Pwm, 3, "PWM", "UInt8"},
        {PinMode::Servo, 4, "Servo", "UInt8"},
        {PinMode::I2c, 6, "I2C", "UInt8"},
        {PinMode::OneWire, 7, "OneWire", "UInt8"},
        {PinMode::Stepper, 8, "Stepper", "Int32 LittleEndian"},
        {PinMode::Encoder, 9, "Encoder", "Int32 LittleEndian"},
    };
    for (const auto& [mode, code, option, type] : table) {
        EXPECT_EQ(pin_mode_code(mode), code) << option;
        EXPECT_EQ(pin_mode_option(mode), option);
        EXPECT_EQ(pin_mode_default_type(mode), type) << option;
    }
    // The name can differ from the option text: "Pwm" here, "PWM" in the table above. plan_write
    // uses the name in its failure text.
    EXPECT_EQ(pin_mode_name(PinMode::Pwm), "Pwm");
    EXPECT_EQ(pin_mode_name(PinMode::OneWire), "OneWire");
}

TEST(FirmataCodecTest, PinNumbers) {
    // Leading A and D letters in either case, one sign and outer spaces are accepted. Whatever
    // cannot be read gives 0, so a bad text is indistinguishable from pin 0. 256 also gives 0
    // because it is over the limit, not clamped to 255, while leading zeros never count as
    // overflow.
    const std::vector<std::pair<std::optional<std::string_view>, int>> cases = {
        {"A0", 0},  {"D13", 13}, {" 7 ", 7}, {"+12", 12},  {"-1", 0}, {"0x10", 0}, {"300", 0},
        {"255", 255}, {"256", 0}, {"aD5", 5}, {"+", 0},    {"-", 0},  {"", 0},     {std::nullopt, 0},
        {"A", 0},   {"++1", 0},  {"1 2", 0}, {"0000000000000000042", 42},
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(parse_pin_number(text), n) << text.value_or("(absent)");
}

TEST(FirmataCodecTest, TransferByteCounts) {
    // A known type decides the count and the second argument is ignored. For an unknown type that
    // argument is a number of bits, rounded up to bytes and held between 1 and 16: 9 bits need 2
    // bytes, and 200 bits would need 25 but stop at 16.
    EXPECT_EQ(transfer_byte_count("UInt32 LittleEndian", 0), 4);
    EXPECT_EQ(transfer_byte_count("UInt32 LittleEndian", 200), 4);  // the type's width wins
    EXPECT_EQ(transfer_byte_count("no such type", 0), 1);
    EXPECT_EQ(transfer_byte_count("no such type", 9), 2);
    EXPECT_EQ(transfer_byte_count("no such type", 200), 16);
    EXPECT_EQ(transfer_byte_count("UInt8", 0), 1);
}

TEST(FirmataCodecTest, ParsePinsReadsEveryField) {
    // The rows cover the fallbacks. "axis" has a pin number that is too large and gets 0, and
    // "odd" has an unknown mode, an unreadable pin and a blank type, ending up like "plain" with
    // no settings at all. Without a type the mode supplies one, as for "a2"; a given type wins
    // once its outer spaces are removed.
    const std::vector<VariableDef> vars = {
        var("a2", {{"PinMode", "analog"}, {"Pin", "A2"}}),
        var("led", {{"PinMode", "Digital Output"}, {"Pin", "D13"}}, "  Int16 LittleEndian "),
        var("sensor", {{"PinMode", "I2C"}, {"I2cAddress", "72"}, {"I2cRegister", "2"}}, "UInt32 LittleEndian", 32),
        var("axis", {{"PinMode", "stepper"}, {"Device", "1"}, {"Pin", "300"}}),
        var("plain", {}),
        var("odd", {{"PinMode", "laser"}, {"Pin", "x"}}, "   "),
    };
    auto pins = parse_pins(vars);
    // An assertion that stops the test, because the lines below index the vector without checking.
    ASSERT_EQ(pins.size(), 6u);
    EXPECT_EQ(pins[0], (FirmataPin{"a2", "UInt16 LittleEndian", 0, PinMode::AnalogInput, 2, 0, 0, 0}));
    EXPECT_EQ(pins[1], (FirmataPin{"led", "Int16 LittleEndian", 0, PinMode::DigitalOutput, 13, 0, 0, 0}));
    EXPECT_EQ(pins[2], (FirmataPin{"sensor", "UInt32 LittleEndian", 32, PinMode::I2c, 0, 72, 2, 0}));
    EXPECT_EQ(pins[3], (FirmataPin{"axis", "Int32 LittleEndian", 0, PinMode::Stepper, 0, 0, 0, 1}));
    EXPECT_EQ(pins[4], (FirmataPin{"plain", "bool", 0, PinMode::DigitalInput, 0, 0, 0, 0}));
    EXPECT_EQ(pins[5], (FirmataPin{"odd", "bool", 0, PinMode::DigitalInput, 0, 0, 0, 0}));
}

TEST(FirmataCodecTest, PinsOutsideTheBoardAreNamed) {
    // Fields not set here keep their defaults. The numbers are 8-bit, so values past the limits,
    // such as 128, can still be stored and have to be caught by the range check.
    auto pin = [](PinMode mode, std::uint8_t number, std::uint8_t address = 0, std::uint8_t device = 0) {
        FirmataPin p;
        p.mode = mode;
        p.pin = number;
        p.i2c_address = address;
        p.device = device;
        return p;
    };
    // The boundary rows pair the last accepted number with the first refused one. Which number is
    // checked depends on the mode: I2C looks at the address, steppers and encoders at the device.
    // Encoders stop at 63 because 0x40 in their number byte is the sign.
    const std::vector<std::pair<FirmataPin, std::optional<std::string>>> cases = {
        {pin(PinMode::DigitalInput, 127), std::nullopt},
        {pin(PinMode::DigitalOutput, 128), "pin 128 is outside the board's digital ports"},
        {pin(PinMode::Pwm, 200), "pin 200 is outside the board's digital ports"},
        {pin(PinMode::AnalogInput, 15), std::nullopt},
        {pin(PinMode::AnalogInput, 16), "analog channel 16 is outside the board's 16 channels"},
        {pin(PinMode::I2c, 0, 127), std::nullopt},
        {pin(PinMode::I2c, 0, 128), "I2C address 128 is outside 0..127"},
        {pin(PinMode::Stepper, 0, 0, 127), std::nullopt},
        {pin(PinMode::Stepper, 0, 0, 128), "stepper 128 is outside 0..127"},
        {pin(PinMode::Encoder, 0, 0, 63), std::nullopt},
        {pin(PinMode::Encoder, 0, 0, 64), "encoder 64 is outside 0..63"},
    };
    // The full text is compared because plan_write hands it to its caller unchanged.
    for (const auto& [p, error] : cases) EXPECT_EQ(pin_range_error(p), error) << pin_mode_name(p.mode);
}

}  // namespace
}  // namespace wb::io::firmata
