// Byte tables of the S7p encodings: VLQ, scalars, values, objects, addresses, headers, and the
// received values that must go back to the PLC byte for byte.

#include "wirebench/io/siemens_plus/s7p.hpp"
#include "wirebench/io/siemens_plus/transport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wb::io::siemens_plus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pairs up hex digits and skips every other character, so the spaces in the tables are only for
// reading. A single digit left at the end is dropped.
Bytes hex(std::string_view text) {
    Bytes out;
    int nibble = -1;
    for (char c : text) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

// Gives f a fresh writer, so an expectation sees only the bytes of that one call.
template <class F>
Bytes written(F f) {
    ByteWriter w;
    f(w);
    return w.take();
}

// Each byte holds seven bits, highest group first, with the top bit set on all but the last. 300
// is 2 * 128 + 44, which gives 82 2C; 32 bits need five bytes, the first with only four bits of
// value.
TEST(S7pVlq, WritesTheShortestFormsAndReadsThemBack) {
    struct Case {
        std::uint32_t v;
        const char* bytes;
    };
    for (const Case& c : {Case{0, "00"}, Case{127, "7F"}, Case{128, "81 00"}, Case{300, "82 2C"},
                          Case{0xFFFFFFFFu, "8F FF FF FF 7F"}}) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(written([&](ByteWriter& w) { vlq_write_u32(w, c.v); }), hex(c.bytes));
        Bytes b = hex(c.bytes);
        PlusReader r(b);
        EXPECT_EQ(vlq_read_u32(r), c.v);
        // The position shows that the reader took exactly the bytes the writer made, which a
        // correct value alone would not prove.
        EXPECT_EQ(r.pos(), b.size());
    }
    // The reader stops after five bytes whatever the fifth says.
    Bytes five = hex("8F FF FF FF FF 01");
    // The five bytes give 0F 7F 7F 7F 7F, which fills 32 bits. The fifth still has its top bit
    // set, yet the 01 behind it stays unread.
    PlusReader r(five);
    EXPECT_EQ(vlq_read_u32(r), 0xFFFFFFFFu);
    EXPECT_EQ(r.pos(), 5u);
}

// Unlike the 32-bit form, small values get a leading 80, so 5 is 80 05. Eight groups of seven bits
// reach up to 2^56 - 1. Above that a ninth byte holds eight full bits, and 8 * 7 + 8 makes 64;
// this is why 2^56 ends in a whole 00 byte and the largest value in FF.
TEST(S7pVlq, U64UsesTwoBytesAtLeastAndNineAboveFiftySixBits) {
    struct Case {
        std::uint64_t v;
        const char* bytes;
    };
    for (const Case& c : {Case{0, "80 00"}, Case{5, "80 05"}, Case{128, "81 00"},
                          Case{(std::uint64_t{1} << 56) - 1, "FF FF FF FF FF FF FF 7F"},
                          Case{std::uint64_t{1} << 56, "80 C0 80 80 80 80 80 80 00"},
                          Case{~std::uint64_t{0}, "FF FF FF FF FF FF FF FF FF"}}) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(written([&](ByteWriter& w) { vlq_write_u64(w, c.v); }), hex(c.bytes));
        Bytes b = hex(c.bytes);
        PlusReader r(b);
        EXPECT_EQ(vlq_read_u64(r), c.v);
        EXPECT_EQ(r.pos(), b.size());
    }
}

TEST(S7pReader, AShortReadNamesWhereItStartedAndMovesNothing) {
    Bytes b = hex("01 02 03");
    PlusReader r(b);
    ASSERT_TRUE(r.u16());
    // One byte is left where four are needed. The error names offset 2, where the read began, and
    // the position stays there.
    auto v = r.u32();
    ASSERT_FALSE(v);
    EXPECT_EQ(to_string(v.error()), "unexpected end of buffer at offset 2");
    EXPECT_EQ(r.pos(), 2u);
    // Both bytes announce another one, so the missing third byte is at offset 2. For a VLQ the
    // error names the byte that is missing, not the start of the number.
    Bytes cut = hex("81 82");
    PlusReader r2(cut);
    EXPECT_EQ(vlq_read_u32(r2).error(), PlusError::unexpected_end(2));
}

// The prefix tells which layer failed; a closed connection has no detail to add.
TEST(S7pError, Texts) {
    EXPECT_EQ(to_string(PlusError::from_comm(CommError::timeout(1000))), "comm error: no reply within 1000 ms");
    EXPECT_EQ(to_string(PlusError::closed()), "connection closed");
    EXPECT_EQ(to_string(PlusError::protocol("x")), "protocol error: x");
    EXPECT_EQ(to_string(PlusError::tls("y")), "tls error: y");
}

// Values read from bytes: the JSON they give, and the same bytes when written back.
TEST(S7pValue, ReadsEachShapeAndWritesItBackUnchanged) {
    struct Case {
        const char* bytes;
        const char* json;
    };
    // A value starts with a flags byte and a type byte. The type sets the form of the content: 00
    // 03 12 34 has two fixed bytes, 4660, while 00 04 82 2C has a VLQ, 300. With flags 10 or 20 a
    // count comes first, and with 40 the content is pairs of key and value, ended by a 00 key.
    const Case cases[] = {
        {"00 01 01", "true"},
        {"00 02 FF", "255"},
        {"00 03 12 34", "4660"},
        {"00 04 82 2C", "300"},
        {"00 05 80 05", "5"},
        {"00 06 FF", "-1"},
        {"00 07 80 00", "-32768"},
        {"00 08 8F FF FF FF 7F", "-1"},
        {"00 09 FF FF FF FF FF FF FF FF FF", "-1"},
        {"00 0A 7F", "127"},
        {"00 0B 00 10", "16"},
        {"00 0C 00 00 01 00", "256"},
        {"00 0D 00 00 00 00 00 00 00 02", "2"},
        {"00 0E 3F C0 00 00", "1.5"},
        {"00 0E 7F C0 00 00", "null"},
        {"00 0F 40 04 00 00 00 00 00 00", "2.5"},
        {"00 10 00 00 00 00 00 00 00 07", "7"},
        {"00 11 FF FF FF FF FF FF FF FF FF", "-1"},
        {"00 12 80 C3 C9 01", "2160314625"},
        {"00 13 81 00", "128"},
        {"00 14 05 02 AB CD", "[171,205]"},
        {"00 15 03 C3 A9 61", "\"\u00e9a\""},
        {"00 15 02 FF 61", "\"\ufffda\""},
        {"10 07 02 00 05 FF FF", "[5,-1]"},
        {"20 01 01 00", "[false]"},
        {"40 02 03 07 00", "[7]"},
        {"00 00", "null"},
        {"00 17 00 00 00 05 01 00 03 00 02 00", "null"},
        {"00 17 90 00 00 01 00 00 00 00 00 00 00 00 88 00 09 02 AA BB", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Bytes b = hex(c.bytes);
        PlusReader r(b);
        auto v = s7p_read_pvalue(r);
        ASSERT_TRUE(v) << to_string(v.error());
        EXPECT_EQ(r.pos(), b.size());
        // The JSON can hold less than the value: NaN and structs become null, an invalid UTF-8
        // byte becomes U+FFFD, and a sparse array loses its keys.
        EXPECT_EQ(pvalue_to_json(*v), nlohmann::json::parse(c.json));
        // Writing must still return the received bytes, so a PValue has to keep what the JSON
        // leaves out. For 00 15 02 FF 61 the FF must come back as FF, not as the encoded
        // replacement character.
        EXPECT_EQ(written([&](ByteWriter& w) { s7p_write_pvalue(w, *v); }), b);
    }
}

TEST(S7pValue, RefusedShapesAndCodes) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    // Codes that are not known at all are told apart from known types in a shape that is not
    // supported. In the count case, 85 00 is 5 * 128 = 640, more than the two bytes left, so the
    // array is refused at its count. The blob in the last case announces five bytes at offset 4
    // but has one.
    const Case cases[] = {
        {"00 16", "protocol error: unsupported PValue shape: type Variant flags None"},
        {"00 19", "protocol error: unsupported PValue shape: type S7String flags None"},
        {"10 17", "protocol error: unsupported PValue shape: type Struct flags Array"},
        {"10 00", "protocol error: unsupported PValue shape: type Null flags Array"},
        {"00 18", "protocol error: unknown EDataType 0x18"},
        {"00 1A", "protocol error: unknown EDataType 0x1a"},
        {"01 01", "protocol error: unknown EDataTypeFlags 0x01"},
        {"00 03 01", "unexpected end of buffer at offset 2"},
        {"10 02 85 00 01 02", "protocol error: array count 640 at offset 2 exceeds the 2 bytes left"},
        {"00 14 00 05 01", "unexpected end of buffer at offset 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Bytes b = hex(c.bytes);
        PlusReader r(b);
        auto v = s7p_read_pvalue(r);
        ASSERT_FALSE(v);
        EXPECT_EQ(to_string(v.error()), c.text);
    }
}

TEST(S7pValue, StructNestingIsBounded) {
    // Struct members that are structs, one level deeper each time.
    auto nested = [](std::size_t levels) {
        Bytes b;
        // One level is flags 00, type 17, a four-byte number and the member key 01; the member's
        // value is the next level.
        for (std::size_t i = 0; i < levels; ++i) b.insert(b.end(), {0x00, 0x17, 0x00, 0x00, 0x00, 0x05, 0x01});
        // The innermost value is a plain Bool, and then one 00 per level ends that level's member
        // list.
        b.insert(b.end(), {0x00, 0x01, 0x01});
        for (std::size_t i = 0; i < levels; ++i) b.push_back(0x00);
        return b;
    };
    // The bound is 32. 31 structs around the Bool pass and 32 do not, so the Bool counts as a
    // level too.
    Bytes ok = nested(kMaxNesting - 1);
    PlusReader r(ok);
    EXPECT_TRUE(s7p_read_pvalue(r));
    Bytes deep = nested(kMaxNesting);
    PlusReader r2(deep);
    auto v = s7p_read_pvalue(r2);
    ASSERT_FALSE(v);
    EXPECT_EQ(to_string(v.error()), "protocol error: values nested deeper than 32 levels");
}

TEST(S7pScalar, WritingFollowsTheTypeNotTheValue) {
    struct Case {
        EDataType type;
        ScalarValue v;
        const char* bytes;
    };
    // The type alone sets the form on the wire. A value of a kind the type does not take is
    // written as that type's zero or empty form: a double given for Real becomes four 00 bytes,
    // and an integer given for Bool becomes 00. Integers are cut to the width, so 0x1234567890 as
    // DWord keeps 34 56 78 90. True becomes 1 for UInt but 0 for Int, and Variant writes nothing.
    const Case cases[] = {
        {EDataType::Bool, true, "01"},
        {EDataType::Bool, std::uint64_t{1}, "00"},
        {EDataType::Int, true, "00 00"},
        {EDataType::UInt, true, "00 01"},
        {EDataType::Int, std::int64_t{-1}, "FF FF"},
        {EDataType::DInt, std::int64_t{-1}, "8F FF FF FF 7F"},
        {EDataType::UDInt, std::int64_t{-1}, "8F FF FF FF 7F"},
        {EDataType::DWord, std::uint64_t{0x1234567890}, "34 56 78 90"},
        {EDataType::LInt, std::int64_t{-1}, "FF FF FF FF FF FF FF FF FF"},
        {EDataType::Real, 1.5f, "3F C0 00 00"},
        {EDataType::Real, 1.5, "00 00 00 00"},
        {EDataType::LReal, std::string("x"), "00 00 00 00 00 00 00 00"},
        {EDataType::Blob, std::int64_t{1}, "00 00"},
        {EDataType::WString, std::int64_t{1}, "00"},
        {EDataType::WString, std::string("\u00e9a"), "03 C3 A9 61"},
        {EDataType::Variant, std::int64_t{1}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(written([&](ByteWriter& w) { s7p_write_scalar(w, static_cast<std::uint8_t>(c.type), c.v); }), hex(c.bytes));
    }
}

TEST(S7pValue, BuiltValuesWriteFlagsTypeAndContent) {
    // These values are built in code, not read, and must give the same bytes as their two
    // counterparts in the read table. The flags have to fit the content: SparseArray goes with
    // SparseEntries, and Array with a vector of scalars.
    PValue sparse{std::nullopt, SparseEntries{{3, ScalarValue(std::uint64_t{7})}}, EDataTypeFlags::SparseArray, 0x02};
    EXPECT_EQ(written([&](ByteWriter& w) { s7p_write_pvalue(w, sparse); }), hex("40 02 03 07 00"));
    PValue arr{std::nullopt, std::vector<ScalarValue>{std::int64_t{5}, std::int64_t{-1}}, EDataTypeFlags::Array, 0x07};
    EXPECT_EQ(written([&](ByteWriter& w) { s7p_write_pvalue(w, arr); }), hex("10 07 02 00 05 FF FF"));
}

TEST(S7pObject, WritesAndReadsNestedObjects) {
    PObject child{211, 255, 0, 0, {}, {}};
    PObject top{211, 287, 0, 0, {{300, PValue{std::nullopt, ScalarValue(std::uint64_t{0x80C3C901}), EDataTypeFlags::None, 0x12}}}, {child}};
    Bytes b = written([&](ByteWriter& w) { s7p_write_object(w, top); });
    // A1 opens an object, followed by 211 in four bytes, the class id as a VLQ (287 is 2 * 128 +
    // 31, so 82 1F) and two zeros. A3 brings an attribute, here id 300 as 82 2C and then its
    // value. The child is a complete object inside its parent, so the two A2 at the end close the
    // child first and then the parent.
    EXPECT_EQ(b, hex("A1 00 00 00 D3 82 1F 00 00 A3 82 2C 00 12 80 C3 C9 01 A1 00 00 00 D3 81 7F 00 00 A2 A2"));
    PlusReader r(b);
    // s7p_read_object expects to start behind the opening tag, so the caller takes the A1 first.
    ASSERT_EQ(r.u8(), 0xA1);
    auto o = s7p_read_object(r);
    ASSERT_TRUE(o) << to_string(o.error());
    EXPECT_EQ(r.pos(), b.size());
    ASSERT_EQ(o->attributes.size(), 1u);
    EXPECT_EQ(pvalue_to_json(o->attributes[0].second), 0x80C3C901u);
    ASSERT_EQ(o->children.size(), 1u);
    EXPECT_EQ(o->children[0].class_id, 255u);
    // A 00 tag also ends an object.
    Bytes zero = hex("00 00 00 01 02 00 00 00");
    // These bytes also begin behind the A1: a four-byte number, class id 2, two zeros and the
    // closing 00.
    PlusReader r2(zero);
    EXPECT_TRUE(s7p_read_object(r2));
}

TEST(S7pObject, RefusedTags) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    // Each case starts behind the A1 with seven header bytes. The 0x55 is byte 12, but the message
    // says 13 because the position is taken after the tag has been read. In the last case the
    // attribute's value is missing at offset 9.
    const Case cases[] = {
        {"00 00 00 01 02 00 00 AB", "protocol error: object tag 0xab (type/name list) not supported until browse phase"},
        {"00 00 00 01 02 00 00 A7", "protocol error: object tag 0xa7 (type/name list) not supported until browse phase"},
        {"00 00 00 01 02 00 00 AC", "protocol error: object tag 0xac (type/name list) not supported until browse phase"},
        {"00 00 00 01 02 00 00 A3 01 00 01 01 55", "protocol error: unexpected object tag 0x55 at offset 13"},
        {"00 00 00 01 02 00 00 A3 01", "unexpected end of buffer at offset 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Bytes b = hex(c.bytes);
        PlusReader r(b);
        auto o = s7p_read_object(r);
        ASSERT_FALSE(o);
        EXPECT_EQ(to_string(o.error()), c.text);
    }
    // Objects nested past the bound.
    Bytes deep = hex("00 00 00 01 02 00 00");
    // Each A1 opens a child inside the one before, so the outer object and 32 children make 33
    // levels. None is closed: the bound must stop the reader before it runs out of bytes, which
    // would give another error.
    for (std::size_t i = 0; i < kMaxNesting; ++i) {
        Bytes more = hex("A1 00 00 00 01 02 00 00");
        deep.insert(deep.end(), more.begin(), more.end());
    }
    PlusReader r(deep);
    EXPECT_EQ(to_string(s7p_read_object(r).error()), "protocol error: values nested deeper than 32 levels");
}

TEST(S7pAddress, ItemAddressAndQualifier) {
    ItemAddress a{0, 0x8A0E0001, 0x9F6, {0xA}};
    // The numbers are written as VLQs: 0x9F6 is 19 * 128 + 118, so 93 76. The 02 in front of it is
    // no field of the address; the writer adds it.
    EXPECT_EQ(written([&](ByteWriter& w) { s7p_write_item_address(w, a); }), hex("00 88 D0 B8 80 01 02 93 76 0A"));
    EXPECT_EQ(written([&](ByteWriter& w) { s7p_write_object_qualifier(w); }),
              hex("00 00 04 E8 89 69 00 12 00 00 00 00 89 6A 00 13 00 89 6B 00 04 00 00"));
    // Equal addresses must hash alike to work as keys in a hash container. For the longer address
    // only inequality is tested, since two different addresses may share a hash.
    ItemAddress b = a;
    EXPECT_EQ(ItemAddressHash{}(a), ItemAddressHash{}(b));
    b.lids.push_back(1);
    EXPECT_NE(a, b);
}

TEST(S7pHeaders, RequestAndResponseHeaders) {
    // The code 05B3 takes two bytes, the 1 two bytes and the 0 four, and the 30 comes last: 14
    // bytes with the 31 and the zero pairs between.
    EXPECT_EQ(written([&](ByteWriter& w) { s7p_write_request_header(w, 0x05B3, 1, 0, 0x30); }),
              hex("31 00 00 05 B3 00 00 00 01 00 00 00 00 30"));
    // The leading 02 is the version byte that plus_extract_frame puts before the body, so response
    // readers start with it. The result is the code in 05 42.
    Bytes ok = hex("02 32 00 00 05 42 00 00");
    PlusReader r(ok);
    EXPECT_EQ(s7p_read_response_header(r), 0x0542);
    // Only the opcode differs: 31 opens a request, so a request read as a response is refused.
    Bytes bad = hex("02 31 00 00 05 42 00 00");
    PlusReader r2(bad);
    EXPECT_EQ(to_string(s7p_read_response_header(r2).error()), "protocol error: expected response opcode 0x32, got 0x31");
}

TEST(S7pHeaders, SetResponseListsItemErrorsInOrder) {
    // Behind the eight header bytes and 00 03 34 comes the return value 80 12, then pairs of item
    // number and error: 03 with 80 05 and 01 with 81 00. A 00 ends the list, and one more byte
    // follows it.
    Bytes b = hex("02 32 00 00 05 42 00 00 00 03 34 80 12 03 80 05 01 81 00 00 07");
    PlusReader r(b);
    auto s = s7p_read_set_response(r);
    ASSERT_TRUE(s) << to_string(s.error());
    EXPECT_EQ(s->return_value, 0x12u);
    ASSERT_EQ(s->errors.size(), 2u);
    // Item 3 stays ahead of item 1: the list keeps the order received and is not sorted.
    EXPECT_EQ(s->errors[0], std::make_pair(3u, std::uint64_t{5}));
    EXPECT_EQ(s->errors[1], std::make_pair(1u, std::uint64_t{128}));
    // Without the last byte the response is refused, even though the error list itself is
    // complete.
    Bytes cut(b.begin(), b.end() - 1);
    PlusReader r2(cut);
    EXPECT_FALSE(s7p_read_set_response(r2));
}

// The fixed byte strings of the link set-up and the session's first request.
TEST(S7pGolden, ConnectionRequestTlsStartAndCreateObject) {
    EXPECT_EQ(plus_connection_request(),
              hex("03 00 00 24 1F E0 00 00 00 01 00 C0 01 0A C1 02 06 00 C2 10 53 49 4D 41 54 49 43 2D 52 4F 4F 54 2D 48 4D 49"));
    // Two lengths are nested here: 00 21 counts the whole packet of 33 bytes, while 00 12 counts
    // only the 18 bytes between the frame's header and its trailer.
    EXPECT_EQ(plus_tls_start_packet(),
              hex("03 00 00 21 02 F0 80 72 01 00 12 31 00 00 05 B3 00 00 00 01 00 00 00 00 30 00 00 00 00 72 01 00 00"));
    EXPECT_EQ(plus_create_object_body(),
              hex("31 00 00 04 CA 00 00 00 02 00 00 01 20 36 00 00 01 1D 00 08 00 00 00 00 00 A1 00 00 00 D3 82 1F 00 00 "
                  "A3 82 2C 00 12 80 C3 C9 01 A1 00 00 00 D3 81 7F 00 00 A2 A2 00 00 00 00"));
    // The parts are 14 bytes of header, 4 for the number behind it, 3 for the value, 4 zeros, 29
    // for the two objects and 4 zeros.
    EXPECT_EQ(plus_create_object_body().size(), 58u);
    EXPECT_EQ(s7plus_frame(2, hex("AA BB")), hex("72 02 00 02 AA BB 72 02 00 00"));
}

TEST(S7pFrame, CutsOneFrameFromTheReceivedBytes) {
    struct Case {
        const char* bytes;
        std::optional<const char*> body;  // none: more bytes needed
        const char* error = "";
    };
    // The second case has its full body of 16 bytes but only three of the four trailer bytes, 23
    // of 24, so it must wait. The third shows that the trailer is counted and not compared. In the
    // fourth, a second frame follows, and only the first is returned.
    const Case cases[] = {
        {"72 02 00", std::nullopt},
        {"72 02 00 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 72 02 00", std::nullopt},
        {"72 02 00 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 99 99 99 99",
         "02 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
        {"72 03 00 01 AA 72 03 00 00 72 03 00 01 BB", "03 AA"},
        {"72 FE 00 00", std::nullopt, "protocol error: S7p system-event PDUs not supported"},
        {"72 04 00 00", std::nullopt, "protocol error: invalid S7p protocol version 0x04"},
        {"72 00 00 00", std::nullopt, "protocol error: invalid S7p protocol version 0x00"},
        {"03 00 00 07", std::nullopt, "protocol error: expected S7p PDU marker 0x72, got 0x03"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto cut = plus_extract_frame(hex(c.bytes));
        // An empty error text marks a case that must not fail. It either has a body to compare or
        // must report that more bytes are needed, which is a success without a value.
        if (*c.error) {
            ASSERT_FALSE(cut);
            EXPECT_EQ(to_string(cut.error()), c.error);
        } else if (c.body) {
            ASSERT_TRUE(cut && *cut);
            EXPECT_EQ(**cut, hex(*c.body));
        } else {
            ASSERT_TRUE(cut);
            EXPECT_FALSE(*cut);
        }
    }
}

// The server's choice of TLS version, from its first record.
TEST(S7pTls, ServerHelloVersion) {
    // 64 hex digits make 32 bytes, the fixed length of the random field in a hello.
    const std::string random(64, '1');
    // The record holds 0x36 = 54 bytes: the type, a three-byte length and 0x32 = 50 bytes of body.
    // The key share 00 33 stands before 00 2B, so the version is found only if the reader steps
    // over other extensions.
    const std::string hello13 = "16 03 03 00 36 02 00 00 32 03 03 " + random + " 00 13 01 00 00 0A 00 33 00 00 00 2B 00 02 03 04";
    // This hello ends behind its compression byte, so the version comes from the old field, 03 03.
    const std::string hello12 = "16 03 03 00 2A 02 00 00 26 03 03 " + random + " 00 C0 2B 00";
    struct Case {
        std::string bytes;
        std::optional<std::uint16_t> version;  // none: more bytes needed
        const char* error = "";
    };
    // Record type 15 is an alert and gives 0. Cutting three characters takes off the last byte, so
    // the record is incomplete. The two errors are message type 01, which is no ServerHello, and a
    // length of 00 01 00 = 256 where only two bytes follow.
    const Case cases[] = {
        {hello13, std::uint16_t{0x0304}},
        {hello12, std::uint16_t{0x0303}},
        {"15 03 03 00 02 02 28", std::uint16_t{0}},
        {"16 03 03", std::nullopt},
        {hello13.substr(0, hello13.size() - 3), std::nullopt},
        {"16 03 03 00 04 01 00 00 00", std::nullopt, "the PLC's first TLS handshake message is no readable ServerHello"},
        {"16 03 03 00 06 02 00 01 00 03 03", std::nullopt, "the PLC's first TLS handshake message is no readable ServerHello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto v = plus_server_hello_version(hex(c.bytes));
        if (*c.error) {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error(), c.error);
        } else {
            ASSERT_TRUE(v) << v.error();
            EXPECT_EQ(*v, c.version);
        }
    }
}

}  // namespace
}  // namespace wb::io::siemens_plus
