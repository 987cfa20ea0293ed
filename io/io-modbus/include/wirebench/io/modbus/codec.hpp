#pragma once
// Cutting Modbus frames out of received bytes: plain functions over byte buffers, no I/O. The
// client cuts replies with them and the simulator cuts requests, so both sides of a link follow
// the same layouts; the coroutines around them only move bytes.

#include "wirebench/io/modbus/frames.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wb::io::modbus {

// Which side sent the bytes: requests go to a device, replies come from it. The two differ
// where the framing does not tell a frame's length by itself (RTU function codes) and in how a
// receiver recovers from noise.
enum class FrameDirection : std::uint8_t { Request, Reply };

// What the Modbus cutter finds at the front of the bytes. Core's FrameCut (frame_cut.hpp) only
// says where a frame ends; a Modbus receiver also needs the frame decoded, the error text of a
// corrupt one, noise it may drop while it waits, and the RTU silence that ends a frame, so its
// cut carries them.
struct ModbusCut {
    enum class Status : std::uint8_t {
        NeedMore,  // no whole frame yet; the first `consumed` bytes are noise that may go already
        Complete,  // `frame` is in the first `consumed` bytes
        Error,     // the first `consumed` bytes are a frame (or noise) that fails with `error`
    };
    Status status = Status::NeedMore;
    std::size_t consumed = 0;
    ModbusFrame frame;
    std::optional<ModbusError> error;  // Error: always a Protocol error
    // Error on MBAP: the length field cannot be trusted, so no later frame of the stream can be
    // found; everything buffered goes, and a TCP link is best closed.
    bool stream_lost = false;
    // NeedMore on RTU requests: the function code does not tell the length; the frame ends when
    // the line falls quiet, which the caller reports through `line_quiet`.
    bool until_quiet = false;
};

// The longest ASCII text after ':' (CR LF included) a reply may have, and the noise before its
// ':' that a reply receiver skips, before either is a fault.
inline constexpr std::size_t kMaxAsciiReplyText = 600;
inline constexpr std::size_t kMaxAsciiReplyNoise = 1024;
// The most bytes an ASCII request may hold from its ':' on before its CR LF, and the longest RTU
// frame.
inline constexpr std::size_t kMaxAsciiRequest = 513;
inline constexpr std::size_t kMaxRtuFrame = 256;

// The next frame at the start of `bytes`, sent in `framing` (Udp reads as Mbap) from `direction`.
// `line_quiet`: no byte arrived for a while (only RTU requests of unknown function codes use it).
//
// Replies: MBAP lengths below 2 fail with "empty reply" and above 254 with "reply length {} is
// more than the {} bytes of a Modbus frame", both losing the stream; an RTU reply's length follows
// its function code (exception 5 bytes, codes 1 to 4 their byte count, else 8) and a CRC
// difference fails with "RTU CRC mismatch: received {:#06x}, calculated {:#06x}"; an ASCII reply
// skips noise before ':' (more than 1024 bytes of it fail with "no ASCII frame start in {}
// bytes"), takes a second ':' as an ordinary character, and fails with "ASCII frame too long"
// after 600 characters without CR LF, then with the decoding faults of modbus_ascii_decode.
//
// Requests: the same layouts; an RTU request's length follows its function code
// (rtu_request_length), a corrupt RTU request takes everything buffered with it (its end cannot be
// told), noise before an ASCII request's ':' is dropped without end, and a new ':' gives up an
// unfinished ASCII request.
ModbusCut extract_frame(ModbusFraming framing, FrameDirection direction, std::span<const std::uint8_t> bytes,
                       bool line_quiet = false);

// The whole length of an RTU request (checksum included) as its function code tells it once
// enough bytes are there: 0 when more bytes are needed to tell, SIZE_MAX when the function code
// does not tell it.
std::size_t rtu_request_length(std::span<const std::uint8_t> bytes);

// The frame an ASCII text stands for: `text` is what follows ':' up to and including CR LF.
// Protocol faults, in this order: "invalid ASCII frame terminator" (fewer than 6 characters),
// "ASCII frame hex length is odd", "ASCII frame not valid UTF-8", "ASCII hex decode failed",
// "ASCII frame payload too short" (fewer than 3 bytes), "ASCII LRC mismatch: received {:#04x},
// calculated {:#04x}".
ModbusResult<ModbusFrame> modbus_ascii_decode(std::span<const std::uint8_t> text);

// One MBAP reply datagram: "short MBAP reply" below 8 bytes, "empty reply" for a length below 2,
// "truncated MBAP body" when the datagram is shorter than its length says; bytes after the frame
// are ignored.
ModbusResult<ModbusFrame> modbus_parse_datagram_reply(std::span<const std::uint8_t> datagram);

}  // namespace wb::io::modbus
