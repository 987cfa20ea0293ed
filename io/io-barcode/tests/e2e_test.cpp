// The scanner simulator against the Barcode session over real links: TCP on loopback (with the
// host's own monitor link beside it) and a serial line on a socat pseudo-terminal pair.

#include "sim/barcode_server.hpp"
#include "wirebench/io/barcode/system.hpp"
#include "vars.hpp"

#include "wirebench/comm/serial.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/core/session_engine.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/fake_engine_host.hpp"
#include "wirebench/testing/links.hpp"
#include "wirebench/testing/pty_pair.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/session_steps.hpp"
#include "wirebench/testing/tasks.hpp"
#include "wirebench/testing/peer.hpp"

#include <gtest/gtest.h>

namespace wb::io::barcode {
namespace {

using test::var;
using test::write;
using namespace std::chrono_literals;
using testing::cycle_until;
using testing::eventually;
using testing::connect_link;
using testing::FakeEngineHost;
using testing::poll_until;
using testing::PtyPair;
using testing::published;
using testing::run_task;
using testing::serial_line;
using testing::serve_each_client;
using testing::spawn_serve;
using testing::Tasks;
using testing::value_of;
using Engine = SessionEngine<FakeEngineHost>;

// Two targets cover both readings of a code: "code" shows its text and "ok" is true for ABC-123.
// Simulator and sessions are built from the same variables, so they agree on the match code.
IoConfig config_of(CommType comm_type) {
    IoConfig config;
    config.variables = {var("code"), var("ok", "ABC-123")};
    config.comm_type = comm_type;
    return config;
}

// Either end of the pty pair, opened as the host opens a serial line.
Task<CommResult<CommPtr>> open_serial(const std::string& port) {
    const auto& factory = comm::serial_factory();
    return connect_link(factory, serial_line(factory, "Barcode", port, 115200));
}

// Follows a code from a host write through the simulator, a TCP link and the session into the
// engine's published values, then tries a write in the other direction and finally takes the
// scanner away.
TEST(BarcodeEndToEndTest, TcpScannerThroughTheEngine) {
    auto log = request_log_new();
    auto created = barcode_system().create_server(config_of(CommType::TcpClient), log);
    ASSERT_TRUE(created.has_value());
    // subscriber_count belongs to BarcodeServer, not to the pointer type create_server returns.
    // The cast holds because BarcodeSystem builds its server with barcode_create_server.
    auto server = std::static_pointer_cast<BarcodeServer>(*created);

    run_task([&]() -> Task<void> {
        const Executor ex = co_await boost::asio::this_coro::executor;
        // Port 0 lets the system pick a free port; listener->port() gives it back for the client's
        // settings below.
        auto bound = co_await CommTcpServerConnector::bind(0, CommLog::make());
        CO_ASSERT_TRUE(bound.has_value());
        // Shared because the accept callable keeps its own copy of the pointer.
        std::shared_ptr<CommTcpServerConnector> listener = std::move(*bound);
        Tasks clients;
        serve_each_client(clients, ex, [listener] { return listener->accept(); }, server);

        // Kept apart from clients, so the TCP side can be stopped further down while the monitor
        // is still served.
        Tasks monitor_task;
        auto [mine, theirs] = virtual_pair();
        monitor_task.add(spawn_serve(ex, server, std::move(theirs), true));
        IoConfig monitor_config = config_of(CommType::TcpClient);
        auto monitor = co_await barcode_system().open_session(std::move(mine), monitor_config);
        CO_ASSERT_TRUE(monitor.has_value());

        nlohmann::json conn = tcp_client_factory().default_settings("Barcode");
        EXPECT_EQ(conn["port"], 3001);
        // The default port is only checked; the connection has to use the one the listener was
        // given.
        conn["port"] = listener->port();
        auto connector = tcp_client_factory().create_connector(conn, CommLog::make());
        CO_ASSERT_TRUE(connector.has_value());
        auto link = co_await (*connector)->connect();
        CO_ASSERT_TRUE(link.has_value());
        IoConfig client_config = config_of(CommType::TcpClient);
        auto opened = co_await barcode_system().open_session(std::move(*link), client_config);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;
        Engine engine(engine_event_timing(session), {}, 10ms, std::chrono::steady_clock::now());
        FakeEngineHost host;

        // Both the TCP client and the monitor have subscribed before the first scan.
        const bool subscribed = co_await eventually([&] { return server->subscriber_count() == 2; });
        // A code is not repeated for a client that subscribes after it was sent, so going on
        // without both would make the later waits fail for the wrong reason.
        CO_ASSERT_TRUE(subscribed);

        // Writing true to a match target sends its match code. One write therefore changes both
        // variables: "ok" turns true and "code" shows ABC-123.
        EXPECT_TRUE(write(*server, "ok", true).has_value());
        EXPECT_TRUE(co_await cycle_until(engine, host, session, "ok", true));
        EXPECT_EQ(published(host, "code"), "ABC-123");
        EXPECT_TRUE(co_await poll_until(**monitor, "ok", true));

        EXPECT_TRUE(write(*server, "code", "4006381333931").has_value());
        EXPECT_TRUE(co_await cycle_until(engine, host, session, "code", "4006381333931"));
        // The new code is not ABC-123, so the match has to be gone by the time the new text is
        // published.
        EXPECT_EQ(published(host, "ok"), false);

        // A write through the session is refused; nothing reaches the scanner.
        WriteRequest w;
        w.name = "code";
        w.value = "x";
        host.pending_writes.push_back(w);
        // Which cycle takes up the write is left open. The bound of ten makes a missing report
        // fail the next assertion instead of hanging the test.
        for (int i = 0; i < 10 && host.reported_writes.empty(); ++i) co_await engine.run_cycle(host, session);
        CO_ASSERT_EQ(host.reported_writes.size(), 1u);
        CO_ASSERT_EQ(host.reported_writes[0].outcomes.size(), 1u);
        EXPECT_EQ(host.reported_writes[0].outcomes[0].error, "a barcode scanner cannot be written to");
        // The refusal is final, so the write must not be kept for another try.
        EXPECT_FALSE(host.reported_writes[0].outcomes[0].retrying);

        // The scanner goes away: the connection is lost.
        co_await clients.stop();
        CycleResult end;
        // A default CycleResult counts as success, so the loop runs until the first failing cycle,
        // or ten cycles at most.
        for (int i = 0; i < 10 && end.has_value(); ++i) end = co_await engine.run_cycle(host, session);
        CO_ASSERT_FALSE(end.has_value());
        EXPECT_TRUE(end.error().starts_with("connection lost")) << end.error();
        co_await monitor_task.stop();
    });
    // Two accepted writes to one logged client make two requests, ABC-123 and 4006381333931. The
    // refused write never got to the simulator and adds none.
    EXPECT_EQ(log->requests.load(), 2u);  // the TCP client's two codes; the monitor's are not logged
}

TEST(BarcodeEndToEndTest, SerialScannerOverAPtyPair) {
    PtyPair pty;
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    auto server = barcode_create_server(config_of(CommType::Serial), request_log_new());

    run_task([&]() -> Task<void> {
        const Executor ex = co_await boost::asio::this_coro::executor;
        auto scanner_line = co_await open_serial(pty.a());
        CO_ASSERT_TRUE(scanner_line.has_value());
        Tasks scanner;
        // The simulator holds end a and the session opens end b, like scanner and program at the
        // two ends of one cable.
        scanner.add(spawn_serve(ex, server, std::move(*scanner_line), false));

        auto line = co_await open_serial(pty.b());
        CO_ASSERT_TRUE(line.has_value());
        IoConfig config = config_of(CommType::Serial);
        auto opened = co_await barcode_system().open_session(std::move(*line), config);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;
        const bool subscribed = co_await eventually([&] { return server->subscriber_count() == 1; });
        CO_ASSERT_TRUE(subscribed);

        // On the line é is the single byte E9, made from C3 A9 by the simulator; the session has
        // to turn it back into the same two bytes.
        EXPECT_TRUE(write(*server, "code", "caf\xC3\xA9").has_value());
        // Sent and read as ISO-8859-1: the text arrives as it was written.
        EXPECT_TRUE(co_await poll_until(session, "code", "caf\xC3\xA9"));
        // The number 1 reads as true, so this sends ABC-123 just as a bool would.
        EXPECT_TRUE(write(*server, "ok", 1).has_value());
        EXPECT_TRUE(co_await poll_until(session, "ok", true));

        // The cable is pulled: the session notices.
        pty.unplug();
        // The session learns of the hang-up while it polls, so it is polled until it reports the
        // loss, ten times at most.
        for (int i = 0; i < 10 && session.is_connected(); ++i) co_await session.poll();
        EXPECT_FALSE(session.is_connected());
        co_await scanner.stop();
    });
}

}  // namespace
}  // namespace wb::io::barcode
