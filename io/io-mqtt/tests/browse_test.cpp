// Topic filters, payload values, the descriptor's settings vocabulary and the scan helpers.

#include "wirebench/io/mqtt/mqtt_browse.hpp"
#include "wirebench/io/mqtt/system.hpp"
#include "wirebench/testing/alloc_counter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wb::io::mqtt {
namespace {

using nlohmann::json;

// Pins down how MQTT topics, payloads, settings and scanned values are interpreted, mostly through
// tables whose rows pair an input with the exact result expected. Incoming data goes from a filter
// match through payload decoding to one named value per matching binding, and the encoder tests
// cover the way back out. A value that cannot be decoded is expected as JSON null, while a value
// that cannot be encoded is expected as an empty optional. The tests share small builders but no
// mutable state, so they can run in any order.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A "#" also covers its parent level, so "sensor/#" takes "sensor" itself, while "+" needs exactly
// one level, which may be empty: "sensor/+" takes "sensor/" but not "sensor". A wildcard in the
// first level must not reach topics that start with "$"; those need the "$" level spelled out. A
// wildcard character counts only when it fills a whole level, so "a+" is plain text.
TEST(MqttTopicTest, MatchesFilters) {
    struct Case {
        const char* filter;
        const char* topic;
        bool match;
    };
    const Case cases[] = {
        {"sensor/#", "sensor", true},       {"sensor/#", "sensor/", true},    {"sensor/#", "sensor/a/b", true},
        {"sensor/+", "sensor/", true},      {"sensor/+", "sensor", false},    {"sensor/+", "sensor/a/b", false},
        {"#", "a", true},                   {"#", "$SYS/x", false},           {"+/x", "$SYS/x", false},
        {"$SYS/#", "$SYS/x", true},         {"", "", true},                   {"", "a", false},
        {"a/b", "a/b", true},               {"a/b", "A/b", false},            {"a/+/c", "a//c", true},
        {"a+", "a+", true},                 {"a+", "ab", false},              {"#b", "#b", true},
        {"a/b", "a/b/c", false},            {"a/b/c", "a/b", false},          {"a/", "a/", true},
        {"a/#/b", "a/x/b", true},  // not a valid filter, yet matched as written
    };
    for (const auto& c : cases) EXPECT_EQ(topic_matches(c.filter, c.topic), c.match) << c.filter << " ~ " << c.topic;
}

// Validation is stricter than matching: "a/#/b" is refused here although the matcher above accepts
// it, so a successful match does not prove that a filter is valid. The empty filter is refused,
// but empty levels inside one are allowed, as in "/" and "a//b".
TEST(MqttTopicTest, ValidatesFilters) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},    {"#", true},  {"a/#", true},  {"a/#/b", false}, {"a/b#", false}, {"+", true},
        {"a+/b", false}, {"/", true}, {"a//b", true}, {"+/+/#", true},  {"$SYS/#", true}, {"a#", false},
        {"a/b+", false},
    };
    for (const auto& [f, ok] : cases) EXPECT_EQ(is_valid_topic_filter(f), ok) << f;
}

TEST(MqttPayloadTest, DecodesPayloads) {
    struct Case {
        const char* name;
        PayloadFormat format;
        // Held as std::string rather than a C string so that a payload can contain zero bytes.
        std::string payload;
        const char* path;
        const char* type;
        json value;
    };
    // The keys "x/y" and "~" exist to exercise pointer escapes: "/x~1y/~0" turns ~1 into a slash
    // and ~0 into a tilde and ends at 1. The dotted form splits at dots, so it reaches the same
    // value with no escapes.
    const std::string doc = R"({"a":{"b":[10,20]},"x/y":{"~":1}})";
    // In Json format the type name matters only when the payload does not parse: 21.5 stays 21.5
    // under Bool, but the bare word "on" becomes true. Once a path is given, such a payload yields
    // null, as there is no document to walk. The last row passes an explicit length of 2 to keep
    // its zero byte; without it the Int16 would be one byte short instead of 0x2A + 0 * 256 = 42.
    const std::vector<Case> cases = {
        {"empty path whole doc", PayloadFormat::Json, R"( {"a":{"b":[10,20]}} )", "", "Int32", json::parse(R"({"a":{"b":[10,20]}})")},
        {"pointer", PayloadFormat::Json, doc, "/a/b/1", "Int32", 20},
        {"dotted", PayloadFormat::Json, doc, "a.b.1", "Int32", 20},
        {"dotted past the end", PayloadFormat::Json, doc, "a.b.2", "Int32", nullptr},
        {"leading zero index", PayloadFormat::Json, doc, "/a/b/01", "Int32", nullptr},
        {"escaped pointer", PayloadFormat::Json, doc, "/x~1y/~0", "Int32", 1},
        {"dotted reaches slash and tilde", PayloadFormat::Json, doc, "x/y.~", "Int32", 1},
        {"not JSON bool word", PayloadFormat::Json, "on", "", "Bool", true},
        {"not JSON with a path", PayloadFormat::Json, "on", "x", "Bool", nullptr},
        {"no conversion in Json", PayloadFormat::Json, "21.5", "", "Bool", 21.5},
        {"string stays string", PayloadFormat::Json, "\"12\"", "", "Int32", "12"},
        {"trailing garbage is text", PayloadFormat::Json, "12 x", "", "Int32", "12 x"},
        {"text int", PayloadFormat::Text, " 42 ", "", "Int16 BigEndian", 42},
        {"text float in int", PayloadFormat::Text, "4.5", "", "Int16 BigEndian", 4.5},
        {"text word in int", PayloadFormat::Text, "n/a", "", "Int16 BigEndian", "n/a"},
        {"text inf double", PayloadFormat::Text, "inf", "", "Double", nullptr},
        {"text utf keeps digits", PayloadFormat::Text, "123", "", "UTF-8", "123"},
        {"text bool yes", PayloadFormat::Text, "YES", "", "Boolean", true},
        {"text bool number", PayloadFormat::Text, "0", "", "Bool", false},
        {"text plus sign", PayloadFormat::Text, "+7", "", "Int32", 7},
        {"text invalid utf8 replaced", PayloadFormat::Text, "a\xFF", "", "String", "a\xEF\xBF\xBD"},
        {"binary unknown type", PayloadFormat::Binary, "\x01\x02", "", "NoSuchType", nullptr},
        {"binary short payload", PayloadFormat::Binary, "\x01", "", "Int32 LittleEndian", nullptr},
        {"binary int", PayloadFormat::Binary, std::string("\x2A\x00", 2), "", "Int16 LittleEndian", 42},
    };
    for (const auto& c : cases) {
        // JSON numbers compare by value across integer and float, so a row expecting 42 would also
        // accept 42.0.
        EXPECT_EQ(decode_payload(c.format, bytes(c.payload), c.path, c.type), c.value) << c.name;
    }
}

// Bool conversion differs from decoding: the text "on" encodes as "false", though the decoder
// reads "on" as true.
TEST(MqttPayloadTest, EncodesValues) {
    struct Case {
        const char* name;
        PayloadFormat format;
        json value;
        const char* type;
        // No value means the encoder must refuse; an empty string means it must succeed with a
        // payload of zero length, as for null in Text format.
        std::optional<std::string> payload;
    };
    // 258 is 0x0102, so the little-endian bytes are 02 then 01. One element outside the byte
    // range, 300, makes the whole array fail rather than being cut down. Object keys come out
    // sorted because the JSON type stores them in order, not as they were written.
    const std::vector<Case> cases = {
        {"bool from number", PayloadFormat::Text, 2, "Bool", "true"},
        {"bool from TRUE", PayloadFormat::Text, "TRUE", "Bool", "true"},
        {"bool from on", PayloadFormat::Text, "on", "Bool", "false"},
        {"bool from null fails", PayloadFormat::Text, nullptr, "Bool", std::nullopt},
        {"bool from object fails", PayloadFormat::Json, json::object(), "Bool", std::nullopt},
        {"json bool", PayloadFormat::Json, 0, "Bool", "false"},
        {"null text is empty", PayloadFormat::Text, nullptr, "Int32 LittleEndian", ""},
        {"text string unquoted", PayloadFormat::Text, "hi", "String", "hi"},
        {"text array compact", PayloadFormat::Text, json::parse("[1, 2]"), "String", "[1,2]"},
        {"json object by key", PayloadFormat::Json, json::parse(R"({"b":1,"a":[true]})"), "String", R"({"a":[true],"b":1})"},
        {"json float", PayloadFormat::Json, 1.5, "Double", "1.5"},
        {"binary bytes out of range", PayloadFormat::Binary, json::parse("[1,2,300]"), "Bytes", std::nullopt},
        {"binary null", PayloadFormat::Binary, nullptr, "Int32 LittleEndian", std::nullopt},
        {"binary int16", PayloadFormat::Binary, 258, "Int16 LittleEndian", std::string("\x02\x01", 2)},
        {"binary unknown type", PayloadFormat::Binary, 1, "NoSuchType", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = encode_payload(c.format, c.value, c.type);
        if (!c.payload) {
            EXPECT_FALSE(got.has_value()) << c.name;
        } else {
            // Must be an ASSERT, since the next check dereferences the optional.
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(std::string(got->begin(), got->end()), *c.payload) << c.name;
        }
    }
    // An unsigned integer above the signed range reaches the decoder as a float.
    auto wide = encode_payload(PayloadFormat::Binary, json(9223372036854775808ULL), "Double LittleEndian");
    // 2^63 is one above the largest signed 64-bit integer and is exactly representable as a
    // double, so both inputs must give identical bytes.
    auto as_float = encode_payload(PayloadFormat::Binary, json(9223372036854775808.0), "Double LittleEndian");
    ASSERT_TRUE(wide && as_float);
    EXPECT_EQ(*wide, *as_float);
}

// Sets just the four fields that routing tests need; the others keep their defaults.
TopicBinding bind(std::string name, std::string topic, std::string path = "", std::string type = "Int32") {
    TopicBinding b;
    b.name = std::move(name);
    b.topic = std::move(topic);
    b.path = std::move(path);
    b.type_name = std::move(type);
    return b;
}

TEST(MqttPayloadTest, RoutesOnePublishToEveryMatchingBindingInOrder) {
    // Exact topics and wildcard filters are interleaved on purpose: results must follow the order
    // of this list, not one kind before the other. The binding with an empty topic must never
    // receive a value.
    const TopicIndex index({bind("w1", "s/+"), bind("e1", "s/t", "a"), bind("none", ""), bind("w2", "s/#", "b"),
                            bind("e2", "s/t", "/a"), bind("other", "x/y"), bind("bad", "s/#/t")});
    std::vector<std::pair<std::string, json>> out;
    values_for_publish(index, PayloadFormat::Json, "s/t", bytes(R"({"a":1,"b":2})"), out);
    const std::vector<std::pair<std::string, json>> want = {
        {"w1", json::parse(R"({"a":1,"b":2})")}, {"e1", 1}, {"w2", 2}, {"e2", 1},
        {"bad", json::parse(R"({"a":1,"b":2})")}};
    EXPECT_EQ(out, want);
    out.clear();
    // "s/+" spans a single level, so w1 drops out for "s/x/t". w2 still matches, but its path
    // finds nothing inside the number 5, and it is reported with null rather than left out.
    values_for_publish(index, PayloadFormat::Json, "s/x/t", bytes("5"), out);
    const std::vector<std::pair<std::string, json>> deep = {{"w2", nullptr}, {"bad", 5}};
    EXPECT_EQ(out, deep);
    out.clear();
    values_for_publish(index, PayloadFormat::Text, "x/y", bytes("7"), out);
    EXPECT_EQ(out, (std::vector<std::pair<std::string, json>>{{"other", 7}}));
}

TEST(MqttSettingsTest, ParsesVersionsFormatsAndBindings) {
    // Surrounding blanks and a lower-case "v" are accepted; unrecognised text, including "V5" and
    // "5.0.0", falls back to 3.1.1. A bare "3" means 3.1, not 3.1.1.
    EXPECT_EQ(parse_protocol_version(" v5.0 "), MqttVersion::V5);
    EXPECT_EQ(parse_protocol_version("5"), MqttVersion::V5);
    EXPECT_EQ(parse_protocol_version("5.0.0"), MqttVersion::V3_1_1);
    EXPECT_EQ(parse_protocol_version("V5"), MqttVersion::V3_1_1);
    EXPECT_EQ(parse_protocol_version(""), MqttVersion::V3_1_1);
    EXPECT_EQ(parse_protocol_version("3"), MqttVersion::V3_1);
    EXPECT_EQ(parse_protocol_version("v3.1"), MqttVersion::V3_1);
    // Format names ignore case and blanks, and unknown or empty text falls back to Json.
    EXPECT_EQ(parse_payload_format(" TEXT "), PayloadFormat::Text);
    EXPECT_EQ(parse_payload_format("Raw"), PayloadFormat::Binary);
    EXPECT_EQ(parse_payload_format("xml"), PayloadFormat::Json);
    EXPECT_EQ(parse_payload_format(""), PayloadFormat::Json);

    VariableDef v;
    v.name = "t";
    v.type_name = "Double";
    v.size_in_bits = 64;
    v.write = true;
    v.parameters = {{"Topic", " sensors/+/temp "}, {"Path", " a.b "}};
    VariableDef bare;
    bare.name = "bare";
    // A variable without parameters still produces a binding, with an empty topic, so the result
    // stays aligned with the input by index.
    const auto b = topic_bindings({v, bare});
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0], (TopicBinding{"t", "sensors/+/temp", "a.b", "Double", 64, true}));
    EXPECT_EQ(b[1].topic, "");
    EXPECT_EQ(b[1].path, "");

    const auto& sys = mqtt_system();
    EXPECT_EQ(sys.io_type(), "MQTT");
    EXPECT_EQ(sys.settings_view_id(), "io.mqtt.settings");
    EXPECT_EQ(sys.kind(), IoKind::Field);
    EXPECT_EQ(sys.supported_comm_types(),
              (std::vector<CommType>{CommType::TcpClient, CommType::WebSocket, CommType::TcpServer, CommType::WsServer}));
    const auto fields = sys.settings_fields();
    // The count is asserted first because the checks below index into the list and read its ends.
    ASSERT_EQ(fields.size(), 16u);
    EXPECT_EQ(fields.front().key, "protocolVersion");
    EXPECT_EQ(fields[6].field_type, FieldType(FieldDropdown{{"0", "1", "2"}}));
    EXPECT_EQ(fields.back().label, "TLS ALPN");
    EXPECT_EQ(sys.variable_fields()[1].label, "JSON path");
    EXPECT_TRUE(sys.default_settings().is_polling());
    EXPECT_FALSE(sys.reply_timeout(IoConfig{}).has_value());
}

TEST(MqttScanTest, GuessesTypesAndFlattens) {
    // Guessing is narrower than decoding: "yes" stays a string here, although the Text decoder
    // turns "YES" into true for a Boolean.
    EXPECT_EQ(guess_type_name("On"), "bool");
    EXPECT_EQ(guess_type_name("yes"), "string");
    // 2147483647 is the largest 32-bit signed value and -2147483649 is one below the smallest, so
    // the pair marks the border between int and long.
    EXPECT_EQ(guess_type_name("2147483647"), "int");
    EXPECT_EQ(guess_type_name("-2147483649"), "long");
    EXPECT_EQ(guess_type_name("1e3"), "double");
    EXPECT_EQ(guess_type_name("nan"), "string");
    EXPECT_EQ(json_type_name(json(3000000000ULL)), "long");
    EXPECT_EQ(json_type_name(json(18446744073709551615ULL)), "long");
    EXPECT_EQ(json_type_name(json(-5)), "int");
    EXPECT_EQ(json_type_name(json(1.0)), "double");
    EXPECT_EQ(json_type_name(json(nullptr)), "string");
    EXPECT_EQ(type_bit_width("long"), 64u);
    EXPECT_EQ(type_bit_width("Bool"), 0u);
    // Strings give their bare content without quotes or escapes; other values give compact JSON.
    EXPECT_EQ(value_text(json("a\"b")), "a\"b");
    EXPECT_EQ(value_text(json::parse(R"({"k":[1]})")), R"({"k":[1]})");

    json arr = json::array();
    for (int i = 0; i < 500; ++i) arr.push_back(i);
    std::vector<std::pair<std::string, json>> out;
    flatten_json_leaves(arr, "", 0, out);
    // Flattening stops at 200 leaves, so 500 elements yield "/0" to "/199".
    ASSERT_EQ(out.size(), 200u);
    EXPECT_EQ(out.front().first, "/0");
    EXPECT_EQ(out.back().first, "/199");

    json deep = 1;
    // Ten nested objects exceed the depth limit of eight: the path ends after eight keys, and the
    // two remaining levels are returned unflattened as the value.
    for (int i = 0; i < 10; ++i) deep = json{{"k", deep}};
    out.clear();
    flatten_json_leaves(deep, "", 0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, "/k/k/k/k/k/k/k/k");
    EXPECT_EQ(out[0].second, json::parse(R"({"k":{"k":1}})"));
    out.clear();
    // An empty array has no leaves, so the whole "a/b" branch disappears and "/c" is the sole
    // result.
    flatten_json_leaves(json::parse(R"({"a/b":{"~":[]},"c":true})"), "", 0, out);
    EXPECT_EQ(out, (std::vector<std::pair<std::string, json>>{{"/c", true}}));

    // The limit is 40 characters including the ellipsis: 41 become 39 plus the ellipsis, while
    // exactly 40 stay untouched. The ellipsis is three bytes in UTF-8 but counts as one character.
    EXPECT_EQ(payload_preview(std::string(41, 'x')), std::string(39, 'x') + "\xE2\x80\xA6");
    EXPECT_EQ(payload_preview(std::string(40, 'x')), std::string(40, 'x'));
    // Each control character becomes one space, including U+0085, which takes two bytes.
    EXPECT_EQ(payload_preview("a\tb\nc\xC2\x85"), "a b c ");
    EXPECT_EQ(trimmed_text("  "), std::nullopt);
    EXPECT_EQ(trimmed_text(" u "), "u");
}

TEST(MqttScanTest, APreviewReadsNoFurtherThanItShows) {
    // A payload of megabytes is previewed as its first forty characters; what the preview takes
    // must not grow with the payload (it once held every character of it as a string of its own).
    if (!wb::testing::allocation_counting()) GTEST_SKIP() << "allocations are not counted in a sanitizer build";
    // The check inside the measured span allocates too, but it works on a fixed 39 characters, so
    // it adds the same amount to both calls. The text itself is built before the counter is read.
    const auto allocations_for = [](const std::string& text) {
        const std::size_t before = wb::testing::allocation_count();
        const std::string preview = payload_preview(text);
        EXPECT_EQ(preview, text.substr(0, 39) + "\xE2\x80\xA6");
        return wb::testing::allocation_count() - before;
    };
    // 100 characters already exceed the limit, so the baseline takes the same shortening path as
    // the large payload.
    const std::size_t small = allocations_for(std::string(100, 'x'));
    EXPECT_EQ(allocations_for(std::string(4'000'000, 'x')), small);
}

}  // namespace
}  // namespace wb::io::mqtt
