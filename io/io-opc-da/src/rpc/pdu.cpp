/*
 * Builds and reads connection-oriented DCE/RPC PDUs as plain bytes; no socket is touched here. A
 * builder starts with a 16-byte common header whose two length fields are zero, appends its body
 * and, where authentication is used, a security trailer with its value, and patches the lengths
 * last, when the final size is known. The parsers go through parse_pdu_header first and then take
 * their bounds from the size of the span they were given, not from frag_length. parse_response
 * hands back views into the caller's buffer, while parse_bind_ack copies the server's token.
 */
#include "wirebench/io/opc_da/rpc/pdu.hpp"

#include "wirebench/core/bytes.hpp"

#include <fmt/format.h>

namespace wb::io::opc_da {
namespace {

constexpr std::uint32_t kDataRep = 0x00000010;  // little-endian integers, ASCII, IEEE

ByteWriter start_pdu(PduType type, std::uint8_t flags, std::uint32_t call_id) {
    ByteWriter w(128);
    w.u8(5).u8(0).u8(static_cast<std::uint8_t>(type)).u8(flags).u32le(kDataRep);
    // Offsets 8 and 10 hold zeros until finish_pdu writes the fragment and auth lengths there; the
    // call id follows at 12.
    w.u16le(0).u16le(0).u32le(call_id);
    return w;
}

// Has to run after the last byte is appended, because it measures the writer. Both lengths are
// 16-bit fields, so the caller must keep a PDU within 65535 bytes. auth_length counts the auth
// value alone, without the 8-byte trailer in front of it.
std::vector<std::uint8_t> finish_pdu(ByteWriter& w, std::size_t auth_length) {
    w.patch_u16le(8, static_cast<std::uint16_t>(w.size()));
    w.patch_u16le(10, static_cast<std::uint16_t>(auth_length));
    return w.take();
}

void put_guid(ByteWriter& w, const Guid& g) {
    const auto b = guid_to_bytes(g);
    w.bytes(b);
}

// Writes 8 bytes. The pad value only tells the receiver how many bytes before the trailer are
// padding; the caller has to have written them.
void put_sec_trailer(ByteWriter& w, AuthLevel level, std::uint8_t pad, std::uint32_t context_id) {
    w.u8(kAuthTypeNtlm).u8(static_cast<std::uint8_t>(level)).u8(pad).u8(0).u32le(context_id);
}

// Takes 44 bytes: 4 for id and count, 20 for the interface and 20 for the single transfer syntax
// offered, NDR version 2.
void put_context(ByteWriter& w, const PresentationContext& c) {
    w.u16le(c.id).u8(1).u8(0);
    put_guid(w, c.syntax.uuid);
    w.u16le(c.syntax.major).u16le(c.syntax.minor);
    put_guid(w, ndr_transfer_syntax());
    w.u32le(2);
}

// A null verifier leaves out the trailer and the header-signing flag. One context gives 16 + 12 +
// 44 = 72 bytes, and a 32-byte token raises that to 72 + 8 + 32 = 112.
std::vector<std::uint8_t> bind_like(PduType type, std::uint32_t call_id, std::uint32_t assoc_group,
                                    std::span<const PresentationContext> contexts, const AuthVerifier* verifier,
                                    FragSizes sizes) {
    ByteWriter w = start_pdu(type, verifier ? kPfcWhole | kPfcSupportHeaderSign : kPfcWhole, call_id);
    w.u16le(sizes.max_xmit).u16le(sizes.max_recv).u32le(assoc_group);
    // The context count is a single byte, so a caller may pass at most 255 contexts.
    w.u8(static_cast<std::uint8_t>(contexts.size())).u8(0).u16le(0);
    for (const auto& c : contexts) put_context(w, c);
    std::size_t auth_length = 0;
    if (verifier) {
        // No padding is needed: the 28 bytes before the contexts and the 44 of each one are
        // multiples of 4, so the trailer is already aligned.
        put_sec_trailer(w, verifier->level, 0, verifier->context_id);
        w.bytes(verifier->value);
        auth_length = verifier->value.size();
    }
    return finish_pdu(w, auth_length);
}

void put_request_header(ByteWriter& w, const RequestHeader& h, std::size_t stub_length) {
    // A caller that splits a stub can set alloc_hint itself; otherwise the hint is the length of
    // the stub passed in.
    w.u32le(h.alloc_hint.value_or(static_cast<std::uint32_t>(stub_length))).u16le(h.context_id).u16le(h.opnum);
    if (h.object) put_guid(w, *h.object);
}

// Lets just the first and last fragment bits through from the caller. The object bit follows from
// h.object, the same test put_request_header uses, so flag and header layout agree.
std::uint8_t request_flags(const RequestHeader& h) {
    return static_cast<std::uint8_t>((h.frag_flags & kPfcWhole) | (h.object ? kPfcObjectUuid : 0));
}

}  // namespace

const Guid& ndr_transfer_syntax() {
    static const Guid g{0x8A885D04, 0x1CEB, 0x11C9, {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60}};
    return g;
}

std::vector<std::uint8_t> build_bind(std::uint32_t call_id, std::uint32_t assoc_group,
                                     std::span<const PresentationContext> contexts, const AuthVerifier* verifier,
                                     FragSizes sizes) {
    return bind_like(PduType::Bind, call_id, assoc_group, contexts, verifier, sizes);
}

std::vector<std::uint8_t> build_alter_context(std::uint32_t call_id, std::uint16_t context_id,
                                              const RpcSyntax& syntax, std::uint32_t assoc_group, FragSizes sizes) {
    const PresentationContext c{context_id, syntax};
    // The span points at the local context, which is fine because bind_like has copied it into
    // bytes before returning.
    return bind_like(PduType::AlterContext, call_id, assoc_group, std::span(&c, 1), nullptr, sizes);
}

std::vector<std::uint8_t> build_auth3(std::uint32_t call_id, const AuthVerifier& verifier) {
    ByteWriter w = start_pdu(PduType::Auth3, kPfcWhole, call_id);
    // Four filler bytes form the whole auth3 body, which puts the trailer at offset 20 and the
    // token at 28.
    w.zeros(4);
    put_sec_trailer(w, verifier.level, 0, verifier.context_id);
    w.bytes(verifier.value);
    return finish_pdu(w, verifier.value.size());
}

std::vector<std::uint8_t> build_request(const RequestHeader& h, std::span<const std::uint8_t> stub) {
    ByteWriter w = start_pdu(PduType::Request, request_flags(h), h.call_id);
    put_request_header(w, h, stub.size());
    w.bytes(stub);
    return finish_pdu(w, 0);
}

// Expects a stub that is already padded and adds no padding itself. The 16 zero bytes at the end
// keep the place of the signature, which is not computed here. A 16-byte stub gives 24 + 16 + 8 +
// 16 = 64 bytes.
std::vector<std::uint8_t> build_auth_request(const RequestHeader& h, std::span<const std::uint8_t> stub,
                                             AuthLevel level, std::uint8_t pad_length, std::uint32_t auth_context_id) {
    ByteWriter w = start_pdu(PduType::Request, request_flags(h), h.call_id);
    put_request_header(w, h, stub.size());
    w.bytes(stub);
    put_sec_trailer(w, level, pad_length, auth_context_id);
    w.zeros(16);
    return finish_pdu(w, 16);
}

std::vector<std::uint8_t> build_verification_trailer(const RpcSyntax& interface) {
    ByteWriter w(52);
    static constexpr std::uint8_t kSignature[] = {0x8A, 0xE3, 0x13, 0x71, 0x02, 0xF4, 0x36, 0x71};
    // 40 is the number of bytes that follow: two syntaxes of 16 + 4 each. With the 12 bytes before
    // them the trailer is 52 long.
    w.bytes(kSignature).u16le(0x4002).u16le(40);
    put_guid(w, interface.uuid);
    w.u16le(interface.major).u16le(interface.minor);
    put_guid(w, ndr_transfer_syntax());
    w.u32le(2);
    return w.take();
}

// The lengths are returned as the sender claims them; comparing them with the bytes really
// received is left to the callers.
OpcDaResult<PduHeader> parse_pdu_header(std::span<const std::uint8_t> pdu) {
    if (pdu.size() < 16) return std::unexpected(OpcDaError::decode("short PDU header"));
    if (pdu[0] != 5) return std::unexpected(OpcDaError::decode(fmt::format("unexpected RPC version {}", pdu[0])));
    ByteReader r(pdu);
    r.skip(2);
    PduHeader h;
    h.ptype = r.u8();
    h.flags = r.u8();
    r.skip(4);
    h.frag_length = r.u16le();
    h.auth_length = r.u16le();
    h.call_id = r.u32le();
    return h;
}

// Types other than bind_nak are read with the bind_ack layout, so an alter_context reply can use
// the same code. Refused contexts are no error here: the result then has accepted set to false.
OpcDaResult<BindAck> parse_bind_ack(std::span<const std::uint8_t> pdu) {
    auto header = parse_pdu_header(pdu);
    if (!header) return std::unexpected(header.error());
    if (header->ptype == static_cast<std::uint8_t>(PduType::BindNak))
        return std::unexpected(OpcDaError::auth_failed("server rejected bind (bind_nak)"));
    const auto underrun = [] { return std::unexpected(OpcDaError::decode("bind_ack underrun")); };
    const std::size_t length = pdu.size();
    // An auth_length larger than the PDU cannot be honest: refuse it rather than guess.
    if (header->auth_length > length) return underrun();
    ByteReader r(pdu.subspan(16));
    BindAck ack;
    ack.max_xmit_frag = r.u16le();
    ack.max_recv_frag = r.u16le();
    ack.assoc_group_id = r.u32le();
    const std::uint16_t sec_addr = r.u16le();
    r.skip(sec_addr);
    if (!r.ok()) return underrun();
    // The reader began at byte 16, and the result list is aligned from the start of the PDU. A
    // 4-byte secondary address ends at 16 + 14 = 30, so the list starts at 32.
    std::size_t p = 16 + r.pos();
    p = (p + 3) / 4 * 4;
    const std::size_t body_end = length - header->auth_length;
    if (p < body_end) {
        const std::size_t n_results = pdu[p];
        for (std::size_t i = 0; i < n_results; ++i) {
            // The count and its filler take 4 bytes and a result takes 24, so with p = 32 the
            // results sit at 36, 60 and so on.
            const std::size_t at = p + 4 + 24 * i;
            if (at + 24 > length) break;
            const std::uint16_t result = static_cast<std::uint16_t>(pdu[at] | pdu[at + 1] << 8);
            if (result == 0) ack.accepted = true;
        }
    }
    if (header->auth_length != 0 && length - header->auth_length > 7)
        ack.auth_value.assign(pdu.end() - header->auth_length, pdu.end());
    return ack;
}

OpcDaResult<ResponsePdu> parse_response(std::span<const std::uint8_t> pdu) {
    auto header = parse_pdu_header(pdu);
    if (!header) return std::unexpected(header.error());
    const std::size_t length = pdu.size();
    if (header->ptype == static_cast<std::uint8_t>(PduType::Fault)) {
        // A fault too short to hold its status at bytes 24 to 27 is reported with status 0.
        std::uint32_t status = 0;
        if (length >= 28) status = static_cast<std::uint32_t>(pdu[24] | pdu[25] << 8 | pdu[26] << 16) |
                                   static_cast<std::uint32_t>(pdu[27]) << 24;
        return std::unexpected(OpcDaError::rpc_fault(status));
    }
    if (header->ptype != static_cast<std::uint8_t>(PduType::Response))
        return std::unexpected(OpcDaError::decode(fmt::format("unexpected PDU type {}", header->ptype)));
    ResponsePdu out;
    if (header->auth_length == 0) {
        if (length < 24) return std::unexpected(OpcDaError::decode("response too short"));
        out.stub = pdu.subspan(24);
        // With no auth value, auth_start equals the PDU length.
        out.auth_start = length;
        return out;
    }
    const std::size_t a = header->auth_length;
    // The first test guards the unsigned subtraction in the second, which would wrap around for a
    // larger a.
    if (a > length || length - a < 8) return std::unexpected(OpcDaError::decode("auth trailer underflow"));
    const std::size_t d = length - a;
    // 32 is the 24-byte response header plus the 8-byte trailer. In a 60-byte PDU with a 16-byte
    // auth value, d is 44, the stub is bytes 24 to 35 and the trailer 36 to 43.
    if (d < 32) return std::unexpected(OpcDaError::decode("response too short for trailer"));
    // The stub still includes the auth padding; auth_pad_length tells the caller how much to drop.
    out.stub = pdu.subspan(24, d - 8 - 24);
    out.sec_trailer = pdu.subspan(d - 8, 8);
    out.auth_pad_length = pdu[d - 6];
    out.auth_value = pdu.subspan(d);
    out.auth_start = d;
    return out;
}

}  // namespace wb::io::opc_da
