/*
 * Pins the JSON form of connection status, connection statistics and link states. Each record is
 * checked both as text and as a JSON value, so a change to one form that misses the other shows up
 * here. Status is compared by parsing the text back, while statistics are held to their exact text
 * and to selected keys of the value.
 */
#include "wirebench/host/records/status.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace wb::host {
namespace {

using nlohmann::json;

TEST(StatusRecordTest, StatusWithoutIdWritesNullAndBothFormsAgree) {
    // The detail ends in the UTF-8 bytes of an ellipsis, which must reach the text unescaped.
    ConnectionStatus status{LinkState::Connecting, "Connecting\xE2\x80\xA6", std::nullopt};
    EXPECT_EQ(to_json(status), "{\"state\":\"Connecting\",\"detail\":\"Connecting\xE2\x80\xA6\",\"connectionId\":null}");
    json value = serialize(status);
    EXPECT_TRUE(value.at("connectionId").is_null());
    EXPECT_EQ(json::parse(to_json(status)), value);

    status = {LinkState::Disconnected, "Disconnected", "3f2a"};
    // The outer parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(serialize(status), (json{{"state", "Disconnected"}, {"detail", "Disconnected"}, {"connectionId", "3f2a"}}));
    EXPECT_EQ(json::parse(to_json(status)), serialize(status));
}

TEST(StatusRecordTest, StatsWriteEveryKeyAndNonFiniteAsNull) {
    ConnectionStats stats;
    // JSON has no NaN or infinity, so max and stdDev must become null while their keys stay.
    stats.read_time = {3, 1.5, 1.0, NAN, 1.25, INFINITY};
    stats.read_quality = {3, 0, 1.0};
    stats.loss_rate = -INFINITY;
    stats.poll_period_ms = 1000;
    stats.event.subscriptions = 4;
    // A literal comparison also fixes key order and number format, such as 1.0 against 3.
    EXPECT_EQ(wb::json::to_text(stats),
              R"({"readTime":{"count":3,"current":1.5,"min":1.0,"max":null,"avg":1.25,"stdDev":null},)"
              R"("writeTime":{"count":0,"current":0.0,"min":0.0,"max":0.0,"avg":0.0,"stdDev":0.0},)"
              R"("readQuality":{"good":3,"bad":0,"quality":1.0},)"
              R"("writeQuality":{"good":0,"bad":0,"quality":0.0},)"
              R"("missedCount":0,"lostCount":0,"lossRate":null,"readUsage":0.0,"pollPeriodMs":1000,)"
              R"("connectedSinceMs":0,"delivery":"Poll",)"
              R"("event":{"messages":0,"burstAvg":0.0,"keepalives":0,"cappedBursts":0,"subscriptions":4},)"
              R"("lastMessageMs":0})");
    json value = serialize(stats);
    EXPECT_EQ(value.size(), 13u);
    EXPECT_TRUE(value["readTime"]["max"].is_null());
    EXPECT_TRUE(value["lossRate"].is_null());
    EXPECT_TRUE(value["event"]["subscriptions"].is_number_unsigned());
    EXPECT_EQ(value["delivery"], "Poll");
    stats.delivery = DeliveryMode::Event;
    EXPECT_EQ(serialize(stats)["delivery"], "Event");
}

TEST(StatusRecordTest, LinkStateNamesInCodeOrder) {
    const char* names[] = {"Undefined", "Connecting", "Connected", "Idle", "Error", "Disconnected"};
    // Codes 0 to 5 index the names, so reordering the enumerators fails here.
    for (std::uint8_t code = 0; code < 6; ++code) {
        EXPECT_EQ(link_state_name(static_cast<LinkState>(code)), names[code]);
        EXPECT_EQ(wb::json::to_value(static_cast<LinkState>(code)), names[code]);
    }
}

}  // namespace
}  // namespace wb::host
