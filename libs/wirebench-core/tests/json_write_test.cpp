/*
 * Pins the exact bytes the JSON writer produces for numbers, strings, objects and layout. Most
 * checks call dump or append_string and compare the whole output; one drives TextWriter call by
 * call. Numbers and repaired strings are also fed to parse, so the output is shown to be readable
 * again.
 */
#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/write.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace wb::json {
namespace {

using nlohmann::json;

std::string number_text(double v, bool plus = true) {
    char buf[40];
    return std::string(buf, format_double(buf, v, plus));
}

TEST(JsonWriteTest, DoublesUseShortestRoundTripForm) {
    struct Case {
        double value;
        std::string text;
    };
    // The rows sit on both sides of the switch to exponent form: 0.00001 stays plain while 1e-6
    // does not, and 9999999999999998.0 stays plain while 1e16 does not. Plain whole numbers keep a
    // trailing .0, which marks them as doubles.
    const Case cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e3, "1000.0"},
        {0.1, "0.1"},
        {-123.456, "-123.456"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {2e16, "2e+16"},
        {1.25e17, "1.25e+17"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {1.0 / 3, "0.3333333333333333"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(number_text(c.value), c.text);
        // And the text reads back to the same double.
        auto back = parse(c.text);
        ASSERT_TRUE(back) << c.text;
        // This comparison treats -0.0 and 0.0 as equal, so the sign of zero is checked by the text
        // comparison above.
        EXPECT_EQ(back->get<double>(), c.value) << c.text;
    }
    // Messages name a value without the exponent's plus sign.
    EXPECT_EQ(number_text(2e16, false), "2e16");
}

TEST(JsonWriteTest, NonFiniteDoublesAreNull) {
    // JSON has no spelling for NaN or the infinities; the finite neighbour must come through
    // unaffected.
    json v = json::array({std::nan(""), INFINITY, -INFINITY, 2.5});
    EXPECT_EQ(dump(v), "[null,null,null,2.5]");
}

TEST(JsonWriteTest, StringsEscapeOnlyWhatJsonRequires) {
    std::string s = "tab\there \"q\" back\\ nl\n cr\r bs\b ff\f us\x1f nul";
    // Appended separately, because a zero byte inside the literal would end the string when it is
    // built from a C string.
    s.push_back('\0');
    s += " del\x7f slash/ e\xC3\xA9 smile\xF0\x9F\x98\x80";
    std::string out;
    append_string(out, s);
    EXPECT_EQ(out,
              "\"tab\\there \\\"q\\\" back\\\\ nl\\n cr\\r bs\\b ff\\f us\\u001f nul\\u0000"
              " del\x7f slash/ e\xC3\xA9 smile\xF0\x9F\x98\x80\"");
}

TEST(JsonWriteTest, BrokenUtf8IsWrittenAsReplacementCharacter) {
    std::string out;
    // C3 lacks its continuation byte and FF cannot occur in UTF-8, so each gives one replacement.
    // ED A0 80 would encode a surrogate and gives three, one per byte; the z between them
    // survives.
    append_string(out, "a\xC3z\xFF\xED\xA0\x80");
    EXPECT_EQ(out, "\"a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
    EXPECT_TRUE(parse(out));
}

TEST(JsonWriteTest, PrettyLayoutIndentsTwoSpacesPerLevel) {
    json v = json::object();
    v["port"] = 502;
    v["host"] = "plc";
    v["empty"] = json::object();
    v["list"] = json::array({1, json::array(), json::object({{"k", nullptr}})});
    EXPECT_EQ(dump(v, Style::Pretty),
              "{\n"
              "  \"empty\": {},\n"
              "  \"host\": \"plc\",\n"
              "  \"list\": [\n"
              "    1,\n"
              "    [],\n"
              "    {\n"
              "      \"k\": null\n"
              "    }\n"
              "  ],\n"
              "  \"port\": 502\n"
              "}");
    EXPECT_EQ(dump(v), R"({"empty":{},"host":"plc","list":[1,[],{"k":null}],"port":502})");
    EXPECT_EQ(dump(json::array(), Style::Pretty), "[]");
}

TEST(JsonWriteTest, FreeObjectsAreWrittenInByteOrderOfKeys) {
    json v = json::object();
    // Bytes compare as unsigned, so the key starting with C3 comes after z, and uppercase B comes
    // before the underscore.
    for (const char* k : {"b", "a", "B", "\xC3\xA9", "z", "_"}) v[k] = 1;
    EXPECT_EQ(dump(v), "{\"B\":1,\"_\":1,\"a\":1,\"b\":1,\"z\":1,\"\xC3\xA9\":1}");
}

TEST(JsonWriteTest, IntegersOfEveryRange) {
    // The first two values are the largest unsigned and the smallest signed 64-bit integers; going
    // through a double would lose digits of the first.
    json v = json::array({std::uint64_t{18446744073709551615ULL}, std::int64_t{INT64_MIN}, 0, -1});
    EXPECT_EQ(dump(v), "[18446744073709551615,-9223372036854775808,0,-1]");
}

TEST(JsonWriteTest, WriterPlacesMembersAndElements) {
    std::string out;
    // The caller names only structure and values; commas, line breaks and indentation come from
    // the writer, and an array closed without elements stays on one line as [].
    TextWriter w(out, Style::Pretty);
    w.begin_array();
    w.begin_object();
    w.key("a");
    w.begin_array();
    w.end_array();
    w.key("b");
    w.f64_value(2.0);
    w.end_object();
    w.string_value("x");
    w.end_array();
    EXPECT_EQ(out, "[\n  {\n    \"a\": [],\n    \"b\": 2.0\n  },\n  \"x\"\n]");
}

}  // namespace
}  // namespace wb::json
