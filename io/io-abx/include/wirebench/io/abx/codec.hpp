#pragma once
// The PCCC envelopes and messages as plain functions over bytes: DF1 full-duplex frames (serial
// lines), CSP messages (TCP), PCCC commands and replies, the driver's error and its texts.
// Nothing here does I/O; the client session and the simulator both build on it.

#include "wirebench/core/error.hpp"
#include "wirebench/core/frame_cut.hpp"
#include "wirebench/io/abx/address.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::abx {

using Bytes = std::vector<std::uint8_t>;

// --- DF1 --------------------------------------------------------------------------------------

inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kEnq = 0x05;
inline constexpr std::uint8_t kAck = 0x06;
inline constexpr std::uint8_t kNak = 0x15;
// A frame whose data grow past this is abandoned: nothing we send or accept comes near it, and a
// line of noise must not make the receiver grow without end.
inline constexpr std::size_t kDf1MaxData = 512;

// Two's complement of the 8-bit sum.
std::uint8_t df1_bcc(std::span<const std::uint8_t> data);
// CRC-16/ARC (reflected 0xA001, start 0, no final XOR) over the bytes as given.
std::uint16_t df1_crc16(std::span<const std::uint8_t> bytes);
// DLE STX, the data with every DLE doubled, DLE ETX, then the BCC or the CRC (low byte first).
Bytes df1_encode(std::span<const std::uint8_t> data, bool crc);

enum class Df1EventKind : std::uint8_t { Frame, BadChecksum, Ack, Nak, Enq };
struct Df1Event {
    Df1EventKind kind = Df1EventKind::Frame;
    Bytes data;  // a Frame's data, un-doubled
    friend bool operator==(const Df1Event&, const Df1Event&) = default;
};

// The receiving side of a DF1 line; bytes of a frame not yet complete stay for the next call.
class Df1Receiver {
public:
    explicit Df1Receiver(bool crc) : crc_(crc) {}
    // The events these bytes complete, in order.
    std::vector<Df1Event> receive(std::span<const std::uint8_t> bytes);

private:
    enum class State : std::uint8_t { Idle, AfterDle, InData, DleInData, Check };
    bool crc_;
    State state_ = State::Idle;
    Bytes data_;
    Bytes check_;
};

// --- CSP --------------------------------------------------------------------------------------

inline constexpr std::size_t kCspHeaderSize = 28;
inline constexpr std::uint32_t kCspSimSession = 0x08010100;

struct CspMessage {
    std::uint8_t mode = 0;
    std::uint8_t submode = 0;
    std::uint16_t length = 0;  // as the header announces it
    std::uint32_t session = 0;
    std::uint32_t status = 0;
    std::array<std::uint8_t, 16> context{};
    Bytes data;  // present only when the whole announced length arrived
};

// The 28 header bytes (big-endian fields, the length taken from data) followed by the data.
Bytes csp_encode_header(std::uint8_t mode, std::uint8_t submode, std::uint32_t session, std::uint32_t status,
                        const std::array<std::uint8_t, 16>& context, std::span<const std::uint8_t> data);
// Missing header bytes read as 0; a header shorter than 28 bytes has an all-zero context.
CspMessage csp_parse_header(std::span<const std::uint8_t> bytes);
// The length field of a complete header (0 when fewer than 4 bytes).
std::size_t csp_message_size(std::span<const std::uint8_t> header);
// The longest CSP message: the header and as much data as its 16-bit length says.
inline constexpr std::size_t kCspMaxMessage = kCspHeaderSize + 0xFFFF;
// The cutter of CSP streams, requests and replies alike: the 28 header bytes and the data length
// the header announces. Every length is a message, so a stream is never broken.
FrameCut csp_cut(std::span<const std::uint8_t> bytes);

Bytes csp_register_request();
Bytes csp_register_reply(const CspMessage& request);
// Mode 1, submode 7, context EE DD and the TNS (high byte first), data 00 05 00 00 + command.
Bytes csp_pccc_request(std::uint32_t session, std::uint16_t tns, std::span<const std::uint8_t> command);
Bytes csp_pccc_reply(const CspMessage& request, std::span<const std::uint8_t> reply);
// The PCCC message inside a CSP message's data: everything after its first four bytes.
std::span<const std::uint8_t> csp_pccc_payload(std::span<const std::uint8_t> data);

// --- PCCC -------------------------------------------------------------------------------------

// The next transaction number: 1, 2, ... 0x7FFF, then 1 again; 0 is never used.
std::uint16_t pccc_next_tns(std::uint16_t last);

// CMD 0x0F, STS 0, TNS little-endian.
Bytes pccc_begin(std::uint16_t tns);
// One byte below 255; else 0xFF and the value little-endian.
void pccc_put_number(Bytes& out, std::uint16_t value);
void pccc_put_typed_address(Bytes& out, AbxFileType type, std::uint16_t file, std::uint16_t element,
                            std::uint8_t sub_element);
void pccc_put_level_address(Bytes& out, std::uint16_t file, std::uint16_t element);

// The read of `count` bytes from the start of `element`: FNC 0xA2 (typed) for SLC 500 and
// MicroLogix, FNC 0x01 (level address) for PLC-5.
Bytes pccc_read_command(PlcFamily family, std::uint16_t tns, AbxFileType type, std::uint16_t file,
                        std::uint16_t element, std::uint8_t count);
// The write of `bytes` (at most 255) from the start of `element`: FNC 0xAA or FNC 0x00.
Bytes pccc_write_command(PlcFamily family, std::uint16_t tns, AbxFileType type, std::uint16_t file,
                         std::uint16_t element, std::span<const std::uint8_t> bytes);

// STS text (STS other than 0 and 0xF0) and EXT STS text (STS 0xF0).
std::string_view pccc_sts_text(std::uint8_t sts);
std::string_view pccc_ext_sts_text(std::uint8_t ext_sts);

// --- Errors -----------------------------------------------------------------------------------

struct AbxError {
    enum class Kind : std::uint8_t {
        Comm,        // "comm error: {}"
        Closed,      // "connection closed by peer"
        Protocol,    // "protocol error: {}"
        PcccStatus,  // "PCCC status 0x{sts}/0x{ext}: {text}"
        Timeout,     // "no reply within {} ms" + " (skipped)"
        LineError,   // the text alone (a DF1 line that was drained after a bad reply)
        Address,     // the text alone: a span no PCCC request can address
    };
    Kind kind = Kind::Protocol;
    CommError comm{};
    std::string text;
    std::uint8_t sts = 0;
    std::uint8_t ext_sts = 0;
    std::uint64_t timeout_ms = 0;
    bool skipped = false;

    static AbxError from_comm(CommError e) { return {Kind::Comm, std::move(e), {}, 0, 0, 0, false}; }
    static AbxError closed() { return {Kind::Closed, {}, {}, 0, 0, 0, false}; }
    static AbxError protocol(std::string t) { return {Kind::Protocol, {}, std::move(t), 0, 0, 0, false}; }
    static AbxError status(std::uint8_t sts, std::uint8_t ext);
    static AbxError timeout(std::uint64_t ms, bool skipped) { return {Kind::Timeout, {}, {}, 0, 0, ms, skipped}; }
    static AbxError line(std::string t) { return {Kind::LineError, {}, std::move(t), 0, 0, 0, false}; }
    static AbxError address(std::string t) { return {Kind::Address, {}, std::move(t), 0, 0, 0, false}; }
};

std::string to_string(const AbxError& e);

template <class T>
using AbxResult = std::expected<T, AbxError>;

struct PcccReply {
    std::uint8_t cmd = 0;
    std::uint16_t tns = 0;
    Bytes data;  // the bytes after the fourth
};

// True when the reply carries a TNS (more than three bytes) other than `expected`.
bool pccc_tns_mismatch(std::span<const std::uint8_t> reply, std::uint16_t expected);
// "reply for TNS 0x0005, expected 0x0006".
std::string pccc_tns_mismatch_text(std::span<const std::uint8_t> reply, std::uint16_t expected);
// A reply whose TNS is already known to match: its data for STS 0, else the status error
// ("PCCC reply too short" for three bytes or fewer).
AbxResult<PcccReply> pccc_decode_reply(std::span<const std::uint8_t> reply);

}  // namespace wb::io::abx
