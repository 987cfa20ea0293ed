/*
 * Checks the JSON written for memory hits, variable spans and variable definitions, and the names
 * given to transport codes. Text is compared character by character, so member order counts there,
 * while comparisons of parsed values ignore it.
 */
#include "wirebench/host/records/encodings.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using nlohmann::json;

TEST(EncodingRecordTest, HitsSpansAndVariablesAsArraysOfObjects) {
    std::vector<MemoryHit> hits = {{"DB1", 4, "Int16", 2}, {"DB1", 9, "Real", 4}};
    EXPECT_EQ(wb::json::to_text(hits),
              R"([{"key":"DB1","offset":4,"decoderId":"Int16","length":2},{"key":"DB1","offset":9,"decoderId":"Real","length":4}])");
    EXPECT_EQ(serialize(hits)[1]["decoderId"], "Real");
    // An empty list becomes [] and not null.
    EXPECT_EQ(serialize(std::vector<MemoryHit>{}), json::array());

    std::vector<MemVarSpan> spans = {{"x", 3, 7, 1}};
    EXPECT_EQ(wb::json::to_text(spans), R"([{"name":"x","offset":3,"bit":7,"sizeInBits":1}])");

    std::vector<VariableDef> vars = {VariableDef{"v", "Int16", 16, true, "", {{"b", "2"}, {"a", "1"}}, {}}};
    json v = serialize(vars);
    // Both sides are objects here, so this holds whatever order the parameters b and a were given
    // in.
    EXPECT_EQ(v, json::parse(R"([{"name":"v","typeName":"Int16","sizeInBits":16,"write":true,"comment":"",)"
                             R"("parameters":{"a":"1","b":"2"},"customData":{}}])"));
}

TEST(EncodingRecordTest, TransportNamesByCode) {
    EXPECT_EQ(wb::json::to_value(CommType::Ssh), "Ssh");
    EXPECT_EQ(wb::json::to_value(CommType::None), "None");
    EXPECT_EQ(comm_type_name(CommType::Ssh), "Ssh");
}

}  // namespace
}  // namespace wb::host
