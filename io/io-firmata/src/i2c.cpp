/*
 * Builds and parses the I2C sysex payloads used by both the session and the simulated board.
 * Values wider than seven bits are split into a low and a high part, since data bytes must keep
 * their top bit clear.
 */
#include "wirebench/io/firmata/i2c.hpp"

#include "wirebench/core/bytes.hpp"

namespace wb::io::firmata {

namespace {
constexpr std::uint8_t kI2cWriteMode = 0x00;
constexpr std::uint8_t kI2cContinuousRead = 0x10;
}  // namespace

Bytes i2c_config() {
    const std::uint8_t payload[] = {0x00, 0x00};
    return sysex_frame(kI2cConfig, payload);
}

Bytes i2c_write_request(std::uint8_t address, std::span<const std::uint8_t> data) {
    ByteWriter w;
    w.u8(static_cast<std::uint8_t>(address & 0x7F)).u8(kI2cWriteMode).bytes(encode_7bit_pairs(data));
    return sysex_frame(kI2cRequest, w.data());
}

Bytes i2c_continuous_read(std::uint8_t address, std::uint8_t register_, std::uint16_t count) {
    ByteWriter w;
    w.u8(static_cast<std::uint8_t>(address & 0x7F)).u8(kI2cContinuousRead);
    // Low seven bits go first: register 200 is sent as 0x48, 0x01, and a count of 300 as 44, 2.
    w.u8(register_ & 0x7F).u8(register_ >> 7);
    w.u8(count & 0x7F).u8((count >> 7) & 0x7F);
    return sysex_frame(kI2cRequest, w.data());
}

Bytes i2c_reply(std::uint8_t address, std::uint8_t register_, std::span<const std::uint8_t> data) {
    ByteWriter w;
    w.u8(address & 0x7F).u8(address >> 7).u8(register_ & 0x7F).u8(register_ >> 7);
    w.bytes(encode_7bit_pairs(data));
    return sysex_frame(kI2cReply, w.data());
}

std::optional<I2cReply> parse_i2c_reply(std::span<const std::uint8_t> payload) {
    if (payload.size() < 4) return std::nullopt;
    I2cReply r;
    // Joins the two parts again; the cast drops anything above eight bits.
    r.address = static_cast<std::uint8_t>((payload[0] & 0x7F) | (payload[1] << 7));
    r.register_ = static_cast<std::uint8_t>((payload[2] & 0x7F) | (payload[3] << 7));
    r.data = decode_7bit_pairs(payload.subspan(4));
    return r;
}

std::optional<I2cWrite> parse_i2c_write(std::span<const std::uint8_t> payload) {
    // The mode byte must be 7 or less, so a continuous read (0x10) is not mistaken for a write.
    if (payload.size() < 2 || payload[1] > 7) return std::nullopt;
    return I2cWrite{payload[0], decode_7bit_pairs(payload.subspan(2))};
}

}  // namespace wb::io::firmata
