/*
 * Builds and takes apart AMS packets and runs ADS exchanges over a link. ads_read, ads_write and
 * ads_read_write lay out the command data; ads_comm_request adds the header, sends the frame and
 * reads packets until one answers it. ams_cut finds the packet ends in the byte stream, and
 * read_packet strips the TCP prefix so that the field offsets are the same in both framings. The
 * peer holds the invoke id and the receive buffer, so exchanges on one peer must run one after the
 * other: a waiting exchange drops replies with another id.
 */
#include "wirebench/io/ads/ams.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace wb::io::ads {

namespace {

struct CodeText {
    std::uint32_t code;
    std::string_view text;
};

// Codes missing from this table still reach the user as a number: 0x70B reads "ADS error: ADS
// error 0x70B".
constexpr CodeText kCodeTexts[] = {
    {1, "internal error"},
    {2, "no runtime"},
    {4, "target port not found"},
    {5, "target machine not found"},
    {6, "unknown command id"},
    {7, "invalid task id"},
    {10, "port not connected"},
    {11, "invalid AMS length"},
    {12, "invalid AMS NetId"},
    {0x701, "service not supported by the device"},
    {0x702, "invalid index group"},
    {0x703, "invalid index offset"},
    {0x704, "invalid access"},
    {0x705, "no access rights"},
    {0x706, "invalid size"},
    {0x707, "invalid data"},
    {0x708, "device is not ready"},
    {0x709, "device is busy"},
    {0x70A, "out of memory"},
    {0x70C, "device not found"},
    {0x710, "device symbol not found"},
    {0x711, "invalid symbol version"},
    {0x712, "device is in an invalid state"},
    {0x714, "notification handle is invalid"},
    {0x716, "notification handle in use"},
    {0x718, "device timeout"},
    {0x71A, "symbol not found"},
    {0x71E, "invalid symbol handle"},
    {0x745, "timeout elapsed"},
};

constexpr std::string_view kNoMatchingReply = "no matching ADS reply";

// Little-endian, without a bounds check: the caller guarantees two bytes from `at`. The bytes 0x53
// 0x03 give 0x0353, which is 851.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened to unsigned before the shift; a byte of 0x80 or more shifted by 24 as an
// int would run into the sign bit. The caller guarantees four bytes.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::string_view trim_blanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// One part of a net id, 0 to 255, with blanks around it and a sign allowed. "+5" and "-0" pass;
// "-1", "256", a lone sign and an empty part do not.
std::optional<std::uint8_t> parse_part(std::string_view part) {
    part = trim_blanks(part);
    bool negative = false;
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
        negative = part.front() == '-';
        part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so a long row of digits cannot overflow the value.
        if (value > 255) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

// Writes the 32 header bytes whose offsets the readers below rely on: target id 0, target port 6,
// source id 8, source port 14, command 16, flags 18, data length 20, error 24 (0 here), invoke id
// 28.
void put_header(ByteWriter& w, const AmsNetId& target, std::uint16_t target_port, const AmsNetId& source,
                std::uint16_t source_port, std::uint16_t command, std::uint16_t flags, std::uint32_t length,
                std::uint32_t invoke_id) {
    w.bytes(target.bytes).u16le(target_port).bytes(source.bytes).u16le(source_port);
    w.u16le(command).u16le(flags).u32le(length).u32le(0).u32le(invoke_id);
}

AdsError no_matching_reply() { return AdsError::message(std::string(kNoMatchingReply)); }

// One AMS packet from the link, in the peer's framing (without the prefix).
Task<AdsResult<std::vector<std::uint8_t>>> read_packet(AmsPeer& peer, Comm& link) {
    const AmsStream stream = peer.raw_ams ? AmsStream::RawReplies : AmsStream::TcpReplies;
    auto cut = [stream](std::span<const std::uint8_t> bytes) { return ams_cut(stream, bytes); };
    auto frame = co_await read_frame(link, peer.received, cut, kAmsMaxFrame);
    if (!frame) {
        const FrameReadError& e = frame.error();
        // A link error keeps its own cause; the other ways to fail all end as "no matching ADS
        // reply".
        if (e.kind == FrameReadError::Kind::Comm) co_return std::unexpected(AdsError::from_comm(e.comm));
        // A length no packet has: the stream cannot be followed any further.
        if (e.kind == FrameReadError::Kind::Broken || e.kind == FrameReadError::Kind::TooLong) link.close();
        co_return std::unexpected(no_matching_reply());
    }
    // With the prefix gone, offset 0 is the start of the AMS header, as it is in a raw packet.
    if (!peer.raw_ams) frame->erase(frame->begin(), frame->begin() + static_cast<std::ptrdiff_t>(kAmsTcpPrefixSize));
    co_return std::move(*frame);
}

}  // namespace

std::string to_string(const AmsNetId& id) {
    const auto& b = id.bytes;
    return fmt::format("{}.{}.{}.{}.{}.{}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

// Accepts exactly six parts: "1.2.3.4.1.1" parses, while five parts, seven parts or a trailing dot
// give nullopt.
std::optional<AmsNetId> parse_ams_net_id(std::string_view text) {
    AmsNetId id;
    std::size_t part = 0;
    for (;;) {
        const auto dot = text.find('.');
        // Stops a seventh part before it would be written past the end of the array.
        if (part == id.bytes.size()) return std::nullopt;
        auto value = parse_part(text.substr(0, dot));
        if (!value) return std::nullopt;
        id.bytes[part++] = *value;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (part != id.bytes.size()) return std::nullopt;
    return id;
}

std::optional<std::string_view> ads_code_text(std::uint32_t code) {
    for (const auto& c : kCodeTexts)
        if (c.code == code) return c.text;
    return std::nullopt;
}

// Pads to three digits, so code 6 reads 0x006 and 0x710 stays as it is.
std::string ads_code_hex(std::uint32_t code) { return fmt::format("0x{:03X}", code); }

// Code 0x710 reads "ADS error: device symbol not found (ADS error 0x710)". A Failure gets no
// prefix, as its text stands on its own.
std::string to_string(const AdsError& e) {
    switch (e.kind) {
    case AdsError::Kind::Comm: return fmt::format("comm error: {}", to_string(e.comm));
    case AdsError::Kind::Message: return fmt::format("ADS error: {}", e.text);
    case AdsError::Kind::Code:
        if (auto text = ads_code_text(e.code))
            return fmt::format("ADS error: {} (ADS error {})", *text, ads_code_hex(e.code));
        return fmt::format("ADS error: ADS error {}", ads_code_hex(e.code));
    case AdsError::Kind::Failure: break;
    }
    return e.text;
}

// Uses the invoke id as it stands in the peer, so the caller must advance it first.
std::vector<std::uint8_t> ads_build_request(const AmsPeer& peer, std::uint16_t command,
                                            std::span<const std::uint8_t> data) {
    const auto length = static_cast<std::uint32_t>(data.size());
    ByteWriter w(kAmsTcpPrefixSize + kAmsHeaderSize + data.size());
    // The prefix length covers header and data, the length in the header only the data. A read
    // with 12 data bytes announces 44 here and 12 there, and makes a frame of 50 bytes, or 44 when
    // raw.
    if (!peer.raw_ams) w.u16le(0).u32le(static_cast<std::uint32_t>(kAmsHeaderSize) + length);
    put_header(w, peer.target, peer.target_port, peer.source, peer.source_port, command, kAmsStateRequest, length,
               peer.invoke_id);
    w.bytes(data);
    return w.take();
}

// Turns a request around: its source becomes the target and the reverse, while command and invoke
// id are echoed so that the sender can match the answer. The request must hold a full 32-byte
// header without the TCP prefix.
std::vector<std::uint8_t> ads_sim_build_response(std::span<const std::uint8_t> request,
                                                 std::span<const std::uint8_t> body, bool raw_ams) {
    AmsNetId req_target;
    AmsNetId req_source;
    std::copy_n(request.begin(), 6, req_target.bytes.begin());
    std::copy_n(request.begin() + 8, 6, req_source.bytes.begin());
    const auto length = static_cast<std::uint32_t>(body.size());
    ByteWriter w(kAmsTcpPrefixSize + kAmsHeaderSize + body.size());
    if (!raw_ams) w.u16le(0).u32le(static_cast<std::uint32_t>(kAmsHeaderSize) + length);
    put_header(w, req_source, u16_at(request, 14), req_target, u16_at(request, 6), u16_at(request, 16),
               kAmsStateResponse, length, u32_at(request, 28));
    w.bytes(body);
    return w.take();
}

std::uint32_t ams_prefix_length(std::span<const std::uint8_t> prefix) { return u32_at(prefix, 2); }

// Judges the start of the buffer: more bytes needed, a broken stream, or one complete frame with
// its total size. A raw header announcing 12 data bytes gives 44; a TCP prefix announcing 44 gives
// 50.
FrameCut ams_cut(AmsStream stream, std::span<const std::uint8_t> bytes) {
    const bool raw = stream == AmsStream::RawReplies;
    const std::size_t head = raw ? kAmsHeaderSize : kAmsTcpPrefixSize;
    if (bytes.size() < head) return FrameCut::need_more();
    const std::uint32_t length = raw ? u32_at(bytes, 20) : ams_prefix_length(bytes);
    // The raw length leaves out the header, so 0 is a bare header and valid. The TCP length
    // includes it: requests must announce at least a full header, while replies pass with any
    // length above 0 and are measured again in ads_comm_request.
    std::uint32_t least = raw ? 0 : 1;
    if (stream == AmsStream::TcpRequests) least = static_cast<std::uint32_t>(kAmsHeaderSize);
    // Refused as soon as the length is known, so an impossible length never makes the reader wait
    // for bytes.
    if (length < least || length > kAmsMaxPacket) return FrameCut::broken();
    const std::size_t total = head + length;
    return bytes.size() < total ? FrameCut::need_more() : FrameCut::complete(total);
}

// Bit 0 of the flags marks a response. Notifications are sorted out by command because they expect
// no answer. The packet must hold at least 20 bytes.
bool is_ams_request(std::span<const std::uint8_t> packet) {
    return (u16_at(packet, 18) & 0x0001) == 0 && u16_at(packet, 16) != kAdsDeviceNotification;
}

std::uint16_t ams_command(std::span<const std::uint8_t> packet) { return u16_at(packet, 16); }
std::uint32_t ams_invoke_id(std::span<const std::uint8_t> packet) { return u32_at(packet, 28); }

// The packet must hold the whole header, since a subspan that starts past the end is undefined.
std::span<const std::uint8_t> ams_packet_data(std::span<const std::uint8_t> packet) {
    return packet.subspan(kAmsHeaderSize);
}

// A reply counts only with the response bit, the invoke id of this exchange and the peer's target
// as its sender. A late reply to an earlier, timed-out request carries an older id and is passed
// over.
bool ams_is_response_to(const AmsPeer& peer, std::uint32_t invoke_id, std::span<const std::uint8_t> packet) {
    if (u16_at(packet, 16) == kAdsDeviceNotification) return false;
    if ((u16_at(packet, 18) & 0x0001) == 0) return false;
    if (u32_at(packet, 28) != invoke_id) return false;
    if (u16_at(packet, 14) != peer.target_port) return false;
    return std::equal(peer.target.bytes.begin(), peer.target.bytes.end(), packet.begin() + 8);
}

// Expects at least 36 bytes, which ads_comm_request ensures. Result code at 32, length of the read
// data at 36, data from 40.
AdsResult<std::vector<std::uint8_t>> ads_response_data(std::uint16_t command, std::span<const std::uint8_t> packet) {
    const std::uint32_t ams_error = u32_at(packet, 24);
    // An error in the AMS header becomes a Message, not a Code, so callers do not take it for the
    // device's answer to the command.
    if (ams_error != 0) return std::unexpected(AdsError::message(fmt::format("AMS error code {}", ams_error)));
    const std::uint32_t result = u32_at(packet, 32);
    if (result != 0) return std::unexpected(AdsError::with_code(result));
    if ((command == kAdsRead || command == kAdsReadWrite) && packet.size() >= 40) {
        // The declared length decides: a 44-byte reply declaring 4 bytes yields exactly those,
        // surplus bytes are dropped, and a reply with fewer than it declares is an error.
        const std::uint32_t declared = u32_at(packet, 36);
        const std::size_t available = packet.size() - 40;
        if (available < declared)
            return std::unexpected(
                AdsError::message(fmt::format("short reply: {} of the {} bytes it declares", available, declared)));
        return std::vector<std::uint8_t>(packet.begin() + 40, packet.begin() + 40 + declared);
    }
    // A reply that ends before offset 40, such as the bare result of a write, yields no data.
    if (packet.size() < 40) return std::vector<std::uint8_t>{};
    return std::vector<std::uint8_t>(packet.begin() + 40, packet.end());
}

// Each Latin-1 byte is its own code point, so 0xE4 becomes U+00E4; bytes from 0x80 take two bytes
// in UTF-8, and the text can outgrow the reserved size.
std::string latin1_text(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) append_utf8(out, static_cast<char32_t>(b));
    return out;
}

// The field ends at its first zero byte, at its width or at the end of the buffer, whichever comes
// first. A start beyond the buffer gives an empty text.
std::string read_c_string_field(std::span<const std::uint8_t> buffer, std::size_t start, std::size_t width) {
    if (start >= buffer.size()) return {};
    auto field = buffer.subspan(start, std::min(width, buffer.size() - start));
    const auto zero = std::find(field.begin(), field.end(), std::uint8_t{0});
    return latin1_text(field.first(static_cast<std::size_t>(zero - field.begin())));
}

Task<AdsResult<std::vector<std::uint8_t>>> ads_comm_request(AmsPeer& peer, Comm& link, std::uint16_t command,
                                                            std::span<const std::uint8_t> data) {
    peer.invoke_id += 1;  // wraps from 4294967295 to 0
    const std::uint32_t invoke_id = peer.invoke_id;
    const std::vector<std::uint8_t> frame = ads_build_request(peer, command, data);
    auto sent = co_await link.write(frame);
    if (!sent) co_return std::unexpected(AdsError::from_comm(std::move(sent.error())));
    // The reply timeout counts from the finished write, so a slow send does not use it up.
    const auto written = std::chrono::steady_clock::now();

    for (;;) {
        if (!link.is_connected()) co_return std::unexpected(no_matching_reply());
        auto packet = co_await read_packet(peer, link);
        if (!packet) co_return std::unexpected(std::move(packet.error()));
        // 32 header bytes and the 4-byte result: the functions called below read up to there
        // without checking the size themselves.
        if (packet->size() < 36) co_return std::unexpected(no_matching_reply());
        if (ams_is_response_to(peer, invoke_id, *packet)) co_return ads_response_data(command, *packet);

        // The controller may send its own requests while we wait. They are answered on the same
        // link and the wait goes on; if the handler returns no body, nothing is sent.
        if (peer.handler && is_ams_request(*packet)) {
            auto body = peer.handler->handle(*packet);
            if (body) {
                const std::vector<std::uint8_t> answer = ads_sim_build_response(*packet, *body, peer.raw_ams);
                auto wrote = co_await link.write(answer);
                if (!wrote) co_return std::unexpected(AdsError::from_comm(std::move(wrote.error())));
            }
        }
        // A peer that keeps talking about other things must not hold the exchange past its
        // reply timeout: each read alone would never time out.
        if (peer.reply_timeout && *peer.reply_timeout > Duration::zero() &&
            std::chrono::steady_clock::now() - written >= *peer.reply_timeout)
            co_return std::unexpected(no_matching_reply());
    }
}

Task<AdsResult<std::vector<std::uint8_t>>> ads_read(AmsPeer& peer, Comm& link, std::uint32_t index_group,
                                                    std::uint32_t index_offset, std::uint32_t length) {
    ByteWriter w(12);
    w.u32le(index_group).u32le(index_offset).u32le(length);
    // Kept in a local because ads_comm_request only takes a view, which must stay valid while it
    // is awaited.
    const std::vector<std::uint8_t> data = w.take();
    co_return co_await ads_comm_request(peer, link, kAdsRead, data);
}

Task<AdsResult<void>> ads_write(AmsPeer& peer, Comm& link, std::uint32_t index_group, std::uint32_t index_offset,
                                std::span<const std::uint8_t> bytes) {
    ByteWriter w(12 + bytes.size());
    w.u32le(index_group).u32le(index_offset).u32le(static_cast<std::uint32_t>(bytes.size())).bytes(bytes);
    const std::vector<std::uint8_t> data = w.take();
    auto r = co_await ads_comm_request(peer, link, kAdsWrite, data);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Success carries no data; a refusal by the device has already come back as an error above.
    co_return AdsResult<void>{};
}

Task<AdsResult<std::vector<std::uint8_t>>> ads_read_write(AmsPeer& peer, Comm& link, std::uint32_t index_group,
                                                          std::uint32_t index_offset, std::uint32_t read_length,
                                                          std::span<const std::uint8_t> write_bytes) {
    // Four 32-bit fields, then the bytes to write. Asking for the handle of "MAIN.x" writes 7
    // bytes with the closing zero, so the data is 23 bytes long.
    ByteWriter w(16 + write_bytes.size());
    w.u32le(index_group).u32le(index_offset).u32le(read_length).u32le(static_cast<std::uint32_t>(write_bytes.size()));
    w.bytes(write_bytes);
    const std::vector<std::uint8_t> data = w.take();
    co_return co_await ads_comm_request(peer, link, kAdsReadWrite, data);
}

}  // namespace wb::io::ads
