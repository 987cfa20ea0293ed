/*
 * Builds and takes apart the byte layouts that carry PCCC: a command or reply is made first, then
 * wrapped either in a DF1 frame or in a CSP message. On the way back, Df1Receiver or csp_cut finds
 * the message boundaries, the envelope is removed, and pccc_decode_reply splits the reply into
 * data or an AbxError. The transaction number ties a reply to its command and is compared
 * separately, before decoding. Only Df1Receiver keeps state between calls; the other functions
 * work from their arguments alone.
 */
#include "wirebench/io/abx/codec.hpp"

#include "wirebench/core/bytes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace wb::io::abx {

// --- DF1 --------------------------------------------------------------------------------------

std::uint8_t df1_bcc(std::span<const std::uint8_t> data) {
    // The sum wraps modulo 256, so the data and the BCC together add up to 0: 0F 00 01 00 sums to
    // 0x10 and gives 0xF0. Empty data give 0.
    std::uint8_t sum = 0;
    for (std::uint8_t b : data) sum = static_cast<std::uint8_t>(sum + b);
    return static_cast<std::uint8_t>(-sum);
}

namespace {

void crc_step(std::uint16_t& crc, std::uint8_t byte) {
    // The byte enters at the low end and the register shifts right, because the polynomial is in
    // its reflected form; the eight rounds consume the byte's bits lowest first.
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
}

// The frame's check over its data: the CRC includes one ETX after the data, the BCC does not.
Bytes frame_check(std::span<const std::uint8_t> data, bool crc) {
    if (!crc) return {df1_bcc(data)};
    std::uint16_t c = 0;
    for (std::uint8_t b : data) crc_step(c, b);
    crc_step(c, kEtx);
    return {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)};
}

}  // namespace

std::uint16_t df1_crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t c = 0;
    for (std::uint8_t b : bytes) crc_step(c, b);
    return c;
}

Bytes df1_encode(std::span<const std::uint8_t> data, bool crc) {
    Bytes out;
    // Room for the six framing and CRC bytes and two doubled DLEs; more DLEs only make the vector
    // grow.
    out.reserve(data.size() + 8);
    out.push_back(kDle);
    out.push_back(kStx);
    for (std::uint8_t b : data) {
        out.push_back(b);
        // Doubling keeps a data byte 0x10 from being read as the start of a control pair. With
        // BCC, the data 01 10 02 go out as 10 02 01 10 10 02 10 03 ED.
        if (b == kDle) out.push_back(kDle);
    }
    out.push_back(kDle);
    out.push_back(kEtx);
    const Bytes check = frame_check(data, crc);
    // The check bytes are not doubled, even when one is 0x10; the receiver takes them by count.
    out.insert(out.end(), check.begin(), check.end());
    return out;
}

std::vector<Df1Event> Df1Receiver::receive(std::span<const std::uint8_t> bytes) {
    std::vector<Df1Event> events;
    for (std::uint8_t b : bytes) {
        switch (state_) {
        case State::Idle:
            // Outside a frame, bytes other than DLE are dropped, so the receiver passes over noise
            // until a control pair begins.
            if (b == kDle) state_ = State::AfterDle;
            break;
        case State::AfterDle:
            // Idle is set first, so a DLE followed by a code not handled below is dropped without
            // an event.
            state_ = State::Idle;
            if (b == kStx) {
                data_.clear();
                state_ = State::InData;
            } else if (b == kEnq) {
                events.push_back({Df1EventKind::Enq, {}});
            } else if (b == kAck) {
                events.push_back({Df1EventKind::Ack, {}});
            } else if (b == kNak) {
                events.push_back({Df1EventKind::Nak, {}});
            }
            break;
        case State::InData:
            if (b == kDle) {
                // A DLE is not stored yet: the next byte decides whether it was data or the start
                // of a control pair, even if that byte arrives in a later call.
                state_ = State::DleInData;
            } else if (data_.size() >= kDf1MaxData) {
                // The 513th data byte abandons the frame without an event, and the rest of it is
                // skipped as noise until the next DLE.
                data_.clear();
                state_ = State::Idle;
            } else {
                data_.push_back(b);
            }
            break;
        case State::DleInData:
            if (b == kDle) {
                // A doubled DLE counts as one byte towards the limit, since only one is stored.
                if (data_.size() >= kDf1MaxData) {
                    data_.clear();
                    state_ = State::Idle;
                } else {
                    data_.push_back(kDle);
                    state_ = State::InData;
                }
            } else if (b == kStx) {
                // A new DLE STX inside a frame starts over, so a frame its sender broke off does
                // not spoil the one that follows.
                data_.clear();
                state_ = State::InData;
            } else if (b == kEtx) {
                check_.clear();
                state_ = State::Check;
            } else {
                data_.clear();
                state_ = State::Idle;
            }
            break;
        case State::Check:
            check_.push_back(b);
            // The check is read purely by count, two bytes for CRC and one for BCC, so a check
            // byte of 0x10 is not mistaken for a DLE.
            if (check_.size() == (crc_ ? 2u : 1u)) {
                state_ = State::Idle;
                if (check_ == frame_check(data_, crc_)) {
                    events.push_back({Df1EventKind::Frame, std::move(data_)});
                } else {
                    events.push_back({Df1EventKind::BadChecksum, {}});
                }
                // After the move above the vector's content is unspecified; clearing it gives both
                // outcomes a known empty buffer.
                data_.clear();
            }
            break;
        }
    }
    return events;
}

// --- CSP --------------------------------------------------------------------------------------

Bytes csp_encode_header(std::uint8_t mode, std::uint8_t submode, std::uint32_t session, std::uint32_t status,
                        const std::array<std::uint8_t, 16>& context, std::span<const std::uint8_t> data) {
    ByteWriter w(kCspHeaderSize + data.size());
    // The fields fill offsets 0, 1, 2-3, 4-7 and 8-11, and the context takes 12-27. Eight data
    // bytes give the length field 00 08 and a message of 36 bytes.
    w.u8(mode).u8(submode).u16be(static_cast<std::uint16_t>(data.size())).u32be(session).u32be(status);
    w.bytes(context).bytes(data);
    return w.take();
}

CspMessage csp_parse_header(std::span<const std::uint8_t> bytes) {
    // The copy into a zero-filled header lets the reader run over all fixed fields however few
    // bytes came in.
    std::array<std::uint8_t, kCspHeaderSize> header{};
    std::copy_n(bytes.begin(), std::min(bytes.size(), header.size()), header.begin());
    ByteReader r(header);
    CspMessage m;
    m.mode = r.u8();
    m.submode = r.u8();
    m.length = r.u16be();
    m.session = r.u32be();
    m.status = r.u32be();
    if (bytes.size() >= kCspHeaderSize) {
        std::copy_n(header.begin() + 12, 16, m.context.begin());
        // The subtraction cannot wrap, because the enclosing test has established a full header.
        // When data are missing, m.data stays empty while m.length keeps the announced value, so
        // the two differ; bytes past the announced length are ignored.
        if (bytes.size() - kCspHeaderSize >= m.length)
            m.data.assign(bytes.begin() + kCspHeaderSize, bytes.begin() + kCspHeaderSize + m.length);
    }
    return m;
}

std::size_t csp_message_size(std::span<const std::uint8_t> header) {
    // The result is the size of the whole message, header included: a length field of 00 10 gives
    // 28 + 16 = 44. Too short a header counts as one that announces no data.
    if (header.size() < 4) return kCspHeaderSize;
    return kCspHeaderSize + (std::size_t{header[2]} << 8 | header[3]);
}

FrameCut csp_cut(std::span<const std::uint8_t> bytes) {
    // Waiting for the full header also guarantees that the length bytes are there before they are
    // read.
    if (bytes.size() < kCspHeaderSize) return FrameCut::need_more();
    const std::size_t size = csp_message_size(bytes);
    return bytes.size() < size ? FrameCut::need_more() : FrameCut::complete(size);
}
static_assert(FrameCutter<decltype(&csp_cut)>);

Bytes csp_register_request() {
    std::array<std::uint8_t, 16> context{};
    context[1] = 0x04;
    context[3] = 0x05;
    // Requests go out with mode 1 and replies with mode 2. The session is 0 here, as the number
    // comes with the register reply and csp_pccc_request carries it from then on.
    return csp_encode_header(1, 1, 0, 0, context, {});
}

Bytes csp_register_reply(const CspMessage& request) {
    return csp_encode_header(2, 1, kCspSimSession, 0, request.context, {});
}

namespace {
// Put before the PCCC message in both directions; csp_pccc_payload removes it by size, without
// comparing the values.
constexpr std::array<std::uint8_t, 4> kPcccPrefix = {0x00, 0x05, 0x00, 0x00};
}

Bytes csp_pccc_request(std::uint32_t session, std::uint16_t tns, std::span<const std::uint8_t> command) {
    std::array<std::uint8_t, 16> context{};
    context[0] = 0xEE;
    context[1] = 0xDD;
    // The context holds the TNS high byte first, the PCCC command low byte first: 0x0102 is 01 02
    // here and 02 01 in the command. The caller must pass the number the command was built with.
    context[2] = static_cast<std::uint8_t>(tns >> 8);
    context[3] = static_cast<std::uint8_t>(tns);
    Bytes data(kPcccPrefix.begin(), kPcccPrefix.end());
    data.insert(data.end(), command.begin(), command.end());
    return csp_encode_header(1, 7, session, 0, context, data);
}

Bytes csp_pccc_reply(const CspMessage& request, std::span<const std::uint8_t> reply) {
    Bytes data(kPcccPrefix.begin(), kPcccPrefix.end());
    data.insert(data.end(), reply.begin(), reply.end());
    // Session and context are echoed from the request, so the TNS in the context returns
    // unchanged.
    return csp_encode_header(2, 7, request.session, 0, request.context, data);
}

std::span<const std::uint8_t> csp_pccc_payload(std::span<const std::uint8_t> data) {
    if (data.size() < 4) return {};
    // The result is a view into `data` and is valid only as long as those bytes are. Input without
    // a full prefix gives an empty view, which pccc_decode_reply reports as too short.
    return data.subspan(4);
}

// --- PCCC -------------------------------------------------------------------------------------

std::uint16_t pccc_next_tns(std::uint16_t last) {
    return last >= 0x7FFF ? 1 : static_cast<std::uint16_t>(last + 1);
}

Bytes pccc_begin(std::uint16_t tns) {
    // The function code follows as the fifth byte of a command. Replies have none, so their data
    // or extended status begin at that position.
    return {0x0F, 0x00, static_cast<std::uint8_t>(tns), static_cast<std::uint8_t>(tns >> 8)};
}

void pccc_put_number(Bytes& out, std::uint16_t value) {
    // 255 itself needs the long form, because 0xFF marks it: 254 is FE, 255 is FF FF 00 and 256 is
    // FF 00 01.
    if (value < 255) {
        out.push_back(static_cast<std::uint8_t>(value));
        return;
    }
    out.push_back(0xFF);
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void pccc_put_typed_address(Bytes& out, AbxFileType type, std::uint16_t file, std::uint16_t element,
                            std::uint8_t sub_element) {
    // N7:10 with sub-element 0 becomes 07 89 0A 00.
    pccc_put_number(out, file);
    out.push_back(pccc_file_type(type));
    pccc_put_number(out, element);
    out.push_back(sub_element);
}

void pccc_put_level_address(Bytes& out, std::uint16_t file, std::uint16_t element) {
    // Two fixed bytes come first, and no file type is carried: N7:10 becomes 07 00 07 0A.
    out.push_back(0x07);
    out.push_back(0x00);
    pccc_put_number(out, file);
    pccc_put_number(out, element);
}

Bytes pccc_read_command(PlcFamily family, std::uint16_t tns, AbxFileType type, std::uint16_t file,
                        std::uint16_t element, std::uint8_t count) {
    Bytes out = pccc_begin(tns);
    // The count stands after a level address but before a typed one. Reading 2 bytes at N7:10 with
    // TNS 1 gives 0F 00 01 00 01 07 00 07 0A 02 for PLC-5 and 0F 00 01 00 A2 02 07 89 0A 00
    // otherwise.
    if (family == PlcFamily::Plc5) {
        out.push_back(0x01);
        pccc_put_level_address(out, file, element);
        out.push_back(count);
    } else {
        out.push_back(0xA2);
        out.push_back(count);
        pccc_put_typed_address(out, type, file, element, 0);
    }
    return out;
}

Bytes pccc_write_command(PlcFamily family, std::uint16_t tns, AbxFileType type, std::uint16_t file,
                         std::uint16_t element, std::span<const std::uint8_t> bytes) {
    Bytes out = pccc_begin(tns);
    // Clamping before the cast keeps 256 bytes from turning into a count of 0. The same count
    // limits the bytes appended below, so the announced and the sent length agree.
    const auto count = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 255));
    if (family == PlcFamily::Plc5) {
        out.push_back(0x00);
        pccc_put_level_address(out, file, element);
        out.push_back(count);
    } else {
        out.push_back(0xAA);
        out.push_back(count);
        pccc_put_typed_address(out, type, file, element, 0);
    }
    out.insert(out.end(), bytes.begin(), bytes.begin() + count);
    return out;
}

std::string_view pccc_sts_text(std::uint8_t sts) {
    // The codes in the table have a zero low half; a status with any low bit set has no text of
    // its own.
    if ((sts & 0x0F) != 0) return "Unknown PCCC status";
    switch (sts) {
    case 0x10: return "Illegal command or format";
    case 0x20: return "Host has a problem and will not communicate";
    case 0x30: return "Remote node host is missing, disconnected, or shut down";
    case 0x40: return "Host could not complete function due to hardware fault";
    case 0x50: return "Addressing problem or memory protect rungs";
    case 0x60: return "Function not allowed due to command protection selection";
    case 0x70: return "Processor is in Program mode";
    case 0x80: return "Compatibility mode file missing or communication zone problem";
    case 0x90: return "Remote node cannot buffer command";
    case 0xA0: return "Wait ACK (1775-KA buffer full)";
    case 0xB0: return "Remote node problem due to download";
    case 0xC0: return "Wait ACK (1775-KA buffer full)";
    default: return "Unknown PCCC status";
    }
}

std::string_view pccc_ext_sts_text(std::uint8_t ext) {
    // The position is the EXT STS value, 0x00 to 0x24, so the order matters. The two blank rows
    // hold the places of 0x20 and 0x21 and fall through to the unknown text.
    static constexpr std::array<std::string_view, 0x25> kTexts = {
        "No error (EXT STS not used)",
        "A field has an illegal value",
        "Less levels specified in address than minimum for any address",
        "More levels specified in address than system supports",
        "Symbol not found",
        "Symbol is of improper format",
        "Address doesn't point to something usable",
        "File is wrong size",
        "Cannot complete request, situation has changed since start",
        "Data or file is too large",
        "Transaction size plus word address is too large",
        "Access denied, improper privilege",
        "Condition cannot be generated - resource is not available",
        "Condition already exists - resource is already available",
        "Command cannot be executed",
        "Histogram overflow",
        "No access",
        "Illegal data type",
        "Invalid parameter or invalid data",
        "Address reference exists to deleted area",
        "Command execution failure for unknown reason",
        "Data conversion error",
        "Scanner not able to communicate with 1771 rack adapter",
        "Type mismatch",
        "1771 module response was not valid",
        "Duplicated label",
        "File is open; another node owns it",
        "Another node is the program owner",
        "Reserved",
        "Reserved",
        "Data table element protection violation",
        "Temporary internal problem",
        "",  // 0x20
        "",  // 0x21
        "Remote rack fault",
        "Timeout",
        "Unknown error",
    };
    if (ext < kTexts.size() && !kTexts[ext].empty()) return kTexts[ext];
    return "Unknown PCCC extended status";
}

// --- Errors -----------------------------------------------------------------------------------

AbxError AbxError::status(std::uint8_t sts, std::uint8_t ext) {
    AbxError e;
    e.kind = Kind::PcccStatus;
    e.sts = sts;
    e.ext_sts = ext;
    // 0xF0 means that the reason is in the extended byte, so the text comes from that table; for
    // other statuses the extended byte is stored but does not affect the text.
    e.text = std::string(sts == 0xF0 ? pccc_ext_sts_text(ext) : pccc_sts_text(sts));
    return e;
}

std::string to_string(const AbxError& e) {
    switch (e.kind) {
    case AbxError::Kind::Comm: return fmt::format("comm error: {}", to_string(e.comm));
    case AbxError::Kind::Closed: return "connection closed by peer";
    case AbxError::Kind::Protocol: return fmt::format("protocol error: {}", e.text);
    // The width of 4 includes the 0x prefix, so both bytes show two digits: 0xf0/0x06.
    case AbxError::Kind::PcccStatus: return fmt::format("PCCC status {:#04x}/{:#04x}: {}", e.sts, e.ext_sts, e.text);
    case AbxError::Kind::Timeout: return fmt::format("no reply within {} ms{}", e.timeout_ms, e.skipped ? " (skipped)" : "");
    case AbxError::Kind::LineError:
    case AbxError::Kind::Address: return e.text;
    }
    return e.text;
}

namespace {
std::uint16_t reply_tns(std::span<const std::uint8_t> reply) {
    // Needs at least four bytes; the callers test the size before they call it.
    return static_cast<std::uint16_t>(reply[2] | reply[3] << 8);
}
}  // namespace

bool pccc_tns_mismatch(std::span<const std::uint8_t> reply, std::uint16_t expected) {
    // A reply too short to hold a TNS is not a mismatch; it passes on to pccc_decode_reply, which
    // reports its length.
    return reply.size() > 3 && reply_tns(reply) != expected;
}

std::string pccc_tns_mismatch_text(std::span<const std::uint8_t> reply, std::uint16_t expected) {
    return fmt::format("reply for TNS 0x{:04X}, expected 0x{:04X}", reply.size() > 3 ? reply_tns(reply) : 0, expected);
}

AbxResult<PcccReply> pccc_decode_reply(std::span<const std::uint8_t> reply) {
    if (reply.size() <= 3) return std::unexpected(AbxError::protocol("PCCC reply too short"));
    const std::uint8_t sts = reply[1];
    // The extended status is the fifth byte, which a short reply may lack; it then counts as 0.
    if (sts == 0xF0) return std::unexpected(AbxError::status(sts, reply.size() > 4 ? reply[4] : 0));
    if (sts != 0) return std::unexpected(AbxError::status(sts, 0));
    PcccReply r;
    r.cmd = reply[0];
    r.tns = reply_tns(reply);
    // A reply of exactly four bytes with STS 0 is a success with empty data.
    r.data.assign(reply.begin() + 4, reply.end());
    return r;
}

}  // namespace wb::io::abx
