// A connection-shaped record written the way store files are: pretty text, record keys in declared
// order, settings objects in key order, numbers and strings in their one written form.

#include "wirebench/core/json/record.hpp"
#include "wirebench/core/json/variable.hpp"

#include <gtest/gtest.h>

namespace wb::json::layout {

// Stands in for a stored connection and mixes required fields, fields with defaults and nested
// variables. The member initialisers matter: they are what a defaulted field holds when its key is
// absent.
struct StoredLink {
    std::string id;
    std::string name;
    std::string io_name;
    CommType comm_type = CommType::None;
    // Starts as an empty object because a plain nlohmann::json starts as null, which would then be
    // written for a missing key and refused on the next read.
    nlohmann::json connection = nlohmann::json::object();
    std::uint64_t poll_period_ms = 0;
    nlohmann::json settings = nlohmann::json::object();
    std::vector<VariableDef> variables;
    // Empty covers both an absent key and an explicit null, and either way the field is written as
    // null.
    std::optional<nlohmann::json> signal_gen;
    std::optional<nlohmann::json> st_model;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
};

// The order of this list is the order of keys in the written text. A required key must be present,
// while a defaulted one may be missing; object_codec additionally refuses null for the two
// settings-like maps.
const Record& json_record(Tag<StoredLink>) {
    // Built once on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const Record r("StoredLink", {
        required<&StoredLink::id>("id"),
        required<&StoredLink::name>("name"),
        required<&StoredLink::io_name>("ioName"),
        required<&StoredLink::comm_type>("commType"),
        defaulted<&StoredLink::connection>("connection", object_codec()),
        required<&StoredLink::poll_period_ms>("pollPeriodMs"),
        defaulted<&StoredLink::settings>("settings", object_codec()),
        required<&StoredLink::variables>("variables"),
        defaulted<&StoredLink::signal_gen>("signalGen"),
        defaulted<&StoredLink::st_model>("stModel"),
        defaulted<&StoredLink::created_at>("createdAt"),
        defaulted<&StoredLink::updated_at>("updatedAt"),
    });
    return r;
}

namespace {

// The one accepted spelling: 20000000000000000.0 becomes 2e+16, 1e3 becomes 1000.0, the accented
// letter is raw UTF-8, and a control character is a lower-case escape. Empty containers stay on
// one line, and no newline follows the last brace.
const std::string kWritten =
    "{\n"
    "  \"id\": \"9b2c4f1e-0a6d-4c4e-9f55-2d8e7b1c3a90\",\n"
    "  \"name\": \"Line\\t\\\"A\\\" \xC3\xA9 \\u001f\",\n"
    "  \"ioName\": \"modbus\",\n"
    "  \"commType\": \"TcpClient\",\n"
    "  \"connection\": {\n"
    "    \"host\": \"10.0.0.1\",\n"
    "    \"port\": 502\n"
    "  },\n"
    "  \"pollPeriodMs\": 1000,\n"
    "  \"settings\": {\n"
    "    \"big\": 2e+16,\n"
    "    \"nested\": {\n"
    "      \"a\": [],\n"
    "      \"b\": -1\n"
    "    },\n"
    "    \"ratio\": 1000.0,\n"
    "    \"scale\": 1.0,\n"
    "    \"tiny\": 1.5e-7\n"
    "  },\n"
    "  \"variables\": [\n"
    "    {\n"
    "      \"name\": \"T1\",\n"
    "      \"typeName\": \"Int16\",\n"
    "      \"sizeInBits\": 16,\n"
    "      \"write\": false,\n"
    "      \"comment\": \"\",\n"
    "      \"parameters\": {},\n"
    "      \"customData\": {\n"
    "        \"address\": \"40001\"\n"
    "      }\n"
    "    }\n"
    "  ],\n"
    "  \"signalGen\": null,\n"
    "  \"stModel\": null,\n"
    "  \"createdAt\": 0,\n"
    "  \"updatedAt\": 0\n"
    "}";

TEST(JsonFileLayoutTest, SparseRecordIsWrittenInFullCanonicalForm) {
    // The same record with its keys shuffled, an unknown key "hostname" that is dropped, and
    // stModel, both timestamps and the variable's write, comment and parameters left out, so that
    // each must come back from its default.
    const std::string sparse =
        R"({"hostname":"old","variables":[{"name":"T1","typeName":"Int16","sizeInBits":16,)"
        R"("customData":{"address":"40001"}}],"pollPeriodMs":1000,"commType":"TcpClient",)"
        R"("settings":{"tiny":1.5e-7,"scale":1.0,"ratio":1e3,"nested":{"b":-1,"a":[]},"big":20000000000000000.0},)"
        R"("connection":{"port":502,"host":"10.0.0.1"},"ioName":"modbus",)"
        R"("name":"Line\t\"A\" \u00e9 \u001F","id":"9b2c4f1e-0a6d-4c4e-9f55-2d8e7b1c3a90","signalGen":null})";
    auto link = from_text<StoredLink>(sparse);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(to_text(*link, Style::Pretty), kWritten);
}

// Reading and writing must be a fixed point, so a stored file that is loaded and saved unchanged
// does not change a byte.
TEST(JsonFileLayoutTest, WrittenFileReadsAndWritesBackByteForByte) {
    auto link = from_text<StoredLink>(kWritten);
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ(to_text(*link, Style::Pretty), kWritten);
    // Through a parsed value the record comes out the same.
    auto value = parse(kWritten);
    ASSERT_TRUE(value);
    auto from_v = from_value<StoredLink>(*value);
    ASSERT_TRUE(from_v) << from_v.error().text();
    EXPECT_EQ(to_text(*from_v, Style::Pretty), kWritten);
}

TEST(JsonFileLayoutTest, NullWhereOnlyAbsenceIsAllowedFails) {
    struct Case {
        const char* key;
        const char* message;
    };
    // These are the messages of the text reader. The value reader agrees except for commType,
    // which has its own wording in the loop below.
    const Case cases[] = {
        {"connection", "invalid type: null, expected a map"},
        {"settings", "invalid type: null, expected a map"},
        {"createdAt", "invalid type: null, expected u64"},
        {"variables", "invalid type: null, expected a sequence"},
        {"pollPeriodMs", "invalid type: null, expected u64"},
        {"commType", "expected value"},
    };
    for (const auto& c : cases) {
        // Parsed afresh for each case, so only one key is null at a time.
        auto value = *parse(kWritten);
        value[c.key] = nullptr;
        auto r = from_value<StoredLink>(value);
        ASSERT_FALSE(r) << c.key;
        if (std::string_view(c.key) == "commType") {
            EXPECT_EQ(r.error().message, "invalid type: null, expected string or map");
        } else {
            EXPECT_EQ(r.error().message, c.message) << c.key;
        }
        auto t = from_text<StoredLink>(dump(value));
        ASSERT_FALSE(t) << c.key;
        EXPECT_EQ(t.error().message, c.message) << c.key;
    }
    // The opposite case: stModel may be null, and a connection that is absent rather than null
    // falls back to an empty object.
    auto value = *parse(kWritten);
    value["stModel"] = nullptr;
    value.erase("connection");
    auto ok = from_value<StoredLink>(value);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->connection.is_object() && ok->connection.empty());
}

TEST(JsonFileLayoutTest, PollPeriodAcceptsOnlyWholeNonNegativeNumbers) {
    // 1e3 and 1000.0 equal 1000 in value but are written as floating-point numbers, and that form
    // is refused for an unsigned field.
    for (const char* bad : {"1000.0", "-5", "1e3", "\"1000\""}) {
        std::string text = kWritten;
        // The search includes the comma, so it finds the poll period and cannot match the ratio
        // 1000.0. Only the four digits are replaced, and the comma stays.
        text.replace(text.find("1000,"), 4, bad);
        EXPECT_FALSE(from_text<StoredLink>(text)) << bad;
    }
    std::string zero = kWritten;
    zero.replace(zero.find("1000,"), 4, "0");
    EXPECT_EQ(from_text<StoredLink>(zero)->poll_period_ms, 0u);
}

TEST(JsonFileLayoutTest, KeyGivenTwiceFailsOnlyFromText) {
    std::string text = kWritten;
    text.insert(text.find("  \"ioName\""), "  \"ioName\": \"x\",\n");
    auto r = from_text<StoredLink>(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "duplicate field `ioName` at line 5 column 10");
}

}  // namespace
}  // namespace wb::json::layout
