// Our session against our simulator over real links, and the firmata.js client against our
// simulator over TCP and over a pseudo-terminal pair.

#include "peers.hpp"
#include "vars.hpp"

#include "wirebench/comm/serial.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/core/json/read.hpp"
#include "wirebench/io/firmata/firmata_server.hpp"
#include "wirebench/io/firmata/firmata_session.hpp"
#include "wirebench/io/firmata/system.hpp"
#include "wirebench/testing/links.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/tasks.hpp"
#include "wirebench/testing/peer.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace wb::io::firmata {
namespace {

using test::pin_var;
using test::var;
using namespace std::chrono_literals;
using testing::run_task;
using testing::spawn_serve;

// Both ends are built from this one set, so a name means the same on the board and in the session.
// The two I2C variables share address 72 and differ only in the register: the host fills register
// 2, while register 7 is written from the client side.
IoConfig board_config() {
    IoConfig c;
    c.variables = {
        pin_var("din10", "DigitalInput", "10"),
        pin_var("ain3", "AnalogInput", "3"),
        var("i2c", {{"PinMode", "I2C"}, {"I2cAddress", "72"}, {"I2cRegister", "2"}}),
        var("i2c7", {{"PinMode", "I2C"}, {"I2cAddress", "72"}, {"I2cRegister", "7"}}),
        pin_var("led13", "DigitalOutput", "13"),
        pin_var("pwm5", "PWM", "5"),
        pin_var("ow4", "OneWire", "4"),
        var("enc2", {{"PinMode", "Encoder"}, {"Device", "2"}}),
        var("axis1", {{"PinMode", "Stepper"}, {"Device", "1"}}),
    };
    return c;
}

// Lets tests look values up without depending on their order. With a repeated name the last one
// wins, and the ok flag is dropped, so a failed read shows only as whatever value it carries.
std::map<std::string, nlohmann::json> by_name(const std::vector<ValueUpdate>& values) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& v : values) out[v.name] = v.value;
    return out;
}

// Either end of the pty pair, opened as the host opens a serial line.
Task<CommResult<CommPtr>> open_serial(const std::string& port) {
    const auto& factory = comm::serial_factory();
    return testing::connect_link(factory, testing::serial_line(factory, "Firmata", port, 57600));
}

// The host sets inputs, the session sees them; the session drives outputs, the board has them.
Task<void> exchange_values(FirmataServer& server, IoSession& session) {
    // Needs a running serving task and an open session. The inputs are set on the server, which
    // has to pass them over the link before a poll can show them.
    const std::vector<WriteRequest> inputs = {
        {"din10", true}, {"ain3", 1234}, {"i2c", 55}, {"ow4", 7}, {"enc2", -300}, {"axis1", 1000},
    };
    for (const auto& w : inputs) EXPECT_TRUE(server.write_value(w).has_value()) << w.name;

    // Reports travel as separate messages and may be spread over several polls, so each value is
    // latched here once it has matched. Ten polls are the limit; whatever is still missing then
    // shows up in the comparison below.
    std::map<std::string, nlohmann::json> seen;
    const std::map<std::string, nlohmann::json> expected = {
        {"din10", true}, {"ain3", 1234}, {"i2c", 55}, {"ow4", 7}, {"enc2", -300}, {"axis1", 1000},
    };
    for (int i = 0; i < 10; ++i) {
        auto values = by_name(co_await session.poll());
        for (const auto& [name, value] : expected) {
            if (values[name] == value) seen[name] = value;
        }
        if (seen == expected) break;
    }
    EXPECT_EQ(seen, expected);

    std::vector<WriteRequest> outputs = {{"led13", true}, {"pwm5", 300}, {"i2c7", 99}};
    auto written = co_await session.write_values(std::move(outputs));
    EXPECT_TRUE(written.has_value()) << to_string(written.error());
    const std::map<std::string, nlohmann::json> driven = {{"led13", true}, {"pwm5", 300}, {"i2c7", 99}};
    std::map<std::string, nlohmann::json> board;
    // A finished write means the bytes went to the link, not that the board has handled them. The
    // loop looks up to 200 times with 10 ms between, about two seconds in all, and each sleep lets
    // the serving task run.
    for (int i = 0; i < 200; ++i) {
        auto values = by_name(server.read_values());
        // Starting afresh each round means the three outputs must be right in one and the same
        // snapshot, unlike the inputs above, which are collected over time.
        board.clear();
        for (const auto& [name, value] : driven) board[name] = values[name];
        if (board == driven) break;
        co_await sleep_for(10ms);
    }
    EXPECT_EQ(board, driven);
}

// Board and session share one executor, each on its own end of the pty pair. The server is spawned
// first, so that it can answer while open_session talks to the board.
TEST(FirmataEndToEndTest, SessionAndSimulatorOverAPtyPair) {
    test::PtyPair pty;
    if (!pty.ready()) WB_MISSING_PEER("socat cannot make a pseudo-terminal pair here");
    run_task([&]() -> Task<void> {
        auto log = request_log_new();
        auto server = firmata_create_server(board_config(), log);
        auto board_side = co_await open_serial(pty.a());
        CO_ASSERT_TRUE(board_side.has_value());
        auto ex = co_await boost::asio::this_coro::executor;
        // The false marks this as an ordinary client link, so the session's messages are counted
        // and the log must be above zero after the exchange.
        auto serving = spawn_serve(ex, server, std::move(*board_side), false);

        auto client_side = co_await open_serial(pty.b());
        CO_ASSERT_TRUE(client_side.has_value());
        IoConfig config = board_config();
        auto session = co_await firmata_system().open_session(std::move(*client_side), std::move(config));
        CO_ASSERT_TRUE(session.has_value());
        co_await exchange_values(*server, **session);
        EXPECT_GT(log->requests.load(), 0u);

        serving.cancel();
        co_await serving.join();
    });
}

// Same exchange over a virtual link, with both ends made through the system descriptor. The server
// treats the link as internal, so the same traffic must leave the request count at zero.
TEST(FirmataEndToEndTest, MonitorLinkThroughTheDescriptor) {
    run_task([]() -> Task<void> {
        auto log = request_log_new();
        auto made = firmata_system().create_server(board_config(), log);
        CO_ASSERT_TRUE(made.has_value());
        auto server = std::dynamic_pointer_cast<FirmataServer>(*made);
        CO_ASSERT_TRUE(server != nullptr);
        auto [ours, theirs] = virtual_pair();
        auto ex = co_await boost::asio::this_coro::executor;
        auto serving = spawn_serve(ex, server, std::move(theirs), true);
        IoConfig config = board_config();
        auto session = co_await firmata_system().open_session(std::move(ours), std::move(config));
        CO_ASSERT_TRUE(session.has_value());
        EXPECT_EQ((*session)->cycle_mode(), CycleMode::EventDriven);
        co_await exchange_values(*server, **session);
        EXPECT_EQ(log->requests.load(), 0u);  // the monitor link is not a client
        serving.cancel();
        co_await serving.join();
    });
}

// Fixes what the descriptor publishes, down to the keys, labels, ranges and order of its fields,
// since the vectors are compared element by element.
TEST(FirmataSystemTest, Descriptor) {
    const auto& sys = firmata_system();
    EXPECT_EQ(sys.io_type(), "Firmata");
    EXPECT_EQ(sys.kind(), IoKind::Field);
    EXPECT_EQ(sys.settings_view_id(), "io.firmata.settings");
    EXPECT_EQ(sys.default_comm_type(), CommType::Serial);
    EXPECT_EQ(sys.supported_comm_types(),
              (std::vector<CommType>{CommType::Serial, CommType::TcpClient, CommType::WebSerial}));
    EXPECT_FALSE(sys.supports_memory());
    EXPECT_FALSE(sys.supports_memory_write());
    EXPECT_FALSE(sys.manages_own_transport());
    EXPECT_EQ(sys.reply_timeout(IoConfig{}), std::nullopt);
    EXPECT_FALSE(sys.keep_comm_on_timeout(IoConfig{}));

    auto settings = sys.default_settings();
    EXPECT_EQ(settings.io_type(), "Firmata");
    EXPECT_EQ(settings.kind(), IoKind::Field);
    EXPECT_EQ(settings.settings_view_id(), "io.firmata.settings");
    EXPECT_TRUE(settings.variables().empty());
    EXPECT_TRUE(settings.settings().empty());
    EXPECT_TRUE(settings.extra_tabs().empty());

    // 16383 is the largest number two 7-bit data bytes can carry, 127 + 127 * 128, so the upper
    // limit of the interval is also the limit of its message.
    const std::vector<FieldDescriptor> expected_settings = {
        {"samplingInterval", "Sampling interval (ms)", FieldInteger{0, 16383}},
        {"useSetDigitalPin", "Use SET_DIGITAL_PIN", FieldBool{}},
    };
    EXPECT_EQ(sys.settings_fields(), expected_settings);
    const std::vector<FieldDescriptor> expected_columns = {
        {"Pin", "Pin", FieldInteger{0, 127}},
        {"PinMode", "Mode",
         FieldDropdown{{"DigitalInput", "DigitalInputPullup", "DigitalOutput", "AnalogInput", "PWM", "Servo", "I2C",
                        "OneWire", "Stepper", "Encoder"}}},
        {"I2cAddress", "I2C addr", FieldInteger{0, 127}},
        {"I2cRegister", "I2C reg", FieldInteger{0, 255}},
        {"Device", "Device", FieldInteger{0, 127}},
    };
    EXPECT_EQ(sys.variable_fields(), expected_columns);
}

// Both calls must come back with an error rather than a session. The link passed to the datagram
// call is null, so the refusal has to be decided without using it.
TEST(FirmataSystemTest, DatagramsAndOwnTransportAreRefused) {
    run_task([]() -> Task<void> {
        const auto& sys = firmata_system();
        IoConfig config;
        auto d = co_await sys.open_datagram_session(nullptr, config);
        CO_ASSERT_FALSE(d.has_value());
        EXPECT_EQ(to_string(d.error()), "protocol has no datagram transport");
        IoConfig config2;
        auto o = co_await sys.open_own_session(std::move(config2));
        CO_ASSERT_FALSE(o.has_value());
        EXPECT_EQ(to_string(o.error()), "protocol does not manage its own transport");
    });
}

// ---------------------------------------------------------------------------------------------
// firmata.js

const std::filesystem::path kNodeDir = WB_NODE_DIR;

// Folds failed reads into ordinary events, so callers only look at the "event" field. A missing
// line becomes "(no line)", and text that does not parse becomes "(not JSON)" with the text kept.
// Lines that do parse must be JSON objects, because callers use value() on the result.
nlohmann::json event_line(test::ChildProcess& node) {
    auto line = node.read_line();
    if (!line) return {{"event", "(no line)"}};
    auto parsed = wb::json::parse(*line);
    if (!parsed) return {{"event", "(not JSON)"}, {"line", *line}};
    return *parsed;
}

// Reads events until one named `name` comes (or none comes in time).
nlohmann::json expect_event(test::ChildProcess& node, const std::string& name) {
    // Events with other names are read and thrown away, so waits must follow the order in which
    // the peer reports. An error event or a missing line ends the wait at once, whereas "(not
    // JSON)" is skipped as one of the twenty tries.
    for (int i = 0; i < 20; ++i) {
        auto e = event_line(node);
        if (e.value("event", "") == name) return e;
        if (e.value("event", "") == "error" || e.value("event", "") == "(no line)") {
            ADD_FAILURE() << "waiting for " << name << ": " << e.dump();
            return e;
        }
    }
    ADD_FAILURE() << "no " << name << " event";
    return {};
}

// The whole conversation of the peer script with a board already being served.
void converse_with_firmata_js(test::ChildProcess& node, FirmataServer& server, RequestLog& log) {
    auto ready = expect_event(node, "ready");
    EXPECT_EQ(ready["firmware"]["name"], "FirmataSimulator");
    EXPECT_EQ(ready["firmware"]["version"], (nlohmann::json{{"major", 2}, {"minor", 6}}));
    EXPECT_EQ(ready["version"], (nlohmann::json{{"major", 2}, {"minor", 6}}));
    EXPECT_EQ(ready["pins"], 128);
    EXPECT_EQ(ready["analogPins"], nlohmann::json({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(ready["adc"], 16383);
    EXPECT_EQ(ready["pwm"], 16383);
    auto firmware = expect_event(node, "firmware");
    EXPECT_EQ(firmware["firmware"], ready["firmware"]);
    expect_event(node, "listening");

    // Digital and analog reports and an I2C reply, set from the host side.
    const std::vector<WriteRequest> inputs = {{"din10", true}, {"ain3", 1234}, {"i2c", 55}};
    for (const auto& w : inputs) EXPECT_TRUE(server.write_value(w).has_value()) << w.name;
    std::map<std::string, nlohmann::json> reports;
    // The three reports may come in any order and mixed with other events, so they are filed by
    // kind. The loop stops once all three kinds are there, after ten lines, or at the first error.
    for (int i = 0; i < 10 && reports.size() < 3; ++i) {
        auto e = event_line(node);
        const auto name = e.value("event", "");
        if (name == "digital" || name == "analog" || name == "i2c") reports[name] = e;
        if (name == "error" || name == "(no line)") {
            ADD_FAILURE() << e.dump();
            break;
        }
    }
    EXPECT_EQ(reports["digital"]["pin"], 10);
    EXPECT_EQ(reports["digital"]["value"], 1);
    EXPECT_EQ(reports["analog"]["channel"], 3);
    EXPECT_EQ(reports["analog"]["value"], 1234);
    EXPECT_EQ(reports["i2c"]["bytes"], nlohmann::json({55}));

    // Writes and pin modes, then a pin-state query that the board answers after handling them.
    node.write_line("write");
    // The answer takes the place of the retry loop in exchange_values: when it arrives the board
    // has dealt with the writes sent before it, so its state needs to be read only once.
    auto state = expect_event(node, "pin-state");
    EXPECT_EQ(state["mode"], 1);
    EXPECT_EQ(state["state"], 1);
    expect_event(node, "written");
    auto values = by_name(server.read_values());
    EXPECT_EQ(values["led13"], true);
    EXPECT_EQ(values["pwm5"], 300);
    auto board = server.board();
    const std::pair<std::uint8_t, std::uint8_t> reg7(72, 7);
    EXPECT_EQ(board.i2c_registers[reg7], 99);
    EXPECT_EQ(board.modes[10], 0);   // INPUT
    EXPECT_EQ(board.modes[13], 1);   // OUTPUT
    EXPECT_EQ(board.modes[5], 3);    // PWM
    EXPECT_GE(log.requests.load(), 10u);

    node.write_line("quit");
    EXPECT_EQ(node.exit_status(), 0);
}

// Looks only for the package directory. A missing node program is reported as a missing peer, but
// with node present an absent package fails the test, with the text below as the hint.
bool firmata_js_installed() { return std::filesystem::exists(kNodeDir / "node_modules" / "firmata-io"); }
constexpr const char* kNotInstalled = "testenv/node has no node_modules/firmata-io: scripts/deps runs npm ci there";

TEST(FirmataJsTest, TalksToTheSimulatorOverTcp) {
    if (!test::have_program("node")) WB_MISSING_PEER("node is not installed");
    ASSERT_TRUE(firmata_js_installed()) << kNotInstalled;

    test::Runtime rt;
    auto log = request_log_new();
    auto server = firmata_create_server(board_config(), log);
    // Port 0 lets the system pick a free port, which is read back below and handed to the client
    // on its command line.
    auto listener = rt.run([]() -> Task<CommResult<std::unique_ptr<CommTcpServerConnector>>> {
        co_return co_await CommTcpServerConnector::bind(0, CommLog::make());
    }());
    ASSERT_TRUE(listener.has_value()) << to_string(listener.error());
    const auto port = (*listener)->port();
    // Accepts a single client and serves it. The body uses the listener and the server by
    // reference, so the task has to be joined before either of them goes.
    std::function<Task<void>()> accept_one = [&]() -> Task<void> {
        auto link = co_await (*listener)->accept();
        if (link) co_await server->serve(std::move(*link), false);
    };
    auto serving = TaskHandle::spawn(rt.executor(), accept_one);

    test::ChildProcess node({"node", (kNodeDir / "firmata_peer.js").string(), "tcp", "127.0.0.1", std::to_string(port)},
                             test::ChildProcess::Stdio::Piped);
    ASSERT_TRUE(node.started());
    converse_with_firmata_js(node, *server, *log);

    rt.run([&]() -> Task<void> { co_await serving.abort_and_join(); }());
    // Releases the listener on the runtime rather than from the test thread, and only after the
    // join, when no accept can still be using it.
    rt.run([&]() -> Task<void> {
        listener->reset();
        co_return;
    }());
}

TEST(FirmataJsTest, TalksToTheSimulatorOverAPtyPairAfterMissingTheGreeting) {
    if (!test::have_program("node")) WB_MISSING_PEER("node is not installed");
    ASSERT_TRUE(firmata_js_installed()) << kNotInstalled;
    test::PtyPair pty;
    if (!pty.ready()) WB_MISSING_PEER("socat cannot make a pseudo-terminal pair here");

    test::Runtime rt;
    auto log = request_log_new();
    auto server = firmata_create_server(board_config(), log);
    // This client ignores the board's greeting and asks for the version and firmware itself, as
    // one that opens the line after the board has started.
    test::ChildProcess node({"node", (kNodeDir / "firmata_peer.js").string(), "pty", pty.b(), "late"},
                             test::ChildProcess::Stdio::Piped);
    ASSERT_TRUE(node.started());
    // The client must have its end open before the board's end is opened and served, which makes
    // the order of the next steps part of the test.
    expect_event(node, "open");
    auto link = rt.run(open_serial(pty.a()));
    ASSERT_TRUE(link.has_value()) << to_string(link.error());
    auto serving = spawn_serve(rt.executor(), server, std::move(*link), false);

    converse_with_firmata_js(node, *server, *log);
    rt.run([&]() -> Task<void> { co_await serving.abort_and_join(); }());
}

}  // namespace
}  // namespace wb::io::firmata
