/*
 * Cuts one request at a time off the front of a byte buffer and tells the caller how many bytes to
 * remove. extract_request picks the routine for the framing; each checks length and checksum,
 * where the framing has one, before it fills the frame. Nothing is remembered between calls, so
 * the caller passes unconsumed bytes again with the new ones appended. RTU marks no end in its
 * bytes, so its length comes from rtu_request_length or, for other function codes, from silence on
 * the line.
 */
#include "sim/modbus_framer.hpp"

#include <algorithm>
#include <limits>

namespace wb::modbus {

namespace {

constexpr std::size_t kUnknownLength = std::numeric_limits<std::size_t>::max();
// ':' + 2 × 255 hexadecimal digits of a whole ADU + CR LF, rounded up: longer is no frame.
constexpr std::size_t kMaxAsciiFrame = 513;
constexpr std::size_t kMaxRtuFrame = 256;

Extracted dropped(std::size_t n) {
    Extracted x;
    x.status = FrameStatus::Dropped;
    x.consumed = n;
    return x;
}

Extracted incomplete(std::size_t consumed = 0, bool until_quiet = false) {
    Extracted x;
    x.status = FrameStatus::Incomplete;
    x.consumed = consumed;
    x.until_quiet = until_quiet;
    return x;
}

Extracted extract_mbap(std::span<const std::uint8_t> p) {
    if (p.size() < 6) return incomplete();
    // Counts the bytes after the first six, from the unit on: a length of 6 makes a request of 12
    // bytes.
    const std::size_t length = std::size_t{p[4]} << 8 | p[5];
    // The minimum of 2 covers unit and function, so p[6] and p[7] exist below. MBAP has no start
    // mark to search for, so a bad length ends the stream.
    if (length < 2 || length > kMaxMbapLength) {
        Extracted x;
        x.status = FrameStatus::Broken;
        return x;
    }
    if (p.size() < 6 + length) return incomplete();
    Extracted x;
    x.status = FrameStatus::Complete;
    x.consumed = 6 + length;
    x.frame.transaction_id = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
    x.frame.protocol_id = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    x.frame.unit = p[6];
    x.frame.function = p[7];
    x.frame.data.assign(p.begin() + 8, p.begin() + static_cast<std::ptrdiff_t>(6 + length));
    return x;
}

Extracted extract_rtu(std::span<const std::uint8_t> p, bool line_quiet) {
    std::size_t length = rtu_request_length(p);
    if (length == 0) return incomplete();
    if (length == kUnknownLength) {
        // No RTU frame is longer than 256 bytes: a line that never falls quiet is noise.
        if (p.size() > kMaxRtuFrame) return dropped(p.size());
        // Consumes nothing and asks the caller to call again with line_quiet once the line is
        // silent.
        if (!line_quiet) return incomplete(0, true);
        length = p.size();  // the whole burst before the silence
        // The shortest frame is unit, function and two checksum bytes.
        if (length < 4) return dropped(length);
    }
    if (p.size() < length) return incomplete();
    const std::uint16_t calculated = modbus_crc16(p.first(length - 2));
    // The checksum travels low byte first, unlike the other 16-bit fields.
    const auto received = static_cast<std::uint16_t>(p[length - 2] | p[length - 1] << 8);
    // A corrupt frame hides where the next one begins: everything buffered goes with it.
    if (calculated != received) return dropped(p.size());
    Extracted x;
    x.status = FrameStatus::Complete;
    x.consumed = length;
    x.frame.unit = p[0];
    x.frame.function = p[1];
    x.frame.data.assign(p.begin() + 2, p.begin() + static_cast<std::ptrdiff_t>(length - 2));
    return x;
}

Extracted extract_ascii(std::span<const std::uint8_t> p) {
    const auto colon = std::find(p.begin(), p.end(), ':');
    // Without a colon nothing here can belong to a frame, so all of it may go.
    if (colon == p.end()) return incomplete(p.size());
    const auto start = static_cast<std::size_t>(colon - p.begin());
    std::size_t end = 0;  // index of the CR of CR LF
    for (std::size_t i = start + 1; i < p.size(); ++i) {
        if (p[i] == ':') return dropped(i);  // a new frame starts: the unfinished one is given up
        if (p[i] == '\n' && p[i - 1] == '\r') {
            end = i - 1;
            break;
        }
        if (i - start + 1 > kMaxAsciiFrame) return dropped(i + 1);
    }
    // Zero can stand for "not found" because the CR lies after the colon, at index 1 or higher.
    // Only the noise before the colon is given up.
    if (end == 0) return incomplete(start);
    const std::size_t consumed = end + 2;
    const auto text = p.subspan(start + 1, end - start - 1);
    // Two digits make a byte, and unit, function and LRC need at least six.
    if (text.size() % 2 != 0 || text.size() < 6) return dropped(consumed);
    const auto decoded = modbus_ascii_unhex(text);
    if (!decoded) return dropped(consumed);
    const std::vector<std::uint8_t>& bytes = *decoded;
    const std::uint8_t lrc = modbus_lrc(std::span<const std::uint8_t>(bytes).first(bytes.size() - 1));
    if (lrc != bytes.back()) return dropped(consumed);
    Extracted x;
    x.status = FrameStatus::Complete;
    x.consumed = consumed;
    x.frame.unit = bytes[0];
    x.frame.function = bytes[1];
    x.frame.data.assign(bytes.begin() + 2, bytes.end() - 1);
    return x;
}

}  // namespace

// The fixed lengths are unit and function, the data and two checksum bytes: 8 means four data
// bytes.
std::size_t rtu_request_length(std::span<const std::uint8_t> p) {
    if (p.size() < 2) return 0;
    switch (p[1]) {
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
    // The byte count is at index 6, with nine bytes around the values: writing two registers has
    // count 4 and takes 13 bytes.
    case 16: return p.size() < 7 ? 0 : 9 + std::size_t{p[6]};
    case 20:
    case 21: return p.size() < 3 ? 0 : 5 + std::size_t{p[2]};
    case 22: return 10;
    // Eight bytes of addresses and quantities come before the count here, hence index 10 and 13
    // fixed bytes.
    case 23: return p.size() < 11 ? 0 : 13 + std::size_t{p[10]};
    case 24: return 6;
    case 43: return 7;
    default: return kUnknownLength;
    }
}

Extracted extract_request(ModbusFraming framing, std::span<const std::uint8_t> pending, bool line_quiet) {
    switch (framing) {
    case ModbusFraming::Rtu: return extract_rtu(pending, line_quiet);
    case ModbusFraming::Ascii: return extract_ascii(pending);
    default: return extract_mbap(pending);
    }
}

}  // namespace wb::modbus
