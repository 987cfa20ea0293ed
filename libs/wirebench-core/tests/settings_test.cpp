/*
 * Pins down how loosely typed settings turn into typed values: an accessor accepts only the
 * matching JSON kind and otherwise gives an absent result, the caller's default or an error naming
 * the key. The rules built on this, such as the reply timeout and server mode, are checked with
 * the inputs at their edges. Two small stubs near the end give the registry lookups something to
 * find. Lookups return pointers to the caller's own objects, so those tests compare addresses.
 */
#include "wirebench/core/comm.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/core/settings.hpp"

#include <gtest/gtest.h>

namespace wb {
namespace {

using nlohmann::json;

TEST(SettingsTest, IntegerOnlyFromFittingJsonIntegers) {
    struct Case {
        json value;
        std::optional<std::int64_t> expected;
    };
    // No conversion takes place: 502.0 and the text "502" are refused although their value would
    // fit. The unsigned 9223372036854775808 is one above INT64_MAX and is refused instead of
    // wrapping to a negative number, while 9223372036854775807 just fits.
    const Case cases[] = {
        {502, 502},
        {-7, -7},
        {502.0, std::nullopt},
        {"502", std::nullopt},
        {json(std::uint64_t{9223372036854775808ULL}), std::nullopt},
        {json(std::uint64_t{9223372036854775807ULL}), INT64_MAX},
        {true, std::nullopt},
    };
    for (const auto& c : cases) {
        json obj = {{"port", c.value}};
        EXPECT_EQ(setting_int(obj, "port"), c.expected) << c.value.dump();
    }
    EXPECT_EQ(setting_int_or(json::object(), "port", 42), 42);
    // A container that is not an object has no keys, so the lookup gives an absent result and does
    // not throw.
    EXPECT_EQ(setting_int(json::array(), "port"), std::nullopt);
}

TEST(SettingsTest, RequiredTextAcceptsEmptyAndNamesMissingKey) {
    EXPECT_EQ(setting_required_str(json{{"host", ""}}, "host").value(), "");
    auto missing = setting_required_str(json::object(), "host");
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()), "missing or invalid setting: 'host' is required");
    // A value of another kind counts as absent.
    EXPECT_FALSE(setting_required_str(json{{"host", 5}}, "host"));
}

TEST(SettingsTest, TextAndBoolAccessorsIgnoreOtherKinds) {
    json obj = {{"s", "x"}, {"b", true}, {"bs", "true"}, {"n", 1}};
    EXPECT_EQ(setting_str(obj, "s"), "x");
    EXPECT_EQ(setting_str(obj, "n"), std::nullopt);
    EXPECT_EQ(setting_str_or(obj, "n", "d"), "d");
    // Only a JSON true or false counts. The text "true" and the number 1 are treated as absent, so
    // a default would replace them.
    EXPECT_EQ(setting_bool(obj, "b"), true);
    EXPECT_EQ(setting_bool(obj, "bs"), std::nullopt);
    EXPECT_EQ(setting_bool(obj, "n"), std::nullopt);
    EXPECT_TRUE(setting_bool_or(obj, "missing", true));
}

TEST(SettingsTest, TextMapAccessorsTrimUnicodeSpace) {
    TextMap map = {{"blank", "   "}, {"padded", " \t x y \n"}, {"nbsp", "\u00a0\u3000a\u2003"}, {"raw", " v "}};
    EXPECT_EQ(json_get_str(map, "raw"), " v ");
    EXPECT_EQ(json_get_trimmed(map, "padded"), "x y");
    // Trimming goes beyond ASCII: the no-break space, the ideographic space and the em space
    // around the letter are removed. The plain getter above returns the text with its spaces.
    EXPECT_EQ(json_get_trimmed(map, "nbsp"), "a");
    EXPECT_EQ(json_get_trimmed(map, "blank"), std::nullopt);
    // Here "blank" is the key and not a description. Text made only of spaces is empty after
    // trimming and gives the same error as an absent key.
    EXPECT_EQ(json_require_str(map, "blank").error(), "missing blank");
    EXPECT_EQ(json_require_str(map, "absent").error(), "missing absent");
    EXPECT_EQ(json_require_str(map, "padded").value(), "x y");
}

TEST(SettingsTest, ReplyTimeoutRule) {
    using namespace std::chrono;
    // In this accessor an empty result means that the timeout is off, which zero and negative
    // numbers select. An absent or wrongly typed entry does not switch it off but yields the
    // default in milliseconds, 1000 or 250 below.
    EXPECT_EQ(reply_timeout_setting(json{{"timeoutMs", 0}}, 1000), std::nullopt);
    EXPECT_EQ(reply_timeout_setting(json{{"timeoutMs", -5}}, 1000), std::nullopt);
    EXPECT_EQ(reply_timeout_setting(json{{"timeoutMs", 1500}}, 1000), Duration(seconds(1) + nanoseconds(500'000'000)));
    EXPECT_EQ(reply_timeout_setting(json::object(), 1000), Duration(seconds(1)));
    EXPECT_EQ(reply_timeout_setting(json{{"timeoutMs", "100"}}, 250), Duration(milliseconds(250)));
}

TEST(SettingsTest, DurationInWholeMilliseconds) {
    using namespace std::chrono;
    EXPECT_EQ(duration_ms(seconds(1) + milliseconds(500)), 1500u);
    // Parts of a millisecond are cut off, not rounded: 999,999 ns is one nanosecond short of the
    // next millisecond, and the result stays at 2000.
    EXPECT_EQ(duration_ms(seconds(2) + nanoseconds(999'999)), 2000u);
}

TEST(SettingsTest, ServerModeByTransport) {
    json with_true = {{"serverMode", true}};
    json with_text = {{"serverMode", "true"}};
    // Server transports need no setting, serial ones need serverMode as a real boolean, and a TCP
    // client stays a client even when the flag is true.
    EXPECT_TRUE(is_server_mode(CommType::TcpServer, json::object()));
    EXPECT_TRUE(is_server_mode(CommType::WsServer, json::object()));
    EXPECT_TRUE(is_server_mode(CommType::Serial, with_true));
    EXPECT_TRUE(is_server_mode(CommType::WebSerial, with_true));
    EXPECT_FALSE(is_server_mode(CommType::Serial, with_text));
    EXPECT_FALSE(is_server_mode(CommType::Serial, json::object()));
    EXPECT_FALSE(is_server_mode(CommType::TcpClient, with_true));
}

TEST(SettingsTest, TimeoutField) {
    auto f = timeout_field();
    EXPECT_EQ(f.key, "timeoutMs");
    EXPECT_EQ(f.label, "Reply timeout (ms, 0 = off)");
    EXPECT_EQ(f.field_type, FieldType(FieldInteger{0, 600000}));
    EXPECT_EQ(field_kind_name(f.field_type), "integer");
    EXPECT_EQ(field_kind_name(FieldDropdown{{"a"}}), "dropdown");
}

// Only the name matters to the lookup. io_type returns a view into this object's own string, so
// the object must outlive the views taken from it.
struct NamedSystem : IoSystem {
    explicit NamedSystem(std::string n) : name(std::move(n)) {}
    std::string name;
    IoKind kind() const override { return IoKind::Plc; }
    std::string_view io_type() const override { return name; }
    std::string_view settings_view_id() const override { return "io.x.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    std::vector<CommType> supported_comm_types() const override { return {}; }
    IoSettings default_settings() const override { return IoSettings(name, IoKind::Plc, "io.x.settings"); }
    std::vector<FieldDescriptor> variable_fields() const override { return {}; }
    std::vector<FieldDescriptor> settings_fields() const override { return {}; }
};

// Varies only in its type. The lookups do not create connectors, so create_connector can simply
// fail.
struct CodedFactory : CommFactory {
    explicit CodedFactory(CommType t) : type(t) {}
    CommType type;
    CommType comm_type() const override { return type; }
    std::string_view view_id() const override { return "comm.x"; }
    bool is_server() const override { return false; }
    nlohmann::json default_settings(std::string_view) const override { return json::object(); }
    CommResult<CommConnectorPtr> create_connector(const json&, CommLogPtr) const override {
        return fail(CommError::other("no"));
    }
};

TEST(RegistryLookupTest, NamesAreExactAndFirstWins) {
    NamedSystem modbus("Modbus"), s7("Siemens S7"), modbus2("Modbus");
    // The third entry repeats the first one's name, so the search for "Modbus" shows that the
    // earlier entry is returned. "modbus" finds nothing because case counts.
    const IoSystem* systems[] = {&modbus, &s7, &modbus2};
    EXPECT_EQ(find_io_system(systems, "Modbus"), &modbus);
    EXPECT_EQ(find_io_system(systems, "modbus"), nullptr);
    EXPECT_EQ(find_io_system(systems, "Siemens S7"), &s7);

    CodedFactory udp(CommType::Udp), tcp(CommType::TcpClient);
    const CommFactory* factories[] = {&udp, &tcp};
    EXPECT_EQ(find_comm_factory(factories, CommType::TcpClient), &tcp);
    EXPECT_EQ(find_comm_factory(factories, CommType::Serial), nullptr);
    EXPECT_TRUE(has_comm_type(factories, CommType::Udp));
    EXPECT_FALSE(has_comm_type(factories, CommType::RawEther));
}

}  // namespace
}  // namespace wb
