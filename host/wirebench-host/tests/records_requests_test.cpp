/*
 * Reads request records from JSON values that are already parsed, and checks what is accepted and
 * the exact message when something is refused. Accepted records are inspected member by member,
 * while refused ones go through one helper that turns the outcome into a string. Single records
 * and whole lists use the same from_value call.
 */
#include "wirebench/host/records/requests.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using nlohmann::json;

// Folds a read into one string, "ok" or the error text, so accepted and refused inputs can share a
// table. T has to be named at the call because it appears in no argument.
template <class T>
std::string error_of(const json& v) {
    auto r = wb::json::from_value<T>(v);
    return r ? "ok" : r.error().text();
}

TEST(RequestRecordTest, CreateConnectionInputTransportIsOptional) {
    auto none = wb::json::from_value<CreateConnectionInput>(json{{"name", "n"}, {"ioName", "modbus"}});
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->comm_type);
    // An explicit null counts the same as leaving commType out.
    auto null = wb::json::from_value<CreateConnectionInput>(json{{"name", "n"}, {"ioName", "m"}, {"commType", nullptr}});
    ASSERT_TRUE(null);
    EXPECT_FALSE(null->comm_type);
    auto tcp = wb::json::from_value<CreateConnectionInput>(json{{"name", "n"}, {"ioName", "m"}, {"commType", "Udp"}});
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->comm_type, CommType::Udp);
    // Variant names are case-sensitive: Udp was accepted above, udp is not.
    EXPECT_EQ(error_of<CreateConnectionInput>(json{{"name", "n"}, {"ioName", "m"}, {"commType", "udp"}}),
              "unknown variant `udp`, expected one of `None`, `TcpClient`, `TcpServer`, `Udp`, `Serial`, "
              "`WebSocket`, `WsServer`, `WebSerial`, `WebRtc`, `WebNfc`, `WebEvents`, `Bluetooth`, `NamedPipe`, "
              "`RawEther`, `MqttTopic`, `Program`, `QrScanner`, `Ssh`");
    EXPECT_EQ(error_of<CreateConnectionInput>(json{{"ioName", "m"}}), "missing field `name`");
}

TEST(RequestRecordTest, WriteRequestValueIsKeptAsSent) {
    // The value member is required but its content is free, so null passes here while leaving it
    // out fails below. The extra member is ignored.
    for (const json& value : {json(nullptr), json::parse(R"({"b":[1,2.5]})"), json::array({1, "x"}), json(-3)}) {
        auto w = wb::json::from_value<WriteRequest>(json{{"name", "v"}, {"value", value}, {"extra", 1}});
        ASSERT_TRUE(w) << value.dump();
        EXPECT_EQ(w->name, "v");
        EXPECT_EQ(w->value, value);
    }
    EXPECT_EQ(error_of<WriteRequest>(json{{"name", "v"}}), "missing field `value`");
    EXPECT_EQ(error_of<WriteRequest>(json{{"name", 1}, {"value", 1}}), "invalid type: integer `1`, expected a string");
}

TEST(RequestRecordTest, OneBadElementFailsTheWholeList) {
    json list = json::array({json{{"name", "a"}, {"value", 1}}, json{{"value", 2}}, json{{"name", "c"}, {"value", 3}}});
    // The second element has no name, so its two good neighbours are not returned either.
    EXPECT_EQ(error_of<std::vector<WriteRequest>>(list), "missing field `name`");
    EXPECT_EQ(wb::json::from_value<std::vector<WriteRequest>>(json::array())->size(), 0u);
    EXPECT_EQ(error_of<std::vector<WriteRequest>>(json::object()), "invalid type: map, expected a sequence");
}

TEST(RequestRecordTest, TableRequestSourceIdIsAWholeU32) {
    struct Case {
        json source_id;
        std::string result;
    };
    // The kind of number is judged before its size: 1.0 is whole but refused as floating point,
    // while 4294967296 is an integer one past the u32 maximum and fails on its value.
    const Case cases[] = {
        {1, "ok"},
        {4294967295u, "ok"},
        {1.0, "invalid type: floating point `1.0`, expected u32"},
        {-1, "invalid value: integer `-1`, expected u32"},
        {4294967296u, "invalid value: integer `4294967296`, expected u32"},
        {"1", "invalid type: string \"1\", expected u32"},
        {nullptr, "invalid type: null, expected u32"},
    };
    for (const auto& c : cases) {
        json req = {{"sourceId", c.source_id}, {"header", "h"}};
        EXPECT_EQ(error_of<std::vector<TableRequest>>(json::array({req})), c.result) << c.source_id.dump();
    }
    // A missing variable and a null one both read as empty.
    for (bool null_given : {true, false}) {
        json req = {{"sourceId", 2}, {"header", "h"}};
        if (null_given) req["variable"] = nullptr;
        auto r = wb::json::from_value<TableRequest>(req);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->variable);
    }
    auto named = wb::json::from_value<TableRequest>(json{{"sourceId", 2}, {"variable", "T1"}, {"header", "h"}});
    EXPECT_EQ(named->variable, "T1");
    EXPECT_EQ(error_of<TableRequest>(json{{"sourceId", 2}}), "missing field `header`");
}

}  // namespace
}  // namespace wb::host
