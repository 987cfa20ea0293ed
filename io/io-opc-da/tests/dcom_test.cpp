// Byte tables for the DCOM layer and the OLE VARIANT codec.

#include "support.hpp"

#include "wirebench/io/opc_da/dcom.hpp"
#include "wirebench/io/opc_da/oaut.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace wb::io::opc_da::test {
namespace {

using Kind = OleVariant::Kind;
using nlohmann::json;

// Gives the encoded bytes of one VARIANT written at offset 0, so the expected dumps in WireBytes
// need no leading alignment padding.
std::vector<std::uint8_t> wire(const OleVariant& v) {
    NdrWriter w;
    write_wire_variant(w, v);
    return w.take();
}

// A wire VARIANT header with the given clSize and vt, then `arm` bytes.
std::vector<std::uint8_t> header(std::uint32_t cl_size, std::uint16_t vt, std::string_view arm_hex = "") {
    NdrWriter w;
    // The size counts 8-byte units and is written as given, never worked out from the arm, so a
    // row can declare a size that disagrees with its data.
    w.u32(cl_size);
    w.u32(0);
    w.u16(vt);
    w.u16(0);
    w.u16(0);
    w.u16(0);
    // The type is written twice: as the 16-bit vt and again as the 32-bit tag of the union. The
    // fixed part is then 4+4+2+6+4 = 20 bytes, which is why the arms in ReadTable start at offset
    // 20, or at 24 when they need 8-byte alignment.
    w.u32(vt);
    w.bytes(unhex(arm_hex));
    return w.take();
}

TEST(OleVariant, EveryKindRoundTrips) {
    // The integers sit near or at the ends of their ranges to catch a lost sign or a narrowed
    // value. The R4 value 1.5 is exact in binary, so going through a 32-bit float leaves it equal.
    // The emoji lies outside the BMP and needs a surrogate pair in UTF-16.
    const OleVariant values[] = {
        OleVariant::of(Kind::Empty),
        OleVariant::of(Kind::Null),
        OleVariant::signed_int(Kind::I1, -5),
        OleVariant::unsigned_int(Kind::UI1, 250),
        OleVariant::signed_int(Kind::I2, -30000),
        OleVariant::unsigned_int(Kind::UI2, 65000),
        OleVariant::signed_int(Kind::I4, -2000000000),
        OleVariant::unsigned_int(Kind::UI4, 4000000000u),
        OleVariant::signed_int(Kind::I8, std::numeric_limits<std::int64_t>::min()),
        OleVariant::unsigned_int(Kind::UI8, std::numeric_limits<std::uint64_t>::max()),
        OleVariant::real(Kind::R4, 1.5),
        OleVariant::real(Kind::R8, -2.25e300),
        OleVariant::boolean(true),
        OleVariant::boolean(false),
        OleVariant::bstr("Grüße \xF0\x9F\x98\x80"),
        OleVariant::bstr(""),
        OleVariant::real(Kind::Date, 45000.25),
        OleVariant::signed_int(Kind::Cy, -123456),
    };
    for (const auto& v : values) {
        // A leading byte shows that the VARIANT is aligned to 8 on both sides.
        NdrWriter w;
        // After this byte the writer has to pad with seven more, so the VARIANT starts at offset
        // 8. The checks on clSize below rely on that offset.
        w.u8(0xAA);
        write_wire_variant(w, v);
        NdrReader r(w.data());
        // The reader has to consume the same leading byte, or it would align from a different
        // position than the writer did.
        r.u8();
        auto back = read_wire_variant(r);
        ASSERT_TRUE(back) << static_cast<int>(v.kind) << ": " << to_string(back.error());
        EXPECT_EQ(*back, v) << static_cast<int>(v.kind);
        EXPECT_EQ(r.remaining(), 0u) << static_cast<int>(v.kind);
        // Two bytes of the little-endian size at offset 8 are enough for the small values in this
        // table.
        const std::uint32_t cl_size = w.data()[8] | w.data()[9] << 8;
        // clSize must be the encoded length rounded up to whole quadwords. A boolean takes 20+2 =
        // 22 bytes, which rounds up to 24, so clSize is 3. The padding is counted but not written,
        // because the reader has nothing left after the value.
        EXPECT_EQ(8 * cl_size, (w.size() - 8 + 7) / 8 * 8) << "clSize of kind " << static_cast<int>(v.kind);
    }
}

TEST(OleVariant, WireBytes) {
    struct Row {
        OleVariant value;
        std::string hex;
    };
    // The I8 row has four zero bytes between the tag and the value, since the 20-byte fixed part
    // must be padded to 24 before an 8-byte arm. The string row adds a pointer, three counts and
    // two UTF-16 units: 20+4+12+4 = 40 bytes, hence clSize 5.
    const Row rows[] = {
        {OleVariant::bstr("ab"), "05000000 00000000 0800 0000 0000 0000 08000000 00000200 02000000 04000000 02000000 61006200"},
        {OleVariant::boolean(true), "03000000 00000000 0b00 0000 0000 0000 0b000000 ffff"},
        {OleVariant::signed_int(Kind::I8, -2), "04000000 00000000 1400 0000 0000 0000 14000000 00000000 feffffffffffffff"},
        {OleVariant::of(Kind::Null), "03000000 00000000 0100 0000 0000 0000 01000000"},
        {OleVariant::unsigned_int(Kind::UI1, 0x7F), "03000000 00000000 1100 0000 0000 0000 11000000 7f"},
    };
    // The expected text passes through unhex and hex again so that its spacing does not matter in
    // the comparison.
    for (const auto& row : rows) EXPECT_EQ(hex(wire(row.value)), hex(unhex(row.hex)));
}

TEST(OleVariant, ReadTable) {
    struct Row {
        std::vector<std::uint8_t> bytes;
        OpcDaResult<OleVariant> expected;
        // Compared just for rows that succeed, so the error rows carry a 0 here that means
        // nothing.
        std::size_t end;  // where the reader stands afterwards
    };
    // Builds a non-null BSTR whose count n is independent of the units supplied, so a row can
    // promise more text than it holds. The text starts at 20+4+12 = 36. The declared 9 quadwords
    // would be 72 bytes, yet the rows end at 40 or 44: a supported type advances by its own
    // contents, not by clSize.
    auto bstr = [](std::string_view units_hex, std::uint32_t n) {
        NdrWriter w;
        w.bytes(header(9, kVtBstr));
        w.u32(0x00020000);
        w.u32(n);
        w.u32(2 * n);
        w.u32(n);
        w.bytes(unhex(units_hex));
        return w.take();
    };
    // An unsupported type ends at clSize times 8, so 6 quadwords end at 48 although 64 bytes are
    // present. Two quadwords are 16 bytes, less than the 20 already read, and must be refused. A
    // boolean of 1 counts as true, not just 0xFFFF. The 0x8000 bit does not change the type,
    // trailing NULs of a string are dropped, and a null string pointer reads as empty text.
    const Row rows[] = {
        // Arrays and by-reference values are skipped by their declared size.
        {[] { auto b = header(6, 0x2005); b.resize(64, 0); return b; }(), OleVariant::unsupported(0x2005), 48},
        {[] { auto b = header(3, 0x4003, "00000000"); return b; }(), OleVariant::unsupported(0x4003), 24},
        {header(2, kVtUnknown), std::unexpected(OpcDaError::decode("VARIANT of VARTYPE 0x000D gives a size (2 quadwords) it cannot have")), 0},
        {[] { auto b = header(4, 14); b.resize(32, 0); return b; }(), OleVariant::unsupported(14), 32},
        {header(3, kVtBool, "0100"), OleVariant::boolean(true), 22},
        {header(3, kVtError, "05400480"), OleVariant::unsigned_int(Kind::UI4, 0x80044005), 24},
        {header(3, kVtInt, "feffffff"), OleVariant::signed_int(Kind::I4, -2), 24},
        {header(3, kVtUint, "feffffff"), OleVariant::unsigned_int(Kind::UI4, 0xFFFFFFFE), 24},
        {header(3, kVtI1, "80"), OleVariant::signed_int(Kind::I1, -128), 21},
        {header(3, 0x0002 | 0x8000, "ffff"), OleVariant::signed_int(Kind::I2, -1), 22},
        {header(3, kVtR4, "0000c03f"), OleVariant::real(Kind::R4, 1.5), 24},
        {bstr("6100620000000000", 4), OleVariant::bstr("ab"), 44},
        {[] { auto b = header(3, kVtBstr); b.insert(b.end(), 4, 0); return b; }(), OleVariant::bstr(""), 24},
        {bstr("00d8", 1), std::unexpected(OpcDaError::decode("invalid UTF-16: unpaired surrogate 0xD800 at unit 0")), 0},
        {bstr("3dd800de", 2), OleVariant::bstr("\xF0\x9F\x98\x80"), 40},
        {bstr("6100", 100), std::unexpected(OpcDaError::decode("NDR underrun: need 200 at 36 of 38")), 0},
        {header(4, kVtR8), std::unexpected(OpcDaError::decode("NDR underrun: need 8 at 24 of 20")), 0},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        NdrReader r(rows[i].bytes);
        auto got = read_wire_variant(r);
        // The whole result is compared, so a failing row must match in its error text too,
        // including the offsets in an underrun message. The reader aligns before it checks: the R8
        // row reports 24 of 20, not 20 of 20.
        EXPECT_EQ(got, rows[i].expected) << "row " << i << (got ? "" : ": " + to_string(got.error()));
        if (got && rows[i].expected) EXPECT_EQ(r.pos(), rows[i].end) << "row " << i;
    }
}

TEST(OleVariant, ToJson) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        OleVariant value;
        json expected;
    };
    // A Date becomes nanoseconds since 1970, which is day 25569, so 25569.5 gives 43200 seconds.
    // In a negative date the fraction still counts forward: -1.25 is 06:00 on day -1, or (-1 +
    // 0.25 - 25569) * 86400 = -2209226400 seconds. Dates out of range clamp to the 64-bit limits
    // and a NaN date gives 0, while a plain real that is not finite gives null. Currency is stored
    // in ten-thousandths.
    const Row rows[] = {
        {OleVariant::of(Kind::Empty), nullptr},
        {OleVariant::unsupported(0x2005), nullptr},
        {OleVariant::signed_int(Kind::I8, -7), -7},
        {OleVariant::unsigned_int(Kind::UI8, 18446744073709551615ull), 18446744073709551615ull},
        {OleVariant::real(Kind::R8, nan), nullptr},
        {OleVariant::real(Kind::R4, std::numeric_limits<double>::infinity()), nullptr},
        {OleVariant::real(Kind::R4, 0.5), 0.5},
        {OleVariant::boolean(false), false},
        {OleVariant::bstr("x"), "x"},
        {OleVariant::real(Kind::Date, 25569.5), 43200000000000},
        {OleVariant::real(Kind::Date, -1.25), -2209226400000000000},
        {OleVariant::real(Kind::Date, 1e300), std::numeric_limits<std::int64_t>::max()},
        {OleVariant::real(Kind::Date, -1e300), std::numeric_limits<std::int64_t>::min()},
        {OleVariant::real(Kind::Date, nan), 0},
        {OleVariant::signed_int(Kind::Cy, 123456), 12.3456},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const json got = ole_variant_to_json(rows[i].value);
        EXPECT_EQ(got, rows[i].expected) << "row " << i << ": " << got.dump();
        // The JSON library treats equal numbers of different types as equal, so 7 and 7.0 would
        // pass the line above. The type is compared on its own to tell integers, unsigned integers
        // and reals apart.
        EXPECT_EQ(got.type(), rows[i].expected.type()) << "row " << i;
    }
}

TEST(OleVariant, FromJson) {
    struct Row {
        json value;
        std::uint16_t canonical;
        // A refusal is plain text that quotes the JSON value and the requested type, so the
        // messages are part of what this table fixes.
        std::expected<OleVariant, std::string> expected;
    };
    auto refused = [](std::string text) { return std::unexpected(std::move(text)); };
    // Integers out of range are refused, not wrapped: 256 does not fit UI1. Fractions are cut off,
    // so 2.9 becomes 2, but currency is rounded: -0.00005 is half a unit and becomes -1. Text is
    // trimmed and may be hexadecimal. With kVtVariant the JSON value picks the type: 7 gives I4,
    // 3000000000 is too large for that and gives I8, and null is refused.
    const Row rows[] = {
        {70000, kVtI2, refused("value 70000 not convertible to VARTYPE 0x0002")},
        {-32768, kVtI2, OleVariant::signed_int(Kind::I2, -32768)},
        {"abc", kVtI4, refused("value \"abc\" not convertible to VARTYPE 0x0003")},
        {" 12 ", kVtI4, OleVariant::signed_int(Kind::I4, 12)},
        {"0x10", kVtUi1, OleVariant::unsigned_int(Kind::UI1, 16)},
        {256, kVtUi1, refused("value 256 not convertible to VARTYPE 0x0011")},
        {-1, kVtUi4, refused("value -1 not convertible to VARTYPE 0x0013")},
        {4294967295u, kVtUint, OleVariant::unsigned_int(Kind::UI4, 4294967295u)},
        {-129, kVtI1, refused("value -129 not convertible to VARTYPE 0x0010")},
        {2.9, kVtI4, OleVariant::signed_int(Kind::I4, 2)},
        {true, kVtI8, OleVariant::signed_int(Kind::I8, 1)},
        {18446744073709551615ull, kVtUi8, OleVariant::unsigned_int(Kind::UI8, 18446744073709551615ull)},
        {18446744073709551615ull, kVtI8, refused("value 18446744073709551615 not convertible to VARTYPE 0x0014")},
        {-1, kVtUi8, refused("value -1 not convertible to VARTYPE 0x0015")},
        {1e30, kVtI8, refused("value 1e+30 not convertible to VARTYPE 0x0014")},
        {nullptr, kVtR8, refused("value null not convertible to VARTYPE 0x0005")},
        {"1.25", kVtR8, OleVariant::real(Kind::R8, 1.25)},
        {0.1, kVtR4, OleVariant::real(Kind::R4, static_cast<double>(0.1f))},
        {12.3456, kVtCy, OleVariant::signed_int(Kind::Cy, 123456)},
        {-0.00005, kVtCy, OleVariant::signed_int(Kind::Cy, -1)},
        {43200000000000, kVtDate, OleVariant::real(Kind::Date, 25569.5)},
        {-2209226400000000000, kVtDate, OleVariant::real(Kind::Date, -1.25)},
        {"text", kVtBstr, OleVariant::bstr("text")},
        {json::array({1, 2}), kVtBstr, OleVariant::bstr("[1,2]")},
        {"true", kVtBool, OleVariant::boolean(true)},
        {" FALSE ", kVtBool, OleVariant::boolean(false)},
        {"", kVtBool, OleVariant::boolean(false)},
        {"2", kVtBool, OleVariant::boolean(true)},
        {0, kVtBool, OleVariant::boolean(false)},
        {"maybe", kVtBool, refused("value \"maybe\" not convertible to VARTYPE 0x000B")},
        {1.5, kVtVariant, OleVariant::real(Kind::R8, 1.5)},
        {7, kVtVariant, OleVariant::signed_int(Kind::I4, 7)},
        {3000000000ll, kVtVariant, OleVariant::signed_int(Kind::I8, 3000000000ll)},
        {true, kVtVariant, OleVariant::boolean(true)},
        {"s", kVtVariant, OleVariant::bstr("s")},
        {nullptr, kVtVariant, refused("value null not convertible to VARTYPE 0x000C")},
        {json::object(), 0, refused("value {} not convertible to VARTYPE 0x0000")},
        // The rule follows the base type; the text shows the type as given, flags and all.
        {70000, 0x2002, refused("value 70000 not convertible to VARTYPE 0x2002")},
        {5, 0x2002, OleVariant::signed_int(Kind::I2, 5)},
    };
    // The index and the JSON text are printed on failure because many rows share the same target
    // type.
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(json_to_ole_variant(rows[i].value, rows[i].canonical), rows[i].expected) << "row " << i << ": " << rows[i].value.dump();
}

// ---------------------------------------------------------------------------------------------
// Object references

// A standard OBJREF whose DUALSTRINGARRAY holds the given units.
std::vector<std::uint8_t> std_objref(std::uint64_t oxid, const Guid& ipid, std::u16string_view units,
                                     std::uint16_t security_offset, std::uint32_t flags = 1) {
    NdrWriter w;
    w.bytes(bytes_of("MEOW"));
    w.u32(flags);
    // The interface id ends at offset 24, the OXID takes 32 to 39, the OID 40 to 47 and the IPID
    // 48 to 63. Tests that cut or patch the result depend on these offsets.
    w.guid(dcom_ids::kIUnknown);
    w.u32(0x1000);
    w.u32(5);
    w.u64(oxid);
    w.u64(0x1122334455667788ull);
    w.guid(ipid);
    // The count is in 16-bit units and sits at byte 64. The security offset follows at 66, also in
    // units and counted from the first unit at byte 68. It is taken from the caller unchecked, so
    // it must agree with the units passed in.
    w.u16(static_cast<std::uint16_t>(units.size()));
    w.u16(security_offset);
    for (char16_t u : units) w.u16(static_cast<std::uint16_t>(u));
    return w.take();
}

// The bytes all differ so that a dump shows the field order. The first three fields are
// little-endian on the wire and the last eight bytes keep their order, which gives 04030201 0605
// 0807 090a and so on.
const Guid kIpid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
// Differs from kIpid so that a reply test can tell the exporter's IPID from the one in the object
// reference.
const Guid kRemUnknownIpid{0xAABBCCDD, 0x1111, 0x2222, {1, 1, 1, 1, 1, 1, 1, 1}};

// "host[49155]" as tower 7, then security binding 10 (NTLM) with an empty principal.
const std::u16string kBindings = std::u16string(u"\x0007host[49155]\0\0\x000a\xffff\0\0", 20);

TEST(ObjRef, ParsesStandardForm) {
    // The security part starts at unit 14: one unit for the tower, 11 for the address, one to end
    // the address and one to end the list.
    const auto bytes = std_objref(0xCAFE, kIpid, kBindings, 14);
    auto ref = objref_parse(bytes);
    ASSERT_TRUE(ref) << to_string(ref.error());
    EXPECT_EQ(ref->iid, dcom_ids::kIUnknown);
    EXPECT_EQ(ref->std_flags, 0x1000u);
    EXPECT_EQ(ref->public_refs, 5u);
    EXPECT_EQ(ref->oxid, 0xCAFEu);
    EXPECT_EQ(ref->oid, 0x1122334455667788ull);
    EXPECT_EQ(ref->ipid, kIpid);
    ASSERT_EQ(ref->string_bindings.size(), 1u);
    EXPECT_EQ(ref->string_bindings[0], (StringBinding{7, "host[49155]"}));
    EXPECT_EQ(ref->security_bindings, std::vector<std::uint16_t>{10});

    // Entries beyond the bytes present are not read; a lone surrogate is replaced.
    auto cut = std_objref(1, kIpid, std::u16string(u"\x0007h\xd800", 3), 3);
    // This is the low byte of the unit count, so the array now claims 200 units while three
    // follow.
    cut[64] = 200;
    auto partial = objref_parse(cut);
    ASSERT_TRUE(partial);
    ASSERT_EQ(partial->string_bindings.size(), 1u);
    // The lone surrogate turns into U+FFFD here, whereas the BSTR reader in ReadTable refuses one.
    // Addresses and values follow different rules.
    EXPECT_EQ(partial->string_bindings[0].address, "h\xEF\xBF\xBD");
}

TEST(ObjRef, Refusals) {
    struct Row {
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    auto flags4 = std_objref(1, kIpid, u"", 0, 4);
    // Forty bytes end right after the OXID, so the fixed part is incomplete.
    auto short40 = std_objref(1, kIpid, u"", 0);
    short40.resize(40);
    // Sixty-six bytes keep the unit count but lose the security offset, so the fixed part parses
    // and the failure comes from the binding array.
    auto short66 = std_objref(1, kIpid, u"", 0);
    short66.resize(66);
    // A signature with nothing after it gives the same error as a wrong signature. The row with
    // flags 4 is otherwise complete, so the flags alone cause its refusal.
    const Row rows[] = {
        {bytes_of("MEOW"), "decode error: bad OBJREF signature"},
        {bytes_of("MEOX\x01\0\0\0"), "decode error: bad OBJREF signature"},
        {flags4, "decode error: unsupported OBJREF flags 0x00000004 (only STANDARD)"},
        {short40, "decode error: OBJREF too short for STDOBJREF"},
        {short66, "decode error: short DUALSTRINGARRAY"},
    };
    for (const auto& row : rows) {
        auto r = objref_parse(row.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(to_string(r.error()), row.error);
    }
}

TEST(ObjRef, OrpcEndpoint) {
    struct Row {
        std::vector<StringBinding> bindings;
        std::optional<OrpcEndpoint> expected;
    };
    // Bindings of other towers are passed over, so the endpoint comes from the first entry with
    // tower 7, and without one there is no endpoint. A port that is missing, not numeric or above
    // 65535 does not discard the host: "srv[70000]" still yields "srv" with no port. A surplus
    // closing bracket is tolerated.
    const Row rows[] = {
        {{{7, "srv[49155]"}}, OrpcEndpoint{"srv", 49155}},
        {{{7, "srv[49155]]"}}, OrpcEndpoint{"srv", 49155}},
        {{{7, "srv"}}, OrpcEndpoint{"srv", std::nullopt}},
        {{{7, "srv[ab]"}}, OrpcEndpoint{"srv", std::nullopt}},
        {{{7, "srv[]"}}, OrpcEndpoint{"srv", std::nullopt}},
        {{{7, "srv[70000]"}}, OrpcEndpoint{"srv", std::nullopt}},
        {{{9, "srv[1]"}}, std::nullopt},
        {{{9, "a[1]"}, {7, "10.0.0.1[1500]"}}, OrpcEndpoint{"10.0.0.1", 1500}},
        {{}, std::nullopt},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(orpc_endpoint(rows[i].bindings), rows[i].expected) << "row " << i;
}

TEST(Orpc, HeadersAndExtensions) {
    NdrWriter w;
    put_orpcthis(w, kIpid);
    // In order: version 5.7 as two 16-bit numbers, flags, a reserved word, the causality id and a
    // null extension pointer. That makes 32 bytes, the length the stub tests skip.
    EXPECT_EQ(hex(w.data()), "05000700" "00000000" "00000000" "0403020106050807090a0b0c0d0e0f10" "00000000");
    // The flags word is 1 here and must still be accepted; it is the second word, the extension
    // pointer, that decides. Non-null extensions are refused in the next case.
    const auto good = unhex("01000000 00000000");
    NdrReader r(good);
    EXPECT_TRUE(get_orpcthat(r));
    const auto ext = unhex("00000000 00000200");
    NdrReader r2(ext);
    EXPECT_EQ(get_orpcthat(r2), std::unexpected(OpcDaError::decode("unexpected ORPCTHAT extensions")));
}

// ---------------------------------------------------------------------------------------------
// Activation

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    // Reads little-endian and does no bounds check, so the caller must know that four bytes exist
    // at the offset. The top byte is widened to unsigned first, because shifting it by 24 as an
    // int could run into the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(Activation, RequestLayout) {
    const Guid clsid{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    const Guid iids[] = {dcom_ids::kIUnknown};
    // The first GUID of the pair ends up in ORPCTHIS, as the dump below shows.
    const auto stub = scm_remote_activation(clsid, iids, "opc-host", {kIpid, kRemUnknownIpid});
    // ORPCTHIS (32), pUnkOuter, the referent, then the interface pointer body.
    EXPECT_EQ(hex(std::span(stub).first(32)), "05000700000000000000000004030201060508070" "90a0b0c0d0e0f1000000000");
    EXPECT_EQ(u32_at(stub, 32), 0u);
    EXPECT_EQ(u32_at(stub, 36), 0x00020000u);
    // The length appears twice, at 40 as the array's maximum count and at 44 as the size field.
    // The body is then padded to a multiple of 4, and the padding is not part of n.
    const std::uint32_t n = u32_at(stub, 40);
    EXPECT_EQ(u32_at(stub, 44), n);
    EXPECT_EQ(stub.size(), 48 + (n + 3) / 4 * 4);
    const auto objref = std::span(stub).subspan(48, n);
    // The signature is followed by flags 4, the custom form of OBJREF. objref_parse accepts just
    // the standard form, so this envelope has a different layout after the first GUID.
    EXPECT_EQ(hex(objref.first(8)), "4d454f5704000000");
    EXPECT_EQ(*guid_from_bytes(objref.subspan(8)), dcom_ids::kIActivationPropertiesIn);
    EXPECT_EQ(*guid_from_bytes(objref.subspan(24)), dcom_ids::kActivationPropertiesIn);
    const auto blob = objref.subspan(48);
    // The envelope's size field is 8 more than the blob, and the blob is in turn 8 more than the
    // total it states, for its leading size and reserved words. activation_reply writes the same
    // relation as total + 16.
    EXPECT_EQ(u32_at(objref, 44), blob.size() + 8);
    const std::uint32_t total = u32_at(blob, 0);
    EXPECT_EQ(total, blob.size() - 8);
    // The serialized header opens with 16 bytes of type serialization header, so its own fields
    // start at 16: the total, the header length, two more words, then the property count at 32.
    const auto header = blob.subspan(8);
    EXPECT_EQ(u32_at(header, 16), total);
    const std::uint32_t header_len = u32_at(header, 20);
    EXPECT_EQ(u32_at(header, 32), 6u);  // properties
    // The size array is the last 6 u32 of the header body (before its padding to 8).
    std::size_t sizes_at = 16 + 20 + 16 + 12 + 4 + 6 * 16 + 4;
    // The header and the six properties must fill the total exactly, with no gap, since each
    // property is found by adding up the sizes before it.
    std::uint32_t sum = header_len;
    std::vector<std::uint32_t> sizes;
    // sizes_at comes to 168: the 16-byte serialization header, five words, a GUID, three pointers,
    // a count, six GUIDs and the count of this array.
    for (int i = 0; i < 6; ++i) sizes.push_back(u32_at(header, sizes_at + 4 * i));
    for (auto s : sizes) sum += s;
    EXPECT_EQ(sum, total);
    EXPECT_EQ(sizes[0], 104u);  // SpecialSystemProperties: 88 bytes and the serialization header
    // InstantiationInfo: its own "this size" field is 88 for one interface, and is its length.
    const auto inst = header.subspan(header_len + sizes[0], sizes[1]);
    // Skips the property's own 16-byte serialization header; the class id is the first field of
    // its body.
    EXPECT_EQ(*guid_from_bytes(inst.subspan(16)), clsid);
    EXPECT_EQ(u32_at(inst, 16 + 16 + 24), 88u);
    EXPECT_EQ(sizes[1], 88u);
}

// Switches for building good and failing replies. The defaults describe a call that succeeded but
// returned a null interface pointer, which the parser must refuse.
struct ReplyParts {
    std::optional<std::vector<std::uint8_t>> interface_ref;
    // The result for the one requested interface, separate from hr below, which is the result of
    // the whole call.
    std::uint32_t interface_hr = 0;
    bool scm = true;
    std::u16string oxid_bindings;
    std::uint16_t oxid_security = 0;
    std::uint32_t hr = 0;
    bool null_properties = false;
};

// An activation reply laid out as the service control manager lays it out.
std::vector<std::uint8_t> activation_reply(const ReplyParts& p) {
    NdrWriter props;
    // The three pointers come first and the arrays they refer to follow in the same order, each
    // behind its own count: interface ids, results, interface pointers. Moving one array without
    // its pointer would break the layout.
    props.u32(1);
    props.unique_pointer();
    props.unique_pointer();
    props.unique_pointer();
    props.u32(1);
    props.guid(dcom_ids::kIUnknown);
    props.u32(1);
    props.u32(p.interface_hr);
    props.u32(1);
    if (p.interface_ref) {
        props.unique_pointer();
        props.u32(static_cast<std::uint32_t>(p.interface_ref->size()));
        props.u32(static_cast<std::uint32_t>(p.interface_ref->size()));
        props.bytes(*p.interface_ref);
    } else {
        // The array still has one element, and that element is null, so the parser meets a missing
        // reference rather than an empty list.
        props.null_pointer();
    }
    NdrWriter scm;
    scm.null_pointer();
    scm.unique_pointer();
    scm.u64(0xFEED);
    scm.unique_pointer();
    scm.guid(kRemUnknownIpid);
    scm.u32(0);
    scm.u16(5);
    scm.u16(7);
    // The count is written twice: as the 32-bit maximum count of the array, then as the array's
    // own 16-bit count.
    scm.u32(static_cast<std::uint32_t>(p.oxid_bindings.size()));
    scm.u16(static_cast<std::uint16_t>(p.oxid_bindings.size()));
    scm.u16(p.oxid_security);
    for (char16_t u : p.oxid_bindings) scm.u16(static_cast<std::uint16_t>(u));

    std::vector<std::vector<std::uint8_t>> properties;
    std::vector<Guid> ids;
    // The id and the body are left out together. Both lists must stay in step, because the header
    // pairs ids with sizes by position.
    if (p.scm) {
        properties.push_back(ndr_type_serialize(scm.data()));
        ids.push_back(dcom_ids::kScmReplyInfo);
    }
    properties.push_back(ndr_type_serialize(props.data()));
    ids.push_back(dcom_ids::kPropsOutInfo);

    NdrWriter h;
    // The first two words are placeholders for the total and the header length, which are not
    // known until the header has been serialized.
    h.u32(0);
    h.u32(0);
    h.u32(0);
    h.u32(2);
    h.u32(static_cast<std::uint32_t>(ids.size()));
    h.guid(Guid{});
    h.unique_pointer();
    h.unique_pointer();
    h.null_pointer();
    h.u32(static_cast<std::uint32_t>(ids.size()));
    for (const auto& id : ids) h.guid(id);
    h.u32(static_cast<std::uint32_t>(ids.size()));
    for (const auto& prop : properties) h.u32(static_cast<std::uint32_t>(prop.size()));
    auto header = ndr_type_serialize(h.data());
    std::uint32_t total = static_cast<std::uint32_t>(header.size());
    for (const auto& prop : properties) total += static_cast<std::uint32_t>(prop.size());
    // Writes both sizes over the placeholders, low byte first. They sit at 16 and 20, behind the
    // serialization header, and both values include that header. Overwriting in place keeps the
    // header's length, so the total stays right.
    for (int i = 0; i < 4; ++i) {
        header[16 + i] = static_cast<std::uint8_t>(total >> (8 * i));
        header[20 + i] = static_cast<std::uint8_t>(header.size() >> (8 * i));
    }
    NdrWriter objref;
    objref.bytes(bytes_of("MEOW"));
    objref.u32(4);
    objref.guid(dcom_ids::kIActivationPropertiesOut);
    objref.guid(dcom_ids::kActivationPropertiesOut);
    objref.u32(0);
    objref.u32(total + 16);
    objref.u32(total);
    objref.u32(0);
    objref.bytes(header);
    for (const auto& prop : properties) objref.bytes(prop);

    NdrWriter w;
    // These two words are the ORPCTHAT: no flags and no extensions.
    w.u32(0);
    w.u32(0);
    if (p.null_properties) {
        w.null_pointer();
    } else {
        w.unique_pointer();
        w.u32(static_cast<std::uint32_t>(objref.size()));
        w.u32(static_cast<std::uint32_t>(objref.size()));
        w.bytes(objref.data());
        // The HRESULT that closes the stub has to start on a multiple of 4, whatever the length of
        // the body.
        w.align(4);
    }
    w.u32(p.hr);
    return w.take();
}

TEST(Activation, ReplyFindsInterfaceExporterAndPort) {
    // The reference carries only a security binding; the exporter's bindings carry the port.
    ReplyParts parts;
    // The first unit is 0, so the list of string bindings is empty and the security part starts at
    // unit 1.
    parts.interface_ref = std_objref(0xFEED, kIpid, std::u16string(u"\0\x000a\xffff\0\0", 5), 1);
    // The literal is split after the tower id because a hex escape takes every hex digit that
    // follows it; joined, it would swallow the "10" of the address.
    parts.oxid_bindings = std::u16string(u"\x0007" u"10.1.2.3[1500]\0\0\x000a\xffff\0\0", 22);
    parts.oxid_security = 17;
    auto result = scm_parse_activation_reply(activation_reply(parts));
    ASSERT_TRUE(result) << to_string(result.error());
    EXPECT_EQ(result->oxid, 0xFEEDu);
    EXPECT_EQ(result->rem_unknown_ipid, kRemUnknownIpid);
    EXPECT_EQ(result->reference.ipid, kIpid);
    // The reference had no address of its own, so this endpoint can come just from the bindings in
    // ScmReplyInfo, which the parser adds to the reference.
    EXPECT_EQ(orpc_endpoint(result->reference.string_bindings), (OrpcEndpoint{"10.1.2.3", 1500}));

    // A reference that names its own port keeps it in front.
    parts.interface_ref = std_objref(0xFEED, kIpid, std::u16string(u"\x0007h[99]\0\0\0", 9), 8);
    result = scm_parse_activation_reply(activation_reply(parts));
    ASSERT_TRUE(result);
    // The exporter's bindings are still in this reply, with port 1500. Order decides, as
    // orpc_endpoint takes the first usable entry.
    EXPECT_EQ(orpc_endpoint(result->reference.string_bindings), (OrpcEndpoint{"h", 99}));

    // Without ScmReplyInfo the IRemUnknown IPID stays zero.
    parts.scm = false;
    result = scm_parse_activation_reply(activation_reply(parts));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rem_unknown_ipid, Guid{});
}

TEST(Activation, ReplyFailures) {
    struct Row {
        std::vector<std::uint8_t> stub;
        std::string error;
    };
    ReplyParts denied;
    denied.null_properties = true;
    denied.hr = 0x80070005;
    ReplyParts null_ok;
    null_ok.null_properties = true;
    ReplyParts iface_failed;
    iface_failed.interface_hr = 0x80040154;
    ReplyParts no_iface;
    ReplyParts whole_failed;
    // The reference is well formed, so the row shows that a failed call is reported even when an
    // interface came back.
    whole_failed.interface_ref = std_objref(1, kIpid, u"", 0);
    whole_failed.hr = 0x80004005;
    ReplyParts bad_ref;
    bad_ref.interface_ref = std_objref(1, kIpid, u"", 0, 2);
    auto truncated = activation_reply(whole_failed);
    truncated.resize(120);
    // A failure code takes precedence over what is missing: null properties give E_ACCESSDENIED if
    // the call failed and a decode error if it succeeded. In the last row the body should hold
    // 56+112+72+144 = 384 bytes from offset 20, after the ORPCTHAT, a pointer and two counts. The
    // limit is 116, not 120, since the last four bytes are kept for the HRESULT.
    const Row rows[] = {
        {{1, 2, 3}, "decode error: create-instance stub too short"},
        {activation_reply(denied), "HRESULT 0x80070005 (E_ACCESSDENIED)"},
        {activation_reply(null_ok), "decode error: null ppActProperties"},
        {activation_reply(iface_failed), "HRESULT 0x80040154 (REGDB_E_CLASSNOTREG)"},
        {activation_reply(no_iface), "decode error: no interface OBJREF in activation reply"},
        {activation_reply(whole_failed), "HRESULT 0x80004005 (E_FAIL)"},
        {activation_reply(bad_ref), "decode error: unsupported OBJREF flags 0x00000002 (only STANDARD)"},
        {truncated, "decode error: NDR underrun: need 384 at 20 of 116"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto r = scm_parse_activation_reply(rows[i].stub);
        ASSERT_FALSE(r) << "row " << i;
        EXPECT_EQ(to_string(r.error()), rows[i].error) << "row " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// RemQueryInterface

std::vector<std::uint8_t> qi_reply(std::optional<std::uint32_t> result_hr, std::uint32_t hr) {
    // No value for result_hr makes the result pointer null, which differs from a result that
    // carries a failure code. The second argument is the HRESULT of the call itself.
    NdrWriter w;
    w.u32(0);
    w.u32(0);
    if (!result_hr) {
        w.null_pointer();
    } else {
        w.unique_pointer();
        w.u32(1);
        w.align(8);
        w.u32(*result_hr);
        w.u32(0);
        w.u32(5);
        w.u64(0xFEED);
        w.u64(0xBEEF);
        w.guid(kIpid);
    }
    w.u32(hr);
    return w.take();
}

TEST(RemQueryInterface, RequestAndOutcomes) {
    const auto stub = rem_query_interface_stub(kRemUnknownIpid, kIpid, dcom_ids::kIRemUnknown);
    // Behind the 32 bytes of ORPCTHIS come the IPID, 5 references to request and a 16-bit count of
    // 1. Two bytes of padding precede the array's 32-bit count and the interface id.
    EXPECT_EQ(hex(std::span(stub).subspan(32)),
              "0403020106050807090a0b0c0d0e0f10" "05000000" "0100" "0000" "01000000" "3101000000000000c000000000000046");

    // The reply holds no interface ids, so the parser needs the list that was asked for, and the
    // id in the outcome is taken from it.
    const Guid asked[] = {dcom_ids::kIRemUnknown};
    auto ok = qi_outcome(parse_rem_query_interface_reply(qi_reply(0, 0), asked));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->iid, dcom_ids::kIRemUnknown);
    EXPECT_EQ(ok->ipid, kIpid);
    EXPECT_EQ(ok->oxid, 0xFEEDu);
    EXPECT_EQ(ok->oid, 0xBEEFu);
    EXPECT_EQ(ok->public_refs, 5u);

    struct Row {
        std::vector<std::uint8_t> stub;
        std::string error;
    };
    // Byte 12 is the low byte of the result count, after 8 bytes of ORPCTHAT and the pointer. It
    // now claims 255 results of 48 bytes, which is the 12240 in the last row, and the parser must
    // refuse it before reading any.
    auto lying = qi_reply(0, 0);
    lying[12] = 0xFF;  // a count far beyond the stub
    // The wording tells the two failures apart: "hr=" is the code of the single interface and
    // "HRESULT" that of the whole call. A null result is an error of its own even when the call
    // succeeded.
    const Row rows[] = {
        {qi_reply(0x80004002, 0), "OPC DA QueryInterface: hr=0x80004002"},
        {qi_reply(std::nullopt, 0), "OPC DA QueryInterface: empty result"},
        {qi_reply(std::nullopt, 0x80004002), "OPC DA QueryInterface: HRESULT 0x80004002"},
        {{0, 0}, "OPC DA QueryInterface: decode error: QI stub too short"},
        {lying, "OPC DA QueryInterface: decode error: NDR underrun: need 12240 at 16 of 64"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        auto r = qi_outcome(parse_rem_query_interface_reply(rows[i].stub, asked));
        ASSERT_FALSE(r) << "row " << i;
        EXPECT_EQ(to_string(r.error()), rows[i].error) << "row " << i;
    }
}

}  // namespace
}  // namespace wb::io::opc_da::test
