#pragma once
// The I2C messages of the Firmata driver: configuration, register writes, continuous reads and
// the board's replies. Addresses are 7-bit (0..127); data bytes travel as 7-bit pairs.

#include "wirebench/io/firmata/firmata_codec.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace wb::io::firmata {

// sysex 78 [00 00]: I2C on, no read delay.
Bytes i2c_config();

// sysex 76 [address, 00 (write), pairs(data)].
Bytes i2c_write_request(std::uint8_t address, std::span<const std::uint8_t> data);

// sysex 76 [address, 10 (continuous read), pairs(register), count in 14 bits]: the board reads
// `count` bytes from `register` over and over and tags each reply with that register, so pins of
// one device that read different registers each get their own replies.
Bytes i2c_continuous_read(std::uint8_t address, std::uint8_t register_, std::uint16_t count);

// sysex 77 [address as two 7-bit bytes, register as two 7-bit bytes, pairs(data)].
Bytes i2c_reply(std::uint8_t address, std::uint8_t register_, std::span<const std::uint8_t> data);

struct I2cReply {
    std::uint8_t address = 0;   // (payload[0] & 0x7F) | (payload[1] << 7), kept to 8 bits
    std::uint8_t register_ = 0;  // (payload[2] & 0x7F) | (payload[3] << 7), kept to 8 bits
    Bytes data;                 // payload[4..] read as pairs
    friend bool operator==(const I2cReply&, const I2cReply&) = default;
};
// The payload of command 77 with at least four bytes.
std::optional<I2cReply> parse_i2c_reply(std::span<const std::uint8_t> payload);

// An I2C request (command 76) that writes: mode bits 0 and a 7-bit address (payload[1] at most
// 7). Yields the address and the written bytes.
struct I2cWrite {
    std::uint8_t address = 0;
    Bytes data;
    friend bool operator==(const I2cWrite&, const I2cWrite&) = default;
};
std::optional<I2cWrite> parse_i2c_write(std::span<const std::uint8_t> payload);

}  // namespace wb::io::firmata
