// The router end to end: a stored simulator connection started by a remote operator, watched
// through the simulator methods and stopped again; a signal program sent by a remote operator
// reaches only the session of the connection it names.

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/host/records/signal_program.hpp"
#include "wirebench/io/virtual/system.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using namespace testing;
using nlohmann::json;

// One host passes through three starts in turn, each sent with dispatch_rpc: a stored connection
// by id, a configuration carried inline, and one that is refused. The order matters because every
// phase but the last must disconnect before the next begins, and the event counts build on what
// the sink has gathered so far.
TEST(RpcSessionTest, StoredSimulatorStartsIsWatchedAndStops) {
    run_host_test([](Executor ex) -> Task<void> {
        auto state = std::make_shared<LineDeviceState>();
        state->set("a", 1);
        LineIoSystem io(state);
        Registry registry;
        registry.comm_factories = {&tcp_client_factory(), &tcp_server_factory()};
        // The registry holds the bare address of io, and copies of the registry repeat that
        // address. io is declared before host, so it is destroyed after it when the coroutine
        // ends.
        registry.io_systems = {&io};

        wb::testing::TempDir dir;
        Connection c;
        c.id = "5e5e5e5e-0000-4000-8000-000000000001";
        c.name = "Simulated line device";
        c.io_name = "LineDevice";
        c.comm_type = CommType::TcpServer;
        // Port 0 lets the operating system choose a free port, so the simulator cannot collide
        // with a port already in use.
        c.connection = json::parse(R"({"port": 0})");
        c.poll_period_ms = 20;
        c.variables = {variable("a")};
        // The file has to be in place before the store opens on this directory, since the test
        // adds nothing to the store afterwards and starts the connection by its id alone.
        dir.write(c.id + ".json", c.serialize_pretty());
        auto store = ConnectionStore::open(dir.path(), registry);
        CO_ASSERT_TRUE(store.has_value());

        auto sink = std::make_shared<RecordingSink>();
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = sink;
        setup.registry = [registry] { return registry; };
        setup.connection_store = *store;
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        auto host = Host::create(std::move(setup));
        const RpcContext ctx = RpcContext::for_host(host, nullptr, RpcCaller{true, ShareRole::Operator, true});

        json by_id = json::object();
        by_id["id"] = c.id;
        const RpcResult started = co_await dispatch_rpc(ctx, "connect_to_connection", by_id);
        CO_ASSERT_TRUE(started.has_value());
        // The reply comes back while the session is still starting, so it reports "Connecting" and
        // not a running server. That is why the test has to wait before it asks for statistics.
        EXPECT_EQ((*started)["state"], "Connecting");
        EXPECT_EQ((*started)["connectionId"], c.id);
        auto active = sink->of<HostEvent::ActiveConnection>();
        CO_ASSERT_EQ(active.size(), 1u);
        EXPECT_EQ(active[0].connection_id, std::optional<std::string>(c.id));

        // A request log that is no longer null marks the simulator as up. The predicate takes the
        // mutex for each look and drops it on return, so the lock is not held between two attempts
        // and the session can publish its log.
        const bool serving = co_await eventually([&] {
            std::lock_guard lock(HostProbe::request_log_mutex(*host));
            return HostProbe::request_log(*host) != nullptr;
        });
        CO_ASSERT_TRUE(serving);
        const RpcResult stats = co_await dispatch_rpc(ctx, "server_stats", nullptr);
        CO_ASSERT_TRUE(stats.has_value());
        EXPECT_EQ((*stats)["repliesEnabled"], true);

        const RpcResult stopped = co_await dispatch_rpc(ctx, "disconnect", nullptr);
        CO_ASSERT_TRUE(stopped.has_value());
        // The whole object is compared, so connectionId must be present with the value null; a
        // reply that left the key out would not be equal.
        EXPECT_EQ(*stopped, json::parse(R"({"state": "Disconnected", "detail": "Disconnected", "connectionId": null})"));
        active = sink->of<HostEvent::ActiveConnection>();
        // The sink has not been cleared since the start, so the count covers both events: index 0
        // is the start with the id, index 1 the stop without one.
        CO_ASSERT_EQ(active.size(), 2u);
        EXPECT_EQ(active[1].connection_id, std::nullopt);
        // The session task has ended: its simulator is gone.
        const RpcResult after = co_await dispatch_rpc(ctx, "server_stats", nullptr);
        // A default json is null, so this expects a successful reply holding null. Asking for
        // statistics without a simulator is not an error.
        EXPECT_EQ(after, RpcResult(json()));

        // A free configuration from the page starts without announcing an active connection; its
        // status carries the configuration's id.
        sink->clear();
        const std::string free_server = R"({"config": {"id": "page-1", "ioName": "LineDevice", "commType": "TcpServer",
                                           "connection": {"port": 0}, "pollPeriodMs": 20, "variables": []}})";
        json free_params = json::parse(free_server);
        const RpcContext page = RpcContext::for_host(host, nullptr, RpcCaller{});
        const RpcResult free_start = co_await dispatch_rpc(page, "connect", free_params);
        CO_ASSERT_TRUE(free_start.has_value());
        EXPECT_EQ((*free_start)["connectionId"], "page-1");
        // The contrast with the stored start above is the point: there the same query gave one
        // event after connecting, here it must give none, although the status does carry an id.
        EXPECT_TRUE(sink->of<HostEvent::ActiveConnection>().empty());
        const RpcResult free_stop = co_await dispatch_rpc(page, "disconnect", nullptr);
        CO_ASSERT_TRUE(free_stop.has_value());

        // A refused start changes nothing and announces nothing.
        sink->clear();
        // The registry was given only the TCP client and server factories, so a WebRtc
        // configuration has no transport to run on and must be turned down.
        const std::string free_config = R"({"config": {"ioName": "LineDevice", "commType": "WebRtc", "pollPeriodMs": 20,
                                           "variables": []}})";
        json params = json::parse(free_config);
        const RpcContext local = RpcContext::for_host(host, nullptr, RpcCaller{});
        const RpcResult refused = co_await dispatch_rpc(local, "connect", params);
        EXPECT_EQ(refused, RpcResult(std::unexpected(std::string("transport WebRtc is not available yet on this host"))));
        // This looks at every recorded event, not just the ActiveConnection ones, so a refused
        // start that emitted anything at all would fail here.
        EXPECT_TRUE(sink->events().empty());
    });
}

// A Virtual connection `id` whose session runs a constant `offset` into "s" when `offset` is given.
PollConfig generated(std::string id, std::optional<double> offset) {
    PollConfig c;
    c.id = std::move(id);
    c.io_name = "Virtual";
    c.comm_type = CommType::None;
    c.poll_period_ms = 20;
    c.variables = {variable("s", "Float")};
    // Without an offset signal_gen stays empty, which is how the test obtains a session that runs
    // but has no generator to replace.
    if (offset) {
        SignalProgram p;
        p.channels.resize(1);
        p.channels[0].variable = "s";
        p.channels[0].segments.resize(1);
        p.channels[0].segments[0].wave = Waveform::Constant;
        // The offset is the one value that differs between the programs built here, so reading it
        // back tells which program a session is running.
        p.channels[0].segments[0].offset = *offset;
        p.channels[0].segments[0].length = 1e9;
        c.signal_gen = std::move(p);
    }
    return c;
}

// {"connId", "program"} with a constant `offset` into "s".
json program_for(const std::string& conn_id, double offset) {
    // Only the program is taken from the temporary configuration; conn_id reaches the request
    // through "connId" alone. value() cannot throw here because an offset is always passed to
    // generated().
    json program = serialize(generated(conn_id, offset).signal_gen.value());
    return json{{"connId", conn_id}, {"program", std::move(program)}};
}

// The offset the running session's generator evaluates now; none without a generator.
Task<std::optional<double>> running_offset(Host& host) {
    // The guard must live until the offset has been copied into the result, because slot is a
    // reference into the value the mutex protects. An empty slot means that no generator is
    // running, which is a normal answer and not a failure.
    auto g = co_await HostProbe::signal_program(host).mutex.lock();
    const SignalProgramSlotPtr& slot = HostProbe::signal_program(host).value;
    if (!slot) co_return std::nullopt;
    co_return slot->current().channels.at(0).segments.at(0).offset;
}

// True once the running session's generator evaluates `offset` (a session fills its slot as it
// starts).
Task<bool> running_offset_becomes(Host& host, double offset) {
    // The loop sleeps 2000 times for 5 ms, so it gives up after a little over 10 seconds instead
    // of hanging the suite.
    for (int i = 0; i < 2000; ++i) {
        const std::optional<double> now = co_await running_offset(host);
        // An empty optional never equals a number, so a slot that is not filled yet simply leads
        // to another round. Exact comparison works because the offset is handed through and not
        // calculated.
        if (now == offset) co_return true;
        co_await sleep_for(std::chrono::milliseconds(5));
    }
    co_return false;
}

// Sessions A, B and C follow one another on a single host, and each program sent has its own
// offset, so a program that lands in the wrong session shows up as a wrong number. Three answers
// are told apart: an error when the named connection is not the running one, true when its program
// was replaced, and false when it runs without a generator.
TEST(RpcSessionTest, ASignalProgramReachesOnlyTheSessionOfTheConnectionItNames) {
    run_host_test([](Executor ex) -> Task<void> {
        Registry registry;
        registry.io_systems = {&io::virtual_io::virtual_io_system()};
        auto sink = std::make_shared<RecordingSink>();
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = sink;
        setup.registry = [registry] { return registry; };
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        auto host = Host::create(std::move(setup));
        // An operator over the LAN share, who sees the connections but not which one runs.
        const RpcContext remote = RpcContext::for_host(host, nullptr, RpcCaller{true, ShareRole::Operator, true});

        auto a = co_await host->connect(generated("A", 3.0));
        CO_ASSERT_TRUE(a.has_value());
        // The connect call can return before the session has filled its slot. Waiting for 3.0
        // makes sure that the later reads see the program of A and not an empty slot.
        const bool a_generates = co_await running_offset_becomes(*host, 3.0);
        CO_ASSERT_TRUE(a_generates);
        const RpcResult for_b = co_await dispatch_rpc(remote, "set_signal_program", program_for("B", 7.0));
        EXPECT_EQ(for_b, RpcResult(std::unexpected(std::string("connection B is not running"))));
        // The error text alone would not prove that nothing changed, so the offset is read back:
        // it must still be 3.0 and not the 7.0 that was sent for B.
        const std::optional<double> kept = co_await running_offset(*host);
        EXPECT_EQ(kept, std::optional<double>(3.0));
        const RpcResult for_a = co_await dispatch_rpc(remote, "set_signal_program", program_for("A", 4.0));
        EXPECT_EQ(for_a, RpcResult(json(true)));
        const std::optional<double> taken = co_await running_offset(*host);
        EXPECT_EQ(taken, std::optional<double>(4.0));

        // Another tab connects B: a program sent for A afterwards stays out of B's session.
        auto b = co_await host->connect(generated("B", 5.0));
        CO_ASSERT_TRUE(b.has_value());
        // A had reached 4.0, so seeing 5.0 proves that the slot now belongs to B and is not a
        // remainder of the session before.
        const bool b_generates = co_await running_offset_becomes(*host, 5.0);
        CO_ASSERT_TRUE(b_generates);
        const RpcResult late = co_await dispatch_rpc(remote, "set_signal_program", program_for("A", 6.0));
        EXPECT_EQ(late, RpcResult(std::unexpected(std::string("connection A is not running"))));
        const std::optional<double> b_kept = co_await running_offset(*host);
        EXPECT_EQ(b_kept, std::optional<double>(5.0));

        // A session started without a generator has none to replace: nothing changes.
        auto c = co_await host->connect(generated("C", std::nullopt));
        CO_ASSERT_TRUE(c.has_value());
        // C offers no offset to wait for, so the request goes out directly. The connection does
        // run, hence a successful false and not the "is not running" error.
        const RpcResult none = co_await dispatch_rpc(remote, "set_signal_program", program_for("C", 8.0));
        EXPECT_EQ(none, RpcResult(json(false)));
        // An empty slot also shows that the program of B did not outlive its session.
        const std::optional<double> no_generator = co_await running_offset(*host);
        EXPECT_EQ(no_generator, std::nullopt);

        co_await host->stop_session();
        // The request is the same one that returned false a moment ago; once the session has
        // stopped it must turn into an error.
        const RpcResult stopped = co_await dispatch_rpc(remote, "set_signal_program", program_for("C", 8.0));
        EXPECT_EQ(stopped, RpcResult(std::unexpected(std::string("connection C is not running"))));
    });
}

}  // namespace
}  // namespace wb::host
