// The DCE/RPC PDU readers, NTLM and NDR of the OPC DA client.
//
// Mode 0: the bytes are a PDU read as a header, a bind_ack (its NTLM challenge too) and a
// response; what a reader gives back lies inside the PDU, a response's stub ends where its
// authentication trailer begins.
// Mode 1: the bytes are an NTLM CHALLENGE; one that parses is answered with fixed credentials and
// inputs, and the AUTHENTICATE's fields lie inside it. The keys derived from it sign and seal the
// bytes, and the mirrored context unseals and verifies them back to the same bytes.
// Mode 2: the bytes drive NDR: values written in the order the input gives read back the same
// and end where the writer ended; then a reader runs operations named by the input over the
// bytes that follow them, and never reads past them. A GUID text and the call stub preparation
// run over the bytes as well.
//
// Input: mode, then the bytes.
#include "fuzz.hpp"

#include "wirebench/io/opc_da/ntlm/messages.hpp"
#include "wirebench/io/opc_da/ntlm/security.hpp"
#include "wirebench/io/opc_da/rpc/connection.hpp"
#include "wirebench/io/opc_da/rpc/ndr.hpp"
#include "wirebench/io/opc_da/rpc/pdu.hpp"

#include <cstring>
#include <vector>

namespace {

using namespace wb;
using namespace wb::io::opc_da;

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    if (part.empty()) return true;
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void pdus(std::span<const std::uint8_t> pdu) {
    (void)parse_pdu_header(pdu);
    if (auto ack = parse_bind_ack(pdu)) {
        if (!ack->auth_value.empty()) {
            fuzz::check(ack->auth_value.size() <= pdu.size(), "a bind_ack verifier longer than the PDU");
            (void)ntlm_parse_challenge(ack->auth_value);
        }
    }
    if (auto r = parse_response(pdu)) {
        fuzz::check(inside(r->stub, pdu) && inside(r->sec_trailer, pdu) && inside(r->auth_value, pdu),
                    "a response part outside the PDU");
        fuzz::check(r->auth_start <= pdu.size(), "a response's trailer begins past its end");
        fuzz::check(r->stub.empty() || r->stub.data() + r->stub.size() <= pdu.data() + r->auth_start,
                    "a response's stub runs into its trailer");
        fuzz::check(r->auth_value.empty() || r->sec_trailer.size() == 8, "a verifier without its sec_trailer");
    }
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

void ntlm(std::span<const std::uint8_t> message) {
    auto challenge = ntlm_parse_challenge(message);
    if (!challenge) return;
    (void)ntlm_server_timestamp(challenge->target_info);
    const auto ti = ntlmv2_target_info(challenge->target_info);
    fuzz::check(ti.size() >= 12, "target info without MsvAvFlags and MsvAvEOL");

    const NtlmCredentials credentials{"WORKGROUP", "opc", "Secret-1", ""};
    NtlmAuthInputs inputs;
    inputs.client_challenge = {1, 2, 3, 4, 5, 6, 7, 8};
    inputs.random_session_key.fill(0x5A);
    inputs.now_filetime = unix_seconds_to_filetime(1700000000);
    const auto negotiate = ntlm_negotiate();
    const auto auth = ntlm_authenticate_with(negotiate, *challenge, credentials, inputs);
    const std::span<const std::uint8_t> m(auth.message);
    fuzz::check(m.size() >= 88, "an AUTHENTICATE shorter than its fixed part");
    for (std::size_t field = 12; field < 12 + 6 * 8; field += 8) {
        const std::uint32_t length = le16(m, field);
        const std::uint32_t offset = le16(m, field + 4) | static_cast<std::uint32_t>(le16(m, field + 6)) << 16;
        fuzz::check(std::uint64_t{offset} + length <= m.size(), "an AUTHENTICATE field outside the message");
    }

    // What one end signs and seals, its mirror unseals and verifies.
    NtlmSecurityContext ours = ntlm_derive_keys(auth.exported_session_key, auth.flags);
    NtlmSecurityContext theirs = ntlm_derive_keys(auth.exported_session_key, auth.flags);
    theirs.server_signing_key = ours.client_signing_key;
    theirs.server_handle = Rc4(ours.client_sealing_key);
    std::vector<std::uint8_t> data(message.begin(), message.end());
    const std::vector<std::uint8_t> header(negotiate.begin(), negotiate.begin() + 8);
    for (int round = 0; round < 2; ++round) {
        const auto signature = ntlm_sign_seal(ours, {header, data}, data);
        auto verified = ntlm_verify(theirs, {header, data}, signature, data);
        fuzz::check(verified.has_value(), "a signed and sealed message does not verify");
        fuzz::check(std::equal(data.begin(), data.end(), message.begin(), message.end()),
                    "a sealed message unseals to other bytes");
    }
    auto forged = ntlm_verify(theirs, {header, data}, message.first(std::min<std::size_t>(16, message.size())));
    (void)forged;
}

void ndr_round_trip(fuzz::Input& in) {
    struct Value {
        int kind;
        std::uint64_t v;
        Guid g;
    };
    std::vector<Value> values;
    NdrWriter w;
    const std::size_t count = in.u8() % 32;
    for (std::size_t i = 0; i < count; ++i) {
        Value value{in.u8() % 6, 0, {}};
        for (int b = 0; b < 8; ++b) value.v = value.v << 8 | in.u8();
        switch (value.kind) {
        case 0: w.u8(static_cast<std::uint8_t>(value.v)); break;
        case 1: w.u16(static_cast<std::uint16_t>(value.v)); break;
        case 2: w.u32(static_cast<std::uint32_t>(value.v)); break;
        case 3: w.u64(value.v); break;
        case 4: {
            auto bytes = in.take(16);
            std::array<std::uint8_t, 16> raw{};
            std::copy(bytes.begin(), bytes.end(), raw.begin());
            value.g = *guid_from_bytes(raw);
            w.guid(value.g);
            break;
        }
        default: w.unique_pointer(); break;
        }
        values.push_back(value);
    }
    NdrReader r(w.data());
    std::uint32_t referent = NdrWriter::kFirstReferent;
    for (const auto& value : values) {
        bool same = false;
        switch (value.kind) {
        case 0: same = r.u8() == static_cast<std::uint8_t>(value.v); break;
        case 1: same = r.u16() == static_cast<std::uint16_t>(value.v); break;
        case 2: same = r.u32() == static_cast<std::uint32_t>(value.v); break;
        case 3: same = r.u64() == value.v; break;
        case 4: same = r.guid() == value.g; break;
        default: same = r.u32() == referent; referent += 4; break;
        }
        fuzz::check(same, "an NDR value reads back different");
    }
    fuzz::check(r.remaining() == 0, "NDR values read back short of what was written");
}

void ndr_reader(std::span<const std::uint8_t> ops, std::span<const std::uint8_t> data) {
    NdrReader r(data);
    fuzz::Input op(ops.data(), ops.size());
    while (!op.empty()) {
        const std::uint8_t kind = op.u8() % 10;
        const std::uint16_t arg = op.u16();
        switch (kind) {
        case 0: (void)r.u8(); break;
        case 1: (void)r.u16(); break;
        case 2: (void)r.u32(); break;
        case 3: (void)r.u64(); break;
        case 4: (void)r.guid(); break;
        case 5: {
            auto got = r.take(arg);
            if (got) fuzz::check(got->size() == arg && inside(*got, data), "an NDR take outside the buffer");
            break;
        }
        case 6: r.align(std::size_t{1} << (arg % 4)); break;
        case 7: {
            auto got = r.u32_array(static_cast<std::uint32_t>(arg) << (op.u8() % 17));
            if (got) fuzz::check(got->size() * 4 <= data.size(), "an NDR array larger than the buffer");
            break;
        }
        case 8: {
            const std::size_t start = r.pos();
            (void)r.u16();
            (void)skip_wire_variant(r, start, arg, static_cast<std::uint16_t>(op.u16()));
            break;
        }
        default: {
            const bool fits = r.check_count(std::uint64_t{arg} << (op.u8() % 48), 1 + op.u8() % 16, 1u << (arg % 4)).has_value();
            (void)fits;
            r.seek(r.pos() + op.u8());
            break;
        }
        }
        fuzz::check(r.remaining() <= data.size(), "an NDR reader with more left than it was given");
    }
}

void ndr(std::span<const std::uint8_t> bytes) {
    fuzz::Input in(bytes.data(), bytes.size());
    ndr_round_trip(in);
    const auto ops = in.take(in.u8());
    const auto data = in.rest();
    ndr_reader(ops, data);

    if (auto g = parse_guid(fuzz::as_text(data))) {
        auto again = parse_guid(to_string(*g));
        fuzz::check(again.has_value() && *again == *g, "a printed GUID parses to another GUID");
    }
    const RpcSyntax syntax{Guid{0x12345678, 0x1234, 0xABCD, {0xEF, 0, 1, 0x23, 0x45, 0x67, 0x89, 0xAB}}, 1, 0};
    const auto prepared = prepare_call_stub(data, data.size() % 2 ? &syntax : nullptr);
    fuzz::check(prepared.stub.size() % 16 == 0 && prepared.pad_length < 16, "a call stub not padded to 16");
    fuzz::check(std::equal(data.begin(), data.end(), prepared.stub.begin()), "a call stub that lost its bytes");
    (void)utf16le_bytes(utf8_to_utf16(fuzz::as_text(data)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8() % 3;
    const auto rest = in.rest();
    if (mode == 0) pdus(rest);
    if (mode == 1) ntlm(rest);
    if (mode == 2) ndr(rest);
    return 0;
}
