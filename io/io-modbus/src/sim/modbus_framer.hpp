#pragma once
// Cutting requests out of the bytes a simulator's link delivers, in the link's framing.

#include "wirebench/io/modbus/frames.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wb::modbus {

struct RequestFrame {
    std::uint16_t transaction_id = 0;  // MBAP only
    std::uint16_t protocol_id = 0;     // MBAP only
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    std::vector<std::uint8_t> data;  // after the function code, without checksum
};

enum class FrameStatus : std::uint8_t {
    Incomplete,  // more bytes are needed (`consumed` bytes of noise may be dropped already)
    Complete,    // `frame` is the request in the first `consumed` bytes
    Dropped,     // the first `consumed` bytes are a corrupt frame, answered by nothing
    Broken,      // the stream cannot be followed any further (an MBAP length out of range)
};

struct Extracted {
    FrameStatus status = FrameStatus::Incomplete;
    std::size_t consumed = 0;
    RequestFrame frame;
    // RTU only: the function code does not tell the frame's length; it ends when the line falls
    // quiet, which the caller reports with `line_quiet`.
    bool until_quiet = false;
};

// The next request in `pending`. `line_quiet`: no byte arrived for a while (RTU frames of
// unknown functions end there).
Extracted extract_request(ModbusFraming framing, std::span<const std::uint8_t> pending, bool line_quiet);

// The whole length of an RTU request (checksum included) as its function code tells it once
// enough bytes are there: 0 when more bytes are needed to tell, SIZE_MAX when the function code
// does not tell it.
std::size_t rtu_request_length(std::span<const std::uint8_t> pending);

}  // namespace wb::modbus
