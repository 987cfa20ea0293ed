// The descriptor: address fields, settings and form fields, framings and the session builders.

#include "modbus_session.hpp"
#include "support.hpp"

#include "wirebench/io/modbus/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest.h>

namespace wb::io::modbus {
namespace {

using test::var;
using testing::run_task;

// One variable and the exact message expected for it. The whole text is compared, so rewording a
// parser error means changing its case here.
struct AddressCase {
    VariableDef variable;
    std::string error;  // empty: parses
};

class ModbusAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ModbusAddressTest, ParsesOrNamesTheFault) {
    const auto& c = GetParam();
    // The parser takes a list and sorts its entries into addresses and errors; with one variable
    // in, exactly one of the two should hold an entry.
    auto parsed = modbus_parse_address({c.variable});
    if (c.error.empty()) {
        // The streamed message is evaluated only when the assertion fails, so errors.at(0) is not
        // touched for an address that parsed.
        ASSERT_EQ(parsed.addresses.size(), 1u) << parsed.errors.at(0).error;
        return;
    }
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors[0].name, c.variable.name);
    EXPECT_FALSE(parsed.errors[0].ok);
    EXPECT_EQ(parsed.errors[0].error, c.error);
}

// Needed because var always sets the area and the address: this tests a key that is absent, as
// opposed to one that is blank. It works on its own copy.
VariableDef without(VariableDef v, const std::string& key) {
    v.parameters.erase(key);
    return v;
}

// Area names match in any letter case but not when shortened, and addresses are trimmed, so " 12 "
// parses while blanks count as missing. A bit fails in two stages: 256 does not fit the 0 to 255
// number range, whereas 16 is read and then refused as past the register's last bit, 15. Width
// counts too: 8 + 16 ends at 24 and is refused, 8 + 8 ends exactly at 16 and fits. On a coil, bit
// 0 is accepted but bit 3 is not.
INSTANTIATE_TEST_SUITE_P(
    Fields, ModbusAddressTest,
    ::testing::Values(
        AddressCase{var("a", "UInt16", 16, "holdingregister", "1"), ""},
        AddressCase{var("a", "UInt16", 16, "Holding", "1"),
                    "unknown ModbusArea \"Holding\" (expected one of DiscreteInput, Coil, InputRegister, HoldingRegister)"},
        AddressCase{without(var("a", "UInt16", 16, "Coil", "1"), "ModbusArea"), "missing ModbusArea"},
        AddressCase{var("a", "UInt16", 16, "Coil", "  "), "missing ModbusAddress"},
        AddressCase{var("a", "UInt16", 16, "Coil", "65536"), "ModbusAddress \"65536\" is not a number in 0..=65535"},
        AddressCase{var("a", "UInt16", 16, "Coil", "-1"), "ModbusAddress \"-1\" is not a number in 0..=65535"},
        AddressCase{var("a", "UInt16", 16, "Coil", "+"), "ModbusAddress \"+\" is not a number in 0..=65535"},
        AddressCase{var("a", "UInt16", 16, "Coil", " 12 "), ""},
        AddressCase{var("a", "Bool", 1, "Coil", "1", "0"), ""},
        AddressCase{var("a", "Bool", 1, "Coil", "1", "3"),
                    "ModbusBit 3 is not applicable to Coil (the address already selects the bit)"},
        AddressCase{var("a", "Bool", 1, "HoldingRegister", "1", "16"), "ModbusBit 16 is out of range (0..=15)"},
        AddressCase{var("a", "Bool", 1, "HoldingRegister", "1", "256"), "ModbusBit \"256\" is not a number in 0..=255"},
        AddressCase{var("a", "UInt16", 16, "HoldingRegister", "1", "8"),
                    "ModbusBit 8 + 16 bits ends at bit 24 of a 16-bit register; the value \n"
                    "                 would overlap the variables packed after it"},
        AddressCase{var("a", "UInt8", 8, "HoldingRegister", "1", "8"), ""},
        AddressCase{var("a", "UInt8", 8, "HoldingRegister", "1", "", "x"),
                    "ModbusSlaveId \"x\" is not a number in 0..=255"},
        AddressCase{var("a", "UInt8", 0, "HoldingRegister", "1"),
                    "no size: the variable is 0 bits wide, so there is nothing to read; set its size"}));

TEST(ModbusAddressTest, UnitWithoutSlaveIdIsZeroOnNetworksAndOneOnSerialLines) {
    // The two variables differ only in the slave id, so the first shows the default of each
    // framing and the second shows that an explicit 7 overrides it. The empty bit argument is
    // there just to reach the slave parameter.
    const std::vector<VariableDef> vars = {var("a", "UInt16", 16, "Coil", "1"),
                                           var("b", "UInt16", 16, "Coil", "1", "", "7")};
    auto network = modbus_parse_address(vars, modbus_default_slave(ModbusFraming::Mbap));
    EXPECT_EQ(network.addresses.at(0).slave, 0);
    EXPECT_EQ(network.addresses.at(1).slave, 7);
    auto line = modbus_parse_address(vars, modbus_default_slave(ModbusFraming::Rtu));
    EXPECT_EQ(line.addresses.at(0).slave, 1);
    EXPECT_EQ(line.addresses.at(1).slave, 7);
}

TEST(ModbusSystemTest, Descriptor) {
    const ModbusSystem& s = modbus_system();
    EXPECT_EQ(s.io_type(), "Modbus");
    EXPECT_EQ(s.kind(), IoKind::Plc);
    EXPECT_EQ(s.settings_view_id(), "io.modbus.settings");
    EXPECT_EQ(s.default_comm_type(), CommType::TcpClient);
    const std::vector<CommType> types = {CommType::TcpClient, CommType::TcpServer, CommType::Udp,
                                         CommType::Serial,    CommType::WebSerial, CommType::WebSocket};
    // Vector equality includes the order, so rearranging the supported types fails here too.
    EXPECT_EQ(s.supported_comm_types(), types);
    EXPECT_TRUE(s.supports_memory());
    EXPECT_TRUE(s.supports_memory_write());
    EXPECT_FALSE(s.manages_own_transport());

    const IoSettings d = s.default_settings();
    EXPECT_EQ(d.io_type(), "Modbus");
    EXPECT_TRUE(d.variables().empty());
    ASSERT_EQ(d.extra_tabs().size(), 1u);
    EXPECT_EQ(d.extra_tabs()[0], (SettingsTab{"Clone", "I/O", "io.modbus.clone", "wirebench-icon-Tab-Clone"}));
    // Compared as parsed JSON: key order does not matter, but an added, missing or retyped default
    // breaks the match.
    EXPECT_EQ(d.settings(), nlohmann::json::parse(R"({"commType": "TcpClient", "commSerialType": "Rtu",
        "commNetHostname": "", "commNetPort": 502, "optimizeGaps": true, "concurrentRequests": 8,
        "ignoreSlaveId": false})"));

    auto fields = s.variable_fields();
    // ASSERT rather than EXPECT, since the indexing below would run past the end of a shorter
    // list.
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0], FieldDescriptor("ModbusSlaveId", "Slave", FieldInteger{0, 255}));
    EXPECT_EQ(fields[1].key, "ModbusArea");
    // The options are in alphabetical order, unlike the list in the parser's "unknown ModbusArea"
    // message, so the two orders are checked separately.
    EXPECT_EQ(std::get<FieldDropdown>(fields[1].field_type).options,
              (std::vector<std::string>{"Coil", "DiscreteInput", "HoldingRegister", "InputRegister"}));
    EXPECT_EQ(fields[2], FieldDescriptor("ModbusAddress", "Address", FieldInteger{0, 65535}));
    // The form offers just the bits of one register, a tighter limit than the 0 to 255 the parser
    // reads before its own range check.
    EXPECT_EQ(fields[3], FieldDescriptor("ModbusBit", "Bit", FieldInteger{0, 15}));
    auto settings = s.settings_fields();
    ASSERT_EQ(settings.size(), 4u);
    EXPECT_EQ(settings[0], FieldDescriptor("optimizeGaps", "Optimize gaps", FieldBool{}));
    EXPECT_EQ(settings[1], FieldDescriptor("ignoreSlaveId", "Ignore slave id", FieldBool{}));
    // The form's upper limit of 256 is not enforced when a session is built:
    // ConcurrentRequestsSetting expects 300 to be kept.
    EXPECT_EQ(settings[2], FieldDescriptor("concurrentRequests", "Concurrent requests", FieldInteger{1, 256}));
    EXPECT_EQ(settings[3], timeout_field());
}

TEST(ModbusSystemTest, TimeoutsFramingsAndKeepingTheLink) {
    const ModbusSystem& s = modbus_system();
    IoConfig c;
    // With no timeoutMs in the settings the default of one second applies; an explicit 0 below
    // turns the timeout off, which is reported as nullopt rather than as a zero duration.
    EXPECT_EQ(s.reply_timeout(c), Duration(std::chrono::milliseconds(1000)));
    c.settings["timeoutMs"] = 0;
    EXPECT_EQ(s.reply_timeout(c), std::nullopt);
    c.comm_type = CommType::Serial;
    // A reply timeout leaves both kinds of serial link open, while a TCP client link is not kept.
    EXPECT_TRUE(s.keep_comm_on_timeout(c));
    c.comm_type = CommType::WebSerial;
    EXPECT_TRUE(s.keep_comm_on_timeout(c));
    c.comm_type = CommType::TcpClient;
    EXPECT_FALSE(s.keep_comm_on_timeout(c));

    nlohmann::json ascii = {{"commSerialType", "Ascii"}};
    // The value is matched exactly: lower-case "ascii" is not recognised and falls back to Rtu,
    // the same result as a missing key.
    nlohmann::json lower = {{"commSerialType", "ascii"}};
    EXPECT_EQ(modbus_framing(CommType::Serial, ascii), ModbusFraming::Ascii);
    EXPECT_EQ(modbus_framing(CommType::WebSerial, lower), ModbusFraming::Rtu);
    EXPECT_EQ(modbus_framing(CommType::Serial, nlohmann::json::object()), ModbusFraming::Rtu);
    // Off the serial types commSerialType has no say: the transport alone picks the framing, even
    // with "Ascii" set.
    EXPECT_EQ(modbus_framing(CommType::Udp, ascii), ModbusFraming::Udp);
    EXPECT_EQ(modbus_framing(CommType::TcpClient, ascii), ModbusFraming::Mbap);
    EXPECT_EQ(modbus_framing(CommType::WebSocket, ascii), ModbusFraming::Mbap);
}

// The session a config builds, as its own type.
std::unique_ptr<ModbusSession> build(IoConfig config) {
    auto [comm, script] = testing::scripted_comm();
    // The lambda captures by reference, which works because run_task drives the task to its end
    // while comm and config are still alive in this frame.
    auto opened = run_task([&]() -> Task<SessionResult<IoSessionPtr>> {
        co_return co_await modbus_system().open_session(std::move(comm), config);
    });
    EXPECT_TRUE(opened.has_value());
    // Ownership moves from the generic session pointer to the typed one. The cast is unchecked and
    // relies on modbus_system opening a ModbusSession for the given config.
    return std::unique_ptr<ModbusSession>(static_cast<ModbusSession*>(opened->release()));
}

TEST(ModbusSystemTest, ConcurrentRequestsSetting) {
    // Null stands for a setting that is left out and gives 8. Values below 1 are raised to 1, 300
    // passes unchanged, and the string "4" is not converted but treated like a missing number,
    // giving 8 again.
    const std::pair<nlohmann::json, std::size_t> cases[] = {
        {nullptr, 8}, {0, 1}, {-3, 1}, {1, 1}, {2, 2}, {300, 300}, {"4", 8}};
    for (const auto& [value, expected] : cases) {
        IoConfig c;
        // Skips the assignment for null, so that case tests an absent key and not a stored JSON
        // null.
        if (!value.is_null()) c.settings["concurrentRequests"] = value;
        EXPECT_EQ(build(c)->concurrent_requests(), expected) << value;
    }
}

TEST(ModbusSystemTest, DatagramSessionResolvesItsPeer) {
    IoConfig c;
    c.comm_type = CommType::Udp;
    // The .invalid top-level domain is reserved and never resolves, so the lookup fails on any
    // machine without depending on a real host.
    c.connection["hostname"] = "no-such-host.invalid";
    c.connection["port"] = 502;
    auto failed = run_task([&]() -> Task<SessionResult<IoSessionPtr>> {
        // No socket is passed: the expected failure comes from resolving the peer, before one
        // would be needed.
        co_return co_await modbus_system().open_datagram_session(nullptr, c);
    });
    ASSERT_FALSE(failed.has_value());
    // Only the prefix is compared, because the text after it comes from the resolver and can
    // differ between systems.
    EXPECT_TRUE(to_string(failed.error()).starts_with("resolve no-such-host.invalid:502: ")) << to_string(failed.error());
}

}  // namespace
}  // namespace wb::io::modbus
