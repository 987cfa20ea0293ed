#pragma once
// Connection-oriented DCE/RPC PDUs (ncacn_ip_tcp): the builders of what the client sends and
// the readers of what it receives. Pure functions over byte buffers; no reader trusts
// frag_length over the bytes it is given.

#include "wirebench/io/opc_da/error.hpp"
#include "wirebench/io/opc_da/uuid.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wb::io::opc_da {

enum class PduType : std::uint8_t {
    Request = 0,
    Response = 2,
    Fault = 3,
    Bind = 11,
    BindAck = 12,
    BindNak = 13,
    AlterContext = 14,
    AlterContextResp = 15,
    Auth3 = 16,
};

inline constexpr std::uint8_t kPfcFirstFrag = 0x01;
inline constexpr std::uint8_t kPfcLastFrag = 0x02;
inline constexpr std::uint8_t kPfcSupportHeaderSign = 0x04;
inline constexpr std::uint8_t kPfcObjectUuid = 0x80;
inline constexpr std::uint8_t kPfcWhole = kPfcFirstFrag | kPfcLastFrag;

inline constexpr std::uint16_t kDefaultMaxFrag = 5840;
inline constexpr std::uint8_t kAuthTypeNtlm = 10;

enum class AuthLevel : std::uint8_t {
    None = 1,
    Connect = 2,
    Call = 3,
    Pkt = 4,
    PktIntegrity = 5,
    PktPrivacy = 6,
};

// An interface (or transfer syntax) with its version.
struct RpcSyntax {
    Guid uuid;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    friend bool operator==(const RpcSyntax&, const RpcSyntax&) = default;
};

// NDR {8A885D04-1CEB-11C9-9FE8-08002B104860} version 2, the only transfer syntax offered.
const Guid& ndr_transfer_syntax();

struct PresentationContext {
    std::uint16_t id = 0;
    RpcSyntax syntax;
};

// sec_trailer fields and the authentication value (always NTLM here).
struct AuthVerifier {
    AuthLevel level = AuthLevel::PktIntegrity;
    std::uint8_t pad_length = 0;
    std::uint32_t context_id = 0;
    std::vector<std::uint8_t> value;
};

struct FragSizes {
    std::uint16_t max_xmit = kDefaultMaxFrag;
    std::uint16_t max_recv = kDefaultMaxFrag;
};

std::vector<std::uint8_t> build_bind(std::uint32_t call_id, std::uint32_t assoc_group,
                                     std::span<const PresentationContext> contexts, const AuthVerifier* verifier,
                                     FragSizes sizes = {});
std::vector<std::uint8_t> build_alter_context(std::uint32_t call_id, std::uint16_t context_id,
                                              const RpcSyntax& syntax, std::uint32_t assoc_group,
                                              FragSizes sizes = {});
std::vector<std::uint8_t> build_auth3(std::uint32_t call_id, const AuthVerifier& verifier);

struct RequestHeader {
    std::uint32_t call_id = 0;
    std::uint16_t context_id = 0;
    std::uint16_t opnum = 0;
    std::optional<Guid> object;
    std::uint8_t frag_flags = kPfcWhole;       // first/last fragment bits
    std::optional<std::uint32_t> alloc_hint;   // default: the stub length
};

// Unauthenticated request: header (24 bytes, 40 with an object), stub.
std::vector<std::uint8_t> build_request(const RequestHeader& h, std::span<const std::uint8_t> stub);
// Authenticated request: the stub already holds trailer and padding; a sec_trailer and 16 zero
// bytes for the signature follow (auth_length 16).
std::vector<std::uint8_t> build_auth_request(const RequestHeader& h, std::span<const std::uint8_t> stub,
                                             AuthLevel level, std::uint8_t pad_length, std::uint32_t auth_context_id);
// The verification trailer with one presentation-context command (52 bytes).
std::vector<std::uint8_t> build_verification_trailer(const RpcSyntax& interface);

inline std::size_t request_header_length(bool with_object) { return with_object ? 40 : 24; }

struct PduHeader {
    std::uint8_t ptype = 0;
    std::uint8_t flags = 0;
    std::uint16_t frag_length = 0;
    std::uint16_t auth_length = 0;
    std::uint32_t call_id = 0;
};

// "short PDU header"; "unexpected RPC version {}".
OpcDaResult<PduHeader> parse_pdu_header(std::span<const std::uint8_t> pdu);

struct BindAck {
    std::uint16_t max_xmit_frag = 0;
    std::uint16_t max_recv_frag = 0;
    std::uint32_t assoc_group_id = 0;
    bool accepted = false;
    std::vector<std::uint8_t> auth_value;
};

// bind_ack and alter_context_resp. bind_nak: AuthFailed "server rejected bind (bind_nak)";
// anything cut short (auth_length beyond the PDU included): Decode "bind_ack underrun".
OpcDaResult<BindAck> parse_bind_ack(std::span<const std::uint8_t> pdu);

struct ResponsePdu {
    std::span<const std::uint8_t> stub;        // still with the server's auth padding
    std::uint8_t auth_pad_length = 0;
    std::span<const std::uint8_t> sec_trailer; // 8 bytes when there is an authentication value
    std::span<const std::uint8_t> auth_value;
    std::size_t auth_start = 0;                // D: where the authentication value begins
};

// A fault gives RpcFault; see the texts in the implementation's table tests.
OpcDaResult<ResponsePdu> parse_response(std::span<const std::uint8_t> pdu);

}  // namespace wb::io::opc_da
