/*
 * Fixes the JSON form of the records that report results: poll blocks, memory areas, form fields,
 * server status and connection summaries. Each test compares the complete text, which pins names,
 * order and number formats, and then looks at the same data as a JSON tree. Both routes, to_text
 * and serialize, therefore have to agree on the content.
 */
#include "wirebench/host/records/results.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using nlohmann::json;

TEST(ResultRecordTest, PollBlockWithoutOutcomeHasNullOk) {
    // ok has three states: true, false, and null while there is no outcome. The first block has
    // none, so its key is still written, with null, and error stays an empty string.
    std::vector<PollRequestBlock> blocks = {
        PollRequestBlock{"DB1", 0, 4, std::nullopt, "", {PollBlockVarMeta{"a", 2, 3}}},
        PollRequestBlock{"DB2", 8, 2, false, "timeout", {}},
    };
    EXPECT_EQ(wb::json::to_text(blocks),
              R"([{"key":"DB1","offset":0,"length":4,"ok":null,"error":"","vars":[{"name":"a","relOffset":2,"bit":3}]},)"
              R"({"key":"DB2","offset":8,"length":2,"ok":false,"error":"timeout","vars":[]}])");
    json value = serialize(blocks);
    EXPECT_TRUE(value[0]["ok"].is_null());
    EXPECT_EQ(value[1]["error"], "timeout");
}

TEST(ResultRecordTest, MemoryBlockBytesAreNumbers) {
    // Bytes are written as an array of decimal numbers, so 0xFF appears as 255 and not as text. An
    // area without blocks or variables still writes both arrays.
    std::vector<MemoryArea> areas = {
        MemoryArea{"DB1", {MemoryBlock{16, {0x01, 0xFF, 0x00}}}, {MemVarSpan{"v", 17, 0, 8}}, true},
        MemoryArea{"DB2", {}, {}, std::nullopt},
    };
    EXPECT_EQ(wb::json::to_text(areas),
              R"([{"key":"DB1","blocks":[{"offset":16,"bytes":[1,255,0]}],)"
              R"("vars":[{"name":"v","offset":17,"bit":0,"sizeInBits":8}],"ok":true},)"
              R"({"key":"DB2","blocks":[],"vars":[],"ok":null}])");
    EXPECT_EQ(serialize(areas)[0]["blocks"][0]["bytes"], json::parse("[1,255,0]"));
}

TEST(ResultRecordTest, FieldTypesAreTaggedByKind) {
    // The kind member tells a reader which other members to expect: min and max for integer,
    // options for dropdown, and nothing more for string and bool.
    std::vector<FieldDescriptor> fields = {
        FieldDescriptor("host", "Host", FieldString{}),
        FieldDescriptor("port", "Port", FieldInteger{-10, 10}),
        FieldDescriptor("mode", "Mode", FieldDropdown{{"a", "b"}}),
        FieldDescriptor("tls", "TLS", FieldBool{}),
    };
    EXPECT_EQ(wb::json::to_text(fields),
              R"([{"name":"host","label":"Host","fieldType":{"kind":"string"}},)"
              R"({"name":"port","label":"Port","fieldType":{"kind":"integer","min":-10,"max":10}},)"
              R"({"name":"mode","label":"Mode","fieldType":{"kind":"dropdown","options":["a","b"]}},)"
              R"({"name":"tls","label":"TLS","fieldType":{"kind":"bool"}}])");
    json snapshot = json::object();
    // Adds the list to an existing object under the given key, in the same form as the text above.
    field_descriptors_to_json(snapshot, "settingsFields", fields);
    ASSERT_TRUE(snapshot["settingsFields"].is_array());
    EXPECT_EQ(snapshot["settingsFields"][0]["fieldType"], (json{{"kind", "string"}}));
    EXPECT_EQ(snapshot["settingsFields"][1]["fieldType"], (json{{"kind", "integer"}, {"min", -10}, {"max", 10}}));
    EXPECT_EQ(snapshot["settingsFields"][2]["fieldType"]["options"], json::array({"a", "b"}));
}

TEST(ResultRecordTest, StoppedMcpServerStillCarriesEveryKey) {
    McpStatus status{false, 3900, "http://127.0.0.1:3900/mcp", 0};
    EXPECT_EQ(wb::json::to_text(status), R"({"running":false,"port":3900,"address":"http://127.0.0.1:3900/mcp","clients":0})");
    // A server that is not running still reports its port, address and client count.
    EXPECT_EQ(serialize(status).size(), 4u);
}

TEST(ResultRecordTest, SummaryWritesTransportByName) {
    // Zero counts are written too, and updatedAt needs more than 32 bits.
    ConnectionSummary s{"id1", "Line 1", "modbus", CommType::TcpClient, "10.0.0.5:502", false, "10.0.0.5:502", 0, 0, 1700000000000};
    EXPECT_EQ(wb::json::to_text(s),
              R"({"id":"id1","name":"Line 1","ioName":"modbus","commType":"TcpClient","address":"10.0.0.5:502",)"
              R"("isServer":false,"target":"10.0.0.5:502","variableCount":0,"writeCount":0,"updatedAt":1700000000000})");
    json v = serialize(s);
    EXPECT_EQ(v["commType"], "TcpClient");
    EXPECT_EQ(v["variableCount"], 0);
}

}  // namespace
}  // namespace wb::host
