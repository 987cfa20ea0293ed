/*
 * Exercises parse and dump from text to value and back: which text is refused and at what
 * position, how numbers and strings are decoded, how deep nesting may go, and what the writer
 * gives back. Faulty input mostly goes through parse_error, which turns either outcome into one
 * comparable string, and nested builds deep input. The expected strings are exact, so a change in
 * wording or in column counting shows up here.
 */
#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/core/json_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace wb::json {
namespace {

using nlohmann::json;

// Accepted text comes back as "ok: " plus its dump, so a wrongly accepted case shows the parsed
// value in the failed comparison instead of asking a successful result for its error.
std::string parse_error(std::string_view text) {
    auto r = parse(text);
    if (r) return "ok: " + r->dump();
    return r.error().text();
}

TEST(JsonParseTest, SyntaxFaultsNameTheirPlace) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1ex", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\n\"a\": x}", "expected value at line 2 column 6"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// The lead byte 0xC3 lacks its continuation byte, but the fault is placed at the closing quote,
// column 5, because the string is checked as a whole once it has been read.
TEST(JsonParseTest, InvalidUtf8InsideStringIsRefusedAfterTheString) {
    const std::uint8_t bytes[] = {'[', '"', 'a', 0xC3, '"', ']'};
    auto r = parse(std::span<const std::uint8_t>(bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid unicode code point at line 1 column 5");
    // Outside strings a stray byte is simply not a value.
    const std::uint8_t stray[] = {'[', 0xFF, ']'};
    EXPECT_EQ(parse(std::span<const std::uint8_t>(stray)).error().text(), "expected value at line 1 column 2");
}

TEST(JsonParseTest, NumbersKeepTheirForm) {
    auto v = parse("[0, 5, 18446744073709551615, 18446744073709551616, -1, -9223372036854775808,"
                   " -9223372036854775809, -0, 1.0, 1e3, 2.5e-3, 5e-324, 1e-400]");
    ASSERT_TRUE(v) << v.error().text();
    const json& a = *v;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[2].get<std::uint64_t>(), UINT64_MAX);
    // 18446744073709551616 is 2^64, one past the unsigned range, so it turns into a double instead
    // of being refused.
    EXPECT_TRUE(a[3].is_number_float());
    EXPECT_EQ(a[3].get<double>(), 18446744073709551616.0);
    // nlohmann's is_number_integer() is also true for unsigned values, so the second check is what
    // proves the signed form.
    EXPECT_TRUE(a[4].is_number_integer() && !a[4].is_number_unsigned());
    EXPECT_EQ(a[5].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(a[6].is_number_float());
    EXPECT_TRUE(a[7].is_number_float());
    // -0.0 compares equal to 0.0, so only the sign bit shows that the minus survived.
    EXPECT_TRUE(std::signbit(a[7].get<double>()));
    EXPECT_TRUE(a[8].is_number_float());
    EXPECT_EQ(a[9].get<double>(), 1000.0);
    EXPECT_EQ(a[10].get<double>(), 0.0025);
    EXPECT_EQ(a[11].get<double>(), 5e-324);
    // A number too small for a double becomes zero, whereas one too large, such as 1e400, is an
    // error.
    EXPECT_EQ(a[12].get<double>(), 0.0);
}

TEST(JsonParseTest, StringsDecodeEscapesAndSurrogatePairs) {
    auto v = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "\u0000x", "é"])");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ((*v)[0], "a\"\\/\b\f\n\r\t");
    EXPECT_EQ((*v)[1], "\xC3\xA9\xF0\x9F\x98\x80");
    // The explicit length keeps the leading NUL, which would otherwise end the literal.
    EXPECT_EQ((*v)[2].get<std::string>(), std::string("\0x", 2));
    EXPECT_EQ((*v)[3], "\xC3\xA9");
}

TEST(JsonParseTest, RepeatedKeysKeepTheLastAndObjectsAreKeyOrdered) {
    auto v = parse(R"({"port": 1, "host": "h", "port": 2})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 2u);
    EXPECT_EQ((*v)["port"], 2);
    EXPECT_EQ(v->begin().key(), "host");
}

// Alternates arrays and objects from the outside in: nested(3) gives `[{"k":[1]}]`. An empty inner
// stands for the value 1.
std::string nested(int levels, std::string_view inner = "") {
    std::string s;
    for (int i = 0; i < levels; ++i) s += (i % 2 ? "{\"k\":" : "[");
    s += inner.empty() ? "1" : inner;
    for (int i = levels - 1; i >= 0; --i) s += (i % 2 ? "}" : "]");
    return s;
}

TEST(JsonParseTest, NestingStopsAtTheHundredTwentyEighthLevel) {
    EXPECT_TRUE(parse(nested(127)));
    // The fault sits on the 128th opening bracket itself, so the closing brackets are not reached.
    EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')),
              "recursion limit exceeded at line 1 column 128");
    // Levels count objects and arrays alike.
    auto deep = parse(nested(128));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    // A huge nesting fails the same way instead of exhausting the stack.
    EXPECT_EQ(parse(std::string(1'000'000, '[')).error().message, "recursion limit exceeded");
}

// Equality holds because the input is already in the writer's form: sorted keys, two-space indent,
// empty containers on one line, `1.0` with its fraction and `2e+16` with its sign.
TEST(JsonParseTest, ParsedTextWritesBackUnchanged) {
    const std::string pretty =
        "{\n"
        "  \"a\": [\n"
        "    1,\n"
        "    -2,\n"
        "    1.5,\n"
        "    1.0,\n"
        "    2e+16,\n"
        "    1.5e-7,\n"
        "    true,\n"
        "    null,\n"
        "    {},\n"
        "    []\n"
        "  ],\n"
        "  \"b\": {\n"
        "    \"x\": \"tab\\there \\\"q\\\" \\u001f \xC3\xA9 / \\\\\"\n"
        "  }\n"
        "}";
    auto v = parse(pretty);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(dump(*v, Style::Pretty), pretty);
    const std::string compact = R"({"a":[1,-2,1.5,1.0,2e+16,1.5e-7,true,null,{},[]],"b":{"x":"\u001f"}})";
    EXPECT_EQ(dump(*parse(compact)), compact);
}

// Uses nlohmann's own parser as an independent reference. The text avoids forms such as `-0`,
// which nlohmann keeps as an integer and parse makes a float.
TEST(JsonParseTest, ParsedValueMatchesNlohmannOnOrdinaryText) {
    const std::string text = R"({"z":[1,2.5,"s",{"b":null,"a":false}],"n":-7,"u":18446744073709551615})";
    auto ours = parse(text);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(json_strict_equal(*ours, json::parse(text)));
}

}  // namespace
}  // namespace wb::json
