#pragma once
// The one codec of the Logix (CLX) driver, shared by the client session and the simulator: tag
// path texts, their symbolic EPATH encoding, the EtherNet/IP encapsulation header, the Common
// Packet Format, CIP requests and replies (Read Tag, Read Tag Fragmented, Write Tag, Multiple
// Service Packet, Forward Open/Close), the CIP status texts and the driver's error.
//
// Everything here is a plain function over bytes; nothing waits, nothing throws.

#include "wirebench/core/error.hpp"
#include "wirebench/core/frame_cut.hpp"
#include "wirebench/core/variable.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wb::io::clx {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// --- tag paths -------------------------------------------------------------------------------

struct ClxSegment {
    std::string name;
    std::vector<std::uint32_t> indices;
    friend bool operator==(const ClxSegment&, const ClxSegment&) = default;
};

// A parsed tag path text: "Motor[3].Speed", "Flags.5", "Program:Main.Count".
struct ClxTagPath {
    std::vector<ClxSegment> segments;
    std::string base;                 // the symbol parts as written, joined with "."
    std::optional<std::uint8_t> bit;  // a trailing all-digit part
};

// None when the text is not a tag path. A first part "Program:<name>" is one program-scoped
// symbol; anywhere else ":" is no name character.
std::optional<ClxTagPath> clx_parse_tag_path(std::string_view text);
// The symbolic path bytes (0x91 symbols, 0x28/0x29/0x2A elements); always an even length.
Bytes clx_encode_epath(std::span<const ClxSegment> segments);
// The tag name a path stands for, indices in brackets ("Grid[1,2]", "Program:Main.Tag"); two
// paths that address the same tag give the same name. Unknown or truncated segments and names
// that are not UTF-8 give "tag_" and the path's length.
std::string clx_decode_epath_name(ByteView path);

// Route-path text ("1,0") to its bytes: trimmed pieces 0..255 with an optional "+"; anything
// else is skipped.
Bytes parse_number_list(std::string_view text);

// --- errors ----------------------------------------------------------------------------------

// Text of a CIP general status; "Unknown CIP status" outside the table.
std::string_view cip_status_text(std::uint8_t status);

struct ClxError {
    enum class Kind : std::uint8_t { Comm, Closed, Protocol, Cip, Other };
    Kind kind = Kind::Other;
    CommError comm;          // Comm
    std::string text;        // Protocol, Cip, Other
    std::uint8_t status = 0; // Cip

    static ClxError from_comm(CommError e);
    static ClxError closed();
    static ClxError protocol(std::string text);
    static ClxError cip(std::uint8_t status);                     // with cip_status_text
    static ClxError cip(std::uint8_t status, std::string text);
    static ClxError other(std::string text);
    friend bool operator==(const ClxError&, const ClxError&) = default;
};

std::string to_string(const ClxError& e);

template <class T>
using ClxResult = std::expected<T, ClxError>;

// The engine's class of a failed write: link-level for Comm, Closed and Protocol; Retry for CIP
// status 0x02; GiveUp otherwise (the CIP status as the code).
WriteFailure clx_reply_outcome(std::vector<std::string> names, const ClxError& e);

// --- encapsulation and CPF -------------------------------------------------------------------

inline constexpr std::uint16_t kEnipRegisterSession = 0x65;
inline constexpr std::uint16_t kEnipUnregisterSession = 0x66;
inline constexpr std::uint16_t kEnipSendRRData = 0x6F;
inline constexpr std::uint16_t kEnipSendUnitData = 0x70;
inline constexpr std::size_t kEnipHeaderSize = 24;

struct EnipFrame {
    std::uint16_t command = 0;
    std::uint16_t length = 0;
    std::uint32_t session = 0;
    std::uint32_t status = 0;
    std::array<std::uint8_t, 8> context{};
    std::uint32_t options = 0;
    Bytes data;
};

// Header fields read from their offsets (missing bytes read as 0); data = everything after 24.
EnipFrame enip_parse(ByteView bytes);
// Header with the length of `data`, then the data (at most 65535 bytes of it: the caller keeps
// replies within one frame).
Bytes enip_encode(const EnipFrame& frame);
// The longest encapsulation frame: the header and as much data as its 16-bit length says.
inline constexpr std::size_t kEnipMaxFrame = kEnipHeaderSize + 0xFFFF;
// The cutter of encapsulation streams, requests and replies alike: 24 header bytes and the data
// length the header announces. Every length is a frame, so a stream is never broken.
FrameCut enip_cut(ByteView buffer);
// The length of the first whole frame in a stream buffer (as enip_cut cuts it), or none while it
// is incomplete.
std::optional<std::size_t> enip_frame_length(ByteView buffer);

inline constexpr std::uint16_t kCpfNull = 0x0000;
inline constexpr std::uint16_t kCpfConnectedAddress = 0x00A1;
inline constexpr std::uint16_t kCpfConnectedData = 0x00B1;
inline constexpr std::uint16_t kCpfUnconnectedData = 0x00B2;

struct CpfItem {
    std::uint16_t type = 0;
    Bytes data;
};

struct Cpf {
    std::uint32_t interface_handle = 0;
    std::uint16_t timeout = 0;
    std::vector<CpfItem> items;
};

Cpf cpf_parse(ByteView bytes);
const CpfItem* cpf_find_item(const Cpf& cpf, std::uint16_t type);
Bytes cpf_encode(const Cpf& cpf);

// --- CIP -------------------------------------------------------------------------------------

inline constexpr std::uint8_t kCipReadTag = 0x4C;
inline constexpr std::uint8_t kCipWriteTag = 0x4D;
inline constexpr std::uint8_t kCipReadTagFragmented = 0x52;
inline constexpr std::uint8_t kCipWriteTagFragmented = 0x53;
inline constexpr std::uint8_t kCipMultipleService = 0x0A;
inline constexpr std::uint8_t kCipGetAttributeAll = 0x01;
inline constexpr std::uint8_t kCipForwardOpen = 0x54;
inline constexpr std::uint8_t kCipLargeForwardOpen = 0x5B;
inline constexpr std::uint8_t kCipForwardClose = 0x4E;
inline constexpr std::uint8_t kCipUnconnectedSend = 0x52;  // to the Connection Manager

// A structure's type code: the reply carries a 2-byte structure handle before the value.
inline constexpr std::uint16_t kCipStructure = 0x02A0;
// The handle of the controller's built-in STRING structure (DINT length, 82 characters).
inline constexpr std::uint16_t kLogixStringHandle = 0x0FCE;

// Message Router and Connection Manager instance 1, as request paths.
inline constexpr std::array<std::uint8_t, 4> kMessageRouterPath{0x20, 0x02, 0x24, 0x01};
inline constexpr std::array<std::uint8_t, 4> kConnectionManagerPath{0x20, 0x06, 0x24, 0x01};
inline constexpr std::array<std::uint8_t, 4> kIdentityPath{0x20, 0x01, 0x24, 0x01};

// service, path size in words, the path (padded to even), then the service data.
Bytes cip_request(std::uint8_t service, ByteView path, ByteView data);

struct CipRequestView {
    std::uint8_t service = 0;
    ByteView path;
    ByteView data;  // after the path
};
// None when the request is shorter than 2 bytes or its path.
std::optional<CipRequestView> cip_parse_request(ByteView bytes);

struct CipReply {
    std::uint8_t service = 0;
    std::uint8_t status = 0;
    Bytes data;  // after the additional status
};
// Fewer than four bytes: Protocol "CIP reply too short".
ClxResult<CipReply> cip_parse_reply(ByteView bytes);
// service | 0x80, 0, status, 0, then the data.
Bytes cip_reply(std::uint8_t service, std::uint8_t status, ByteView data = {});

// 0x52 with element count and byte offset.
Bytes cip_read_fragmented_request(ByteView path, std::uint16_t elements, std::uint32_t offset = 0);
// The type field of a tag's value: its 16-bit code, and a structure's handle.
struct CipType {
    std::uint16_t code = 0;
    std::optional<std::uint16_t> handle;  // only with kCipStructure
    friend bool operator==(const CipType&, const CipType&) = default;
};
// 0x4D: type (and handle), element count, value.
Bytes cip_write_request(ByteView path, CipType type, std::uint16_t elements, ByteView value);

struct ClxReadValue {
    CipType type;
    Bytes value;  // without a structure's handle
};
// Status 0x06: Cip 0x06 with the fragment text; other non-zero: Cip with its text; fewer than 2
// data bytes (4 for a structure): Protocol "read reply has no type/value".
ClxResult<ClxReadValue> clx_decode_read_reply(const CipReply& reply);

// Multiple Service Packet to the Message Router around `requests`.
Bytes cip_multiple_request(std::span<const Bytes> requests);
// The embedded replies of a Multiple Service Packet reply's data; an offset outside the data is
// Protocol "multi-service reply offset out of range"; a short embedded reply "CIP reply too
// short".
ClxResult<std::vector<CipReply>> cip_split_multiple_reply(ByteView data);

// What the session start sends.
struct ForwardOpenParams {
    std::uint16_t connection_serial = 0x1337;
    std::uint16_t vendor = 0x1337;
    std::uint32_t originator_serial = 0x2A;
};
// Large Forward Open to the Connection Manager; a route of an odd number of bytes cannot be
// a port segment and is refused here.
ClxResult<Bytes> cip_large_forward_open(ByteView route, const ForwardOpenParams& params);
// Forward Close of the connection opened with the same parameters.
ClxResult<Bytes> cip_forward_close(ByteView route, const ForwardOpenParams& params);

// --- variable addresses ----------------------------------------------------------------------

// CIP type of a (normalised) type name, or none.
std::optional<std::uint16_t> clx_cip_type(std::string_view type_name);

struct ClxAddressRecord {
    std::string name;
    std::string base;
    std::string type_name;
    std::optional<std::uint16_t> cip_type;
    std::uint32_t size_in_bits = 0;
    std::optional<std::uint8_t> bit;
};

// One entry per variable: its record or its error text.
std::vector<std::expected<ClxAddressRecord, std::string>> clx_parse_addresses(std::span<const VariableDef> variables);

}  // namespace wb::io::clx
