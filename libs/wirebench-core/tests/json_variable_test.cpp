/*
 * Checks how VariableDef, lists of it and CommType travel between JSON text, nlohmann value trees
 * and C++ objects. Reading goes through from_text or from_value, which give either the object or
 * an error whose text is compared in full; writing goes through to_text or to_value. The tests fix
 * the defaults, the member order and the exact error wording, so a change to any of these shows up
 * here.
 */
#include "wirebench/core/json/variable.hpp"

#include <gtest/gtest.h>

namespace wb {
namespace {

using Variables = std::vector<VariableDef>;

TEST(VariableJsonTest, ThreeMembersReadAndAllSevenAreWritten) {
    // Three members suffice to read; write, comment, parameters and customData take their
    // defaults, and the writer then puts out those defaults explicitly.
    auto v = json::from_text<VariableDef>(R"({"name":"T1","typeName":"Int16","sizeInBits":16})");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, (VariableDef{"T1", "Int16", 16, false, "", {}, {}}));
    EXPECT_EQ(json::to_text(*v),
              R"({"name":"T1","typeName":"Int16","sizeInBits":16,"write":false,"comment":"","parameters":{},"customData":{}})");
}

TEST(VariableJsonTest, ReadingRulesOfTheMembers) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // 4294967295 is the largest u32, so one more must fail. The column is that of the last
    // character consumed: the number 4294967296 ends at column 50, and a missing field is reported
    // at the closing brace. The array form is positional: four elements read because the remaining
    // members have defaults, while two stop before the required sizeInBits.
    const Case cases[] = {
        {R"({"name":"a","typeName":"t","sizeInBits":4294967295})", ""},
        {R"({"name":"a","typeName":"t","sizeInBits":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
        {R"({"name":"a","typeName":"t","sizeInBits":16,"customData":{"k":"5"}})", ""},
        {R"({"name":"a","typeName":"t","sizeInBits":16,"customData":{"k":5}})",
         "invalid type: integer `5`, expected a string at line 1 column 62"},
        {R"({"name":"a","typeName":"t","sizeInBits":16,"parameters":{"k":null}})",
         "invalid type: null, expected a string at line 1 column 65"},
        {R"({"name":"a","typeName":"t","sizeInBits":16,"parameters":null})",
         "invalid type: null, expected a map at line 1 column 60"},
        {R"({"name":"a","typeName":"t"})", "missing field `sizeInBits` at line 1 column 27"},
        {R"({"typeName":"t","sizeInBits":1})", "missing field `name` at line 1 column 31"},
        {R"({"name":"a","typeName":"t","sizeInBits":1,"write":"true"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 56"},
        {R"(["a","t",8,true])", ""},
        {R"(["a","t"])", "invalid length 2, expected struct VariableDef with 7 elements at line 1 column 9"},
    };
    for (const auto& c : cases) {
        auto v = json::from_text<VariableDef>(c.text);
        // Success is mapped to an empty string, so one comparison covers both the rows that read
        // and the rows that fail.
        EXPECT_EQ(v ? std::string() : v.error().text(), c.error) << c.text;
    }
}

TEST(VariableJsonTest, ListFormAndTextMapsInKeyOrder) {
    // Parameters are given as b then a; the expected text has a before b, so the output follows
    // key order and not the order of insertion.
    Variables vars = {
        VariableDef{"A", "Bool", 1, true, "c", {{"b", "2"}, {"a", "1"}}, {{"area", "DB1"}}},
        VariableDef{"B", "Real", 32, false, "", {}, {}},
    };
    EXPECT_EQ(json::to_text(vars, json::Style::Pretty),
              "[\n"
              "  {\n"
              "    \"name\": \"A\",\n"
              "    \"typeName\": \"Bool\",\n"
              "    \"sizeInBits\": 1,\n"
              "    \"write\": true,\n"
              "    \"comment\": \"c\",\n"
              "    \"parameters\": {\n"
              "      \"a\": \"1\",\n"
              "      \"b\": \"2\"\n"
              "    },\n"
              "    \"customData\": {\n"
              "      \"area\": \"DB1\"\n"
              "    }\n"
              "  },\n"
              "  {\n"
              "    \"name\": \"B\",\n"
              "    \"typeName\": \"Real\",\n"
              "    \"sizeInBits\": 32,\n"
              "    \"write\": false,\n"
              "    \"comment\": \"\",\n"
              "    \"parameters\": {},\n"
              "    \"customData\": {}\n"
              "  }\n"
              "]");
    nlohmann::json value = json::to_value(vars);
    ASSERT_TRUE(value.is_array());
    EXPECT_EQ(value[0]["parameters"], (nlohmann::json{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(value[1]["sizeInBits"], 32);
    // The list makes the round trip twice, once through a value tree and once through compact
    // text, and must equal the original both times.
    auto back = json::from_value<Variables>(value);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, vars);
    auto text_back = json::from_text<Variables>(json::to_text(vars));
    ASSERT_TRUE(text_back);
    EXPECT_EQ(*text_back, vars);
}

TEST(VariableJsonTest, TransportKindByExactName) {
    EXPECT_EQ(json::from_text<CommType>("\"TcpClient\"").value(), CommType::TcpClient);
    // Besides a plain string, a variant may be given as an object with the name as its key and
    // null as its content.
    EXPECT_EQ(json::from_value<CommType>(nlohmann::json{{"Ssh", nullptr}}).value(), CommType::Ssh);
    EXPECT_EQ(json::to_text(CommType::Ssh), "\"Ssh\"");
    EXPECT_EQ(json::to_text(CommType::None), "\"None\"");
    EXPECT_EQ(json::to_value(CommType::RawEther), "RawEther");
    const std::string all =
        "expected one of `None`, `TcpClient`, `TcpServer`, `Udp`, `Serial`, `WebSocket`, `WsServer`, "
        "`WebSerial`, `WebRtc`, `WebNfc`, `WebEvents`, `Bluetooth`, `NamedPipe`, `RawEther`, `MqttTopic`, "
        "`Program`, `QrScanner`, `Ssh`";
    // Names are case-sensitive. Column 11 is the closing quote: nine letters plus two quotes.
    EXPECT_EQ(json::from_text<CommType>("\"tcpclient\"").error().text(),
              "unknown variant `tcpclient`, " + all + " at line 1 column 11");
    // A value tree has no text position, so these errors end without a line and column.
    EXPECT_EQ(json::from_value<CommType>("Tcp").error().text(), "unknown variant `Tcp`, " + all);
    EXPECT_EQ(json::from_value<CommType>(1).error().text(), "invalid type: integer `1`, expected string or map");
}

}  // namespace
}  // namespace wb
