// The Capture session against real peers: a TCP device served by our own listener, and a serial
// device on a socat pseudo-terminal pair.

#include "wirebench/io/capture/system.hpp"

#include "wirebench/comm/serial.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/json/read.hpp"
#include "wirebench/core/session_engine.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/fake_engine_host.hpp"
#include "wirebench/testing/links.hpp"
#include "wirebench/testing/pty_pair.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/session_steps.hpp"
#include "wirebench/testing/peer.hpp"

#include <gtest/gtest.h>

namespace wb::io::capture {
namespace {

using namespace std::chrono_literals;
using testing::cycle_until;
using testing::FakeEngineHost;
using testing::published;
using testing::PtyPair;
using testing::run_task;
using Engine = SessionEngine<FakeEngineHost>;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

VariableDef var(std::string name, std::string key) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = "String";
    v.parameters["CaptureKey"] = std::move(key);
    return v;
}

// JSON documents, one per line, flattened into Path/Type/Value rows; each row's path names the
// value it carries.
constexpr const char* kJsonLines = R"j({
    "format": "Json", "endRegex": "\r?\n",
    "gridData": {"items": [{"grabber": "GrabMultipleKeyValues", "linesSkip": 1,
        "selections": [{"isEnabled": true, "part": "Key", "left": 0, "right": 0},
                       {"isEnabled": true, "part": "Value", "left": 2, "right": 2}]}]}})j";

TEST(CaptureEndToEndTest, TcpDeviceFeedsTheEngineUntilItHangsUp) {
    run_task([&]() -> Task<void> {
        auto server = co_await CommTcpServerConnector::bind(0, CommLog::make());
        CO_ASSERT_TRUE(server.has_value());
        nlohmann::json conn = nlohmann::json::object();
        conn["hostname"] = "127.0.0.1";
        conn["port"] = (*server)->port();
        auto connector = tcp_client_factory().create_connector(conn, CommLog::make());
        CO_ASSERT_TRUE(connector.has_value());
        auto link = co_await (*connector)->connect();
        CO_ASSERT_TRUE(link.has_value());
        auto device = co_await (*server)->accept();
        CO_ASSERT_TRUE(device.has_value());

        IoConfig config;
        config.settings = wb::json::parse(kJsonLines).value();
        config.variables = {var("temp", "o.temp"), var("state", "o.state"), var("unit", "o.unit[0]")};
        config.comm_type = CommType::TcpClient;
        auto session = co_await capture_system().open_session(std::move(*link), config);
        CO_ASSERT_TRUE(session.has_value());
        IoSession& s = **session;
        Engine engine(std::nullopt, {}, 10ms, std::chrono::steady_clock::now());
        FakeEngineHost host;

        // One document, then a second one whose bytes (and a character) arrive in two pieces.
        auto first = bytes("{\"temp\": 21.5, \"state\": \"ok\", \"unit\": [\"\xC2\xB0" "C\"]}\r\n");
        CO_ASSERT_TRUE((co_await (*device)->write(first)).has_value());
        const bool got_first = co_await cycle_until(engine, host, s, "temp", "21.5");
        CO_ASSERT_TRUE(got_first);
        EXPECT_EQ(published(host, "state"), "ok");
        EXPECT_EQ(published(host, "unit"), "\xC2\xB0" "C");

        auto head = bytes("{\"temp\": 22, \"state\": \"h\xC3");
        auto tail = bytes("\xA9\"}\n");
        CO_ASSERT_TRUE((co_await (*device)->write(head)).has_value());
        co_await engine.run_cycle(host, s);
        EXPECT_EQ(published(host, "temp"), "21.5");  // the document is not complete yet
        CO_ASSERT_TRUE((co_await (*device)->write(tail)).has_value());
        const bool got_second = co_await cycle_until(engine, host, s, "temp", "22");
        CO_ASSERT_TRUE(got_second);
        EXPECT_EQ(published(host, "state"), "h\xC3\xA9");
        EXPECT_EQ(published(host, "unit"), "\xC2\xB0" "C");  // kept from the first document

        // A write from the host is refused per variable; nothing goes to the device.
        WriteRequest w;
        w.name = "temp";
        w.value = 30;
        host.pending_writes.push_back(w);
        co_await engine.run_cycle(host, s);
        CO_ASSERT_EQ(host.reported_writes.size(), 1u);
        CO_ASSERT_EQ(host.reported_writes[0].outcomes.size(), 1u);
        EXPECT_EQ(host.reported_writes[0].outcomes[0].name, "temp");
        EXPECT_EQ(host.reported_writes[0].outcomes[0].error, "a capture connection cannot be written to");
        EXPECT_FALSE(host.reported_writes[0].outcomes[0].retrying);

        // The device hangs up: the cycle ends the connection.
        device->reset();
        CycleResult end;
        for (int i = 0; i < 40 && end.has_value(); ++i) end = co_await engine.run_cycle(host, s);
        CO_ASSERT_FALSE(end.has_value());
        EXPECT_EQ(end.error().rfind("connection lost", 0), 0u) << end.error();
        EXPECT_FALSE(s.is_connected());
        EXPECT_EQ(s.stats().reads_bad, 0u);
        EXPECT_GE(s.stats().reads_good, 4u);
    });
}

TEST(CaptureEndToEndTest, SerialScaleOverAPtyPair) {
    // The link under test opens `a`; the test plays the scale on `b`.
    PtyPair pty(PtyPair::Device::Raw);
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    run_task([&]() -> Task<void> {
        const auto& factory = comm::serial_factory();
        auto link = co_await testing::connect_link(factory, testing::serial_line(factory, "Capture", pty.a(), 9600));
        CO_ASSERT_TRUE(link.has_value());

        // A scale printing a header line and a reading line, each reading ended by a blank line.
        IoConfig config;
        config.settings = wb::json::parse(R"j({
            "format": "Csv", "hasColumnNames": true, "stream": true, "endRegex": "\\r\\n\\r\\n",
            "gridData": {"items": [
                {"grabber": "GrabSingleValue", "key": "weight",
                 "selections": [{"isEnabled": true, "part": "Value", "line": 1, "left": 2, "right": 2}]},
                {"grabber": "GrabSingleKeyValue", "useMapping": true,
                 "selections": [{"isEnabled": true, "part": "Key", "line": 0, "left": 0, "right": 0},
                                {"isEnabled": true, "part": "Value", "line": 1, "left": 0, "right": 0}]}]},
            "keyMapping": [{"key": "status", "value": "Scale.Status"}]})j").value();
        config.variables = {var("w", "weight"), var("st", "Scale.Status")};
        config.comm_type = CommType::Serial;
        auto opened = co_await capture_system().open_session(std::move(*link), config);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& s = **opened;

        // Polls until the variable shows the value; a bounded number of polls.
        auto poll_until = [&s](std::size_t index, nlohmann::json want) -> Task<std::vector<ValueUpdate>> {
            std::vector<ValueUpdate> last;
            for (int i = 0; i < 40; ++i) {
                last = co_await s.poll();
                if (last.at(index).value == want) break;
            }
            co_return last;
        };

        pty.write("status,kind,weight,unit\r\nST,GS,+00");
        auto values = co_await s.poll();
        CO_ASSERT_EQ(values.size(), 2u);
        EXPECT_TRUE(values[0].value.is_null());  // the reading is not complete
        pty.write("12.34,kg\r\n\r\n");
        values = co_await poll_until(0, "+0012.34");
        EXPECT_EQ(values[0].value, "+0012.34");
        EXPECT_EQ(values[1].value, "ST");
        EXPECT_TRUE(values[1].ok);

        pty.write("status,kind,weight,unit\r\nUS,GS,+0013.00,kg\r\n\r\n");
        values = co_await poll_until(1, "US");
        EXPECT_EQ(values[0].value, "+0013.00");
        EXPECT_EQ(values[1].value, "US");

        // The device is unplugged: the link goes down, the last values stay.
        pty.unplug();
        for (int i = 0; i < 40 && s.is_connected(); ++i) values = co_await s.poll();
        EXPECT_FALSE(s.is_connected());
        EXPECT_EQ(values[0].value, "+0013.00");
    });
}

}  // namespace
}  // namespace wb::io::capture
