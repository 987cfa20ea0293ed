#pragma once
// The Firmata wire format as the client session and the simulated board speak it: decoding the
// front of a partly received byte stream, the byte layouts of the messages either side sends, the
// sysex payloads they read back, and the pin configuration both take from a connection's
// variables. Plain data transformation: no I/O, no state beyond the arguments.
//
// Bytes are of two classes: a status byte (0x80..0xFF) starts a message, a data byte (0x00..0x7F)
// carries 7 bits. Wider values are split three ways: a 14-bit value as two data bytes (low 7 bits
// first), an 8-bit byte as a pair of data bytes (b & 0x7F, b >> 7), and a 32-bit value as five
// data bytes (7 bits each, least significant first).

#include "wirebench/core/variable.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wb::io::firmata {

using Bytes = std::vector<std::uint8_t>;

// Status bytes.
inline constexpr std::uint8_t kDigitalMessage = 0x90;
inline constexpr std::uint8_t kReportAnalog = 0xC0;
inline constexpr std::uint8_t kReportDigital = 0xD0;
inline constexpr std::uint8_t kAnalogMessage = 0xE0;
inline constexpr std::uint8_t kStartSysex = 0xF0;
inline constexpr std::uint8_t kSetPinMode = 0xF4;
inline constexpr std::uint8_t kSetDigitalPinValue = 0xF5;
inline constexpr std::uint8_t kEndSysex = 0xF7;
inline constexpr std::uint8_t kProtocolVersion = 0xF9;
inline constexpr std::uint8_t kSystemReset = 0xFF;

// Sysex commands.
inline constexpr std::uint8_t kEncoderData = 0x61;
inline constexpr std::uint8_t kStepperData = 0x62;
inline constexpr std::uint8_t kAnalogMappingQuery = 0x69;
inline constexpr std::uint8_t kAnalogMappingResponse = 0x6A;
inline constexpr std::uint8_t kCapabilityQuery = 0x6B;
inline constexpr std::uint8_t kCapabilityResponse = 0x6C;
inline constexpr std::uint8_t kPinStateQuery = 0x6D;
inline constexpr std::uint8_t kPinStateResponse = 0x6E;
inline constexpr std::uint8_t kExtendedAnalog = 0x6F;
inline constexpr std::uint8_t kOneWireData = 0x73;
inline constexpr std::uint8_t kI2cRequest = 0x76;
inline constexpr std::uint8_t kI2cReply = 0x77;
inline constexpr std::uint8_t kI2cConfig = 0x78;
inline constexpr std::uint8_t kReportFirmware = 0x79;
inline constexpr std::uint8_t kSamplingInterval = 0x7A;

// The board both sides assume: 16 digital ports of 8 pins and 16 analog channels.
inline constexpr unsigned kDigitalPins = 128;
inline constexpr unsigned kDigitalPorts = 16;
inline constexpr unsigned kAnalogChannels = 16;
inline constexpr std::uint16_t kMax14Bit = 0x3FFF;

// The longest sysex message taken, F0 and F7 included. A sysex start whose F7 has not come within
// this many bytes decodes as Malformed, so an unterminated sysex cannot hold back every later
// message or make a reader buffer without bound. A capability response of 128 pins that each list
// every mode stays well below it.
inline constexpr std::size_t kMaxSysexBytes = 8192;

// Every link read of the session and the simulator takes at most this many bytes.
inline constexpr std::size_t kReadChunk = 1024;

// ---------------------------------------------------------------------------------------------
// Decoded messages. The variant's index is the kind's number.

struct ProtocolVersion {  // F9 major minor
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};
struct AnalogMessage {  // E0+channel, 14-bit value
    std::uint8_t channel = 0;
    std::uint16_t value = 0;
    friend bool operator==(const AnalogMessage&, const AnalogMessage&) = default;
};
struct DigitalPortMessage {  // 90+port, one bit per pin of the port
    std::uint8_t port = 0;
    std::uint8_t value = 0;
    friend bool operator==(const DigitalPortMessage&, const DigitalPortMessage&) = default;
};
struct ReportAnalog {  // C0+channel on/off
    std::uint8_t channel = 0;
    bool enabled = false;
    friend bool operator==(const ReportAnalog&, const ReportAnalog&) = default;
};
struct ReportDigital {  // D0+port on/off
    std::uint8_t port = 0;
    bool enabled = false;
    friend bool operator==(const ReportDigital&, const ReportDigital&) = default;
};
struct SetPinMode {  // F4 pin mode
    std::uint8_t pin = 0;
    std::uint8_t mode = 0;
    friend bool operator==(const SetPinMode&, const SetPinMode&) = default;
};
struct SetDigitalPinValue {  // F5 pin value
    std::uint8_t pin = 0;
    bool value = false;
    friend bool operator==(const SetDigitalPinValue&, const SetDigitalPinValue&) = default;
};
struct SystemReset {  // FF
    friend bool operator==(const SystemReset&, const SystemReset&) = default;
};
struct ReportFirmware {  // F0 79 major minor name... F7; an empty name is the firmware query
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::string name;  // UTF-8
    friend bool operator==(const ReportFirmware&, const ReportFirmware&) = default;
};
struct CapabilityResponse {  // F0 6C payload F7
    Bytes payload;
    friend bool operator==(const CapabilityResponse&, const CapabilityResponse&) = default;
};
struct AnalogMappingResponse {  // F0 6A payload F7
    Bytes payload;
    friend bool operator==(const AnalogMappingResponse&, const AnalogMappingResponse&) = default;
};
// Any other sysex (F0 command payload F7), or a lone status byte with an empty payload.
struct Sysex {
    std::uint8_t command = 0;
    Bytes payload;
    friend bool operator==(const Sysex&, const Sysex&) = default;
};

using FirmataMessage = std::variant<ProtocolVersion, AnalogMessage, DigitalPortMessage, ReportAnalog, ReportDigital,
                                    SetPinMode, SetDigitalPinValue, SystemReset, ReportFirmware, CapabilityResponse,
                                    AnalogMappingResponse, Sysex>;

// The front of the buffer holds no complete message yet.
struct Incomplete {
    friend bool operator==(const Incomplete&, const Incomplete&) = default;
};
// The message at the front cannot be valid: the reader drops the front (see drop_malformed) and
// decodes again.
struct Malformed {
    friend bool operator==(const Malformed&, const Malformed&) = default;
};
struct Decoded {
    FirmataMessage message;
    std::size_t consumed = 0;  // bytes taken from the front, skipped data bytes included
    friend bool operator==(const Decoded&, const Decoded&) = default;
};
using DecodeOutcome = std::variant<Incomplete, Malformed, Decoded>;

// Decodes the message at the front of `bytes`. Data bytes before the first status byte are
// skipped and counted in the consumed length; a buffer of data bytes only is Incomplete. Bytes
// with the high bit set inside a sysex are payload. Malformed comes from a fixed-length message
// whose data bytes are all there and one of which has the high bit set, and from a sysex longer
// than kMaxSysexBytes.
DecodeOutcome decode_message(std::span<const std::uint8_t> bytes);

// How many bytes a reader drops after Malformed: the leading data bytes and the status byte of
// the bad message. Decoding again after dropping one byte at a time comes to the same place; this
// gets there in one step.
std::size_t malformed_skip(std::span<const std::uint8_t> bytes);

// The two data bytes after the status byte at the front of `bytes`.
using TwoDataBytes = std::variant<std::array<std::uint8_t, 2>, Incomplete, Malformed>;
TwoDataBytes two_data_bytes(std::span<const std::uint8_t> bytes);

// ---------------------------------------------------------------------------------------------
// 7-bit splittings.

Bytes encode_7bit_pairs(std::span<const std::uint8_t> bytes);
// Pairs back to bytes: (first & 0x7F) | (second << 7), kept to 8 bits; a lone last byte gives its
// own low 7 bits.
Bytes decode_7bit_pairs(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 5> encode_u32_7bit(std::uint32_t value);

// ---------------------------------------------------------------------------------------------
// Messages. Arguments named port or channel must be 0..15 and pins 0..127: callers refuse other
// numbers (see pin_range_error) instead of letting them wrap onto another pin's status byte.

Bytes sysex_frame(std::uint8_t command, std::span<const std::uint8_t> payload);

Bytes firmware_query();                                        // sysex 79 []
Bytes set_pin_mode(std::uint8_t pin, std::uint8_t mode_code);  // F4 pin mode
Bytes sampling_interval(std::uint16_t ms);                     // sysex 7A [14 bits]
Bytes report_analog_on(std::uint8_t channel);                  // C0+channel 01
Bytes report_digital_on(std::uint8_t port);                    // D0+port 01
Bytes encoder_auto_report_on();                                // sysex 61 [04 01]
Bytes onewire_config(std::uint8_t pin);                        // sysex 73 [41 pin 00]
Bytes onewire_read(std::uint8_t pin, std::uint8_t count);      // sysex 73 [29 pin n]
Bytes stepper_position_request(std::uint8_t device);           // sysex 62 [06 device]
Bytes stepper_move(std::uint8_t device, std::int32_t steps);   // sysex 62 [02 device u32]
Bytes digital_port_message(std::uint8_t port, std::uint8_t bits);
Bytes digital_pin_write(std::uint8_t pin, bool value);         // F5 pin 0|1
Bytes analog_write(std::uint8_t pin, std::uint16_t value);     // E0+pin, pin 0..15, value 14 bits
Bytes extended_analog_write(std::uint8_t pin, std::uint16_t value);  // sysex 6F [pin v14]
Bytes pin_state_query(std::uint8_t pin);                       // sysex 6D [pin]

// What the simulated board sends.
Bytes protocol_version_message();                              // F9 02 06
Bytes firmware_report();                                       // 2.6 "FirmataSimulator"
Bytes analog_mapping_response();                               // pins 0..15 are channels 0..15
// Every one of the 128 pins with the modes the simulated board takes (digital in and out, pull-up,
// PWM and servo with 14-bit values, I2C, OneWire, stepper, encoder; analog input on pins 0..15).
Bytes capability_response();
Bytes onewire_reply(std::uint8_t pin, std::span<const std::uint8_t> data);  // sysex 73 [43 pin pairs]
Bytes stepper_position(std::uint8_t device, std::int32_t position);         // sysex 62 [06 device u32]
// sysex 61 [02, encoder | 0x40 when negative, 28-bit magnitude]; the position must fit 28 bits.
Bytes encoder_position(std::uint8_t encoder, std::int32_t position);
// sysex 6E [pin mode state...] with the state in as many 7-bit groups as it needs (at least one).
Bytes pin_state_response(std::uint8_t pin, std::uint8_t mode, std::uint32_t state);

// The name and version the simulated board introduces itself with.
inline constexpr std::string_view kSimFirmwareName = "FirmataSimulator";
inline constexpr std::uint8_t kSimMajor = 2;
inline constexpr std::uint8_t kSimMinor = 6;

// An encoder position travels as a 28-bit magnitude with a sign flag.
inline constexpr std::int32_t kMaxEncoderMagnitude = (1 << 28) - 1;

// ---------------------------------------------------------------------------------------------
// Sysex payloads read back (the payload is what lies between the command byte and F7).

struct EncoderPosition {
    std::uint8_t encoder = 0;
    std::int32_t position = 0;
    friend bool operator==(const EncoderPosition&, const EncoderPosition&) = default;
};
// Command 61 with payload[0] 1 or 2; groups of five bytes from payload[1] (a shorter rest is
// ignored).
std::optional<std::vector<EncoderPosition>> parse_encoder_data(std::span<const std::uint8_t> payload);

struct StepperPosition {
    std::uint8_t stepper = 0;
    std::int32_t position = 0;
    friend bool operator==(const StepperPosition&, const StepperPosition&) = default;
};
// Command 62 with payload[0] 06 or 0A and at least two bytes. The position is payload[2..] at 7
// bits per byte, sign-extended from its highest carried bit; bytes after the fifth are ignored.
std::optional<StepperPosition> parse_stepper_data(std::span<const std::uint8_t> payload);

struct OneWireData {
    std::uint8_t pin = 0;
    Bytes data;
    friend bool operator==(const OneWireData&, const OneWireData&) = default;
};
// Command 73 with payload[0] 43 and at least two bytes.
std::optional<OneWireData> parse_onewire_data(std::span<const std::uint8_t> payload);

struct PinState {
    std::uint8_t pin = 0;
    std::uint8_t mode = 0;
    std::uint32_t state = 0;
    friend bool operator==(const PinState&, const PinState&) = default;
};
// Command 6E with at least pin, mode and one state byte; up to four state bytes are read.
std::optional<PinState> parse_pin_state(std::span<const std::uint8_t> payload);

// ---------------------------------------------------------------------------------------------
// Pin configuration.

enum class PinMode : std::uint8_t {
    DigitalInput,
    DigitalInputPullup,
    DigitalOutput,
    AnalogInput,
    Pwm,
    Servo,
    I2c,
    OneWire,
    Stepper,
    Encoder,
};

inline constexpr std::array<PinMode, 10> kPinModes = {
    PinMode::DigitalInput, PinMode::DigitalInputPullup, PinMode::DigitalOutput, PinMode::AnalogInput,
    PinMode::Pwm,          PinMode::Servo,              PinMode::I2c,           PinMode::OneWire,
    PinMode::Stepper,      PinMode::Encoder,
};

std::uint8_t pin_mode_code(PinMode mode);            // the code SetPinMode sends
std::string_view pin_mode_name(PinMode mode);        // "DigitalInput", "Pwm", "I2c", ... (messages)
std::string_view pin_mode_option(PinMode mode);      // "DigitalInput", "PWM", "I2C", ... (the form)
std::string_view pin_mode_default_type(PinMode mode);
// The mode a variable's PinMode text names: trimmed, ASCII lower-cased, " ", "_" and "-" removed,
// then one of the accepted names ("dout", "analog", "1wire", ...); none for anything else.
std::optional<PinMode> pin_mode_from_text(std::string_view text);

// One configured variable as the driver sees it.
struct FirmataPin {
    std::string name;           // the variable's name
    std::string type_name;      // trimmed typeName, or the mode's default type when blank
    std::uint32_t size_in_bits = 0;
    PinMode mode = PinMode::DigitalInput;
    std::uint8_t pin = 0;       // digital pin, analog channel (AnalogInput) or bus pin (OneWire)
    std::uint8_t i2c_address = 0;
    std::uint8_t i2c_register = 0;
    std::uint8_t device = 0;    // encoder or stepper number
    friend bool operator==(const FirmataPin&, const FirmataPin&) = default;
};

// One pin per variable, in variable order; never fails (unusable text gives DigitalInput or 0).
std::vector<FirmataPin> parse_pins(std::span<const VariableDef> variables);

// "A2" → 2, "D13" → 13, " 7 " → 7, "+12" → 12; "-1", "0x10", "300" and absent text → 0.
std::uint8_t parse_pin_number(std::optional<std::string_view> text);

// The bytes an I2C or OneWire pin reads: the decoder's fixed width when the type names one, else
// sizeInBits; 1 for 0 bits, at most 16.
std::uint8_t transfer_byte_count(std::string_view type_name, std::uint32_t size_in_bits);

// Why a pin cannot be used on the board, or none: a pin number of 128 or more (every mode but
// AnalogInput sends it in SetPinMode), an analog channel above 15, an I2C address above 127, a
// stepper above 127 or an encoder above 63. Sent anyway, such a number would be masked into the
// number of another pin or device.
std::optional<std::string> pin_range_error(const FirmataPin& pin);

}  // namespace wb::io::firmata
