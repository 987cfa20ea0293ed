// The simulator against the session over real links: TCP on loopback with several clients and
// the host's own monitor link, WebSocket on loopback, and a serial line on a socat
// pseudo-terminal pair.

#include "sim/ioserial_server.hpp"
#include "wirebench/io/ioserial/system.hpp"
#include "vars.hpp"

#include "wirebench/comm/serial.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/comm/ws.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/session_engine.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/comm_text.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/fake_engine_host.hpp"
#include "wirebench/testing/links.hpp"
#include "wirebench/testing/pty_pair.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/session_steps.hpp"
#include "wirebench/testing/tasks.hpp"
#include "wirebench/testing/peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wb::io::ioserial {
namespace {

using test::var;
using namespace std::chrono_literals;
using testing::cycle_until;
using testing::eventually;
using testing::connect_link;
using testing::FakeEngineHost;
using testing::poll_until;
using testing::PtyPair;
using testing::published;
using testing::read_until;
using testing::run_task;
using testing::send_text;
using testing::serial_line;
using testing::serve_each_client;
using testing::spawn_serve;
using testing::Tasks;
using testing::value_of;
using Engine = SessionEngine<FakeEngineHost>;

// The tests rely on this order: discovered index 0 is "run", 1 is "temp", 2 is "count". The
// simulator maps them to Bool, Float and Int, and only "temp" is announced as IN because it is not
// writable.
IoConfig sim_config(CommType comm_type) {
    IoConfig config;
    config.variables = {var("run", "Bool", true), var("temp", "Double LittleEndian", false),
                        var("count", "Int32 LittleEndian", true)};
    config.comm_type = comm_type;
    return config;
}

// Either end of the pty pair, opened as the host opens a serial line.
Task<CommResult<CommPtr>> open_serial(const std::string& port) {
    const auto& factory = comm::serial_factory();
    // Both ends go through here, so they share the same baud rate and line settings.
    return connect_link(factory, serial_line(factory, "IoSerial", port, 115200));
}

// Runs an engine-driven session, a plain terminal and the internal monitor against one simulator,
// and makes a change from each side in turn. The steps build on each other, since the terminal's
// exact reads depend on which lines it was sent before.
TEST(IoSerialEndToEndTest, TcpClientsAndTheMonitorShareTheSimulator) {
    auto log = request_log_new();
    auto created = ioserial_system().create_server(sim_config(CommType::TcpServer), log);
    ASSERT_TRUE(created.has_value());
    // The cast is valid because create_server builds exactly this class behind the interface
    // pointer.
    auto server = std::static_pointer_cast<IoSerialServer>(*created);

    run_task([&]() -> Task<void> {
        const Executor ex = co_await boost::asio::this_coro::executor;
        // Port 0 lets the system pick a free port, which is read back below for the clients to
        // connect to.
        auto bound = co_await CommTcpServerConnector::bind(0, CommLog::make());
        CO_ASSERT_TRUE(bound.has_value());
        std::shared_ptr<CommTcpServerConnector> listener = std::move(*bound);
        const std::uint16_t port = listener->port();
        Tasks clients;  // the accept loop and the clients it serves
        serve_each_client(clients, ex, [listener] { return listener->accept(); }, server);

        // The host's own view of its simulator, over the in-process link.
        Tasks monitor_task;
        auto [mine, theirs] = virtual_pair();
        // The last argument marks the link as internal, so the monitor's LIST does not appear in
        // the request log checked at the end.
        monitor_task.add(spawn_serve(ex, server, std::move(theirs), true));
        IoConfig monitor_config = sim_config(CommType::TcpServer);
        // The variables in this configuration play no part: open_session drops it and the monitor
        // discovers them from the simulator.
        auto monitor = co_await ioserial_system().open_session(std::move(mine), monitor_config);
        CO_ASSERT_TRUE(monitor.has_value());

        // A client program whose session runs through the engine.
        nlohmann::json conn = nlohmann::json::object();
        conn["hostname"] = "127.0.0.1";
        conn["port"] = port;
        // The same connector is used again below for the terminal, giving two separate TCP
        // connections to one listener.
        auto connector = tcp_client_factory().create_connector(conn, CommLog::make());
        CO_ASSERT_TRUE(connector.has_value());
        auto link = co_await (*connector)->connect();
        CO_ASSERT_TRUE(link.has_value());
        IoConfig client_config;
        client_config.comm_type = CommType::TcpClient;
        auto opened = co_await ioserial_system().open_session(std::move(*link), client_config);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;
        Engine engine(engine_event_timing(session), {}, 10ms, std::chrono::steady_clock::now());
        FakeEngineHost host;

        // A third client: a plain terminal on the same port.
        auto raw = co_await (*connector)->connect();
        CO_ASSERT_TRUE(raw.has_value());
        // This reference points into the link held by raw, so it must not be used once raw is
        // reset further down.
        Comm& terminal = **raw;

        // The first cycle announces the discovered variables and their values.
        auto first = co_await engine.run_cycle(host, session);
        CO_ASSERT_TRUE(first.has_value());
        CO_ASSERT_EQ(host.discovered.size(), 1u);
        // One announcement carries all three variables, in the order of the simulator's table.
        CO_ASSERT_EQ(host.discovered[0].size(), 3u);
        EXPECT_EQ(host.discovered[0][1].name, "temp");
        EXPECT_EQ(host.discovered[0][1].type_name, "Double LittleEndian");
        EXPECT_FALSE(host.discovered[0][1].write);
        // The simulator starts its numeric and Bool variables at "0", which reads as false for a
        // Bool and 0.0 for a Float.
        EXPECT_EQ(published(host, "run"), false);
        EXPECT_EQ(published(host, "temp"), 0.0);
        EXPECT_EQ(session.stats().subscriptions, 1u);

        // The terminal writes: the session and the monitor hear of it.
        co_await send_text(terminal, "count=5\r\n");
        // The simulator stores 5 and queues "IO::OUT::count=5" for everyone but the terminal.
        // Delivery takes some cycles, so the check repeats until the value shows up.
        EXPECT_TRUE(co_await cycle_until(engine, host, session, "count", 5));
        // The monitor session is not run by the engine, so it has to be polled on its own to take
        // in the line.
        EXPECT_TRUE(co_await poll_until(**monitor, "count", 5));

        // The session writes: the simulator takes it and tells the terminal.
        WriteRequest w;
        w.name = "run";
        w.value = true;
        host.pending_writes.push_back(w);
        // An event-driven engine sends writes once no new one came for its quiet time.
        for (int i = 0; i < 10 && host.reported_writes.empty(); ++i) co_await engine.run_cycle(host, session);
        // The loop above gives up after ten cycles, so this assertion is what tells a sent write
        // from one that never left.
        CO_ASSERT_EQ(host.reported_writes.size(), 1u);
        EXPECT_TRUE(host.reported_writes[0].outcomes.empty());
        // (The terminal's own count=5 was not echoed to it.)
        EXPECT_EQ(co_await read_until(terminal, "IO::OUT::run=1\r\n"), "IO::OUT::run=1\r\n");
        // No waiting is needed: the simulator stores a value before it queues the change line, and
        // the terminal has already read that line.
        EXPECT_EQ(value_of(server->read_values(), "run"), true);
        EXPECT_TRUE(co_await poll_until(**monitor, "run", true));

        // The host sets a value on its simulator: every client hears of it.
        w.name = "temp";
        w.value = 21.5;
        // The host may set "temp" although clients see it as IN, since write_value does not look
        // at the direction.
        EXPECT_TRUE(server->write_value(w).has_value());
        EXPECT_TRUE(co_await cycle_until(engine, host, session, "temp", 21.5));
        EXPECT_TRUE(co_await poll_until(**monitor, "temp", 21.5));
        // The terminal has consumed the "run" line, so the next line must be this one. The exact
        // comparison would also show an unexpected line in between.
        EXPECT_EQ(co_await read_until(terminal, "\r\n"), "IO::IN::temp=21.5\r\n");

        // The terminal hangs up; the others go on.
        raw->reset();
        w.name = "count";
        w.value = 6;
        // Queuing a line does not touch any link, so this call succeeds whether or not the
        // simulator has already noticed that the terminal is gone.
        EXPECT_TRUE(server->write_value(w).has_value());
        EXPECT_TRUE(co_await cycle_until(engine, host, session, "count", 6));

        // The simulator stops serving: the client's connection is lost.
        co_await clients.stop();
        // A default result counts as success, so the loop runs at least once. It needs several
        // tries because the loss may not show in the first cycle, and ten keep a failure from
        // hanging the test.
        CycleResult end;
        for (int i = 0; i < 10 && end.has_value(); ++i) end = co_await engine.run_cycle(host, session);
        CO_ASSERT_FALSE(end.has_value());
        EXPECT_TRUE(end.error().starts_with("connection lost")) << end.error();
        // The lost connection is counted once, not once for every cycle tried.
        EXPECT_EQ(session.stats().reads_bad, 1u);
        // The monitor's service is a separate task that stopping the clients did not end, so it is
        // stopped here before the coroutine and its links go away.
        co_await monitor_task.stop();
    });
    // Only the real clients' requests are logged: the session's LIST and its write, the
    // terminal's write.
    const auto rows = log->rows();
    // The host's two write_value calls are not in this count, because only lines that arrive over
    // a link are recorded.
    EXPECT_EQ(log->requests.load(), 3u);
    ASSERT_EQ(rows.size(), 3u);
    // LIST was the first request made yet sits in the last row, so the log lists the newest
    // request first.
    EXPECT_EQ(rows[2].cells, (std::vector<std::string>{"Op", "LIST"}));
}

// Uses the session directly, without an engine, so discovery, writes and polls are called step by
// step.
TEST(IoSerialEndToEndTest, WebSocketClientsOfTheSimulator) {
    auto log = request_log_new();
    auto server = ioserial_create_server(sim_config(CommType::WsServer), log);

    run_task([&]() -> Task<void> {
        const Executor ex = co_await boost::asio::this_coro::executor;
        auto bound = co_await CommWsServerConnector::bind(ws_server_factory().default_settings("IoSerial"), 0,
                                                          CommLog::make());
        CO_ASSERT_TRUE(bound.has_value());
        std::shared_ptr<CommWsServerConnector> listener = std::move(*bound);
        Tasks clients;
        serve_each_client(clients, ex, [listener] { return listener->accept(); }, server);

        nlohmann::json conn = ws_client_factory().default_settings("IoSerial");
        // Only the endpoint is replaced, as the port is known once the listener is bound; the
        // other settings stay at their defaults.
        conn["endpoint"] = fmt::format("ws://127.0.0.1:{}", listener->port());
        auto connector = ws_client_factory().create_connector(conn, CommLog::make());
        CO_ASSERT_TRUE(connector.has_value());
        auto link = co_await (*connector)->connect();
        CO_ASSERT_TRUE(link.has_value());
        IoConfig config;
        config.comm_type = CommType::WebSocket;
        auto opened = co_await ioserial_system().open_session(std::move(*link), config);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;
        // Available right after opening, with no poll in between, because the session has already
        // received the declarations by then.
        auto vars = session.take_discovered_variables();
        CO_ASSERT_TRUE(vars.has_value());
        CO_ASSERT_EQ(vars->size(), 3u);
        EXPECT_EQ((*vars)[2].name, "count");

        // A second WebSocket client hears the session's write.
        auto raw = co_await (*connector)->connect();
        CO_ASSERT_TRUE(raw.has_value());
        Comm& other = **raw;
        // A finished connect does not mean the simulator has listed the client yet. Change lines
        // are not repeated for late clients, so a write made before both are listed could be
        // missed by the second one and its read would wait in vain.
        const bool both = co_await eventually([&] { return server->client_count() == 2; });
        CO_ASSERT_TRUE(both);
        std::vector<WriteRequest> writes(1);
        writes[0].name = "count";
        // An Int variable drops the fraction instead of rounding: 41.9 arrives as 41, not 42, both
        // on the other client's line and in the table.
        writes[0].value = 41.9;
        auto written = co_await session.write_values(writes);
        EXPECT_TRUE(written.has_value());
        EXPECT_EQ(co_await read_until(other, "\r\n"), "IO::OUT::count=41\r\n");

        co_await send_text(other, "run=1\r\n");
        // The Bool travels as "1" and must come out of the session as true, not as a number.
        EXPECT_TRUE(co_await poll_until(session, "run", true));
        WriteRequest w;
        w.name = "temp";
        w.value = 0.5;
        EXPECT_TRUE(server->write_value(w).has_value());
        EXPECT_TRUE(co_await poll_until(session, "temp", 0.5));
        // The client's own "run=1" was not echoed to it, so the next line it reads is already the
        // one for "temp".
        EXPECT_EQ(co_await read_until(other, "\r\n"), "IO::IN::temp=0.5\r\n");
        co_await clients.stop();
    });
    // Read after all clients have stopped: the table belongs to the simulator, not to a
    // connection, so the value remains.
    EXPECT_EQ(value_of(server->read_values(), "count"), 41);
    EXPECT_EQ(log->requests.load(), 3u);  // LIST, the session's write, the other client's write
}

TEST(IoSerialEndToEndTest, SerialLineOverAPtyPair) {
    PtyPair pty;
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    auto server = ioserial_create_server(sim_config(CommType::Serial), request_log_new());

    run_task([&]() -> Task<void> {
        const Executor ex = co_await boost::asio::this_coro::executor;
        auto device_line = co_await open_serial(pty.a());
        CO_ASSERT_TRUE(device_line.has_value());
        Tasks device;
        // The simulator must be serving before the session opens at the other end, since opening
        // depends on the answer to LIST.
        device.add(spawn_serve(ex, server, std::move(*device_line), false));

        auto line = co_await open_serial(pty.b());
        CO_ASSERT_TRUE(line.has_value());
        IoConfig config;
        config.comm_type = CommType::Serial;
        auto opened = co_await ioserial_system().open_session(std::move(*line), config);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;
        auto vars = session.take_discovered_variables();
        CO_ASSERT_TRUE(vars.has_value());
        CO_ASSERT_EQ(vars->size(), 3u);
        EXPECT_EQ((*vars)[0].type_name, "Bool");

        std::vector<WriteRequest> writes(1);
        writes[0].name = "count";
        // A number given as text is accepted for an Int variable; the simulator later reports it
        // as the number 12.
        writes[0].value = "12";
        auto written = co_await session.write_values(writes);
        EXPECT_TRUE(written.has_value());
        WriteRequest w;
        w.name = "temp";
        // Covers the sign and the fraction; -3.75 is exact in binary, so comparing for equality is
        // sound.
        w.value = -3.75;
        EXPECT_TRUE(server->write_value(w).has_value());
        EXPECT_TRUE(co_await poll_until(session, "temp", -3.75));
        EXPECT_EQ(value_of(server->read_values(), "count"), 12);

        // The cable is pulled: the session notices.
        pty.unplug();
        // The session finds out about the loss by polling, so checking the state alone might not
        // be enough. Ten polls bound the wait.
        for (int i = 0; i < 10 && session.is_connected(); ++i) co_await session.poll();
        EXPECT_FALSE(session.is_connected());
        // Ends the service on the device side, whose coroutine still refers to the simulator,
        // before the test lets go of both.
        co_await device.stop();
    });
}

}  // namespace
}  // namespace wb::io::ioserial
