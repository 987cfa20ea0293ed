/*
 * Turns buffered Firmata bytes into typed messages, builds the bytes of outgoing ones, and maps
 * connection variables to board pins. decode_message only looks at the front of a buffer: the
 * caller removes the consumed bytes, keeps everything on Incomplete, and on Malformed removes
 * malformed_skip bytes before trying again. Most sysex messages come out as a command with a raw
 * payload, which the parse functions for encoder, stepper, OneWire and pin state then interpret.
 * parse_pins keeps pins that are out of range, so pin_range_error has to be asked before the
 * builders, which mask numbers to their field width. Nothing here keeps state between calls.
 */
#include "wirebench/io/firmata/firmata_codec.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/core/decoder.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace wb::io::firmata {

namespace {

// Firmata sets the top bit only on status bytes, which is what lets the decoder find the next
// message after stray or damaged data.
bool is_status(std::uint8_t b) { return (b & 0x80) != 0; }


// A short payload is accepted: a missing version byte reads as 0 and a missing name stays empty.
ReportFirmware read_firmware(std::span<const std::uint8_t> payload) {
    ReportFirmware r;
    r.major = payload.size() > 0 ? payload[0] : 0;
    r.minor = payload.size() > 1 ? payload[1] : 0;
    auto name = payload.size() > 2 ? payload.subspan(2) : std::span<const std::uint8_t>{};
    // Each character is a pair, low seven bits first, so 46 00 gives code 0x46, "F". An odd last
    // byte counts as a low half on its own, and zero codes are left out of the name.
    for (std::size_t i = 0; i < name.size(); i += 2) {
        std::uint32_t code = name[i] & 0x7Fu;
        if (i + 1 < name.size()) code |= static_cast<std::uint32_t>(name[i + 1] & 0x7F) << 7;
        if (code != 0) append_utf8(r.name, code);
    }
    return r;
}

// The skipped count covers stray bytes ahead of the F0. It is added to the consumed length so that
// the caller drops them together with the message.
DecodeOutcome decode_sysex(std::span<const std::uint8_t> rest, std::size_t skipped) {
    // rest[0] is F0. F7 must come within kMaxSysexBytes bytes counted from the F0.
    const std::size_t window = std::min(rest.size(), kMaxSysexBytes);
    // The search starts after the F0 and needs at least one byte there; with a window of 1 or less
    // there is nothing to search.
    const void* found = window > 1 ? std::memchr(rest.data() + 1, kEndSysex, window - 1) : nullptr;
    if (!found) {
        // Without this limit a lost F7 would keep the caller waiting and its buffer growing. Below
        // the limit the end may still arrive, so the bytes are kept.
        if (rest.size() >= kMaxSysexBytes) return Malformed{};
        return Incomplete{};
    }
    const auto end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - rest.data());
    const std::size_t consumed = skipped + end + 1;
    // F0 F7 has no command byte. It is consumed as command 0 with an empty payload; going on would
    // compute end - 2 below zero for the payload length.
    if (end == 1) return Decoded{Sysex{0, {}}, consumed};
    const std::uint8_t command = rest[1];
    auto payload = rest.subspan(2, end - 2);
    switch (command) {
        case kAnalogMappingResponse:
            return Decoded{AnalogMappingResponse{Bytes(payload.begin(), payload.end())}, consumed};
        case kCapabilityResponse:
            return Decoded{CapabilityResponse{Bytes(payload.begin(), payload.end())}, consumed};
        case kReportFirmware:
            return Decoded{read_firmware(payload), consumed};
        default:
            // Commands without a type of their own keep their payload undecoded, so the receiver
            // picks the matching parse function by command.
            return Decoded{Sysex{command, Bytes(payload.begin(), payload.end())}, consumed};
    }
}

// Opens a sysex message; the builder adds its payload and must finish with sysex_end, since the
// receiver finds the end only by the F7.
ByteWriter sysex_start(std::uint8_t command) {
    ByteWriter w;
    w.u8(kStartSysex).u8(command);
    return w;
}

Bytes sysex_end(ByteWriter& w) {
    w.u8(kEndSysex);
    return w.take();
}

// Low seven bits first: 300 goes out as 2C 02. Bits above the fourteenth are dropped, so callers
// that need a limit clamp before calling.
void put_14bit(ByteWriter& w, std::uint32_t v) { w.u8(v & 0x7F).u8((v >> 7) & 0x7F); }

}  // namespace

// ---------------------------------------------------------------------------------------------

TwoDataBytes two_data_bytes(std::span<const std::uint8_t> bytes) {
    // The first byte is taken to be the status and is not checked. The data bytes are judged only
    // once all three are there, so a cut-off message stays Incomplete until then.
    if (bytes.size() < 3) return Incomplete{};
    if (is_status(bytes[1]) || is_status(bytes[2])) return Malformed{};
    return std::array<std::uint8_t, 2>{bytes[1], bytes[2]};
}

DecodeOutcome decode_message(std::span<const std::uint8_t> bytes) {
    // Data bytes before the first status byte belong to no message that can be read. They are
    // skipped, but stay in the buffer until a message behind them is complete or is dropped as
    // malformed.
    const auto first = std::find_if(bytes.begin(), bytes.end(), is_status);
    if (first == bytes.end()) return Incomplete{};
    const auto skipped = static_cast<std::size_t>(first - bytes.begin());
    auto rest = bytes.subspan(skipped);
    const std::uint8_t status = rest[0];

    // Shared path of the messages with two data bytes: the length and status checks run first, so
    // make sees only 7-bit values. Consumed is the skipped bytes plus three.
    auto three = [&](auto make) -> DecodeOutcome {
        auto d = two_data_bytes(rest);
        if (std::holds_alternative<Incomplete>(d)) return Incomplete{};
        if (std::holds_alternative<Malformed>(d)) return Malformed{};
        const auto& [d1, d2] = std::get<std::array<std::uint8_t, 2>>(d);
        return Decoded{make(d1, d2), skipped + 3};
    };
    // Same as above for the messages with a single data byte. A status byte in its place means the
    // message was interrupted.
    auto two = [&](auto make) -> DecodeOutcome {
        if (rest.size() < 2) return Incomplete{};
        if (is_status(rest[1])) return Malformed{};
        return Decoded{make(rest[1]), skipped + 2};
    };
    // For statuses below F0 the low four bits carry the port or channel, 0..15.
    const auto low = static_cast<std::uint8_t>(status & 0x0F);

    if (status < 0xF0) {
        switch (status & 0xF0) {
            case kDigitalMessage:
                return three([&](std::uint8_t d1, std::uint8_t d2) -> FirmataMessage {
                    // A port has eight pins but a data byte holds seven bits, so pin 7 of the port
                    // travels in bit 0 of the second byte: 91 05 01 is port 1 with bits 0x85.
                    return DigitalPortMessage{low, static_cast<std::uint8_t>((d1 & 0x7F) | ((d2 & 0x01) << 7))};
                });
            case kAnalogMessage:
                return three([&](std::uint8_t d1, std::uint8_t d2) -> FirmataMessage {
                    return AnalogMessage{low, static_cast<std::uint16_t>((d1 & 0x7F) | ((d2 & 0x7F) << 7))};
                });
            case kReportAnalog:
                return two([&](std::uint8_t d1) -> FirmataMessage { return ReportAnalog{low, d1 != 0}; });
            case kReportDigital:
                return two([&](std::uint8_t d1) -> FirmataMessage { return ReportDigital{low, d1 != 0}; });
            default:  // 0x80, 0xA0, 0xB0
                // Consumes the status byte alone. Any data bytes that follow it are then skipped
                // as stray bytes by the next call, so no length needs to be known for these
                // statuses.
                return Decoded{Sysex{status, {}}, skipped + 1};
        }
    }
    switch (status) {
        case kStartSysex:
            return decode_sysex(rest, skipped);
        case kSetPinMode:
            return three([](std::uint8_t d1, std::uint8_t d2) -> FirmataMessage { return SetPinMode{d1, d2}; });
        case kSetDigitalPinValue:
            return three(
                [](std::uint8_t d1, std::uint8_t d2) -> FirmataMessage { return SetDigitalPinValue{d1, d2 != 0}; });
        case kProtocolVersion:
            return three([](std::uint8_t d1, std::uint8_t d2) -> FirmataMessage { return ProtocolVersion{d1, d2}; });
        case kSystemReset:
            return Decoded{SystemReset{}, skipped + 1};
        default:
            return Decoded{Sysex{status, {}}, skipped + 1};
    }
}

// Counts through the first status byte only, so a message that interrupted another survives. With
// E0 90 01 00 the decoder reports Malformed because 90 is a status; this returns 1 and the next
// call starts at 90. With no status byte present everything is dropped.
std::size_t malformed_skip(std::span<const std::uint8_t> bytes) {
    const auto first = std::find_if(bytes.begin(), bytes.end(), is_status);
    if (first == bytes.end()) return bytes.size();
    return static_cast<std::size_t>(first - bytes.begin()) + 1;
}

// ---------------------------------------------------------------------------------------------

Bytes encode_7bit_pairs(std::span<const std::uint8_t> bytes) {
    ByteWriter w(bytes.size() * 2);
    // 200 (0xC8) becomes 48 01. The output is twice as long as the input, and none of its bytes
    // can be mistaken for a status or for F7.
    for (std::uint8_t b : bytes) w.u8(b & 0x7F).u8(b >> 7);
    return w.take();
}

Bytes decode_7bit_pairs(std::span<const std::uint8_t> data) {
    Bytes out;
    out.reserve((data.size() + 1) / 2);
    for (std::size_t i = 0; i < data.size(); i += 2) {
        unsigned v = data[i] & 0x7Fu;
        // Only bit 0 of the second byte counts, because the cast below keeps eight bits: 48 01
        // gives 200 again. An odd last byte is read as a low half with its top bit 0.
        if (i + 1 < data.size()) v |= static_cast<unsigned>(data[i + 1]) << 7;
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// Four groups of seven bits cover 28, so the fifth byte holds the remaining four. A negative
// position cast to unsigned keeps its two's complement bits: -1 becomes 7F 7F 7F 7F 0F.
std::array<std::uint8_t, 5> encode_u32_7bit(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v & 0x7F), static_cast<std::uint8_t>((v >> 7) & 0x7F),
            static_cast<std::uint8_t>((v >> 14) & 0x7F), static_cast<std::uint8_t>((v >> 21) & 0x7F),
            static_cast<std::uint8_t>((v >> 28) & 0x0F)};
}

// The payload is copied as it is, so it must already be 7-bit data; an F7 inside it would end the
// message early at the receiver.
Bytes sysex_frame(std::uint8_t command, std::span<const std::uint8_t> payload) {
    ByteWriter w = sysex_start(command);
    w.bytes(payload);
    return sysex_end(w);
}

Bytes firmware_query() { return sysex_frame(kReportFirmware, {}); }

Bytes set_pin_mode(std::uint8_t pin, std::uint8_t mode_code) {
    ByteWriter w;
    w.u8(kSetPinMode).u8(pin & 0x7F).u8(mode_code & 0x7F);
    return w.take();
}

// The interval has 14 bits, 0..16383. A larger value is not clamped here but loses its upper bits.
Bytes sampling_interval(std::uint16_t ms) {
    ByteWriter w = sysex_start(kSamplingInterval);
    put_14bit(w, ms);
    return sysex_end(w);
}

Bytes report_analog_on(std::uint8_t channel) {
    ByteWriter w;
    w.u8(static_cast<std::uint8_t>(kReportAnalog | (channel & 0x0F))).u8(1);
    return w.take();
}

Bytes report_digital_on(std::uint8_t port) {
    ByteWriter w;
    w.u8(static_cast<std::uint8_t>(kReportDigital | (port & 0x0F))).u8(1);
    return w.take();
}

Bytes encoder_auto_report_on() {
    const std::uint8_t payload[] = {0x04, 0x01};
    return sysex_frame(kEncoderData, payload);
}

Bytes onewire_config(std::uint8_t pin) {
    const std::uint8_t payload[] = {0x41, static_cast<std::uint8_t>(pin & 0x7F), 0x00};
    return sysex_frame(kOneWireData, payload);
}

Bytes onewire_read(std::uint8_t pin, std::uint8_t count) {
    const std::uint8_t payload[] = {0x29, static_cast<std::uint8_t>(pin & 0x7F), static_cast<std::uint8_t>(count & 0x7F)};
    return sysex_frame(kOneWireData, payload);
}

Bytes stepper_position_request(std::uint8_t device) {
    const std::uint8_t payload[] = {0x06, static_cast<std::uint8_t>(device & 0x7F)};
    return sysex_frame(kStepperData, payload);
}

// Steps are signed and travel as two's complement in five bytes, unlike encoder positions, which
// use a sign bit and a magnitude.
Bytes stepper_move(std::uint8_t device, std::int32_t steps) {
    ByteWriter w = sysex_start(kStepperData);
    w.u8(0x02).u8(device & 0x7F).bytes(encode_u32_7bit(static_cast<std::uint32_t>(steps)));
    return sysex_end(w);
}

// Sets all eight pins of the port at once, so the caller has to pass the current bits of the pins
// it does not mean to change.
Bytes digital_port_message(std::uint8_t port, std::uint8_t bits) {
    ByteWriter w;
    w.u8(static_cast<std::uint8_t>(kDigitalMessage | (port & 0x0F))).u8(bits & 0x7F).u8((bits >> 7) & 0x01);
    return w.take();
}

Bytes digital_pin_write(std::uint8_t pin, bool value) {
    ByteWriter w;
    w.u8(kSetDigitalPinValue).u8(pin & 0x7F).u8(value ? 1 : 0);
    return w.take();
}

// The status byte has room for four bits of the pin, so 17 would go out as 1;
// extended_analog_write carries seven bits for higher pins. The value is clamped first, because
// masking alone would turn 16384 into 0.
Bytes analog_write(std::uint8_t pin, std::uint16_t value) {
    ByteWriter w;
    w.u8(static_cast<std::uint8_t>(kAnalogMessage | (pin & 0x0F)));
    put_14bit(w, std::min<std::uint16_t>(value, kMax14Bit));
    return w.take();
}

Bytes extended_analog_write(std::uint8_t pin, std::uint16_t value) {
    ByteWriter w = sysex_start(kExtendedAnalog);
    w.u8(pin & 0x7F);
    put_14bit(w, std::min<std::uint16_t>(value, kMax14Bit));
    return sysex_end(w);
}

Bytes pin_state_query(std::uint8_t pin) {
    const std::uint8_t payload[] = {static_cast<std::uint8_t>(pin & 0x7F)};
    return sysex_frame(kPinStateQuery, payload);
}

Bytes protocol_version_message() {
    ByteWriter w;
    w.u8(kProtocolVersion).u8(kSimMajor).u8(kSimMinor);
    return w.take();
}

Bytes firmware_report() {
    ByteWriter w = sysex_start(kReportFirmware);
    w.u8(kSimMajor).u8(kSimMinor);
    // The name goes out as character pairs, the form read_firmware reads back.
    for (char c : kSimFirmwareName) {
        auto code = static_cast<std::uint8_t>(c);
        w.u8(code & 0x7F).u8((code >> 7) & 0x7F);
    }
    return sysex_end(w);
}

Bytes analog_mapping_response() {
    ByteWriter w = sysex_start(kAnalogMappingResponse);
    // The position in the payload is the pin and the byte is its channel, so channel n sits on pin
    // n. capability_response offers analog input on the same pins.
    for (std::uint8_t ch = 0; ch < kAnalogChannels; ++ch) w.u8(ch);
    return sysex_end(w);
}

Bytes capability_response() {
    // (mode code, resolution in bits) per pin, each pin closed by 7F.
    static constexpr std::pair<std::uint8_t, std::uint8_t> kEveryPin[] = {
        {0, 1}, {1, 1}, {3, 14}, {4, 14}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {11, 1},
    };
    ByteWriter w = sysex_start(kCapabilityResponse);
    for (unsigned pin = 0; pin < kDigitalPins; ++pin) {
        for (auto [mode, bits] : kEveryPin) {
            w.u8(mode).u8(bits);
            // Inserted right after mode 1 to keep the codes ascending. Pin 0 therefore starts 00
            // 01 01 01 02 0E, while a pin past the analog channels goes straight from mode 1 to
            // mode 3.
            if (mode == 1 && pin < kAnalogChannels) w.u8(2).u8(14);  // analog input, ascending codes
        }
        w.u8(0x7F);
    }
    return sysex_end(w);
}

Bytes onewire_reply(std::uint8_t pin, std::span<const std::uint8_t> data) {
    ByteWriter w = sysex_start(kOneWireData);
    w.u8(0x43).u8(pin & 0x7F).bytes(encode_7bit_pairs(data));
    return sysex_end(w);
}

Bytes stepper_position(std::uint8_t device, std::int32_t position) {
    ByteWriter w = sysex_start(kStepperData);
    w.u8(0x06).u8(device & 0x7F).bytes(encode_u32_7bit(static_cast<std::uint32_t>(position)));
    return sysex_end(w);
}

Bytes encoder_position(std::uint8_t encoder, std::int32_t position) {
    const bool negative = position < 0;
    // Subtracting in unsigned arithmetic avoids the overflow that negating the smallest 32-bit
    // value would cause.
    const std::uint32_t m = negative ? 0u - static_cast<std::uint32_t>(position) : static_cast<std::uint32_t>(position);
    ByteWriter w = sysex_start(kEncoderData);
    // The sign shares a byte with the encoder number, which leaves six bits for the number.
    // Encoder 2 at -300 is sent as 42 2C 02 00 00; magnitude bits above the 28th are not sent.
    w.u8(0x02).u8(static_cast<std::uint8_t>((encoder & 0x3F) | (negative ? 0x40 : 0)));
    w.u8(m & 0x7F).u8((m >> 7) & 0x7F).u8((m >> 14) & 0x7F).u8((m >> 21) & 0x7F);
    return sysex_end(w);
}

Bytes pin_state_response(std::uint8_t pin, std::uint8_t mode, std::uint32_t state) {
    ByteWriter w = sysex_start(kPinStateResponse);
    w.u8(pin & 0x7F).u8(mode & 0x7F);
    // The loop runs at least once so that state 0 still sends a byte, since parse_pin_state
    // rejects a payload without one. 300 takes two bytes, 2C 02.
    do {
        w.u8(state & 0x7F);
        state >>= 7;
    } while (state != 0);
    return sysex_end(w);
}

// ---------------------------------------------------------------------------------------------

std::optional<std::vector<EncoderPosition>> parse_encoder_data(std::span<const std::uint8_t> payload) {
    // Other subcommands are no position report and yield nullopt. A report with no complete group
    // yields an empty list instead.
    if (payload.empty() || (payload[0] != 1 && payload[0] != 2)) return std::nullopt;
    std::vector<EncoderPosition> out;
    ByteReader in(payload.subspan(1));
    // Each encoder takes five bytes: sign and number, then four magnitude bytes. Left-over bytes
    // that do not fill a group are ignored.
    while (in.remaining() >= 5) {
        auto g = in.bytes(5);
        const std::uint32_t m = (g[1] & 0x7Fu) | (g[2] & 0x7Fu) << 7 | (g[3] & 0x7Fu) << 14 | (g[4] & 0x7Fu) << 21;
        const auto magnitude = static_cast<std::int32_t>(m);  // at most 28 bits
        out.push_back({static_cast<std::uint8_t>(g[0] & 0x3F), (g[0] & 0x40) ? -magnitude : magnitude});
    }
    return out;
}

std::optional<StepperPosition> parse_stepper_data(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2 || (payload[0] != 0x06 && payload[0] != 0x0A)) return std::nullopt;
    // Five digits already cover 32 bits, so later bytes are ignored. With no digits at all the
    // position reads as 0.
    auto digits = payload.subspan(2, std::min<std::size_t>(payload.size() - 2, 5));
    std::uint64_t v = 0;
    unsigned bits = 0;
    for (std::uint8_t d : digits) {
        v |= static_cast<std::uint64_t>(d & 0x7F) << bits;
        bits += 7;
    }
    // Five digits make 35 bits, which is why they are gathered in 64 bits; the cast keeps the low
    // 32, the exact inverse of encode_u32_7bit.
    auto low = static_cast<std::uint32_t>(v);
    // A shorter number is signed by its own top bit, which is copied upwards: the single digit 7F
    // becomes -1 and 3F stays 63. The bounds on bits also keep both shifts within the width of the
    // type.
    if (bits > 0 && bits < 32 && (low >> (bits - 1)) & 1u) low |= ~0u << bits;
    return StepperPosition{static_cast<std::uint8_t>(payload[1] & 0x7F), static_cast<std::int32_t>(low)};
}

std::optional<OneWireData> parse_onewire_data(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2 || payload[0] != 0x43) return std::nullopt;
    return OneWireData{static_cast<std::uint8_t>(payload[1] & 0x7F), decode_7bit_pairs(payload.subspan(2))};
}

std::optional<PinState> parse_pin_state(std::span<const std::uint8_t> payload) {
    if (payload.size() < 3) return std::nullopt;
    PinState s{static_cast<std::uint8_t>(payload[0] & 0x7F), static_cast<std::uint8_t>(payload[1] & 0x7F), 0};
    // Four digits give 28 bits of state; further bytes are ignored.
    auto digits = payload.subspan(2, std::min<std::size_t>(payload.size() - 2, 4));
    unsigned shift = 0;
    for (std::uint8_t d : digits) {
        s.state |= static_cast<std::uint32_t>(d & 0x7F) << shift;
        shift += 7;
    }
    return s;
}

// ---------------------------------------------------------------------------------------------

namespace {

// One pin mode with its wire code, its display texts, the type used when a variable names none,
// and the spellings accepted as input. Accepted spellings must be lower case without spaces,
// underscores or hyphens, because pin_mode_from_text compares them after that clean-up.
struct ModeRow {
    PinMode mode;
    std::uint8_t code;
    std::string_view name;
    std::string_view option;
    std::string_view default_type;
    std::array<std::string_view, 3> accepted;  // empty entries unused
};

constexpr ModeRow kModeRows[] = {
    {PinMode::DigitalInput, 0, "DigitalInput", "DigitalInput", "bool", {"digitalinput", "input", "din"}},
    {PinMode::DigitalInputPullup, 11, "DigitalInputPullup", "DigitalInputPullup", "bool",
     {"digitalinputpullup", "inputpullup", "pullup"}},
    {PinMode::DigitalOutput, 1, "DigitalOutput", "DigitalOutput", "bool", {"digitaloutput", "output", "dout"}},
    {PinMode::AnalogInput, 2, "AnalogInput", "AnalogInput", "UInt16 LittleEndian", {"analoginput", "analog", "ain"}},
    {PinMode::Pwm, 3, "Pwm", "PWM", "UInt8", {"pwm", "analogoutput", ""}},
    {PinMode::Servo, 4, "Servo", "Servo", "UInt8", {"servo", "", ""}},
    {PinMode::I2c, 6, "I2c", "I2C", "UInt8", {"i2c", "", ""}},
    {PinMode::OneWire, 7, "OneWire", "OneWire", "UInt8", {"onewire", "1wire", ""}},
    {PinMode::Stepper, 8, "Stepper", "Stepper", "Int32 LittleEndian", {"stepper", "", ""}},
    {PinMode::Encoder, 9, "Encoder", "Encoder", "Int32 LittleEndian", {"encoder", "", ""}},
};

// Indexes by the enumerator's value, so the rows must stay in the order of PinMode; a new mode
// needs its row at the matching place.
const ModeRow& row(PinMode m) { return kModeRows[static_cast<std::size_t>(m)]; }

}  // namespace

std::uint8_t pin_mode_code(PinMode mode) { return row(mode).code; }
std::string_view pin_mode_name(PinMode mode) { return row(mode).name; }
std::string_view pin_mode_option(PinMode mode) { return row(mode).option; }
std::string_view pin_mode_default_type(PinMode mode) { return row(mode).default_type; }

// "Digital_Input" and "digital input" both become "digitalinput" before the lookup. Empty or
// unknown text gives nullopt, which parse_pins turns into DigitalInput.
std::optional<PinMode> pin_mode_from_text(std::string_view text) {
    const std::string trimmed = trim_unicode_space(text);
    std::string key;
    key.reserve(trimmed.size());
    for (char c : trimmed) {
        if (c == ' ' || c == '_' || c == '-') continue;
        key.push_back(to_lower_ascii(c));
    }
    if (key.empty()) return std::nullopt;
    for (const auto& r : kModeRows) {
        for (auto name : r.accepted) {
            if (!name.empty() && name == key) return r.mode;
        }
    }
    return std::nullopt;
}

// Reads a decimal number 0..255 after any run of A or D letters and one optional plus: "A5" gives
// 5 and "D13" gives 13. Empty text, other characters and numbers above 255 give 0, which the
// caller cannot tell from a written 0.
std::uint8_t parse_pin_number(std::optional<std::string_view> text) {
    const std::string trimmed = trim_unicode_space(text.value_or(""));
    std::string_view s = trimmed;
    while (!s.empty() && (s.front() == 'A' || s.front() == 'a' || s.front() == 'D' || s.front() == 'd')) s.remove_prefix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so v stays small and a long string of digits cannot overflow
        // it.
        if (v > 255) return 0;
    }
    return static_cast<std::uint8_t>(v);
}

// The decoder's own width wins over the declared size, which counts only when the type is unknown
// or has no fixed width. Bits are rounded up, so 12 need 2 bytes; the result is 1 when no width is
// known and at most 16.
std::uint8_t transfer_byte_count(std::string_view type_name, std::uint32_t size_in_bits) {
    std::uint32_t bits = size_in_bits;
    if (const Decoder* d = find_decoder_default(type_name); d && d->bit_width() != 0) bits = d->bit_width();
    if (bits == 0) return 1;
    return static_cast<std::uint8_t>(std::min<std::uint32_t>((bits + 7) / 8, 16));
}

// Yields exactly one pin per variable in the same order, whatever the parameters hold, so an index
// into the result is also an index into the variables.
std::vector<FirmataPin> parse_pins(std::span<const VariableDef> variables) {
    std::vector<FirmataPin> pins;
    pins.reserve(variables.size());
    for (const auto& v : variables) {
        // The view points into the variable's own parameter map and is used only while that
        // variable is being read; a missing key stays distinct from an empty value.
        auto text = [&](std::string_view key) -> std::optional<std::string_view> {
            auto it = v.parameters.find(std::string(key));
            if (it == v.parameters.end()) return std::nullopt;
            return std::string_view(it->second);
        };
        FirmataPin p;
        p.name = v.name;
        p.mode = pin_mode_from_text(text("PinMode").value_or("")).value_or(PinMode::DigitalInput);
        p.pin = parse_pin_number(text("Pin"));
        p.i2c_address = parse_pin_number(text("I2cAddress"));
        p.i2c_register = parse_pin_number(text("I2cRegister"));
        p.device = parse_pin_number(text("Device"));
        p.type_name = trim_unicode_space(v.type_name);
        // Needs the mode set above, since the default type depends on it.
        if (p.type_name.empty()) p.type_name = std::string(pin_mode_default_type(p.mode));
        p.size_in_bits = v.size_in_bits;
        pins.push_back(std::move(p));
    }
    return pins;
}

// Returns the reason a pin cannot be used, or nullopt. Without this check the builders' masks
// would quietly address another pin: 130 & 0x7F is 2.
std::optional<std::string> pin_range_error(const FirmataPin& p) {
    // For this mode the number is an analog channel rather than a digital pin, so it has its own
    // limit and skips the checks below.
    if (p.mode == PinMode::AnalogInput) {
        if (p.pin >= kAnalogChannels) return fmt::format("analog channel {} is outside the board's 16 channels", p.pin);
        return std::nullopt;
    }
    // Every other mode sends its pin number in SetPinMode.
    if (p.pin >= kDigitalPins) return fmt::format("pin {} is outside the board's digital ports", p.pin);
    if (p.mode == PinMode::I2c && p.i2c_address > 0x7F) {
        return fmt::format("I2C address {} is outside 0..127", p.i2c_address);
    }
    if (p.mode == PinMode::Stepper && p.device > 0x7F) return fmt::format("stepper {} is outside 0..127", p.device);
    // The limit is lower than for steppers because bit 6 of the encoder byte holds the sign.
    if (p.mode == PinMode::Encoder && p.device > 0x3F) return fmt::format("encoder {} is outside 0..63", p.device);
    return std::nullopt;
}

}  // namespace wb::io::firmata
