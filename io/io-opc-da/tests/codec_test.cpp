// Byte tables for the pure layers of the OPC DA stack: errors, GUIDs, NDR and DCE/RPC PDUs.

#include "support.hpp"

#include "wirebench/io/opc_da/error.hpp"
#include "wirebench/io/opc_da/rpc/ndr.hpp"
#include "wirebench/io/opc_da/rpc/pdu.hpp"
#include "wirebench/io/opc_da/uuid.hpp"

#include <gtest/gtest.h>

namespace wb::io::opc_da::test {
namespace {

// Its uneven first field makes byte order visible: 000001A0 in text, a0010000 on the wire.
const Guid kIRemUnknown{0x000001A0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Fixes the exact texts shown to users. An HRESULT is printed with eight hex digits and gets a
// symbolic name only if it has one in the table, so 0x1 stands alone; plain() adds no prefix.
TEST(OpcDaError, Texts) {
    struct Row {
        OpcDaError error;
        std::string text;
    };
    const Row rows[] = {
        {OpcDaError::hresult(0xC0040007), "HRESULT 0xC0040007 (OPC_E_UNKNOWNITEMID)"},
        {OpcDaError::hresult(0x80004005), "HRESULT 0x80004005 (E_FAIL)"},
        {OpcDaError::hresult(0x1), "HRESULT 0x00000001"},
        {OpcDaError::hresult(0xC004000A), "HRESULT 0xC004000A (OPC_E_UNKNOWNPATH)"},
        {OpcDaError::rpc_fault(5), "RPC fault 0x00000005"},
        {OpcDaError::auth_failed("x"), "authentication failed: x"},
        {OpcDaError::decode("short GUID"), "decode error: short GUID"},
        {OpcDaError::io("Connection refused"), "io error: Connection refused"},
        {OpcDaError::plain("alone"), "alone"},
    };
    for (const auto& row : rows) EXPECT_EQ(to_string(row.error), row.text);
    // A stage can wrap another error, a literal or an owned string. A wrapped error keeps its own
    // prefix after the name of the stage.
    const auto stage = opcda_stage_error("SCM auth", OpcDaError::auth_failed("server returned no NTLM challenge"));
    EXPECT_EQ(to_string(stage), "OPC DA SCM auth: authentication failed: server returned no NTLM challenge");
    EXPECT_EQ(to_string(opcda_stage_error("activation", "no interface")), "OPC DA activation: no interface");
    EXPECT_EQ(to_string(opcda_stage_error("connect", std::string("owned"))), "OPC DA connect: owned");
}

// Braces, even doubled, surrounding blanks and the position of hyphens do not matter as long as 32
// hex digits remain.
TEST(Guid, ParsesWhatUsersType) {
    for (const char* text : {"{000001a0-0000-0000-c000-000000000046}", "000001A0-0000-0000-C000-000000000046",
                             "  000001A000000000C000000000000046\t", "{{000001A0-0000-0000-C000-000000000046}}",
                             "000001A0-0000-0000-C000-0000-00000046"}) {
        auto g = parse_guid(text);
        ASSERT_TRUE(g) << text;
        EXPECT_EQ(*g, kIRemUnknown) << text;
    }
    // In order: 31 digits, a letter that is not hex, 33 digits, and no text. The error quotes the
    // input unchanged, with its blanks and braces.
    for (const char* text : {"000001A0-0000-0000-C000-00000000004", " {000001A0-0000-0000-C000-00000000004g} ",
                             "000001A0-0000-0000-C000-0000000000466", ""}) {
        auto g = parse_guid(text);
        ASSERT_FALSE(g) << text;
        EXPECT_EQ(to_string(g.error()), std::string("decode error: invalid GUID: ") + text);
    }
    EXPECT_EQ(to_string(kIRemUnknown), "{000001A0-0000-0000-C000-000000000046}");
}

TEST(Guid, WireForm) {
    const auto ndr = guid_to_bytes(ndr_transfer_syntax());
    // The first three fields come out low byte first, the last eight bytes in written order, which
    // is why this differs from the text checked next.
    EXPECT_EQ(hex(ndr), "045d888aeb1cc9119fe808002b104860");
    EXPECT_EQ(to_string(ndr_transfer_syntax()), "{8A885D04-1CEB-11C9-9FE8-08002B104860}");
    auto back = guid_from_bytes(ndr);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ndr_transfer_syntax());
    // One byte less than a GUID needs.
    auto short_one = guid_from_bytes(std::span(ndr).first(15));
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error(), OpcDaError::decode("short GUID"));
}

TEST(Ndr, WriterLayouts) {
    // Values are aligned to their own size, counted from the start of the stub: the u32 after one
    // byte is preceded by three zeros.
    NdrWriter a;
    a.u8(1);
    a.u32(0x04030201);
    EXPECT_EQ(hex(a.data()), "0100000001020304");

    // Twelve bytes are followed by four of padding so that the u64 starts at 16, which makes 24 in
    // total.
    NdrWriter b;
    b.bytes(std::vector<std::uint8_t>(12, 0xAA));
    b.u64(1);
    EXPECT_EQ(b.size(), 24u);
    EXPECT_EQ(hex(std::span(b.data()).subspan(12, 4)), "00000000");

    // Referent ids start at 0x00020000 and go up by 4. The u16 between them forces two bytes of
    // padding before the next id, and a null pointer is four zero bytes.
    NdrWriter c;
    EXPECT_EQ(c.unique_pointer(), 0x00020000u);
    c.u16(7);
    EXPECT_EQ(c.unique_pointer(), 0x00020004u);
    c.null_pointer();
    EXPECT_EQ(hex(c.data()), "00000200" "0700" "0000" "04000200" "00000000");

    // A wide string carries maximum count, offset and actual count before its characters. The
    // counts include the terminator, so "ab" gives 3 and six bytes of text.
    NdrWriter d;
    d.wide_string("ab");
    EXPECT_EQ(hex(d.data()), "03000000" "00000000" "03000000" "610062000000");

    // A GUID is aligned to 4, like its largest field, so three zeros follow the single byte.
    NdrWriter e;
    e.u8(9);
    e.guid(kIRemUnknown);
    EXPECT_EQ(hex(e.data()), "09000000a001000000000000c000000000000046");
}

// Checks that reads past the end come back as errors naming the size needed, the position and the
// size of the stub.
TEST(Ndr, ReaderUnderrunsAndCounts) {
    const std::vector<std::uint8_t> stub = {1, 0, 0, 0, 2, 0, 0, 0};
    NdrReader r(stub);
    // After six bytes the u32 is aligned up to position 8, which is the end; this is why the
    // message says 8 and not 6.
    ASSERT_TRUE(r.take(6));
    auto v = r.u32();
    ASSERT_FALSE(v);
    EXPECT_EQ(to_string(v.error()), "decode error: NDR underrun: need 4 at 8 of 8");

    NdrReader r2(stub);
    auto all = r2.u32_array(2);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::uint32_t>{1, 2}));

    // A forged count is refused before any room is reserved for it.
    NdrReader r3(stub);
    // 0x40000000 elements of 4 bytes make 4294967296, which would be 0 in 32 bits and would pass
    // the check. The number in the message shows that the product is formed in a wider type.
    auto forged = r3.u32_array(0x40000000);
    ASSERT_FALSE(forged);
    EXPECT_EQ(to_string(forged.error()), "decode error: NDR underrun: need 4294967296 at 0 of 8");
    NdrReader r4(stub);
    ASSERT_TRUE(r4.u8());
    // One byte is used up and seven remain, so two 4-byte elements cannot fit, while one still
    // does after aligning to 4.
    EXPECT_FALSE(r4.check_count(2, 4, 4));
    EXPECT_TRUE(r4.check_count(1, 4, 4));

    NdrReader r5(stub);
    // Position 0 is already aligned. From position 1 the reader moves to 16, beyond the 8-byte
    // stub, without an error of its own; the read that follows is the one to fail.
    r5.align(16);
    EXPECT_EQ(r5.pos(), 0u);
    ASSERT_TRUE(r5.u8());
    r5.align(16);
    EXPECT_EQ(r5.pos(), 16u);
    EXPECT_FALSE(r5.u8());
}

// Covers the type serialization wrapper, the texts for unsupported variants, the skipping of a
// variant and the conversion to UTF-16.
TEST(Ndr, TypeSerializationAndHelpers) {
    const std::vector<std::uint8_t> data(13, 0x11);
    const auto out = ndr_type_serialize(data);
    // Thirteen bytes are padded to 16 behind a 16-byte header. The length in the header is the
    // padded 16, not 13.
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(hex(std::span(out).first(16)), "01100800cccccccc1000000000000000");
    EXPECT_EQ(hex(std::span(out).last(3)), "000000");

    EXPECT_EQ(hex_dump(std::vector<std::uint8_t>{0xAB, 0x01}), "ab01");
    // The array bit 0x2000 and the by-reference bit 0x4000 choose the wording; a type with neither
    // gets the general text.
    EXPECT_EQ(variant_unsupported_text(0x2003), "array values are not supported (VARTYPE 0x2003)");
    EXPECT_EQ(variant_unsupported_text(0x4008), "by-reference values are not supported (VARTYPE 0x4008)");
    EXPECT_EQ(variant_unsupported_text(0x0024), "this type of values are not supported (VARTYPE 0x0024)");

    const std::vector<std::uint8_t> wire(64, 0);
    NdrReader r(wire);
    ASSERT_TRUE(r.take(8));
    // The size is in units of 8 bytes and counts from the given start, not from where the reader
    // stands: 0 + 4 * 8 = 32, although 8 bytes were already taken.
    EXPECT_TRUE(skip_wire_variant(r, 0, 4, 3));
    EXPECT_EQ(r.pos(), 32u);
    auto too_small = skip_wire_variant(r, 0, 2, 0x0011);
    ASSERT_FALSE(too_small);
    EXPECT_EQ(to_string(too_small.error()),
              "decode error: VARIANT of VARTYPE 0x0011 gives a size (2 quadwords) it cannot have");
    EXPECT_FALSE(skip_wire_variant(r, 0, 3, 3));  // ends before where the reader already stands

    // The two-byte sequence becomes one unit, and the four-byte one a surrogate pair.
    EXPECT_EQ(utf8_to_utf16("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xE9, 0xD83D, 0xDE00}));
    // An invalid byte turns into U+FFFD and the text after it is kept. The literal is split
    // because "\xFFb" would be read as one longer hex escape.
    EXPECT_EQ(utf8_to_utf16("\xFF" "b"), (std::u16string{0xFFFD, u'b'}));
}

const RpcSyntax kSyntax{kIRemUnknown, 0, 0};

// The defaults describe an unfragmented call without an object, so a test names just the fields it
// is about.
RequestHeader req(std::uint32_t call_id, std::uint16_t context_id = 0, std::uint16_t opnum = 0,
                  std::optional<Guid> object = std::nullopt, std::uint8_t flags = kPfcWhole) {
    RequestHeader h;
    h.call_id = call_id;
    h.context_id = context_id;
    h.opnum = opnum;
    h.object = object;
    h.frag_flags = flags;
    return h;
}

// Checks the size of what the builders produce, then reads the header back to see that the patched
// lengths and the flags agree with it.
TEST(Pdu, BuilderLengths) {
    struct Row {
        const char* what;
        std::vector<std::uint8_t> pdu;
        std::size_t length;
        std::uint8_t flags;
        std::uint16_t auth_length;
    };
    const PresentationContext ctx{0, kSyntax};
    AuthVerifier verifier;
    // The token's content does not matter here, only its 32 bytes: 72 + 8 + 32 = 112.
    verifier.value.assign(32, 0x4E);
    const std::vector<std::uint8_t> stub10(10, 0x55);
    const std::vector<std::uint8_t> stub16(16, 0x55);
    // Requests are 24 bytes of header plus the stub, 10 giving 34. An object adds 16 bytes and
    // flag 0x80, and a middle fragment has neither the first nor the last bit.
    const Row rows[] = {
        {"bind with 32-byte token", build_bind(1, 0, std::span(&ctx, 1), &verifier), 112, 0x07, 32},
        {"bind without verifier", build_bind(1, 0, std::span(&ctx, 1), nullptr), 72, 0x03, 0},
        {"alter_context", build_alter_context(3, 1, kSyntax, 0x1234), 72, 0x03, 0},
        {"auth3 with 100-byte token", build_auth3(1, AuthVerifier{AuthLevel::PktIntegrity, 0, 0, std::vector<std::uint8_t>(100, 1)}), 128, 0x03, 100},
        {"request", build_request(req(2), stub10), 34, 0x03, 0},
        {"request with object", build_request(req(2, 0, 0, kIRemUnknown), stub10), 50, 0x83, 0},
        {"authenticated request", build_auth_request(req(2), stub16, AuthLevel::PktIntegrity, 0, 0), 64, 0x03, 16},
        {"middle fragment", build_request(req(2, 0, 0, std::nullopt, 0), stub10), 34, 0x00, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.pdu.size(), row.length);
        auto h = parse_pdu_header(row.pdu);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->flags, row.flags);
        EXPECT_EQ(h->frag_length, row.length);
        EXPECT_EQ(h->auth_length, row.auth_length);
        // The data representation, little-endian, is the same four bytes in every row.
        EXPECT_EQ(hex(std::span(row.pdu).subspan(4, 4)), "10000000");
    }
}

// Pins the whole bind byte by byte, since the length checks would not notice two swapped fields.
TEST(Pdu, BindBytes) {
    const PresentationContext ctx{0, kSyntax};
    AuthVerifier verifier;
    verifier.value = {0xAA, 0xBB};
    const auto pdu = build_bind(1, 0, std::span(&ctx, 1), &verifier);
    EXPECT_EQ(hex(pdu),
              "05000b0710000000" "52000200" "01000000"          // header: length 82, auth 2, call 1
              "d016d016" "00000000" "01000000"                  // 5840/5840, group 0, one context
              "00000100" "a001000000000000c000000000000046" "00000000"
              "045d888aeb1cc9119fe808002b104860" "02000000"
              "0a050000" "00000000" "aabb");
    const auto auth = build_auth_request(req(7, 1, 3), std::vector<std::uint8_t>(16, 0),
                                         AuthLevel::PktIntegrity, 6, 0);
    // The eight bytes after the common header: hint 16 taken from the stub length, context 1,
    // opnum 3.
    EXPECT_EQ(hex(std::span(auth).subspan(16, 8)), "1000000001000300");
    // The trailer follows the 16-byte stub at 24 + 16 = 40. The pad length 6 is written as passed
    // in, whatever the stub holds.
    EXPECT_EQ(hex(std::span(auth).subspan(40, 8)), "0a05060000000000");
}

TEST(Pdu, VerificationTrailer) {
    // Major and minor version differ so that a swap of the two would show.
    const auto vt = build_verification_trailer(RpcSyntax{kIRemUnknown, 1, 2});
    EXPECT_EQ(hex(vt), "8ae3137102f43671" "0240" "2800" "a001000000000000c000000000000046" "0100" "0200"
                       "045d888aeb1cc9119fe808002b104860" "02000000");
}

// A PDU from a header and a body, the way a server writes it.
std::vector<std::uint8_t> pdu(std::uint8_t ptype, std::vector<std::uint8_t> body, std::uint16_t auth_length = 0,
                              std::uint8_t version = 5) {
    // auth_length is written as given and not derived from the body, which lets a test claim more
    // than it sends. Flags 3 mark a whole PDU and the call id is 1.
    std::vector<std::uint8_t> out = {version, 0, ptype, 3, 0x10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    out.insert(out.end(), body.begin(), body.end());
    out[8] = static_cast<std::uint8_t>(out.size());
    out[9] = static_cast<std::uint8_t>(out.size() >> 8);
    out[10] = static_cast<std::uint8_t>(auth_length);
    out[11] = static_cast<std::uint8_t>(auth_length >> 8);
    return out;
}

std::vector<std::uint8_t> bind_ack_body(std::vector<std::uint16_t> results, std::vector<std::uint8_t> auth = {}) {
    // max frags, group 0x1234, secondary address "135\0" (length 4), aligned, results.
    std::vector<std::uint8_t> b = {0xB8, 0x10, 0xB8, 0x10, 0x34, 0x12, 0, 0, 4, 0, '1', '3', '5', 0, 0, 0};
    // The fixed part is 16 bytes, so with the header in front this count sits at offset 32, where
    // parse_bind_ack looks after rounding up.
    b.push_back(static_cast<std::uint8_t>(results.size()));
    b.insert(b.end(), {0, 0, 0});
    // A result is 24 bytes. The parser looks at the first two, so the rest can stay zero.
    for (auto r : results) {
        b.push_back(static_cast<std::uint8_t>(r));
        b.push_back(0);
        b.insert(b.end(), 22, 0);
    }
    // Adds the 8-byte trailer and the token; the caller has to pass the token's length to pdu() as
    // well.
    if (!auth.empty()) {
        b.insert(b.end(), {10, 5, 0, 0, 0, 0, 0, 0});
        b.insert(b.end(), auth.begin(), auth.end());
    }
    return b;
}

TEST(Pdu, ParseBindAck) {
    // The first context is refused with 2 and the second accepted with 0; one accepted context is
    // enough.
    auto both = parse_bind_ack(pdu(12, bind_ack_body({2, 0}, {1, 2, 3}), 3));
    ASSERT_TRUE(both);
    EXPECT_EQ(both->assoc_group_id, 0x1234u);
    EXPECT_EQ(both->max_xmit_frag, 4280);
    EXPECT_EQ(both->max_recv_frag, 4280);
    EXPECT_TRUE(both->accepted);
    EXPECT_EQ(both->auth_value, (std::vector<std::uint8_t>{1, 2, 3}));

    // Type 15, the reply to alter_context, is parsed like a bind_ack. With both contexts refused
    // the parse still succeeds.
    auto rejected = parse_bind_ack(pdu(15, bind_ack_body({2, 2})));
    ASSERT_TRUE(rejected);
    EXPECT_FALSE(rejected->accepted);
    EXPECT_TRUE(rejected->auth_value.empty());

    struct Row {
        const char* what;
        std::vector<std::uint8_t> reply;
        std::string error;
    };
    auto long_auth = pdu(12, bind_ack_body({0}));
    // Claims an auth value of 0x7FFF bytes in a PDU that carries none.
    long_auth[10] = 0xFF;
    long_auth[11] = 0x7F;
    const Row rows[] = {
        {"bind_nak", pdu(13, {0, 0, 0, 0}), "authentication failed: server rejected bind (bind_nak)"},
        {"cut in the secondary address", pdu(12, {0xB8, 0x10, 0xB8, 0x10, 0, 0, 0, 0, 9, 0, '1'}), "decode error: bind_ack underrun"},
        {"auth_length beyond the PDU", long_auth, "decode error: bind_ack underrun"},
        {"short header", std::vector<std::uint8_t>(15, 5), "decode error: short PDU header"},
        {"version 4", pdu(12, bind_ack_body({0}), 0, 4), "decode error: unexpected RPC version 4"},
    };
    for (const auto& row : rows) {
        auto r = parse_bind_ack(row.reply);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(to_string(r.error()), row.error) << row.what;
    }
    // A result list that runs past the PDU is read only as far as it goes.
    auto cut = pdu(12, bind_ack_body({2, 0}));
    // Without its last byte the second result is 23 bytes long and is skipped, so its 0 does not
    // count; the first one is a refusal.
    cut.resize(cut.size() - 1);
    auto partial = parse_bind_ack(cut);
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->accepted);
}

TEST(Pdu, ParseResponse) {
    // The eight bytes between the common header and the stub, which bring a response to its
    // smallest size of 24.
    std::vector<std::uint8_t> body8 = {4, 0, 0, 0, 0, 0, 0, 0};
    // The status sits at offset 24, so a fault needs 28 bytes to carry one. The shorter fault
    // below is still reported as a fault, with status 0.
    auto fault28 = pdu(3, {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0});
    auto fault24 = pdu(3, body8);
    auto resp24 = pdu(2, body8);
    auto resp23 = resp24;
    resp23.pop_back();
    // 24-byte header, 8-byte stub "stubstub" padded by 4, sec_trailer with pad 4, 16-byte signature.
    std::vector<std::uint8_t> signed_body = body8;
    for (char c : std::string("stubstub")) signed_body.push_back(static_cast<std::uint8_t>(c));
    signed_body.insert(signed_body.end(), {0, 0, 0, 0, 10, 5, 4, 0, 0, 0, 0, 0});
    signed_body.insert(signed_body.end(), 16, 0x5A);
    auto signed_resp = pdu(2, signed_body, 16);

    struct Row {
        const char* what;
        std::vector<std::uint8_t> reply;
        std::string error;  // empty: parses
    };
    // The two underflow limits differ. An auth value of 20 in a 24-byte PDU leaves 4 bytes, too
    // few for the trailer; 30 out of 60 leaves 30, which holds a trailer but not the 24-byte
    // header as well.
    const Row rows[] = {
        {"fault of 28 bytes", fault28, "RPC fault 0x00000005"},
        {"fault of 24 bytes", fault24, "RPC fault 0x00000000"},
        {"bind_ack where a response belongs", pdu(12, bind_ack_body({0})), "decode error: unexpected PDU type 12"},
        {"23-byte response", resp23, "decode error: response too short"},
        {"auth value leaving fewer than 8 bytes", pdu(2, body8, 20), "decode error: auth trailer underflow"},
        {"auth value leaving fewer than 32 bytes", pdu(2, signed_body, 30), "decode error: response too short for trailer"},
        {"auth_length beyond the PDU", pdu(2, body8, 400), "decode error: auth trailer underflow"},
        {"24-byte response", resp24, ""},
        {"signed response", signed_resp, ""},
    };
    for (const auto& row : rows) {
        auto r = parse_response(row.reply);
        if (row.error.empty()) {
            EXPECT_TRUE(r) << row.what;
        } else {
            ASSERT_FALSE(r) << row.what;
            EXPECT_EQ(to_string(r.error()), row.error) << row.what;
        }
    }
    // A response that ends after its header is valid and has an empty stub.
    EXPECT_TRUE(parse_response(resp24)->stub.empty());
    auto s = parse_response(signed_resp);
    ASSERT_TRUE(s);
    // Eight bytes of text plus four of padding: the parser reports the padding but leaves it in
    // the stub.
    EXPECT_EQ(s->stub.size(), 12u);
    EXPECT_EQ(s->auth_pad_length, 4);
    // The auth value starts at 60 - 16 = 44, right after the trailer.
    EXPECT_EQ(s->auth_start, signed_resp.size() - 16);
    EXPECT_EQ(hex(s->sec_trailer), "0a05040000000000");
    EXPECT_EQ(s->auth_value.size(), 16u);
}

}  // namespace
}  // namespace wb::io::opc_da::test
