/*
 * Runs the client side of the protocol against a scripted link, without a board. Tests open a
 * session from a list of variables, then either push board bytes and poll for values, or write
 * values and compare the recorded messages as hex. The script object stays in the test's hands
 * after the link has been moved into the session, so it can still steer and record the traffic.
 * Connecting already writes queries and pin modes, so tests of later writes first note how many
 * entries there are and compare only what follows.
 */
#include "wirebench/io/firmata/firmata_session.hpp"

#include "vars.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"
#include "wirebench/testing/session_steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wb::io::firmata {
namespace {

using test::pin_var;
using test::var;
using testing::run_task;
using testing::scripted_comm;
using testing::value_of;
using Hex = std::vector<std::string>;

// Starting at an index leaves out what was sent earlier, such as the messages of the connect; an
// index at the end gives an empty list.
Hex writes_from(const testing::CommScript& s, std::size_t first) {
    Hex out;
    for (std::size_t i = first; i < s.writes.size(); ++i) out.push_back(hex_bytes(s.writes[i]));
    return out;
}

// Connects over a scripted link that stays silent during the answer window.
struct Fixture {
    std::shared_ptr<testing::CommScript> script;
    // Null when connecting failed, in which case failure holds the error.
    std::unique_ptr<FirmataSession> session;
    SessionResult<void> failure;
};

Task<Fixture> open(std::vector<VariableDef> vars, nlohmann::json settings = nlohmann::json::object()) {
    auto [link, script] = scripted_comm();
    IoConfig config;
    config.variables = std::move(vars);
    config.settings = std::move(settings);
    auto made = co_await firmata_connect(std::move(link), std::move(config));
    Fixture f;
    f.script = script;
    if (made) f.session = std::move(*made);
    else f.failure = std::unexpected(made.error());
    co_return f;
}

struct ConnectCase {
    const char* name;
    std::vector<VariableDef> vars;
    nlohmann::json settings;
    Hex expected;  // everything written, the firmware query first
};

TEST(FirmataSessionTest, ConnectConfiguresTheBoardInOrder) {
    // Pin modes go out first, then the sampling interval, then the report switches: c0 is analog
    // channel 0, d0 and d1 are digital ports, and pin 9 lies in port 1. Modes are sent per
    // variable, so two variables on channel 1 repeat f4 01 02, but c1 01 is sent once. An interval
    // of 20000 is clamped to 16383, 7f 7f. Pins, channels and I2C addresses out of range send
    // nothing and do not fail the connect; pin 127 is still valid and belongs to port 15, df 01.
    const std::vector<ConnectCase> cases = {
        {"inputs",
         {pin_var("d2", "DigitalInput", "2"), pin_var("d9", "input", "9"), pin_var("a0", "analog", "A0")},
         nlohmann::json::object(),
         {"f0 79 f7", "f4 02 00", "f4 09 00", "f4 00 02", "c0 01", "d0 01", "d1 01"}},
        {"one report per channel",
         {pin_var("x", "AnalogInput", "1"), pin_var("y", "AnalogInput", "1"), pin_var("p", "pullup", "3")},
         nlohmann::json::object(),
         {"f0 79 f7", "f4 01 02", "f4 01 02", "f4 03 0b", "c1 01", "d0 01"}},
        {"sampling interval clamped",
         {pin_var("a5", "AnalogInput", "5")},
         {{"samplingInterval", 20000}},
         {"f0 79 f7", "f4 05 02", "f0 7a 7f 7f f7", "c5 01"}},
        {"I2C, encoder, OneWire and stepper",
         {var("t", {{"PinMode", "I2C"}, {"I2cAddress", "72"}, {"I2cRegister", "2"}}, "UInt16 LittleEndian"),
          var("u", {{"PinMode", "I2C"}, {"I2cAddress", "72"}}),
          var("e", {{"PinMode", "Encoder"}, {"Pin", "2"}, {"Device", "1"}}),
          var("w", {{"PinMode", "OneWire"}, {"Pin", "4"}}, "UInt32 LittleEndian"),
          var("s", {{"PinMode", "Stepper"}, {"Device", "3"}})},
         nlohmann::json::object(),
         {"f0 79 f7", "f4 00 06", "f4 00 06", "f4 02 09", "f4 04 07", "f4 00 08", "f0 78 00 00 f7",
          "f0 76 48 00 02 00 f7", "f0 76 48 10 02 00 02 00 f7", "f0 76 48 00 00 00 f7", "f0 76 48 10 00 00 01 00 f7",
          "f0 61 04 01 f7", "f0 73 41 04 00 f7", "f0 73 29 04 04 f7", "f0 62 06 03 f7"}},
        {"outputs are asked for their state before the window",
         {pin_var("led", "DigitalOutput", "13"), pin_var("pwm", "PWM", "5")},
         nlohmann::json::object(),
         {"f0 79 f7", "f0 6d 0d f7", "f4 0d 01", "f4 05 03"}},
        {"pins outside the board are left out",
         {pin_var("far", "DigitalInput", "200"), pin_var("a20", "AnalogInput", "20"),
          var("i", {{"PinMode", "I2C"}, {"I2cAddress", "130"}}), pin_var("ok", "DigitalInput", "127")},
         nlohmann::json::object(),
         {"f0 79 f7", "f4 7f 00", "df 01"}},
    };
    // In the device row, t has a two-byte type, so its read asks for 02 00 bytes from register 2,
    // while u, with neither register nor type given, asks for 01 00 from register 0. Variables
    // without a Pin entry still send a mode message, for pin 0. In the outputs row the state query
    // 6d goes out for the digital output but not for the PWM pin, and before the mode is set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = run_task([&] { return open(c.vars, c.settings); });
        ASSERT_TRUE(f.session) << to_string(f.failure.error());
        EXPECT_EQ(writes_from(*f.script, 0), c.expected);
    }
}

// The first half fails on a write, the second on a link that ends while the session is connecting.
// Each must return the error and no session.
TEST(FirmataSessionTest, ConnectFailsOnTheLinkError) {
    run_task([]() -> Task<void> {
        auto [link, script] = scripted_comm();
        script->write_error = CommError::io("broken pipe");
        IoConfig config;
        auto r = co_await firmata_connect(std::move(link), std::move(config));
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(to_string(r.error()), "comm error: i/o error: broken pipe");

        auto [link2, script2] = scripted_comm();
        script2->push_eof();
        IoConfig config2;
        auto r2 = co_await firmata_connect(std::move(link2), std::move(config2));
        CO_ASSERT_FALSE(r2.has_value());
        EXPECT_EQ(to_string(r2.error()), "Firmata connection closed");
    });
}

TEST(FirmataSessionTest, ReportsBecomeValues) {
    run_task([]() -> Task<void> {
        std::vector<VariableDef> vars = {pin_var("d9", "DigitalInput", "9"), pin_var("d10", "DigitalInput", "10"),
                                pin_var("a0", "AnalogInput", "A0"),
                                var("enc", {{"PinMode", "Encoder"}, {"Device", "3"}}),
                                var("axis", {{"PinMode", "Stepper"}, {"Device", "1"}}),
                                var("ow", {{"PinMode", "OneWire"}, {"Pin", "4"}}, "UInt16 LittleEndian"),
                                var("raw", {{"PinMode", "AnalogInput"}, {"Pin", "1"}}, "no such type"),
                                pin_var("far", "DigitalInput", "200"), pin_var("d1", "DigitalInput", "1")};
        auto f = co_await open(std::move(vars));
        CO_ASSERT_TRUE(f.session != nullptr);
        auto& s = *f.session;
        // Counts d9, d10, a0, enc, raw and d1. The stepper and OneWire variables are not included,
        // nor is pin 200; raw is, although its type is unknown.
        EXPECT_EQ(s.stats().subscriptions, 6u);  // inputs and the encoder on the board

        // The analog report arrives in two pieces; the first piece keeps the poll reading.
        f.script->push({0x91, 0x04, 0x00, 0x07, 0xE0, 0x10});
        // Before this piece, 91 04 00 was port 1 with bit 2 set, so pin 10 is high and pin 9 low,
        // and the 07 after it belongs to no message. The 01 here completes E0 10 to 0x10 + 0x80 =
        // 0x90.
        f.script->push({0x01, 0xE1, 0x05, 0x00});
        // 0x43 is encoder 3 with the 0x40 sign bit, so 5 becomes -5. Four 7F and a 0F are 28 + 4
        // set bits, a 32-bit -1 for the stepper. The OneWire bytes 34 01 12 00 join in pairs to B4
        // and 12, read little-endian as 0x12B4.
        f.script->push({0xF0, 0x61, 0x02, 0x43, 0x05, 0x00, 0x00, 0x00, 0xF7, 0xF0, 0x62, 0x06, 0x01, 0x7F, 0x7F,
                        0x7F, 0x7F, 0x0F, 0xF7, 0xF0, 0x73, 0x43, 0x04, 0x34, 0x01, 0x12, 0x00, 0xF7});
        auto values = co_await s.poll();
        // One entry comes back per variable, in the configured order, whether or not the board has
        // reported it: index 7 below is the pin outside the board.
        CO_ASSERT_EQ(values.size(), 9u);
        EXPECT_EQ(value_of(values, "d9"), false);
        EXPECT_EQ(value_of(values, "d10"), true);
        EXPECT_EQ(value_of(values, "a0"), 0x90);
        EXPECT_EQ(value_of(values, "enc"), -5);
        EXPECT_EQ(value_of(values, "axis"), -1);
        EXPECT_EQ(value_of(values, "ow"), 0x12B4);
        EXPECT_EQ(value_of(values, "raw"), nullptr);   // unknown type
        EXPECT_EQ(value_of(values, "d1"), nullptr);    // port 0 never reported
        EXPECT_FALSE(values[7].ok);
        EXPECT_EQ(values[7].error, "pin 200 is outside the board's digital ports");
        EXPECT_EQ(s.stats().messages, 6u);  // digital, two analog, encoder, stepper, OneWire
        EXPECT_EQ(s.stats().reads_good, 1u);
    });
}

TEST(FirmataSessionTest, I2cRepliesGoToThePinsOfThatRegister) {
    run_task([]() -> Task<void> {
        // r0 shares only the address with the reply and other only the register, so a match on
        // just one of the two would show up as a wrong value.
        std::vector<VariableDef> vars = {var("r0", {{"PinMode", "I2C"}, {"I2cAddress", "72"}, {"I2cRegister", "0"}}),
                                var("r2", {{"PinMode", "I2C"}, {"I2cAddress", "72"}, {"I2cRegister", "2"}}),
                                var("other", {{"PinMode", "I2C"}, {"I2cAddress", "73"}, {"I2cRegister", "2"}})};
        auto f = co_await open(std::move(vars));
        CO_ASSERT_TRUE(f.session != nullptr);
        f.script->push({0xF0, 0x77, 0x48, 0x00, 0x02, 0x00, 0x37, 0x00, 0xF7});
        auto values = co_await f.session->poll();
        EXPECT_EQ(value_of(values, "r0"), nullptr);
        EXPECT_EQ(value_of(values, "r2"), 0x37);
        EXPECT_EQ(value_of(values, "other"), nullptr);
    });
}

TEST(FirmataSessionTest, AnUnterminatedSysexDoesNotHoldBackLaterReports) {
    run_task([]() -> Task<void> {
        std::vector<VariableDef> vars = {pin_var("a0", "AnalogInput", "0")};
        auto f = co_await open(std::move(vars));
        CO_ASSERT_TRUE(f.session != nullptr);
        // The message is opened but never closed, and it is longer than the limit. 0x41 is a plain
        // data byte, so nothing in the filler ends it; the 0xE0 that follows has to be taken as a
        // new command, giving 0x10 + 0x80 = 0x90.
        Bytes junk{0xF0, 0x71};
        junk.resize(kMaxSysexBytes + 500, 0x41);
        f.script->push(junk);
        f.script->push({0xE0, 0x10, 0x01});
        auto values = co_await f.session->poll();
        EXPECT_EQ(value_of(values, "a0"), 0x90);
    });
}

struct WriteCase {
    const char* name;
    nlohmann::json value;
    std::string target;
    Hex sent;               // the messages this write sent
    std::string error;      // the failure text, empty for success
};

TEST(FirmataSessionTest, WritesSendTheMatchingMessage) {
    run_task([]() -> Task<void> {
        std::vector<VariableDef> vars = {pin_var("led13", "DigitalOutput", "13"), pin_var("led12", "dout", "12"),
                                pin_var("pwm3", "PWM", "3"), pin_var("pwm20", "pwm", "20"),
                                pin_var("ain2", "analog", "2"), pin_var("ow", "OneWire", "4"),
                                var("i2c", {{"PinMode", "I2C"}, {"I2cAddress", "72"}, {"I2cRegister", "2"}}),
                                var("axis", {{"PinMode", "Stepper"}, {"Device", "1"}}),
                                pin_var("far", "DigitalOutput", "130"), pin_var("farpwm", "PWM", "128")};
        auto f = co_await open(std::move(vars));
        CO_ASSERT_TRUE(f.session != nullptr);
        // Digital outputs go out as whole ports: pin 13 is bit 5 of port 1, so 91 20 00, and
        // writing pin 12 low repeats the same mask to keep pin 13 high. A PWM pin up to 15 fits
        // into the command byte, as in e3; pin 20 needs the longer form 6f with the pin as 14.
        // Values are clamped before sending, 300 to 255 for I2C and -5 to 0 for PWM. A refused
        // write sends nothing.
        const std::vector<WriteCase> cases = {
            {"output high", true, "led13", {"91 20 00"}, ""},
            {"other output of the port low", false, "led12", {"91 20 00"}, ""},
            {"pwm", 300, "pwm3", {"e3 2c 02"}, ""},
            {"pwm above pin 15", 300, "pwm20", {"f0 6f 14 2c 02 f7"}, ""},
            {"pwm clamped", -5, "pwm3", {"e3 00 00"}, ""},
            {"i2c clamped", 300, "i2c", {"f0 76 48 00 02 00 7f 01 f7"}, ""},
            {"stepper", -1, "axis", {"f0 62 02 01 7f 7f 7f 7f 0f f7"}, ""},
            {"text as a number", "abc", "pwm3", {}, "cannot write \"abc\" as a number"},
            {"null as a pin state", nullptr, "led13", {}, "cannot write null as a pin state"},
            {"input", 1, "ain2", {}, "pin 2 is configured as AnalogInput, which the board only reads"},
            {"OneWire", 1, "ow", {}, "pin 4 is configured as OneWire, which the board only reads"},
            {"unknown", 1, "nope", {}, "not a configured pin"},
            {"digital pin outside the board", true, "far", {}, "pin 130 is outside the board's digital ports"},
            {"pwm pin outside the board", 1, "farpwm", {}, "pin 128 is outside the board's digital ports"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto before = f.script->writes.size();
            std::vector<WriteRequest> batch;
            // One request per batch, so that a row's failure names its own target and nothing
            // else.
            batch.push_back({c.target, c.value});
            auto r = co_await f.session->write_values(std::move(batch));
            EXPECT_EQ(writes_from(*f.script, before), c.sent);
            if (c.error.empty()) {
                EXPECT_TRUE(r.has_value()) << to_string(r.error());
                continue;
            }
            CO_ASSERT_FALSE(r.has_value());
            const auto* failures = r.error().failures();
            CO_ASSERT_TRUE(failures != nullptr);
            CO_ASSERT_EQ(failures->failures.size(), 1u);
            EXPECT_EQ(failures->failures[0].message, c.error);
            EXPECT_EQ(failures->failures[0].names, std::vector<std::string>{c.target});
            EXPECT_EQ(failures->failures[0].error_class, WriteErrorClass::GiveUp);
        }
        // What was sent, after clamping, is what the variables show.
        auto values = co_await f.session->poll();
        EXPECT_EQ(value_of(values, "led13"), true);
        EXPECT_EQ(value_of(values, "led12"), false);
        // The board has reported nothing, so the value comes from what the session sent: the
        // clamped -5 replaced the earlier 300, and the refused "abc" changed nothing.
        EXPECT_EQ(value_of(values, "pwm3"), 0);
        EXPECT_EQ(value_of(values, "pwm20"), 300);
        EXPECT_EQ(value_of(values, "i2c"), 255);
        EXPECT_EQ(value_of(values, "axis"), -1);
        EXPECT_EQ(f.session->stats().writes_good, 7u);
        EXPECT_EQ(f.session->stats().writes_bad, 7u);
    });
}

// With this setting a digital write carries just its own pin, 0d for 13, and no port mask.
TEST(FirmataSessionTest, SingleDigitalPinWrites) {
    run_task([]() -> Task<void> {
        std::vector<VariableDef> vars = {pin_var("led13", "DigitalOutput", "13")};
        nlohmann::json settings = {{"useSetDigitalPin", true}};
        auto f = co_await open(std::move(vars), std::move(settings));
        CO_ASSERT_TRUE(f.session != nullptr);
        const auto before = f.script->writes.size();
        std::vector<WriteRequest> batch;
        batch.push_back({"led13", true});
        auto r = co_await f.session->write_values(std::move(batch));
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(writes_from(*f.script, before), Hex{"f5 0d 01"});
    });
}

TEST(FirmataSessionTest, OutputPortsStartFromTheBoardsPinStates) {
    run_task([]() -> Task<void> {
        auto [link, script] = scripted_comm();
        // The board reports pin 13 driven high and pin 12 low.
        script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
            // The answers are pushed from inside the write, so they are waiting when the session
            // reads during the connect. The fifth byte is the state: 01 for pin 13 and 00 for pin
            // 12.
            if (hex_bytes(bytes) == "f0 6d 0d f7") s.push({0xF0, 0x6E, 0x0D, 0x01, 0x01, 0xF7});
            if (hex_bytes(bytes) == "f0 6d 0c f7") s.push({0xF0, 0x6E, 0x0C, 0x01, 0x00, 0xF7});
        };
        IoConfig config;
        config.variables = {pin_var("led12", "DigitalOutput", "12"), pin_var("led13", "DigitalOutput", "13")};
        auto made = co_await firmata_connect(std::move(link), std::move(config));
        CO_ASSERT_TRUE(made.has_value());
        auto& s = **made;
        script->on_write = nullptr;

        std::vector<WriteRequest> first;
        first.push_back({"led12", true});
        auto before = script->writes.size();
        auto r = co_await s.write_values(std::move(first));
        EXPECT_TRUE(r.has_value());
        // Bits 4 and 5 make 0x30. Without the state read at connect, pin 13 would go out as low
        // and the mask would be 10.
        EXPECT_EQ(writes_from(*script, before), Hex{"91 30 00"});  // pin 13 stays high

        // A late state report does not undo what this session wrote.
        script->push({0xF0, 0x6E, 0x0C, 0x01, 0x00, 0xF7});
        (void)co_await s.poll();
        std::vector<WriteRequest> second;
        second.push_back({"led13", false});
        before = script->writes.size();
        r = co_await s.write_values(std::move(second));
        EXPECT_TRUE(r.has_value());
        // Bit 4 remains from the first write. Had the late report of pin 12 as low been adopted,
        // the port would go out as 00.
        EXPECT_EQ(writes_from(*script, before), Hex{"91 10 00"});
    });
}

TEST(FirmataSessionTest, ALinkErrorFailsTheRestOfTheBatchUnsent) {
    run_task([]() -> Task<void> {
        std::vector<VariableDef> vars = {pin_var("a", "PWM", "3"), pin_var("b", "PWM", "4"), pin_var("c", "PWM", "5")};
        auto f = co_await open(std::move(vars));
        CO_ASSERT_TRUE(f.session != nullptr);
        // The first write passes and arms the error for the next one, so a is sent, b meets the
        // broken link and c is not tried.
        f.script->on_write = [](std::span<const std::uint8_t>, testing::CommScript& s) {
            s.write_error = CommError::io("broken pipe");
        };
        const auto before = f.script->writes.size();
        std::vector<WriteRequest> batch;
        batch.push_back({"a", 1});
        batch.push_back({"b", 2});
        batch.push_back({"c", 3});
        auto r = co_await f.session->write_values(std::move(batch));
        EXPECT_EQ(writes_from(*f.script, before), Hex{"e3 01 00"});
        CO_ASSERT_FALSE(r.has_value());
        const auto* failures = r.error().failures();
        CO_ASSERT_TRUE(failures != nullptr);
        CO_ASSERT_EQ(failures->failures.size(), 1u);
        // One failure covers both the request that hit the error and the one behind it, and
        // writes_bad goes up by one only.
        EXPECT_EQ(failures->failures[0].names, (std::vector<std::string>{"b", "c"}));
        EXPECT_EQ(failures->failures[0].error_class, WriteErrorClass::LinkFault);
        EXPECT_EQ(failures->failures[0].message, "i/o error: broken pipe");
        EXPECT_EQ(f.session->stats().writes_bad, 1u);
    });
}

TEST(FirmataSessionTest, TheEndOfTheLinkShowsAsDisconnected) {
    run_task([]() -> Task<void> {
        std::vector<VariableDef> vars = {pin_var("a0", "AnalogInput", "0")};
        auto f = co_await open(std::move(vars));
        CO_ASSERT_TRUE(f.session != nullptr);
        f.script->push({0xE0, 0x05, 0x00});
        f.script->push_eof();
        // The report and the end of the link arrive in the same poll. The value must still be
        // delivered, while the poll counts as a bad read and the session as disconnected.
        auto values = co_await f.session->poll();
        EXPECT_EQ(value_of(values, "a0"), 5);
        EXPECT_FALSE(f.session->is_connected());
        EXPECT_EQ(f.session->stats().reads_bad, 1u);
        f.session->reset_stats();
        // The reset clears the subscription count too, not just the read counters.
        EXPECT_EQ(f.session->stats().subscriptions, 0u);
        EXPECT_EQ(f.session->stats().reads_bad, 0u);
    });
}

}  // namespace
}  // namespace wb::io::firmata
