// The binary codec, the NodeId text, data-type names, status names and the JSON conversions,
// as tables of bytes and texts.

#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

using namespace wb;
using namespace wb::io::opcua;
using nlohmann::json;

namespace {

// Tests the OPC UA binary codec and its text and JSON conversions, mostly through tables of input
// and expected result. hx turns readable hex into bytes, UaReader decodes them, and ByteWriter
// with the write functions produces bytes to compare against hex again. Failures are compared by
// their full message, so a change of wording in the library breaks rows here. Many checks also
// look at the reader's position or remaining bytes, because a decoder that reads one byte too many
// or too few would spoil the field that follows.
Bytes hx(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        // Stays -1 for a character that is not a hex digit. Such characters are skipped, so tables
        // may group bytes with as many spaces as they like.
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (v < 0) continue;
        // The first digit of a pair waits in hi until the second arrives: for "2A", hi is 2, v is
        // 10, and 2 * 16 + 10 gives 42. A last digit without a partner is dropped without an
        // error.
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

std::string decode_error(const OpcUaError& e) { return opcua_error_text(e); }

Bytes encode(const Variant& v) {
    ByteWriter w;
    write_variant(w, v);
    return w.take();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Variant bytes

struct VariantRow {
    // One decoding example. The bytes may run on past the value, which is why the number of bytes
    // consumed is stated separately.
    const char* bytes;
    Variant expected;
    std::size_t consumed;
};

TEST(OpcUaVariant, DecodesTheByteExamples) {
    // The low six bits of the first byte are the type, 0x80 marks an array and 0x40 says that
    // dimensions follow. So C6 is an Int32 array with dimensions: 1 type byte, 4 for the count, 8
    // for two values, 4 for the dimension count and 4 for one dimension make 21. The dimensions
    // are read but not kept. A null array (count -1) becomes an empty one, and a Variant directly
    // inside a Variant is unwrapped. Types held as UnsupportedValue keep their raw bytes without
    // the type byte.
    const VariantRow rows[] = {
        {"0C 05 00 00 00 68 65 6C 6C 6F", Variant(std::optional<std::string>("hello")), 10},
        {"0C FF FF FF FF", Variant(std::optional<std::string>()), 5},
        {"80 AA", Variant{}, 1},
        {"86 FF FF FF FF", Variant(VariantArray{6, {}}), 5},
        {"C6 02 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00",
         Variant(VariantArray{6, {Variant(std::int32_t{1}), Variant(std::int32_t{2})}}), 21},
        {"9A 00 00 00 00", Variant(VariantArray{26, {}}), 5},
        {"18 06 2A 00 00 00", Variant(std::int32_t{42}), 6},
        {"01 02", Variant(true), 2},
        {"02 FF", Variant(std::int8_t{-1}), 2},
        {"03 FF", Variant(std::uint8_t{255}), 2},
        {"04 FE FF", Variant(std::int16_t{-2}), 3},
        {"05 FE FF", Variant(std::uint16_t{65534}), 3},
        {"07 FF FF FF FF", Variant(std::uint32_t{0xFFFFFFFF}), 5},
        {"08 FF FF FF FF FF FF FF FF", Variant(std::int64_t{-1}), 9},
        {"09 FF FF FF FF FF FF FF FF", Variant(std::uint64_t{~0ull}), 9},
        {"0A 00 00 C0 3F", Variant(1.5f), 5},
        {"0B 00 00 00 00 00 00 F8 3F", Variant(1.5), 9},
        {"0D 00 80 3E D5 DE B1 9D 01", Variant(DateTime{116444736000000000}), 9},
        {"0E 91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63",
         Variant(Guid{0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}),
         17},
        {"0F 02 00 00 00 01 02", Variant(std::optional<Bytes>(Bytes{1, 2})), 7},
        {"0F FF FF FF FF", Variant(std::optional<Bytes>()), 5},
        {"11 01 02 34 12", Variant(NodeId{2, std::uint32_t{0x1234}}), 5},
        {"13 00 00 34 80", Variant(StatusCode{0x80340000}), 5},
        {"14 01 00 01 00 00 00 61", Variant(QualifiedName{1, "a"}), 8},
        {"15 02 01 00 00 00 74", Variant(LocalizedText{std::nullopt, "t"}), 7},
        {"15 03 02 00 00 00 65 6E 01 00 00 00 74", Variant(LocalizedText{"en", "t"}), 13},
        {"16 01 00 D3 01 01 02 00 00 00 AB CD", Variant(UnsupportedValue{22, hx("01 00 D3 01 01 02 00 00 00 AB CD")}), 12},
        {"12 C0 2A 03 00 00 00 75 72 6E 05 00 00 00",
         Variant(UnsupportedValue{18, hx("C0 2A 03 00 00 00 75 72 6E 05 00 00 00")}), 14},
        {"10 01 00 00 00 78", Variant(UnsupportedValue{16, hx("01 00 00 00 78")}), 6},
        {"17 03 06 07 00 00 00 00 00 34 80", Variant(UnsupportedValue{23, hx("03 06 07 00 00 00 00 00 34 80")}), 11},
        {"19 60 00 00 34 80 00", Variant(UnsupportedValue{25, hx("60 00 00 34 80 00")}), 7},
        {"98 02 00 00 00 06 01 00 00 00 01 01",
         Variant(VariantArray{24, {Variant(std::int32_t{1}), Variant(true)}}), 12},
    };
    for (const auto& row : rows) {
        const Bytes bytes = hx(row.bytes);
        UaReader r(bytes);
        auto v = r.read_variant();
        ASSERT_TRUE(v.has_value()) << row.bytes << ": " << decode_error(v.error());
        EXPECT_EQ(*v, row.expected) << row.bytes;
        // Equal values are not enough: "80 AA" must leave AA unread, and a skipped field such as
        // the array dimensions shows up only in the position.
        EXPECT_EQ(r.pos(), row.consumed) << row.bytes;
    }
}

// The rows are limited to forms that decoding keeps in full. Others could not come back byte for
// byte: "01 02" reads as plain true, a null array reads as an empty one, and a nested scalar
// Variant loses its wrapper.
TEST(OpcUaVariant, WritesBackWhatItReads) {
    const char* rows[] = {
        "0C 05 00 00 00 68 65 6C 6C 6F", "0C FF FF FF FF", "01 01", "02 FF", "04 FE FF", "06 2A 00 00 00",
        "0A 00 00 C0 3F", "0B 00 00 00 00 00 00 F8 3F", "0D 00 80 3E D5 DE B1 9D 01",
        "0F 02 00 00 00 01 02", "11 00 55", "11 01 02 34 12", "11 03 01 00 02 00 00 00 61 62",
        "13 00 00 34 80", "14 01 00 01 00 00 00 61", "15 03 02 00 00 00 65 6E 01 00 00 00 74",
        "16 01 00 D3 01 01 02 00 00 00 AB CD", "17 03 06 07 00 00 00 00 00 34 80", "19 60 00 00 34 80 00",
        "86 02 00 00 00 01 00 00 00 02 00 00 00", "98 02 00 00 00 06 01 00 00 00 01 01", "00",
    };
    for (const char* row : rows) {
        const Bytes bytes = hx(row);
        UaReader r(bytes);
        auto v = r.read_variant();
        ASSERT_TRUE(v.has_value()) << row;
        EXPECT_EQ(encode(*v), bytes) << row;
    }
}

// Input that must fail, with the complete message expected from opcua_error_text.
struct FailRow {
    const char* bytes;
    const char* text;
};

TEST(OpcUaVariant, RefusesMalformedAndHostileInput) {
    // In the messages, "need" is what the current step asks for and "have" is what is left at that
    // point. For the cut string, the type byte and the length are already consumed, so 5 are
    // needed and 3 remain. For the huge array the need is the element count itself, not the count
    // times four. Type 26 is refused as a scalar, although an empty array of type 26 decodes in
    // the table above.
    const FailRow rows[] = {
        {"1A", "decode error: unsupported Variant built-in type id 26"},
        {"3F", "decode error: unsupported Variant built-in type id 63"},
        {"0C 05 00 00 00 68 65 6C", "decode error: unexpected end of buffer (need 5, have 3)"},
        {"0C 02 00 00 00 C3 28", "decode error: invalid UTF-8 string: invalid byte 0xC3 at offset 0"},
        {"11 06", "decode error: unknown NodeId encoding 0x06"},
        {"16 00 00 03", "decode error: unknown ExtensionObject encoding 0x03"},
        // A count of 2^31 - 1 in a short body fails before any room is reserved for it.
        {"86 FF FF FF 7F 01 00", "decode error: unexpected end of buffer (need 2147483647, have 2)"},
        {"06 01 00", "decode error: unexpected end of buffer (need 4, have 2)"},
        {"", "decode error: unexpected end of buffer (need 1, have 0)"},
    };
    for (const auto& row : rows) {
        const Bytes bytes = hx(row.bytes);
        UaReader r(bytes);
        auto v = r.read_variant();
        ASSERT_FALSE(v.has_value()) << row.bytes;
        EXPECT_EQ(decode_error(v.error()), row.text) << row.bytes;
    }
}

TEST(OpcUaVariant, NestingStopsAt32Levels) {
    // 1,000 Variants inside Variants, then 31 (accepted) and 32 levels around an Int32.
    auto nested = [](std::size_t n) {
        // 0x18 is a scalar Variant holding another Variant, so n of them wrap the Int32 42 that is
        // appended next. The innermost Variant counts as a level too: n = 31 makes 32 levels and
        // passes, n = 32 makes 33 and fails.
        Bytes b(n, 0x18);
        b.insert(b.end(), {0x06, 0x2A, 0x00, 0x00, 0x00});
        return b;
    };
    for (std::size_t n : {std::size_t{1000}, std::size_t{32}}) {
        const Bytes deep = nested(n);
        UaReader r(deep);
        auto v = r.read_variant();
        ASSERT_FALSE(v.has_value()) << n;
        EXPECT_EQ(decode_error(v.error()), "decode error: nesting deeper than 32 levels");
    }
    const Bytes ok = nested(31);
    UaReader r(ok);
    auto v = r.read_variant();
    ASSERT_TRUE(v.has_value());
    // All 31 wrappers disappear, and the result equals a plain Int32.
    EXPECT_EQ(*v, Variant(std::int32_t{42}));

    // DiagnosticInfos nested inside each other, and DataValues inside Variants, count alike.
    Bytes diag(1000, 0x40);
    // Each 0x40 announces one inner DiagnosticInfo and the final 0x00 is an empty one. The input
    // is therefore complete, and depth is the only reason for it to fail.
    diag.push_back(0x00);
    UaReader rd(diag);
    auto d = rd.skip_diagnostic_info();
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(decode_error(d.error()), "decode error: nesting deeper than 32 levels");

    Bytes dv;
    // 0x01 is a DataValue with only a value, and 0x17 is a Variant of type 23, which holds a
    // DataValue. Forty pairs exceed the limit even if just one of the two kinds were counted.
    for (int i = 0; i < 40; ++i) dv.insert(dv.end(), {0x01, 0x17});
    dv.push_back(0x00);
    UaReader rv(dv);
    auto x = rv.read_data_value();
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(decode_error(x.error()), "decode error: nesting deeper than 32 levels");
}

// ---------------------------------------------------------------------------------------------
// NodeId, DataValue, structures

TEST(OpcUaNodeIdBinary, ShortestFormAndEveryReadForm) {
    struct Row {
        NodeId id;
        const char* bytes;
    };
    // The writer must pick the shortest form that fits. Namespace 0 with an id up to 255 takes two
    // bytes; a namespace up to 255 with an id up to 65535 takes four; anything larger takes the
    // full numeric form. So 300 becomes 2C 01 in the four-byte form, while namespace 300 needs the
    // full form even for id 1, as the four-byte form has a single byte for the namespace.
    const Row rows[] = {
        {NodeId{0, std::uint32_t{0}}, "00 00"},
        {NodeId{0, std::uint32_t{255}}, "00 FF"},
        {NodeId{0, std::uint32_t{300}}, "01 00 2C 01"},
        {NodeId{2, std::uint32_t{0x1234}}, "01 02 34 12"},
        {NodeId{1, std::uint32_t{70000}}, "02 01 00 70 11 01 00"},
        {NodeId{300, std::uint32_t{1}}, "02 2C 01 01 00 00 00"},
        {NodeId{2, std::string("ab")}, "03 02 00 02 00 00 00 61 62"},
        {NodeId{1, Guid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
         "04 01 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"},
        {NodeId{3, Bytes{0xAB}}, "05 03 00 01 00 00 00 AB"},
    };
    for (const auto& row : rows) {
        // Each row is checked in both directions, since the writer and the reader could otherwise
        // share no common ground.
        ByteWriter w;
        write_node_id(w, row.id);
        EXPECT_EQ(w.data(), hx(row.bytes)) << row.bytes;
        const Bytes bytes = hx(row.bytes);
        UaReader r(bytes);
        auto back = r.read_node_id();
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, row.id);
    }
    // Null string and opaque identifiers read as empty ones; an expanded id drops URI and index.
    const Bytes null_string = hx("03 01 00 FF FF FF FF");
    UaReader rs(null_string);
    EXPECT_EQ(*rs.read_node_id(), (NodeId{1, std::string()}));
    // C1 is the four-byte form (01) with the flags for a namespace URI (80) and a server index
    // (40). Namespace 5 and id 7 are followed by the URI "urn" and index 9. The final FF does not
    // belong to the id and must remain, which shows that the dropped parts were really read over.
    const Bytes expanded = hx("C1 05 07 00 03 00 00 00 75 72 6E 09 00 00 00 FF");
    UaReader re(expanded);
    EXPECT_EQ(*re.read_expanded_node_id(), (NodeId{5, std::uint32_t{7}}));
    EXPECT_EQ(re.remaining(), 1u);
}

// The wire order differs from the order of the mask bits: the source picoseconds (0x10) come
// before the server timestamp (0x08). A reader that followed the bits would take 11 11 as the
// start of the server timestamp, and the check for 2 would fail.
TEST(OpcUaDataValue, MaskSelectsFieldsInWireOrder) {
    // Mask 0x3D: value, source timestamp, source picoseconds, server timestamp, server picoseconds.
    const Bytes bytes = hx("3D 06 07 00 00 00 01 00 00 00 00 00 00 00 11 11 02 00 00 00 00 00 00 00 22 22 FF");
    UaReader r(bytes);
    auto dv = r.read_data_value();
    ASSERT_TRUE(dv.has_value());
    EXPECT_EQ(dv->value, Variant(std::int32_t{7}));
    // The mask has no status bit (0x02), and an absent status reads as 0, which is Good.
    EXPECT_EQ(dv->status, 0u);
    EXPECT_EQ(dv->source_timestamp, 1);
    EXPECT_EQ(dv->server_timestamp, 2);
    EXPECT_EQ(r.remaining(), 1u);

    const Bytes status_only = hx("02 00 00 34 80");
    UaReader rs(status_only);
    auto s = rs.read_data_value();
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->value.empty());
    EXPECT_EQ(s->status, 0x80340000u);

    ByteWriter w;
    write_data_value(w, DataValue{Variant(true), 5, 6, 7});
    write_data_value(w, DataValue{});
    // The writer sends the value alone. Status 5 and timestamps 6 and 7 leave no trace: mask 01,
    // type 01 and true 01 are followed directly by the 00 mask of the empty DataValue.
    EXPECT_EQ(w.data(), hx("01 01 01 00"));
}

TEST(OpcUaStructures, ResponseHeaderAndEndpoints) {
    // timestamp, handle 10, result Good, diagnostics mask 0, stringTable ["x"], additionalHeader.
    const Bytes header = hx("00 00 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 78 00 00 00");
    UaReader r(header);
    auto h = r.read_response_header();
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->request_handle, 10u);
    EXPECT_EQ(h->service_result, 0u);
    // The service's own fields start right after the header, so the string table and the
    // additional header must be consumed to the last byte even though nothing here reads their
    // contents.
    EXPECT_EQ(r.remaining(), 0u);

    // One endpoint written field by field, in the order the reader expects. Each null string
    // stands for an optional text and still takes four bytes, so leaving one out would shift
    // everything after it.
    ByteWriter w;
    write_i32(w, 1);
    write_string(w, std::string_view("opc.tcp://h:4840"));
    write_string(w, std::string_view("urn:s"));
    write_string(w, std::optional<std::string>{});
    write_localized_text(w, LocalizedText{std::nullopt, "S"});
    write_u32(w, 0);
    write_string(w, std::optional<std::string>{});
    write_string(w, std::optional<std::string>{});
    write_i32(w, 1);
    write_string(w, std::string_view("opc.tcp://h:4840"));
    write_byte_string(w, Bytes{1, 2, 3});
    write_u32(w, 1);
    write_string(w, std::string_view("http://opcfoundation.org/UA/SecurityPolicy#None"));
    // This count must match the number of tokens the loop writes, or the reader would take the
    // next string for a token or a token for the next string.
    write_i32(w, 2);
    for (std::uint32_t type : {0u, 1u}) {
        write_string(w, std::string_view(type == 0 ? "anon" : "user"));
        write_u32(w, type);
        // Three null strings complete each token after its policy id and type. The reader has to
        // pass over them to find the second token.
        write_string(w, std::optional<std::string>{});
        write_string(w, std::optional<std::string>{});
        write_string(w, std::optional<std::string>{});
    }
    write_string(w, std::string_view("tp"));
    write_u8(w, 0);
    UaReader re(w.data());
    auto list = re.read_endpoint_descriptions();
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].endpoint_url, "opc.tcp://h:4840");
    EXPECT_EQ((*list)[0].server_certificate, (Bytes{1, 2, 3}));
    EXPECT_EQ((*list)[0].security_mode, 1u);
    ASSERT_EQ((*list)[0].user_identity_tokens.size(), 2u);
    EXPECT_EQ((*list)[0].user_identity_tokens[1].policy_id, "user");
    EXPECT_EQ((*list)[0].user_identity_tokens[1].token_type, 1u);
    // Covers the fields that are not compared one by one, down to the transport profile and the
    // last byte.
    EXPECT_EQ(re.remaining(), 0u);

    // A list count of 2^31 - 1 in a short body.
    const Bytes hostile = hx("FF FF FF 7F 00 00");
    UaReader rh(hostile);
    auto bad = rh.read_endpoint_descriptions();
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(decode_error(bad.error()), "decode error: unexpected end of buffer (need 2147483647, have 2)");
}

// ---------------------------------------------------------------------------------------------
// Request header and response check

namespace {

// Builds a service response: the type id, a header with handle 7 and the given result, and then a
// marker as the body. The string table is null (count -1) and the additional header is an empty
// ExtensionObject, so the header has nothing optional in it.
Bytes response(std::uint32_t type_id, std::uint32_t result) {
    ByteWriter w;
    write_node_id(w, NodeId{0, type_id});
    write_i64(w, 0);
    write_u32(w, 7);
    write_u32(w, result);
    write_u8(w, 0);
    write_i32(w, -1);
    write_extension_object(w, ExtensionObject{});
    // A body value that is easy to recognise. Reading it first proves that the header was consumed
    // exactly.
    write_u32(w, 0xCAFE);
    return w.take();
}

}  // namespace

TEST(OpcUaService, RequestHeaderBytes) {
    ByteWriter w;
    opcua_request_header(w, NodeId{}, 10, 10000);
    // The groups are the null authentication token, the timestamp, handle 10, the diagnostics
    // mask, a null audit id, the timeout and an empty additional header. The timeout 10000 is
    // 0x2710, so it is sent as 10 27 00 00.
    EXPECT_EQ(w.data(), hx("00 00  00 00 00 00 00 00 00 00  0A 00 00 00  00 00 00 00  FF FF FF FF  10 27 00 00  00 00 00"));
}

TEST(OpcUaService, ResponseCheck) {
    const Bytes good = response(634, 0);
    auto ok = opcua_check_response(good, 634);
    ASSERT_TRUE(ok.has_value());
    // A successful check hands back a reader that already stands at the body.
    EXPECT_EQ(*ok->read_u32(), 0xCAFEu);

    struct Row {
        Bytes body;
        const char* text;
    };
    ByteWriter string_type;
    write_node_id(string_type, NodeId{1, std::string("x")});
    // Type 397 counts as a service fault even when its result is 0. With the wanted type, a result
    // other than Good is a fault as well, including Uncertain. A different type is a protocol
    // error, and so is an id that is not numeric in namespace 0. In the last row 7A 02 is 634, so
    // the type matches, but the eight-byte timestamp has just one byte left.
    const Row rows[] = {
        {response(397, 0), "service fault: Good (0x00000000)"},
        {response(397, 0x80340000), "service fault: BadNodeIdUnknown (0x80340000)"},
        {response(634, 0x40000000), "service fault: Uncertain (0x40000000)"},
        {response(676, 0), "protocol error: unexpected response type i=676 (wanted i=634)"},
        {string_type.take(), "protocol error: expected numeric ns=0 NodeId, got ns=1;s=x"},
        {hx("01 00 7A 02 00"), "decode error: unexpected end of buffer (need 8, have 1)"},
    };
    for (const auto& row : rows) {
        auto r = opcua_check_response(row.body, 634);
        ASSERT_FALSE(r.has_value()) << row.text;
        EXPECT_EQ(opcua_error_text(r.error()), row.text);
    }
}

TEST(OpcUaService, ErrorTextsAndSessionErrors) {
    const auto comm = OpcUaError::from_comm(CommError::timeout(1000));
    EXPECT_EQ(opcua_error_text(comm), "comm error: no reply within 1000 ms");
    // A communication error keeps its own kind when it becomes a session error. Protocol errors
    // turn into a message that includes their prefix, and plain messages pass through unchanged.
    EXPECT_EQ(opcua_to_session_error(comm), SessionError(CommError::timeout(1000)));
    EXPECT_EQ(opcua_to_session_error(OpcUaError::protocol("x")), SessionError::message("protocol error: x"));
    EXPECT_EQ(opcua_to_session_error(OpcUaError::message("m")), SessionError::message("m"));
    EXPECT_EQ(opcua_error_text(OpcUaError::service_fault(0x80820000)), "service fault: BadTcpInternalError (0x80820000)");
}

// ---------------------------------------------------------------------------------------------
// NodeId text

TEST(OpcUaNodeIdText, ParsesAndPrints) {
    // The input text, the id it must parse to, and the text printed back, which is often not the
    // input.
    struct Row {
        const char* text;
        NodeId id;
        const char* printed;
    };
    const Guid guid{0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63};
    // Outer blanks are trimmed and ns=0 is left out when printing. After the kind, the rest is
    // taken whole, so "a=b;c" stays a single string id. GUIDs parse in either case, with or
    // without dashes, and print in upper case with dashes. Base64 may contain blanks and may lack
    // padding; in "AQIDB" the last character adds just 6 bits, too few for a byte, and is dropped.
    const Row rows[] = {
        {" ns=2;s=Line1.Speed ", NodeId{2, std::string("Line1.Speed")}, "ns=2;s=Line1.Speed"},
        {"ns=0;i=85", NodeId{0, std::uint32_t{85}}, "i=85"},
        {"i=+7", NodeId{0, std::uint32_t{7}}, "i=7"},
        {"ns=65535;i=4294967295", NodeId{65535, std::uint32_t{4294967295u}}, "ns=65535;i=4294967295"},
        {"s=", NodeId{0, std::string()}, "s="},
        {"s=a=b;c", NodeId{0, std::string("a=b;c")}, "s=a=b;c"},
        {"g=72962b91-fa75-4ae6-8d28-b404dc7daf63", NodeId{0, guid}, "g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
        {"g=72962B91FA754AE68D28B404DC7DAF63", NodeId{0, guid}, "g=72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
        {"b=AQID", NodeId{0, Bytes{1, 2, 3}}, "b=AQID"},
        {"b=AQI=", NodeId{0, Bytes{1, 2}}, "b=AQI="},
        {"b=A Q\tI", NodeId{0, Bytes{1, 2}}, "b=AQI="},
        {"b=AQIDB", NodeId{0, Bytes{1, 2, 3}}, "b=AQID"},
        {"ns=3;b=", NodeId{3, Bytes{}}, "ns=3;b="},
    };
    for (const auto& row : rows) {
        auto id = opcua_parse_node_id(row.text);
        ASSERT_TRUE(id.has_value()) << row.text << ": " << id.error();
        EXPECT_EQ(*id, row.id) << row.text;
        EXPECT_EQ(opcua_node_id_text(*id), row.printed);
    }
    // The wire bytes of a GUID: Data1 reversed, Data2 and Data3 reversed, Data4 in order.
    ByteWriter w;
    write_guid(w, guid);
    EXPECT_EQ(w.data(), hx("91 2B 96 72 75 FA E6 4A 8D 28 B4 04 DC 7D AF 63"));
}

TEST(OpcUaNodeIdText, RefusesBadTexts) {
    struct Row {
        const char* text;
        const char* error;
    };
    // The message quotes the whole text and then the part that failed. The limits are tested just
    // above the largest values: 4294967295 parses in the table above and 4294967296 does not.
    // Blanks are trimmed at the ends alone, so the one after the semicolon becomes part of the
    // kind, and kinds are case-sensitive.
    const Row rows[] = {
        {"  ", "empty NodeId"},
        {"ns=2; i=5", "NodeId \"ns=2; i=5\": unknown id kind \" i=\""},
        {"ns=70000;i=1", "NodeId \"ns=70000;i=1\": invalid namespace \"70000\""},
        {"i=-1", "NodeId \"i=-1\": invalid numeric id \"-1\""},
        {"i=4294967296", "NodeId \"i=4294967296\": invalid numeric id \"4294967296\""},
        {"I=5", "NodeId \"I=5\": unknown id kind \"I=\""},
        {"x", "NodeId \"x\": missing identifier (expected i=/s=/g=/b=)"},
        {"ns=1", "NodeId \"ns=1\": ns= without ';'"},
        {"g={72962B91-FA75-4AE6-8D28-B404DC7DAF63}",
         "NodeId \"g={72962B91-FA75-4AE6-8D28-B404DC7DAF63}\": invalid GUID \"{72962B91-FA75-4AE6-8D28-B404DC7DAF63}\""},
        {"b=AQ*D", "NodeId \"b=AQ*D\": invalid base64 \"AQ*D\""},
    };
    for (const auto& row : rows) {
        auto id = opcua_parse_node_id(row.text);
        ASSERT_FALSE(id.has_value()) << row.text;
        EXPECT_EQ(id.error(), row.error);
    }
}

// ---------------------------------------------------------------------------------------------
// Data types and status codes

TEST(OpcUaNames, DataTypeNames) {
    // Names match regardless of case and outer blanks. Several are aliases whose width is easy to
    // mistake: Int is the 16-bit type 4, whereas DINT and long both give the 32-bit type 6. An
    // unknown or empty name gives no id rather than a default.
    const std::pair<const char*, std::optional<std::uint8_t>> rows[] = {
        {" DINT ", 6}, {"Real", 10}, {"Int", 4}, {"long", 6}, {"LWORD", 9}, {"statuscode", 19},
        {"date", 13},  {"bool", 1},  {"timestamp", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [name, id] : rows) EXPECT_EQ(opcua_data_type_id(name), id) << name;
}

TEST(OpcUaNames, StatusTable) {
    const auto table = opcua_status_table();
    ASSERT_EQ(table.size(), 274u);
    // Strictly ascending codes also rule out duplicates. The size is asserted first, so front and
    // back below have entries to return.
    for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].code, table[i].code);
    // Table entries use the upper 16 bits alone, because the lower half of a status code carries
    // additional flags.
    for (const auto& e : table) EXPECT_EQ(e.code & 0xFFFFu, 0u) << e.name;
    EXPECT_EQ(table.front().name, "Good");
    EXPECT_EQ(table.back().name, "BadTicketInvalid");
    EXPECT_EQ(table.back().code, 0x81200000u);

    // The lower 16 bits are ignored in the lookup, so 0x80340001 still finds BadNodeIdUnknown. A
    // code without an entry falls back to its severity, the top two bits: 0x8FFF0000 gives Bad and
    // 0x40FF0000 gives Uncertain.
    const std::pair<std::uint32_t, const char*> rows[] = {
        {0x80340001, "BadNodeIdUnknown"}, {0x8FFF0000, "Bad"},       {0x00FF0000, "Good"},
        {0x40FF0000, "Uncertain"},        {0x40000000, "Uncertain"}, {0x80000000, "Bad"},
        {0x80820000, "BadTcpInternalError"},
    };
    for (const auto& [code, name] : rows) EXPECT_EQ(opcua_status_name(code), name);
    EXPECT_EQ(opcua_status_text(0x80340000), "BadNodeIdUnknown (0x80340000)");
}

// ---------------------------------------------------------------------------------------------
// Variant -> JSON

TEST(OpcUaJson, VariantToJson) {
    // A DateTime counts 100 ns ticks from 1601 and its JSON counts nanoseconds from 1970, so one
    // tick past 116444736000000000 gives 100. Tick 0 and the largest tick would both leave the
    // 64-bit range after that conversion, and they give null. NaN and infinity give null because
    // JSON has no numbers for them. A null String is null, but a null text inside a QualifiedName
    // or LocalizedText gives an empty string.
    const std::pair<Variant, json> rows[] = {
        {Variant{}, nullptr},
        {Variant(true), true},
        {Variant(std::int8_t{-3}), -3},
        {Variant(std::uint64_t{18446744073709551615ull}), 18446744073709551615ull},
        {Variant(std::nanf("")), nullptr},
        {Variant(INFINITY), nullptr},
        {Variant(2.5), 2.5},
        {Variant(std::optional<std::string>()), nullptr},
        {Variant(std::optional<std::string>("x")), "x"},
        {Variant(DateTime{116444736000000000}), 0},
        {Variant(DateTime{116444736000000001}), 100},
        {Variant(DateTime{0}), nullptr},
        {Variant(DateTime{std::numeric_limits<std::int64_t>::max()}), nullptr},
        {Variant(Guid{0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}),
         "72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
        {Variant(std::optional<Bytes>(Bytes{0, 255})), json::array({0, 255})},
        {Variant(std::optional<Bytes>()), nullptr},
        {Variant(NodeId{2, std::string("a")}), "ns=2;s=a"},
        {Variant(StatusCode{0x80340000}), 0x80340000u},
        {Variant(QualifiedName{3, std::nullopt}), ""},
        {Variant(LocalizedText{"en", std::nullopt}), ""},
        {Variant(VariantArray{6, {Variant(std::int32_t{1}), Variant(std::int32_t{2})}}), json::array({1, 2})},
        {Variant(UnsupportedValue{22, {}}), nullptr},
    };
    for (const auto& [v, expected] : rows) EXPECT_EQ(opcua_variant_to_json(v), expected) << expected.dump();

    EXPECT_EQ(opcua_unsupported_value(Variant(std::int32_t{1})), std::nullopt);
    // The search goes into arrays: one undecoded element is enough to report the whole value. The
    // JSON conversion shows such a value as null, and this text tells the reason.
    EXPECT_EQ(opcua_unsupported_value(Variant(VariantArray{24, {Variant(true), Variant(UnsupportedValue{22, {}})}})),
              "ExtensionObject values are not supported (a structure or other type the client does not decode)");
    EXPECT_EQ(opcua_unsupported_value(Variant(UnsupportedValue{40, {}})),
              "unknown type values are not supported (a structure or other type the client does not decode)");
}

// ---------------------------------------------------------------------------------------------
// JSON -> Variant

struct CoerceRow {
    // One conversion from JSON, given as text so that 1 and 1.0 stay different inputs.
    const char* json_text;
    // False means that the type is inferred from the JSON value; the rows then pass 0 as the type.
    bool known;
    std::uint8_t type;
    std::optional<Variant> expected;  // nullopt: fails with `error`
    const char* error;
};

TEST(OpcUaJson, JsonToVariant) {
    // Without a type, an integer takes the first of Int32, Int64 and UInt64 that holds it, and 1.0
    // becomes a Double. An array without a type is converted as Int32, so [1.5, 2] gives 1 and 2,
    // and ["a"] fails as an integer. Fractions are cut towards zero for integers: 12.9 gives 12.
    // For DateTime they round down: -1 ns becomes the tick before 1970, not the tick at 1970.
    const CoerceRow rows[] = {
        // without a known type
        {"1", false, 0, Variant(std::int32_t{1}), ""},
        {"-2147483648", false, 0, Variant(std::int32_t{-2147483647 - 1}), ""},
        {"3000000000", false, 0, Variant(std::int64_t{3000000000}), ""},
        {"18446744073709551615", false, 0, Variant(std::uint64_t{18446744073709551615ull}), ""},
        {"1.0", false, 0, Variant(1.0), ""},
        {"null", false, 0, Variant{}, ""},
        {"true", false, 0, Variant(true), ""},
        {"\"t\"", false, 0, Variant(std::optional<std::string>("t")), ""},
        {"[1.5, 2]", false, 0, Variant(VariantArray{6, {Variant(std::int32_t{1}), Variant(std::int32_t{2})}}), ""},
        {"[]", true, 11, Variant(VariantArray{11, {}}), ""},
        {"[\"a\"]", false, 0, std::nullopt, "not an integer: \"a\""},
        {"[[1]]", false, 0, std::nullopt, "nested arrays are not supported"},
        {"{\"a\":1}", false, 0, std::nullopt, "cannot infer OPC UA type from JSON {\"a\":1}"},
        // Boolean
        {"1", true, 1, Variant(true), ""},
        {"\"TRUE\"", true, 1, Variant(true), ""},
        {"\"\"", true, 1, Variant(false), ""},
        {"\"0\"", true, 1, Variant(false), ""},
        {"\"yes\"", true, 1, std::nullopt, "not a boolean: \"yes\""},
        {"\"on\"", true, 1, std::nullopt, "not a boolean: \"on\""},
        {"null", true, 1, std::nullopt, "not a boolean: null"},
        // integers, range-checked
        {"255", true, 3, Variant(std::uint8_t{255}), ""},
        {"300", true, 3, std::nullopt, "value 300 is out of range for Byte (0 to 255)"},
        {"-129", true, 2, std::nullopt, "value -129 is out of range for SByte (-128 to 127)"},
        {"70000", true, 4, std::nullopt, "value 70000 is out of range for Int16 (-32768 to 32767)"},
        {"\"0x7FFF\"", true, 4, Variant(std::int16_t{32767}), ""},
        {"-1", true, 7, std::nullopt, "value -1 is out of range for UInt32 (0 to 4294967295)"},
        {"4294967295", true, 19, Variant(StatusCode{4294967295u}), ""},
        {"18446744073709551615", true, 9, Variant(std::uint64_t{18446744073709551615ull}), ""},
        {"18446744073709551615", true, 8, std::nullopt,
         "value 18446744073709551615 is out of range for Int64 (-9223372036854775808 to 9223372036854775807)"},
        {"1e30", true, 9, std::nullopt, "value 1e+30 is out of range for UInt64 (0 to 18446744073709551615)"},
        {"12.9", true, 6, Variant(std::int32_t{12}), ""},
        {"\" 42 \"", true, 6, Variant(std::int32_t{42}), ""},
        {"\"abc\"", true, 6, std::nullopt, "not an integer: \"abc\""},
        {"null", true, 6, std::nullopt, "not an integer: null"},
        // floats
        {"1.5", true, 10, Variant(1.5f), ""},
        {"1e39", true, 10, std::nullopt,
         "value 1e+39 is out of range for Float (-3.4028234663852886e+38 to 3.4028234663852886e+38)"},
        {"\"x\"", true, 11, std::nullopt, "not a number: \"x\""},
        {"true", true, 11, Variant(1.0), ""},
        // strings, dates, others
        {"true", true, 12, Variant(std::optional<std::string>("true")), ""},
        {"null", true, 12, Variant(std::optional<std::string>("")), ""},
        {"{\"a\":[1]}", true, 12, Variant(std::optional<std::string>("{\"a\":[1]}")), ""},
        {"0", true, 13, Variant(DateTime{116444736000000000}), ""},
        {"-1", true, 13, Variant(DateTime{116444735999999999}), ""},
        {"\"9223372036854775808\"", true, 13, std::nullopt,
         "value 9223372036854775808 is out of range for DateTime (-9223372036854775808 to 9223372036854775807 ns since 1970)"},
        {"1", true, 14, std::nullopt, "cannot coerce JSON to OPC UA built-in type id 14 (Guid)"},
        // number texts at full width: the top of UInt64 is neither saturated nor refused
        {"\"18446744073709551615\"", true, 9, Variant(std::uint64_t{18446744073709551615ull}), ""},
        {"\"0xFFFFFFFFFFFFFFFF\"", true, 9, Variant(std::uint64_t{18446744073709551615ull}), ""},
        {"\"18446744073709551616\"", true, 9, std::nullopt,
         "value 18446744073709551616 is out of range for UInt64 (0 to 18446744073709551615)"},
        {"\"99999999999999999999999\"", true, 9, std::nullopt,
         "value 99999999999999999999999 is out of range for UInt64 (0 to 18446744073709551615)"},
        {"\"9223372036854775808\"", true, 8, std::nullopt,
         "value 9223372036854775808 is out of range for Int64 (-9223372036854775808 to 9223372036854775807)"},
        {"\"1e19\"", true, 8, std::nullopt,
         "value 1e19 is out of range for Int64 (-9223372036854775808 to 9223372036854775807)"},
        {"\"-1\"", true, 9, std::nullopt, "value -1 is out of range for UInt64 (0 to 18446744073709551615)"},
    };
    for (const auto& row : rows) {
        // The parser keeps integers and floating-point numbers apart, and large unsigned integers
        // exact. Inference and the range checks at the top of UInt64 depend on that.
        const auto value = json::parse(row.json_text);
        auto v = json_to_variant(value, row.known, row.type);
        // The presence of an expected value decides, not its content: the row for null expects an
        // empty Variant and still counts as a success.
        if (row.expected) {
            ASSERT_TRUE(v.has_value()) << row.json_text << " -> " << opcua_error_text(v.error());
            EXPECT_EQ(*v, *row.expected) << row.json_text << " as " << int(row.type);
        } else {
            ASSERT_FALSE(v.has_value()) << row.json_text << " as " << int(row.type);
            // Conversion errors are of the plain message kind, which is why the expected texts
            // have no prefix such as "decode error:".
            EXPECT_EQ(v.error().kind, OpcUaError::Kind::Message);
            EXPECT_EQ(opcua_error_text(v.error()), row.error);
        }
    }
}
