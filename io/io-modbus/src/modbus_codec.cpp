/*
 * Cuts Modbus frames out of received bytes and checks replies before their data is used.
 * extract_frame picks a cutter by framing and direction; it looks at the front of the buffer and
 * answers complete, failed or more bytes needed, with the number of bytes to drop. The cutters
 * hold no state, so the caller keeps the buffer, removes what was consumed and calls again as more
 * arrives. Reply data that has passed modbus_check_reply can go to modbus_read_payload after a
 * read or to modbus_check_write_echo after a write.
 */
#include "wirebench/io/modbus/codec.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace wb::io::modbus {

namespace {

// Stands for a request length that the bytes do not tell. It must be tested before any comparison
// with the buffer size, since no buffer would reach it and the cutter would wait forever.
constexpr std::size_t kUnknownLength = std::numeric_limits<std::size_t>::max();

ModbusCut need_more(std::size_t noise = 0, bool until_quiet = false) {
    ModbusCut cut;
    cut.consumed = noise;
    cut.until_quiet = until_quiet;
    return cut;
}

ModbusCut failed(std::size_t consumed, std::string text, bool stream_lost = false) {
    ModbusCut cut;
    cut.status = ModbusCut::Status::Error;
    cut.consumed = consumed;
    cut.error = ModbusError::protocol(std::move(text));
    cut.stream_lost = stream_lost;
    return cut;
}

ModbusCut complete(std::size_t consumed, ModbusFrame frame) {
    ModbusCut cut;
    cut.status = ModbusCut::Status::Complete;
    cut.consumed = consumed;
    cut.frame = std::move(frame);
    return cut;
}

// Unit id, function code and data of a serial frame whose checksum has been taken off.
ModbusFrame serial_frame(std::span<const std::uint8_t> adu) {
    ModbusFrame f;
    f.unit = adu[0];
    f.function = adu[1];
    f.data.assign(adu.begin() + 2, adu.end());
    return f;
}

std::string_view noun(FrameDirection direction) { return direction == FrameDirection::Reply ? "reply" : "request"; }

// The length at offset 4 counts unit id, function code and data, so 2 is the smallest usable
// value. A length of 5 makes a frame of 6 + 5 = 11 bytes with its data in bytes 8 to 10. While
// bytes are missing nothing is consumed.
ModbusCut cut_mbap(FrameDirection direction, std::span<const std::uint8_t> b) {
    if (b.size() < 6) return need_more();
    ByteReader head(b.first(6));
    ModbusFrame f;
    f.transaction_id = head.u16be();
    f.protocol_id = head.u16be();
    const std::uint16_t length = head.u16be();
    // A length out of range leaves no way to find where the next frame begins.
    if (length < 2) return failed(b.size(), fmt::format("empty {}", noun(direction)), true);
    if (length > kMaxMbapLength)
        return failed(b.size(),
                      fmt::format("{} length {} is more than the {} bytes of a Modbus frame", noun(direction), length,
                                  kMaxMbapLength),
                      true);
    const std::size_t total = 6 + std::size_t{length};
    if (b.size() < total) return need_more();
    f.unit = b[6];
    f.function = b[7];
    f.data.assign(b.begin() + 8, b.begin() + static_cast<std::ptrdiff_t>(total));
    return complete(total, std::move(f));
}

// 0: more bytes are needed to tell.
std::size_t rtu_reply_length(std::span<const std::uint8_t> b) {
    if (b.size() < 2) return 0;
    const std::uint8_t function = b[1];
    if ((function & 0x80) != 0) return 5;
    // Read replies carry a byte count in the third byte: two registers give 4, so the frame is 3 +
    // 4 + 2 = 9 bytes.
    if (function >= 1 && function <= 4) return b.size() < 3 ? 0 : 5 + std::size_t{b[2]};
    return 8;
}

// Why a whole RTU frame (CRC last, low byte first) is corrupt; none when its CRC is right.
std::optional<std::string> rtu_crc_fault(std::span<const std::uint8_t> frame) {
    // The frame must hold at least two bytes or n - 2 wraps around; both cutters pass four or
    // more.
    const std::size_t n = frame.size();
    const std::uint16_t calculated = modbus_crc16(frame.first(n - 2));
    const auto received = static_cast<std::uint16_t>(frame[n - 2] | frame[n - 1] << 8);
    if (calculated == received) return std::nullopt;
    return fmt::format("RTU CRC mismatch: received {:#06x}, calculated {:#06x}", received, calculated);
}

ModbusCut cut_rtu_reply(std::span<const std::uint8_t> b) {
    const std::size_t length = rtu_reply_length(b);
    if (length == 0 || b.size() < length) return need_more();
    const auto frame = b.first(length);
    if (auto fault = rtu_crc_fault(frame)) return failed(length, std::move(*fault));
    return complete(length, serial_frame(frame.first(length - 2)));
}

ModbusCut cut_rtu_request(std::span<const std::uint8_t> b, bool line_quiet) {
    std::size_t length = rtu_request_length(b);
    if (length == 0) return need_more();
    if (length == kUnknownLength) {
        // No RTU frame is longer than 256 bytes: a line that never falls quiet is noise.
        if (b.size() > kMaxRtuFrame) return failed(b.size(), fmt::format("no RTU frame in {} bytes", b.size()));
        // Asks to be called again once the line has fallen silent, as only then is the end of the
        // burst known.
        if (!line_quiet) return need_more(0, true);
        length = b.size();  // the whole burst before the silence
        // Unit, function and CRC take four bytes; a shorter burst would leave serial_frame without
        // a function code.
        if (length < 4) return failed(length, fmt::format("RTU frame of {} bytes is too short", length));
    }
    if (b.size() < length) return need_more();
    // A corrupt request hides where the next one begins: everything buffered goes with it.
    if (auto fault = rtu_crc_fault(b.first(length))) return failed(b.size(), std::move(*fault));
    return complete(length, serial_frame(b.first(length - 2)));
}

ModbusCut decoded(std::size_t consumed, std::span<const std::uint8_t> text) {
    auto frame = modbus_ascii_decode(text);
    if (!frame) {
        ModbusCut cut;
        cut.status = ModbusCut::Status::Error;
        cut.consumed = consumed;
        cut.error = std::move(frame.error());
        return cut;
    }
    return complete(consumed, std::move(*frame));
}

// Finds ':' and then CR LF. The text handed to decoded starts behind the colon and still includes
// CR LF, which modbus_ascii_decode takes off.
ModbusCut cut_ascii_reply(std::span<const std::uint8_t> b) {
    const auto colon = static_cast<std::size_t>(std::find(b.begin(), b.end(), ':') - b.begin());
    // A line that keeps talking without ever starting a frame is given up, not waited on.
    if (std::min(colon, b.size()) > kMaxAsciiReplyNoise)
        return failed(kMaxAsciiReplyNoise + 1, fmt::format("no ASCII frame start in {} bytes", kMaxAsciiReplyNoise + 1));
    // The noise stays in the buffer so that it keeps counting towards the limit above; dropping it
    // would restart the count on each call.
    if (colon == b.size()) return need_more();
    for (std::size_t i = colon + 1; i < b.size(); ++i) {
        const std::size_t text_length = i - colon;  // this byte included
        if (text_length >= 2 && b[i - 1] == '\r' && b[i] == '\n') return decoded(i + 1, b.subspan(colon + 1, text_length));
        if (text_length > kMaxAsciiReplyText) return failed(i + 1, "ASCII frame too long");
    }
    return need_more(colon);
}

ModbusCut cut_ascii_request(std::span<const std::uint8_t> b) {
    const auto colon = static_cast<std::size_t>(std::find(b.begin(), b.end(), ':') - b.begin());
    // Unlike for a reply, noise without a colon is dropped at once and has no limit.
    if (colon == b.size()) return need_more(b.size());
    // Consuming i bytes on an interruption leaves the new ':' at the front for the next call: in
    // ":01:02" it is at index 3.
    for (std::size_t i = colon + 1; i < b.size(); ++i) {
        // A new frame starts: the unfinished one is given up.
        if (b[i] == ':') return failed(i, "ASCII frame interrupted by a new frame");
        if (b[i] == '\n' && b[i - 1] == '\r') return decoded(i + 1, b.subspan(colon + 1, i - colon));
        if (i - colon + 1 > kMaxAsciiRequest) return failed(i + 1, "ASCII frame too long");
    }
    return need_more(colon);
}

}  // namespace

// Whole length of an RTU request, CRC included. Returns 0 while the bytes that decide it are
// missing and kUnknownLength for function codes not listed.
std::size_t rtu_request_length(std::span<const std::uint8_t> b) {
    if (b.size() < 2) return 0;
    switch (b[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 8: return 8;
    case 7:
    case 11:
    case 12:
    case 17: return 4;
    case 15:
    // Seven bytes up to and including the count, then the data and two bytes of CRC: writing two
    // registers has a count of 4 and takes 13 bytes.
    case 16: return b.size() < 7 ? 0 : 9 + std::size_t{b[6]};
    case 20:
    case 21: return b.size() < 3 ? 0 : 5 + std::size_t{b[2]};
    case 22: return 10;
    case 23: return b.size() < 11 ? 0 : 13 + std::size_t{b[10]};
    case 24: return 6;
    case 43: return 7;
    default: return kUnknownLength;
    }
}

ModbusCut extract_frame(ModbusFraming framing, FrameDirection direction, std::span<const std::uint8_t> bytes,
                       bool line_quiet) {
    const bool reply = direction == FrameDirection::Reply;
    switch (framing) {
    case ModbusFraming::Rtu: return reply ? cut_rtu_reply(bytes) : cut_rtu_request(bytes, line_quiet);
    case ModbusFraming::Ascii: return reply ? cut_ascii_reply(bytes) : cut_ascii_request(bytes);
    case ModbusFraming::Mbap:
    case ModbusFraming::Udp: break;
    }
    return cut_mbap(direction, bytes);
}

// Takes the text behind ':' with its CR LF. The minimum of six characters keeps the subtraction
// below from wrapping; the later payload check asks for unit, function and LRC, which is six hex
// digits.
ModbusResult<ModbusFrame> modbus_ascii_decode(std::span<const std::uint8_t> text) {
    auto fault = [](std::string t) { return std::unexpected(ModbusError::protocol(std::move(t))); };
    if (text.size() < 6) return fault("invalid ASCII frame terminator");
    const auto hex = text.first(text.size() - 2);
    if (hex.size() % 2 != 0) return fault("ASCII frame hex length is odd");
    if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(hex.data()), hex.size())))
        return fault("ASCII frame not valid UTF-8");
    const auto bytes = modbus_ascii_unhex(hex);
    if (!bytes) return fault("ASCII hex decode failed");
    if (bytes->size() < 3) return fault("ASCII frame payload too short");
    const std::span<const std::uint8_t> all(*bytes);
    const std::uint8_t received = all.back();
    const std::uint8_t calculated = modbus_lrc(all.first(all.size() - 1));
    if (received != calculated)
        return fault(fmt::format("ASCII LRC mismatch: received {:#04x}, calculated {:#04x}", received, calculated));
    return serial_frame(all.first(all.size() - 1));
}

// A datagram arrives whole, so missing bytes are an error here and not a reason to wait. Bytes
// behind the announced length are ignored: with length 5, a datagram of 12 bytes uses the first
// 11.
ModbusResult<ModbusFrame> modbus_parse_datagram_reply(std::span<const std::uint8_t> d) {
    if (d.size() < 8) return std::unexpected(ModbusError::protocol("short MBAP reply"));
    ByteReader head(d.first(6));
    ModbusFrame f;
    f.transaction_id = head.u16be();
    f.protocol_id = head.u16be();
    const std::size_t length = head.u16be();
    if (length < 2) return std::unexpected(ModbusError::protocol("empty reply"));
    if (d.size() < length + 6) return std::unexpected(ModbusError::protocol("truncated MBAP body"));
    f.unit = d[6];
    f.function = d[7];
    f.data.assign(d.begin() + 8, d.begin() + static_cast<std::ptrdiff_t>(length + 6));
    return f;
}

// --- Reply checks ------------------------------------------------------------------------------

namespace {

// On a serial line a wrong reply counts as garbled, which modbus_write_outcome turns into a retry;
// on other links it is a protocol error, which counts as a link fault.
ModbusError fault(bool serial, std::string text) {
    return serial ? ModbusError::garbled(std::move(text)) : ModbusError::protocol(std::move(text));
}

}  // namespace

// The order of the checks decides the error: wrong slave, then exception, then function. An
// exception reply to function 3 carries 0x83, so testing the function first would report it as
// unexpected and lose the exception code.
ModbusResult<std::vector<std::uint8_t>> modbus_check_reply(ModbusReply reply, std::uint8_t unit,
                                                           std::uint8_t function, bool serial) {
    if (serial && unit != 0 && reply.unit != unit)
        return std::unexpected(
            fault(serial, fmt::format("reply from slave {} to a request for slave {}", reply.unit, unit)));
    if ((reply.function & 0x80) != 0)
        return std::unexpected(ModbusError::exception(reply.data.empty() ? 0 : reply.data[0]));
    if (reply.function != function)
        return std::unexpected(fault(
            serial, fmt::format("unexpected function {:#04x} in reply (wanted {:#04x})", reply.function, function)));
    return std::move(reply.data);
}

ModbusResult<std::vector<std::uint8_t>> modbus_read_payload(std::span<const std::uint8_t> reply_data, ModbusArea area,
                                                            std::uint16_t quantity, bool serial) {
    const bool bits = is_bit_area(area);
    // Bits are packed eight to a byte and rounded up: 10 coils need 2 bytes, 3 registers need 6.
    const std::size_t expected = bits ? (std::size_t{quantity} + 7) / 8 : 2 * std::size_t{quantity};
    const std::size_t received = reply_data.empty() ? 0 : reply_data[0];
    if (received != expected)
        return std::unexpected(fault(serial, fmt::format("reply carries {} data bytes, {} expected for {} {}", received,
                                                         expected, quantity, bits ? "bits" : "registers")));
    // The count may promise more than arrived; an empty reply also ends here when the expected
    // count is 0.
    if (reply_data.size() < 1 + expected) return std::unexpected(fault(serial, "short read payload"));
    return std::vector<std::uint8_t>(reply_data.begin() + 1, reply_data.begin() + 1 + static_cast<std::ptrdiff_t>(expected));
}

// The echo arrives high byte first; operation only names the write in the error text.
ModbusResult<void> modbus_check_write_echo(std::string_view operation, std::span<const std::uint8_t> reply_data,
                                           std::uint16_t start, std::uint16_t quantity, bool serial) {
    if (reply_data.size() < 4) return {};
    ByteReader r(reply_data);
    const std::uint16_t got_start = r.u16be();
    const std::uint16_t got_quantity = r.u16be();
    if (got_start == start && got_quantity == quantity) return {};
    return std::unexpected(
        fault(serial, fmt::format("{} ack mismatch: expected addr={:#06x} count={}, got addr={:#06x} count={}",
                                  operation, start, quantity, got_start, got_quantity)));
}

}  // namespace wb::io::modbus
