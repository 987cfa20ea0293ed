#pragma once
// The S7 communication protocol as plain functions over bytes, shared by the client sessions and
// the simulator: the S7 PDU and its items, the error value S7Error with its fixed texts, the jobs
// the client builds and the evaluation of their replies, the TPKT/COTP framing of ISO-on-TCP and
// the H1 frame with its TP4 TPDUs. Nothing here does I/O.
//
// Timer and Counter areas are addressed by element (2 bytes each): the poller sees element n at
// byte offset 2n, and requests carry element numbers and element counts with transport size 0x1D
// or 0x1C (write data as transport 0x09, its length in bytes).

#include "wirebench/core/error.hpp"
#include "wirebench/core/frame_cut.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::siemens {

// --- S7 PDU ----------------------------------------------------------------------------------

enum class Rosctr : std::uint8_t { Job = 1, Ack = 2, AckData = 3, Userdata = 7 };

struct S7Pdu {
    Rosctr type = Rosctr::Job;
    std::uint16_t pdu_ref = 0;
    std::uint8_t error_class = 0;  // on the wire only for Ack and AckData
    std::uint8_t error_code = 0;
    std::vector<std::uint8_t> params;
    std::vector<std::uint8_t> data;
    friend bool operator==(const S7Pdu&, const S7Pdu&) = default;
};

enum class S7Area : std::uint8_t {
    Counter = 0x1C,
    Timer = 0x1D,
    Peripheral = 0x80,
    Input = 0x81,
    Output = 0x82,
    Memory = 0x83,
    DataBlock = 0x84,
    InstanceDataBlock = 0x85,
    LocalData = 0x86,
};

// The nine areas in table order.
std::span<const S7Area> s7_areas();
std::string_view s7_area_name(S7Area area);
// Counter and Timer: addressed by 2-byte element.
constexpr bool s7_is_element_area(std::uint8_t area) { return area == 0x1C || area == 0x1D; }

inline constexpr std::uint8_t kS7ReadVar = 0x04;
inline constexpr std::uint8_t kS7WriteVar = 0x05;
inline constexpr std::uint8_t kS7SetupCommunication = 0xF0;
// Transport sizes of request items and data items.
inline constexpr std::uint8_t kTsBit = 0x01;
inline constexpr std::uint8_t kTsByte = 0x02;
inline constexpr std::uint8_t kTsDataBit = 0x03;
inline constexpr std::uint8_t kTsDataByte = 0x04;  // length in bits
inline constexpr std::uint8_t kTsDataOctet = 0x09;  // length in bytes

struct S7VariableItem {
    std::uint32_t address = 0;  // bit address (byte × 8 + bit), or the element number; low 24 bits travel
    std::uint16_t count = 0;
    std::uint16_t db = 0;
    std::uint8_t area = 0;
    std::uint8_t transport_size = kTsByte;
    std::uint8_t syntax_id = 0x10;
    friend bool operator==(const S7VariableItem&, const S7VariableItem&) = default;
};

struct S7ResponseItem {
    std::uint8_t return_code = 0;
    std::uint8_t transport_size = 0;  // 0 when the received one is not a known data transport size
    std::uint16_t length = 0;         // as received
    std::vector<std::uint8_t> data;
    friend bool operator==(const S7ResponseItem&, const S7ResponseItem&) = default;
};

// The error of the S7 layer; its text comes only from to_string.
struct S7Error {
    enum class Kind : std::uint8_t { Comm, ConnectionClosed, Protocol, Header, Item };
    Kind kind = Kind::Protocol;
    CommError comm;        // Comm
    std::string text;      // Protocol
    std::uint8_t error_class = 0;  // Header
    std::uint8_t error_code = 0;   // Header
    std::uint8_t return_code = 0;  // Item

    static S7Error from_comm(CommError e) { return {Kind::Comm, std::move(e), {}, 0, 0, 0}; }
    static S7Error closed() { return {Kind::ConnectionClosed, {}, {}, 0, 0, 0}; }
    static S7Error protocol(std::string t) { return {Kind::Protocol, {}, std::move(t), 0, 0, 0}; }
    static S7Error header(std::uint8_t cls, std::uint8_t code) { return {Kind::Header, {}, {}, cls, code, 0}; }
    static S7Error item(std::uint8_t rc) { return {Kind::Item, {}, {}, 0, 0, rc}; }
    friend bool operator==(const S7Error&, const S7Error&) = default;
};

// "comm error: {}", "connection closed by peer", "protocol error: {}",
// "S7 error class 0x85 code 0x04: error on supplies", "S7 item 0x0A: object does not exist".
std::string to_string(const S7Error& e);
std::string_view s7_error_class_text(std::uint8_t error_class);
std::string_view s7_return_code_text(std::uint8_t return_code);

template <class T>
using S7Result = std::expected<T, S7Error>;

// Header (error bytes only for Ack and AckData), parameter block, data block.
std::vector<std::uint8_t> s7_encode_header(const S7Pdu& pdu);
S7Result<S7Pdu> s7_parse_pdu(std::span<const std::uint8_t> bytes);
// The next PDU reference of a link: +1, skipping 0.
constexpr std::uint16_t s7_next_pdu_ref(std::uint16_t previous) {
    const auto next = static_cast<std::uint16_t>(previous + 1);
    return next == 0 ? 1 : next;
}

S7Pdu s7_setup_request(std::uint16_t pdu_ref, std::uint16_t amq_calling, std::uint16_t amq_called,
                       std::uint16_t pdu_length);
// Read Var (0x04) or Write Var (0x05) parameters: function, item count, the items.
std::vector<std::uint8_t> s7_var_job_params(std::uint8_t function, std::span<const S7VariableItem> items);
void s7_append_item(std::vector<std::uint8_t>& out, const S7VariableItem& item);
// The first data item of a data block.
S7Result<S7ResponseItem> s7_parse_response_items(std::span<const std::uint8_t> data);
// Up to `count` data items (of a reply, or the data of a Write Var request), each but the last
// padded to an even length; stops at the first whose header does not fit and cuts a short last
// one to what the block holds.
std::vector<S7ResponseItem> s7_parse_response_item_list(std::span<const std::uint8_t> data, std::size_t count);
// Appends one data item (return code, transport size, length field, data) and, when `pad` is
// set and the data length is odd, one fill byte.
void s7_append_data_item(std::vector<std::uint8_t>& out, std::uint8_t return_code, std::uint8_t transport_size,
                         std::span<const std::uint8_t> bytes, bool pad);
// The items of a Read Var or Write Var request; "insufficient data for S7VariableItem" when the
// announced count does not fit. Transport sizes and areas are kept as received.
S7Result<std::vector<S7VariableItem>> s7_parse_request_items(std::span<const std::uint8_t> params);

// --- jobs of the client ----------------------------------------------------------------------

// The client's Setup Communication: AmQ 1/1, PDU 480.
inline constexpr std::uint16_t kS7RequestedPdu = 480;
// The smallest PDU the client works with: a one-byte read must fit.
inline constexpr std::uint16_t kS7MinPdu = 64;

// The PDU size a Setup Communication reply grants, capped at what was asked. A header error,
// another function or a parameter block under 8 bytes refuses the connection.
S7Result<std::uint16_t> s7_setup_reply(const S7Pdu& reply, std::uint16_t requested);

// The most span bytes one Read Var or Write Var of one item carries within a PDU size (whole
// elements for Timer and Counter).
std::uint64_t s7_max_read_bytes(std::uint16_t pdu_size, std::uint8_t area);
std::uint64_t s7_max_write_bytes(std::uint16_t pdu_size, std::uint8_t area);

// The request item for a byte span of an area (element numbers and counts for Timer and Counter).
S7VariableItem s7_span_item(std::uint8_t area, std::uint16_t db, std::uint64_t start, std::uint64_t length);
S7Pdu s7_read_job(std::uint16_t pdu_ref, std::uint8_t area, std::uint16_t db, std::uint64_t start,
                  std::uint64_t length);
S7Pdu s7_write_job(std::uint16_t pdu_ref, std::uint8_t area, std::uint16_t db, std::uint64_t start,
                   std::span<const std::uint8_t> bytes);
// The data of the first item of a Read Var reply, or why there is none.
S7Result<std::vector<std::uint8_t>> s7_read_reply(const S7Pdu& reply);
S7Result<void> s7_write_reply(const S7Pdu& reply);

// --- TPKT and COTP (ISO-on-TCP) --------------------------------------------------------------

enum class TpduKind : std::uint8_t { CR, CC, DR, DC, DT, ED, AK, EA, RJ, ER, Unknown };

struct TpduParam {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> value;
    friend bool operator==(const TpduParam&, const TpduParam&) = default;
};

struct Tpdu {
    TpduKind kind = TpduKind::DT;
    std::uint8_t raw_code = 0;  // high nibble of the code byte, for Unknown
    std::uint16_t dst_ref = 0;
    std::uint16_t src_ref = 0;
    std::uint8_t credit = 0;
    std::uint8_t class_option = 0;
    std::uint8_t number = 0;  // DT, ED, EA: EOT (bit 7) and TPDU number
    std::vector<TpduParam> params;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const Tpdu&, const Tpdu&) = default;
};

// "ConnectionRequest", ..., "Unknown(3)".
std::string tpdu_kind_name(const Tpdu& tpdu);

std::vector<std::uint8_t> tpkt_encode(std::span<const std::uint8_t> payload);
S7Result<std::span<const std::uint8_t>> tpkt_parse(std::span<const std::uint8_t> frame);
std::vector<std::uint8_t> tpdu_encode(const Tpdu& tpdu);
S7Result<Tpdu> cotp_parse(std::span<const std::uint8_t> bytes);

// The longest TPKT frame: its length field has 16 bits.
inline constexpr std::size_t kTpktMaxFrame = 0xFFFF;
// The cutter of ISO-on-TCP streams, requests and replies alike: a TPKT frame is as long as its
// header says (header included). A header announcing less than 4 bytes is cut as a bare 4-byte
// frame, whose empty COTP part then fails to parse; the stream goes on behind it.
FrameCut tpkt_cut(std::span<const std::uint8_t> pending);
// The length tpkt_cut cuts off the front of a byte stream, or 0 when more bytes are needed.
std::size_t tpkt_frame_length(std::span<const std::uint8_t> pending);

// The CR of the connect sequence and the called TSAP by CPU type.
enum class CpuType : std::uint8_t { S7200 = 0, S7300 = 1, S7400 = 2, S71200 = 3, S71500 = 4, Logo0BA8 = 5, S7200Smart = 6 };
CpuType s7_parse_cpu_type(std::string_view text);
std::vector<std::uint8_t> s7_called_tsap(CpuType cpu, std::int64_t rack, std::int64_t slot);
Tpdu s7_connection_request(std::span<const std::uint8_t> called_tsap);

// --- H1 and TP4 ------------------------------------------------------------------------------

std::vector<std::uint8_t> h1_encode_frame(std::span<const std::uint8_t> tpdu);
// The TPDU of an H1 frame, or none when the bytes are not one.
std::optional<std::span<const std::uint8_t>> h1_parse_frame(std::span<const std::uint8_t> frame);

struct Tp4Tpdu {
    enum class Kind : std::uint8_t { CR, CC, DR, DC, DT, AK, Other };
    Kind kind = Kind::Other;
    std::uint16_t dst_ref = 0;
    std::uint16_t src_ref = 0;
    std::uint8_t class_option = 0;
    std::uint16_t credit = 0;  // CR, CC: low nibble of the code byte; AK: its 16-bit credit
    std::uint8_t reason = 0;   // DR
    bool eot = false;          // DT
    std::uint32_t number = 0;  // DT: its number; AK: YR-TU-NR (31 bits)
    std::vector<TpduParam> params;
    std::vector<std::uint8_t> data;  // DT user data
    friend bool operator==(const Tp4Tpdu&, const Tp4Tpdu&) = default;
};

std::optional<Tp4Tpdu> tp4_parse(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> tp4_encode_dt(std::uint16_t dst_ref, std::uint32_t number, bool eot,
                                        std::span<const std::uint8_t> data);
std::vector<std::uint8_t> tp4_encode_ak(std::uint16_t dst_ref, std::uint32_t next_expected, std::uint16_t credit);
std::vector<std::uint8_t> tp4_encode_dc(std::uint16_t dst_ref, std::uint16_t src_ref);
// The client's CR with its ISO 8073 checksum (parameter 0xC3, last).
std::vector<std::uint8_t> tp4_connection_request(std::uint16_t src_ref, std::span<const std::uint8_t> src_tsap,
                                                 std::span<const std::uint8_t> dst_tsap);
// The responder's CC to a CR: credit 1, the CR's class byte, its parameters C0, C1, C2, C4, C6.
std::vector<std::uint8_t> tp4_connection_confirm(const Tp4Tpdu& cr, std::uint16_t src_ref);
// True when the sum and the weighted sum of the bytes are both 0 modulo 255.
bool tp4_checksum_ok(std::span<const std::uint8_t> tpdu);
// Hex pairs when the trimmed text is hexadecimal of even length, else its bytes; empty gives
// 01 00; at most 20 bytes.
std::vector<std::uint8_t> tsap_from_text(std::string_view text);
// The H1 peer MAC: "invalid MAC address: '{}'", "invalid MAC byte '{}' in '{}'".
std::expected<std::array<std::uint8_t, 6>, std::string> h1_parse_mac(std::string_view text);

// TP4 user data carried per DT by the responder, and the caps both sides keep.
inline constexpr std::size_t kTp4MaxDtData = 1017;
inline constexpr std::size_t kTp4MaxReassembly = 64 * 1024;

}  // namespace wb::io::siemens
