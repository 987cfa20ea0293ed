// get_registry through the dispatcher, and the registry this build carries.

#include "dispatcher_test_support.hpp"

#include "wirebench/comm/ether_driver.hpp"
#include "wirebench/core/decoder.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/core/settings.hpp"

#include <gtest/gtest.h>

namespace wb::desktop {
namespace {

using nlohmann::json;
using testing::DesktopFixture;

// Parsing with nlohmann::json sorts object keys, so the declared key order can only be checked on
// the raw answer text; the list of kinds is checked on the parsed value, because arrays keep their
// order.
TEST(Registry, TransportsInTheirFixedOrderWithRawEthernetOnlyWithABackend) {
    DesktopFixture f(false);
    const auto a = f.call("get_registry");
    ASSERT_TRUE(a && a->ok);
    // Keys in their declared order, checked on the text itself.
    EXPECT_EQ(a->text.rfind(R"({"comm_types":[{"comm_type":"TcpClient","view_id":"comm.tcp.client","is_server":false},)", 0),
              0u)
        << a->text;
    const json v = a->value();
    std::vector<std::string> kinds;
    for (const auto& c : v["comm_types"]) kinds.push_back(c["comm_type"]);
    std::vector<std::string> expected{"TcpClient", "TcpServer", "Udp", "WebSocket", "WsServer", "Serial", "Ssh"};
    // The expectation follows what the machine offers, so the test holds with and without a raw
    // Ethernet backend. RawEther comes last, which leaves the positions before it unchanged: index
    // 4 is WsServer in both cases.
    if (comm::driver_available()) expected.push_back("RawEther");
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(v["comm_types"][4], json::parse(R"({"comm_type":"WsServer","view_id":"comm.ws.server","is_server":true})"));
}

// The expected list pins the case-insensitive order. By plain byte values CLX would come before
// Capture and MQTT before Modbus, since upper case letters sort below lower case ones.
TEST(Registry, DriversSortedByLowerCasedNameWithTheirKinds) {
    DesktopFixture f(false);
    const auto a = f.call("get_registry");
    ASSERT_TRUE(a && a->ok);
    const json v = a->value();
    std::vector<std::string> names;
    std::map<std::string, json> by_name;
    for (const auto& d : v["io_systems"]) {
        names.push_back(d["name"]);
        // Later lookups use operator[], which inserts a null entry for a name the answer lacks.
        // The comparisons on it then fail as ordinary expectations instead of throwing.
        by_name[d["name"]] = d;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ABx", "ADS", "Barcode", "Capture", "CLX", "Firmata", "History",
                                               "IoSerial", "Modbus", "MQTT", "OPC DA", "OPC UA", "ORB", "Siemens S7",
                                               "Siemens S7 Plus", "Virtual"}));
    EXPECT_EQ(by_name["Modbus"]["ioType"], "Plc");
    EXPECT_EQ(by_name["Modbus"]["settingsViewId"], "io.modbus.settings");
    EXPECT_EQ(by_name["Modbus"]["supportsMemory"], true);
    EXPECT_EQ(by_name["Modbus"]["supportsMemoryWrite"], true);
    EXPECT_EQ(by_name["Modbus"]["isPolling"], true);
    EXPECT_EQ(by_name["Virtual"]["ioType"], "Virtual");
    EXPECT_EQ(by_name["History"]["ioType"], "Other");
    EXPECT_EQ(by_name["Capture"]["ioType"], "Capture");
    EXPECT_EQ(by_name["Firmata"]["supportsMemory"], false);
    EXPECT_TRUE(by_name["Modbus"]["supportedCommTypes"].is_array());
    EXPECT_FALSE(by_name["Modbus"]["settingsFields"].empty());
    // The members of a driver's description in their declared order.
    const auto pos = a->text.find(R"({"name":"Modbus","ioType":"Plc","settingsViewId":"io.modbus.settings","variableFields":[)");
    EXPECT_NE(pos, std::string::npos);
    // Two calls in a row answer the same.
    EXPECT_EQ(f.call("get_registry")->text, a->text);
}

// A new variable starts with the type that reads the device's value as the protocol carries it:
// a Modbus register, which the memory image holds low byte first, as the little-endian word.
TEST(Registry, EveryDriverWithVariablesNamesTheTypeANewVariableStartsWith) {
    DesktopFixture f(false);
    const auto a = f.call("get_registry");
    ASSERT_TRUE(a && a->ok);
    std::map<std::string, json> by_name;
    for (const auto& d : a->value()["io_systems"]) by_name[d["name"]] = d;
    // The first two rules apply only when ModbusArea has the given value; the last has no field
    // and covers all remaining areas. Arrays compare in order, so the position of each rule counts
    // too.
    EXPECT_EQ(by_name["Modbus"]["newVariableTypes"], json::parse(R"([
        {"field":"ModbusArea","value":"Coil","typeName":"Bool","sizeInBits":1},
        {"field":"ModbusArea","value":"DiscreteInput","typeName":"Bool","sizeInBits":1},
        {"typeName":"Int16 LittleEndian","sizeInBits":16}])"));
    EXPECT_EQ(by_name["Siemens S7"]["newVariableTypes"], json::parse(R"([{"typeName":"Int16 BigEndian","sizeInBits":16}])"));
    // Every rule names a data type the program has, and every driver has one for any variable.
    for (const auto& [name, d] : by_name) {
        // Starts again for each driver, so one driver's general rule cannot stand in for
        // another's.
        bool fallback = false;
        for (const auto& t : d["newVariableTypes"]) {
            EXPECT_NE(find_decoder_default(t["typeName"].get<std::string>()), nullptr) << name << ": " << t;
            // A rule without a field sets no condition on the variable's parameters, which makes
            // it the one that fits when no other does.
            if (!t.contains("field")) fallback = true;
        }
        EXPECT_TRUE(fallback) << name;
    }
}

TEST(Registry, ANewVariableTakesTheRuleOfItsArea) {
    const IoSystem* modbus = find_io_system(build_registry().io_systems, "Modbus");
    ASSERT_NE(modbus, nullptr);
    // When no rule applies, the default NewVariableType takes its place, so the comparison fails
    // with a readable type name rather than reading an empty optional.
    const auto type_of = [&](TextMap p) { return modbus->new_variable_type_for(p).value_or(IoSystem::NewVariableType{}).type_name; };
    // The area is matched without regard to case or surrounding blanks: " coil " still meets the
    // rule for Coil.
    EXPECT_EQ(type_of({{"ModbusArea", " coil "}}), "Bool");
    // No rule names HoldingRegister, so the general one decides, just as it does below when the
    // area is absent altogether.
    EXPECT_EQ(type_of({{"ModbusArea", "HoldingRegister"}}), "Int16 LittleEndian");
    EXPECT_EQ(type_of({}), "Int16 LittleEndian");
}

// Unlike the area values in the rules above, a driver name must match exactly; a different case
// gives a null pointer.
TEST(Registry, LookupsCompareNamesByteForByte) {
    const auto r = build_registry();
    EXPECT_NE(find_io_system(r.io_systems, "Modbus"), nullptr);
    EXPECT_EQ(find_io_system(r.io_systems, "modbus"), nullptr);
    EXPECT_NE(find_comm_factory(r.comm_factories, CommType::Ssh), nullptr);
    // RawEther must be registered exactly when the driver reports itself available, the same
    // condition that decides whether get_registry lists it.
    EXPECT_EQ(has_comm_type(r.comm_factories, CommType::RawEther), comm::driver_available());
}

}  // namespace
}  // namespace wb::desktop
