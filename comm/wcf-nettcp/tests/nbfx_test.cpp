// Binary XML: records, typed texts, dictionaries, the session header and the writer, as tables.

#include "wirebench/wcf/nbfx.hpp"
#include "wirebench/wcf/testing/fake_service.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wb::wcf {
namespace {

using B = std::vector<std::uint8_t>;

// Lets a table row put a literal record header in front of a long payload.
B cat(std::initializer_list<B> parts) {
    B out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Only the characters, with no length, so the expected bytes beside it must spell out the length
// themselves.
B str_bytes(std::string_view s) { return B(s.begin(), s.end()); }

// Session strings get the odd ids in order of appending: the first is id 1, the second id 3. Even
// ids belong to the static dictionary.
SessionDictionary dict_of(std::initializer_list<std::string> strings) {
    SessionDictionary d;
    for (const auto& s : strings) d.append(s);
    return d;
}

// Decodes a text record `bytes` (type byte first) inside <a>...</a> and returns the text event.
std::string render(const B& record, const SessionDictionary& dict = {}) {
    // The three bytes in front open element a, so the record under test starts at position 3 and
    // its text becomes the second event. A record that also ends the element adds a third event,
    // which is ignored.
    B body = cat({{0x40, 0x01, 'a'}, record});
    auto r = parse_nbfx_report(body, dict);
    EXPECT_EQ(r.error, "") << ::testing::PrintToString(record);
    // Without this check a failed parse would index past the end. The marker makes the row fail on
    // a readable mismatch instead.
    if (r.events.size() < 2 || r.events[1].kind != XmlEvent::Kind::Text) return "<no text>";
    return std::string(r.events[1].value);
}

// The counterpart of render for records that must fail. Only the start event may survive, and the
// reported position is the record's type byte, 3, even when the fault lies deeper inside the
// record.
std::string render_error(const B& record, const SessionDictionary& dict = {}) {
    B body = cat({{0x40, 0x01, 'a'}, record});
    auto r = parse_nbfx_report(body, dict);
    EXPECT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.error_pos, 3u);
    return r.error;
}

TEST(NbfxStaticDictionary, HoldsTheNamedStringsAndNothingElse) {
    // Pins the total, so an entry added to the static table fails here until the number is
    // updated.
    EXPECT_EQ(static_dictionary_entries().size(), 196u);
    const std::pair<std::uint32_t, std::string> named[] = {
        {0, "mustUnderstand"},
        {2, "Envelope"},
        {4, "http://www.w3.org/2003/05/soap-envelope"},
        {14, "Body"},
        {598, "xmlns"},
        {886, "nil"},
        {962, "http://schemas.xmlsoap.org/soap/envelope/"},
        {162, ""},
    };
    for (const auto& [id, s] : named) {
        auto* got = static_dictionary_string(id);
        // A null pointer is how an unknown id is reported, so this must hold before the string is
        // read.
        ASSERT_NE(got, nullptr) << id;
        EXPECT_EQ(*got, s) << id;
    }
    // Even ids inside the range and past its end, plus the odd id 3, which the static table does
    // not hold. All must give null, not a neighbouring string.
    for (std::uint32_t id : {244u, 254u, 332u, 964u, 1000u, 3u}) EXPECT_EQ(static_dictionary_string(id), nullptr) << id;
}

TEST(NbfxReader, RecordTable) {
    // Ids 1 and 3, used by the row on session dictionary names.
    const auto d = dict_of({"first", "second"});
    struct Case {
        const char* what;
        B body;
        std::vector<XmlEvent> events;
    };
    // An odd text type is the even one plus an end element: 0x99 is 0x98 with the end included.
    // Inside an attribute that end is not reported. Types with a built-in prefix letter count up
    // from a: elements run from 0x5E for a to 0x77 for z, attributes with dictionary names start
    // at 0x0C, and those with inline names end at 0x3F for z. Dictionary element 0x56 is thus
    // prefix s.
    const Case cases[] = {
        {"empty body", {}, {}},
        {"short element with text and end", {0x40, 0x01, 'a', 0x99, 0x02, 'h', 'i'},
         {start_element("", "a"), text("hi"), end_element()}},
        {"even chars8 gives text only", {0x40, 0x01, 'a', 0x98, 0x01, 'x', 0x01},
         {start_element("", "a"), text("x"), end_element()}},
        {"attribute with odd text type gives no end", {0x40, 0x01, 'a', 0x04, 0x01, 'n', 0x99, 0x01, 'v'},
         {start_element("", "a"), attribute("", "n", "v")}},
        {"comment is skipped", {0x02, 0x02, 'h', 'i', 0x40, 0x01, 'a', 0x01}, {start_element("", "a"), end_element()}},
        {"element with prefix", {0x41, 0x01, 'p', 0x01, 'e'}, {start_element("p", "e")}},
        {"dictionary elements", {0x42, 0x02, 0x43, 0x01, 'p', 0x0E, 0x56, 0x08}, {start_element("", "Envelope"), start_element("p", "Body"), start_element("s", "Header")}},
        {"session dictionary names", {0x42, 0x01, 0x42, 0x03}, {start_element("", "first"), start_element("", "second")}},
        {"prefix elements", {0x5E, 0x01, 'x', 0x77, 0x01, 'y'}, {start_element("a", "x"), start_element("z", "y")}},
        {"attributes of every kind",
         {0x05, 0x01, 'p', 0x01, 'n', 0x98, 0x00, 0x06, 0x00, 0x80, 0x07, 0x01, 'q', 0x02, 0x82, 0x0C, 0x0E, 0x86, 0x3F,
          0x01, 'm', 0xA8},
         {attribute("p", "n", ""), attribute("", "mustUnderstand", "0"), attribute("q", "Envelope", "1"),
          attribute("a", "Body", "true"), attribute("z", "m", "")}},
        {"xmlns of every kind",
         {0x08, 0x01, 'u', 0x09, 0x01, 's', 0x01, 'v', 0x0A, 0x04, 0x0B, 0x01, 'a', 0x06},
         {xmlns("", "u"), xmlns("s", "v"), xmlns("", "http://www.w3.org/2003/05/soap-envelope"),
          xmlns("a", "http://www.w3.org/2005/08/addressing")}},
        {"invalid utf-8 in a name is replaced", {0x40, 0x02, 'a', 0xFF}, {start_element("", "a\xEF\xBF\xBD")}},
    };
    for (const auto& c : cases) {
        // The report form returns the error next to the events, so a row cannot pass on a correct
        // list that was cut short.
        auto r = parse_nbfx_report(c.body, d);
        EXPECT_EQ(r.error, "") << c.what;
        EXPECT_EQ(r.events, c.events) << c.what;
    }
}

TEST(NbfxReader, TypedTexts) {
    // Ids 1 and 3 have strings. Id 5 has none, which one row below relies on.
    const auto d = dict_of({"s0", "s1"});
    struct Case {
        B record;
        std::string text;
    };
    // Numbers are little-endian: 78 56 34 12 is 0x12345678 = 305419896. In a UUID the first three
    // groups are byte-swapped and the last eight bytes are not. Floating-point values are written
    // without an exponent, so 1e20 gets all its zeros. Decimal, date and time span values are not
    // converted, only tagged with their raw content. An unknown session id gives a placeholder
    // with its index, (5 - 1) / 2 = 2, while an unknown static id is an error. The UTF-16 pair
    // D83D DE00 becomes one four-byte UTF-8 character.
    const Case cases[] = {
        {{0x80}, "0"},
        {{0x82}, "1"},
        {{0x84}, "false"},
        {{0x86}, "true"},
        {{0x88, 0xFF}, "-1"},
        {{0x8A, 0x00, 0x80}, "-32768"},
        {{0x8C, 0x78, 0x56, 0x34, 0x12}, "305419896"},
        {{0x8E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, "9223372036854775807"},
        {{0x90, 0x00, 0x00, 0x80, 0x3F}, "1"},                             // 1.0f
        {{0x90, 0x00, 0x00, 0x80, 0x7F}, "inf"},
        {{0x90, 0x00, 0x00, 0xC0, 0x7F}, "NaN"},
        {{0x92, 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}, "0.1"},
        {{0x92, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, "-0"},
        {{0x92, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0xFF}, "-inf"},
        {{0x92, 0x40, 0x8C, 0xB5, 0x78, 0x1D, 0xAF, 0x15, 0x44}, "100000000000000000000"},  // 1e20
        {{0x92, 0x48, 0xAF, 0xBC, 0x9A, 0xF2, 0xD7, 0x7A, 0x3E}, "0.0000001"},              // 1e-7
        {{0x94, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255}, "decimal:000102030405060708090a0b0c0d0eff"},
        {{0x96, 0, 0, 0, 0, 0, 0, 0, 0}, "datetime:0"},
        {{0x98, 0x02, 'h', 'i'}, "hi"},
        {{0x9A, 0x03, 0x00, 'a', 'b', 'c'}, "abc"},
        {{0x9C, 0x01, 0x00, 0x00, 0x00, 'z'}, "z"},
        {{0x9E, 0x00}, ""},
        {{0x9E, 0x03, 'a', 'b', 'c'}, "YWJj"},
        {{0xA0, 0x01, 0x00, 0xFF}, "/w=="},
        {{0xA2, 0x02, 0x00, 0x00, 0x00, 0xFF, 0xEE}, "/+4="},
        {{0xA8}, ""},
        {{0xAA, 0x03}, "s1"},
        {{0xAA, 0x05}, "__session_dict_2"},
        {{0xAA, 0xA2, 0x01}, ""},  // id 162
        {{0xAC, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
         "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"},
        {{0xB0, 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
         "urn:uuid:00112233-4455-6677-8899-aabbccddeeff"},
        {{0xAE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "timespan:-1"},
        {{0xB2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
        {{0xB4, 0x00}, "false"},
        {{0xB4, 0x07}, "true"},
        {{0xB6, 0x03, 'h', 0x00, 'x'}, "h"},  // odd last byte consumed and ignored
        {{0xB8, 0x04, 0x00, 0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
        {{0xBC, 0x01, 0x02}, "Envelope"},
    };
    // render checks for an empty error itself, so only the text is left to compare.
    for (const auto& c : cases) EXPECT_EQ(render(c.record, d), c.text) << ::testing::PrintToString(c.record);
}

// Each row fails inside one record. render_error then checks that the start element before it was
// kept and nothing of the failing record was added.
TEST(NbfxReader, FailuresEndTheListBeforeTheFailingRecord) {
    const auto d = dict_of({"s0"});
    struct Case {
        B record;
        std::string error;
    };
    // In the messages on text tokens, base is the token with its lowest bit cleared: 0xA7 gives
    // 0xA6. The static key is F4 01 = 0x74 + 128 = 244, one of the gaps in the table. A fifth
    // integer byte with its high bit set is an overflow, not a wait for more, because a body is
    // parsed as a whole. UTF-16 halves that stand alone are refused, a high one (D800) as well as
    // a low one (DC00).
    const Case cases[] = {
        {{0x03}, "XML Error: Unknown NBFX token 0x03 at pos 3"},
        {{0x78}, "XML Error: Unknown NBFX token 0x78 at pos 3"},
        {{0x00}, "XML Error: Unknown NBFX token 0x00 at pos 3"},
        {{0x40, 0x05, 'a'}, "XML Error: Need 5 bytes, only 1 remain"},
        {{0x88}, "XML Error: Unexpected end of NBFX buffer"},
        {{0x8C, 0x01}, "XML Error: Need 4 bytes, only 1 remain"},
        {{0x9A, 0x01}, "XML Error: Unexpected end of NBFX buffer"},
        {{0xA0, 0x01}, "XML Error: Need 2 bytes, only 1 remain"},
        {{0x42, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "XML Error: Multi-byte int overflow in NBFX"},
        {{0xAA, 0xF4, 0x01}, "XML Error: Unknown static dict key 244"},
        {{0xA4}, "XML Error: Unknown text token 0xA4 (base=0xA4)"},
        {{0xA7}, "XML Error: Unknown text token 0xA7 (base=0xA6)"},
        {{0xBA}, "XML Error: Unknown text token 0xBA (base=0xBA)"},
        {{0xBF}, "XML Error: Unknown text token 0xBF (base=0xBE)"},
        {{0xB6, 0x02, 0x00, 0xD8}, "XML Error: Invalid UTF-16 in NBFX: unpaired surrogate found at unit 0"},
        {{0xB8, 0x02, 0x00, 0x00, 0xDC}, "XML Error: UTF-16 error: unpaired surrogate found at unit 0"},
        {{0x04, 0x01, 'n', 0x03}, "XML Error: Unknown text token 0x03 (base=0x02)"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_error(c.record, d), c.error) << ::testing::PrintToString(c.record);
}

// parse_nbfx returns no error value: it keeps the events before the failure and writes the
// diagnosis to stderr, so the text has to be captured to be checked.
TEST(NbfxReader, ArrayAsThirdRecordKeepsTheFirstTwoAndReports) {
    const B body{0x40, 0x01, 'a', 0x98, 0x01, 'x', 0x03, 0x01};
    ::testing::internal::CaptureStderr();
    auto events = parse_nbfx(body, {});
    // Ends the capture. It has to happen before the next capture starts, as only one can be active
    // at a time.
    const std::string diag = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(events, (std::vector<XmlEvent>{start_element("", "a"), text("x")}));
    // Position 6 follows three bytes of element and three of text. The body is so short that the
    // dump shows all eight bytes.
    EXPECT_EQ(diag,
              "[nbfx] parse error at pos 6 (token=0x03): XML Error: Unknown NBFX token 0x03 at pos 6\n"
              "  bytes 0x0000..0x0008: 40 01 61 98 01 78 03 01 \n");

    ::testing::internal::CaptureStderr();
    // An empty body is valid: no events and no diagnosis.
    EXPECT_TRUE(parse_nbfx(B{}, {}).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(NbfxSessionHeader, Table) {
    struct Case {
        const char* what;
        B payload;
        // Dictionary content before the call, in order of appending.
        std::vector<std::string> before;
        // Dictionary content afterwards. In the failing rows it equals before.
        std::vector<std::string> after;
        // What is left of the payload behind the header, that is, the binary XML itself.
        B body;
        std::string error;
    };
    // The leading size counts the bytes of the entries, their length bytes included: x and yz take
    // 2 + 3 = 5. The size is checked against the payload before an entry is read, and buf_len in
    // that message counts the size byte too. Entries are added all or none: x is complete in the
    // truncated row, yet the dictionary stays empty. Adding it would shift the ids of all later
    // strings.
    const Case cases[] = {
        {"size 0 returns the rest", {0x00, 0x40, 0x01, 'a'}, {}, {}, {0x40, 0x01, 'a'}, ""},
        {"strings are appended", {0x05, 0x01, 'x', 0x02, 'y', 'z', 0x56}, {"p"}, {"p", "x", "yz"}, {0x56}, ""},
        // Repeats go in again, so the ids stay those the sender counts.
        {"repeats are appended", {0x04, 0x01, 'x', 0x01, 'x'}, {"x"}, {"x", "x", "x"}, {}, ""},
        {"empty payload", {}, {}, {}, {}, "Framing Error: Empty binary-session payload"},
        {"header too large", {0x05, 0x01, 'x'}, {"p"}, {"p"}, {}, "Framing Error: Binary-session header too large: dict_size=5, buf_len=3"},
        {"truncated size", {0x80}, {}, {}, {}, "Framing Error: Truncated mbint in session header"},
        {"size overflow", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {}, {}, {}, "Framing Error: mbint overflow in session header"},
        {"entry truncated, nothing added", {0x04, 0x01, 'x', 0x05, 'y'}, {}, {}, {}, "Framing Error: Session dict entry truncated"},
        {"entry length truncated", {0x03, 0x01, 'x', 0x80}, {}, {}, {}, "Framing Error: Truncated mbint in session header"},
        {"entry not utf-8", {0x04, 0x01, 'x', 0x01, 0xFF}, {}, {}, {}, "Framing Error: Session dict UTF-8 error: invalid utf-8 sequence at index 0"},
    };
    for (const auto& c : cases) {
        SessionDictionary d;
        for (const auto& s : c.before) d.append(s);
        auto r = parse_session_header(d, c.payload);
        if (c.error.empty()) {
            // The streamed part is evaluated only when the assertion fails, so error() is not
            // called on a successful result.
            ASSERT_TRUE(r.has_value()) << c.what << ": " << to_string(r.error());
            EXPECT_EQ(*r, c.body) << c.what;
        } else {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(to_string(r.error()), c.error) << c.what;
        }
        // Checked on both paths, so a failed header is also shown to leave the dictionary as it
        // was.
        EXPECT_EQ(d.strings(), c.after) << c.what;
    }
}

TEST(NbfxSessionHeader, DictionaryOverItsCapFailsTheRead) {
    SessionDictionary d;
    // Leaves room for one byte, so the two-byte entry ab below goes over the limit although the
    // header itself is well formed.
    d.append(std::string(SessionDictionary::kMaxTotalBytes - 1, 'x'));
    auto r = parse_session_header(d, B{0x03, 0x02, 'a', 'b'});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WcfErrorKind::FramingError);
    // Still only the first string: the refused entry was not added.
    EXPECT_EQ(d.size(), 1u);
}

TEST(NbfxWriter, Primitives) {
    struct Case {
        const char* what;
        B got;
        B want;
    };
    // Runs one writer on an empty buffer and returns the bytes, so each row can hold its result as
    // a plain value.
    auto w = [](auto fn) {
        B out;
        fn(out);
        return out;
    };
    // Lengths around the format's limits: 255 is the largest one-byte length, 256 the first that
    // needs more, and 70000 does not fit 16 bits.
    const std::string t255(255, 'x'), t256(256, 'x'), t200(200, 'x'), t70k(70000, 'x');
    // Names and strings use the 7-bit length, so 200 is C8 01 = 0x48 + 128. Text records use a
    // plain length of fixed width, so 255 is a single FF. At 256 the two text writers differ:
    // write_chars_text moves to the 16-bit form 0x9A, while write_text_end_element goes straight
    // to the 32-bit form 0x9D. 70000 is 0x00011170, stored low byte first. Prefix s is the 19th
    // letter: 0x5E + 18 = 0x70 for elements, 0x26 + 18 = 0x38 for attributes.
    const Case cases[] = {
        {"string of 200 bytes", w([&](B& o) { write_nbfx_string(o, t200); }), cat({{0xC8, 0x01}, str_bytes(t200)})},
        {"end element", w([](B& o) { write_end_element(o); }), {0x01}},
        {"short element", w([](B& o) { write_short_element(o, "ab"); }), {0x40, 0x02, 'a', 'b'}},
        {"prefix element s", w([](B& o) { write_prefix_element(o, 's', "B"); }), {0x70, 0x01, 'B'}},
        {"short attribute", w([](B& o) { write_short_attribute(o, "n", "1"); }), {0x04, 0x01, 'n', 0x98, 0x01, '1'}},
        {"xmlns attribute", w([](B& o) { write_xmlns_attribute(o, "a", "u"); }), {0x09, 0x01, 'a', 0x01, 'u'}},
        {"prefix attribute s", w([](B& o) { write_prefix_attribute(o, 's', "m", "1"); }), {0x38, 0x01, 'm', 0x98, 0x01, '1'}},
        {"short xmlns", w([](B& o) { write_short_xmlns(o, "u"); }), {0x08, 0x01, 'u'}},
        {"text+end 255", w([&](B& o) { write_text_end_element(o, t255); }), cat({{0x99, 0xFF}, str_bytes(t255)})},
        {"text+end 256", w([&](B& o) { write_text_end_element(o, t256); }), cat({{0x9D, 0x00, 0x01, 0x00, 0x00}, str_bytes(t256)})},
        {"value 255 as chars8", w([&](B& o) { write_chars_text(o, t255); }), cat({{0x98, 0xFF}, str_bytes(t255)})},
        {"value 256 as chars16", w([&](B& o) { write_chars_text(o, t256); }), cat({{0x9A, 0x00, 0x01}, str_bytes(t256)})},
        {"value 70000 as chars32", w([&](B& o) { write_chars_text(o, t70k); }), cat({{0x9C, 0x70, 0x11, 0x01, 0x00}, str_bytes(t70k)})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Sends long values through the writer and back through the reader, where a cut or wrong length
// would garble every record after it.
TEST(NbfxWriter, LongValuesReadBackWhole) {
    const std::string t256(256, 'v'), t70k(70000, 'w');
    B body;
    write_short_element(body, "e");
    write_short_attribute(body, "a", t256);
    write_prefix_attribute(body, 'p', "b", t70k);
    // Writes text and end in one record, which is why the reader reports an end element although
    // no separate one was written.
    write_text_end_element(body, t70k);
    auto r = parse_nbfx_report(body, {});
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.events, (std::vector<XmlEvent>{start_element("", "e"), attribute("", "a", t256), attribute("p", "b", t70k),
                                               text(t70k), end_element()}));
}

}  // namespace
}  // namespace wb::wcf

namespace wb::wcf {
namespace {

TEST(NbfxEvents, OutliveTheirBodyAndDictionaryAndShareOnCopy) {
    // Declared outside the block below, so it outlives the dictionary, the body and both other
    // lists.
    XmlEvents kept;
    {
        SessionDictionary d;
        d.append("a session name longer than any small-string buffer");
        // Element with session id 1, then text xyz, then 0x8D, a 32-bit integer that also ends the
        // element. 2A 00 00 00 is 42.
        std::vector<std::uint8_t> body{0x42, 0x01, 0x98, 0x03, 'x', 'y', 'z', 0x8D, 0x2A, 0, 0, 0};
        XmlEvents events = parse_nbfx(std::move(body), d);
        XmlEvents copy = events;
        // All three lists now refer to the same events. At the closing brace the other two go away
        // with the dictionary and the body, and this one must keep the names and texts readable.
        kept = copy;
    }
    const std::vector<XmlEvent> want{start_element("", "a session name longer than any small-string buffer"), text("xyz"),
                                     text("42"), end_element()};
    // Reads the events only after everything they were parsed from has been destroyed.
    EXPECT_EQ(kept, want);
    // Many lists in a row reuse one block: each still reads its own events.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::uint8_t> big;
        // The middle round uses another name, so events left over from the round before would
        // show. The elements are not closed, which the reader accepts: one start event for each,
        // no error.
        for (int i = 0; i < 200000; ++i) write_short_element(big, round == 1 ? "b" : "a");
        // The list is released at the end of each round, before the next parse starts.
        auto events = parse_nbfx(big, {});
        ASSERT_EQ(events.size(), 200000u);
        // The last event is the one furthest into the storage, so it also shows that the list was
        // filled to its end in this round.
        EXPECT_EQ(events.back().name, round == 1 ? "b" : "a");
    }
}

}  // namespace
}  // namespace wb::wcf
