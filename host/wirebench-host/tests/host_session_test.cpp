// The host end to end: connections started and stopped through Host::connect over real links
// (loopback TCP, the in-process monitor link) and drivers that open their own transport.

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "session/cycle_loop.hpp"
#include "session/serving_thread.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/ws.hpp"
#include "wirebench/io/virtual/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/scoped_env.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <openssl/ssl.h>

#include <atomic>
#include <thread>

namespace wb::host {
namespace {

using namespace testing;
using wb::testing::TempDir;
using wb::testing::write_text;
using nlohmann::json;

struct TestHost {
    std::shared_ptr<RecordingSink> sink;
    HostPtr host;
};

TestHost make_host(Executor ex, Registry registry, ConnectionStorePtr store = nullptr) {
    TestHost t;
    t.sink = std::make_shared<RecordingSink>();
    HostSetup setup;
    setup.executor = ex;
    setup.event_sink = t.sink;
    setup.registry = [registry] { return registry; };
    setup.connection_store = std::move(store);
    // A directory that does not exist: the log keeps its lines in its memory ring.
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
    t.host = Host::create(std::move(setup));
    return t;
}

VariableDef with_initial(std::string name, std::string type, std::string initial) {
    VariableDef v = variable(std::move(name), std::move(type));
    v.parameters["InitialValue"] = std::move(initial);
    return v;
}

PollConfig virtual_config(std::vector<VariableDef> variables) {
    PollConfig c;
    c.id = "v1";
    c.io_name = "Virtual";
    c.comm_type = CommType::None;
    c.poll_period_ms = 20;
    c.variables = std::move(variables);
    return c;
}

std::vector<WriteRequest> one_write(std::string name, json value) {
    std::vector<WriteRequest> out(1);
    out[0].name = std::move(name);
    out[0].value = std::move(value);
    return out;
}

bool contains(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A value event entry for `name`, if the event holds one.
std::optional<ValueUpdate> entry(const std::vector<ValueUpdate>& event, std::string_view name) {
    for (const auto& u : event) {
        if (u.name == name) return u;
    }
    return std::nullopt;
}

// Every value `name` was announced with, in order.
std::vector<json> announced(const RecordingSink& sink, std::string_view name) {
    std::vector<json> out;
    for (const auto& e : sink.value_events()) {
        if (auto u = entry(e, name); u && u->ok) out.push_back(u->value);
    }
    return out;
}

bool contains_value(const RecordingSink& sink, const json& value) {
    for (const auto& e : sink.value_events()) {
        for (const auto& u : e) {
            if (u.ok && u.value == value) return true;
        }
    }
    return false;
}

// ---- a driver with its own transport ---------------------------------------------------------

TEST(HostSessionTest, VirtualDriverPublishesChangesAndWriteResults) {
    run_host_test([](Executor ex) -> Task<void> {
        Registry registry;
        registry.io_systems.push_back(&io::virtual_io::virtual_io_system());
        auto [sink, host] = make_host(ex, registry);
        std::vector<VariableDef> vars;
        vars.push_back(with_initial("a", "Int16", "5"));
        vars.push_back(variable("b", "Bool"));
        PollConfig config = virtual_config(std::move(vars));

        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->connection_id, std::optional<std::string>("v1"));
        const auto published = sink->statuses().front();
        EXPECT_EQ(published.state, LinkState::Connecting);
        EXPECT_EQ(published.detail, "Connecting…");
        EXPECT_EQ(published.connection_id, std::optional<std::string>("v1"));

        {
            auto g = co_await HostProbe::variables(*host).mutex.lock();
            EXPECT_EQ(HostProbe::variables(*host).value.size(), 2u);
        }
        const bool first = co_await eventually([&] { return !sink->value_events().empty(); });
        CO_ASSERT_TRUE(first);
        const auto baseline = sink->value_events().front();
        CO_ASSERT_EQ(baseline.size(), 2u);
        EXPECT_EQ(entry(baseline, "a")->value, json(5));
        EXPECT_EQ(entry(baseline, "b")->value, json(false));

        auto writes = one_write("a", 7);
        co_await host->write_many(writes);
        const bool written = co_await eventually([&] { return announced(*sink, "a").size() == 2; });
        CO_ASSERT_TRUE(written);
        // Several more cycles of unchanged values announce nothing.
        std::function<bool(const ConnectionStats&)> cycles = [](const ConnectionStats& c) {
            return c.read_quality.good >= 8;
        };
        const bool cycled = co_await published_stats(host, std::move(cycles));
        CO_ASSERT_TRUE(cycled);
        EXPECT_EQ(announced(*sink, "a"), (std::vector<json>{5, 7}));
        EXPECT_EQ(sink->value_events().size(), 2u);
        WriteStatus ok;
        ok.name = "a";
        EXPECT_EQ(sink->write_statuses(), std::vector<WriteStatus>{ok});

        const auto stats = co_await host->connection_stats();
        EXPECT_GE(stats.read_quality.good, 5u);
        EXPECT_EQ(stats.read_quality.quality, 1.0);
        EXPECT_EQ(stats.write_quality.good, 1u);
        EXPECT_EQ(stats.poll_period_ms, 20u);
        EXPECT_EQ(stats.delivery, DeliveryMode::Poll);
        EXPECT_GT(stats.connected_since_ms, 0u);

        co_await host->stop_session();
        const bool logged = co_await eventually([&] { return contains(sink->log_lines(), "IO: Disconnected"); });
        EXPECT_TRUE(logged);
        const auto lines = sink->log_lines();
        EXPECT_EQ(lines, (std::vector<std::string>{"IO: Connecting to ", "IO: CommunicationUp — ", "IO<- a: 7",
                                                   "IO: Disconnected"}));
        EXPECT_EQ(sink->details(), (std::vector<std::string>{"Connecting…", "Connecting to …", "Connected to ",
                                                              "Disconnected"}));
        EXPECT_EQ(sink->statuses().back().state, LinkState::Disconnected);
        {
            auto g = co_await HostProbe::variables(*host).mutex.lock();
            EXPECT_TRUE(HostProbe::variables(*host).value.empty());
        }
        const auto latest = co_await HostProbe::latest_values(*host).mutex.lock();
        EXPECT_TRUE(HostProbe::latest_values(*host).value.empty());
    });
}

TEST(HostSessionTest, SignalGeneratorFeedsTheSessionAndFollowsAReplacedProgram) {
    run_host_test([](Executor ex) -> Task<void> {
        Registry registry;
        registry.io_systems.push_back(&io::virtual_io::virtual_io_system());
        auto [sink, host] = make_host(ex, registry);
        std::vector<VariableDef> vars;
        vars.push_back(variable("s", "Float"));
        PollConfig config = virtual_config(std::move(vars));
        SignalProgram program;
        program.channels.resize(1);
        program.channels[0].variable = "s";
        program.channels[0].segments.resize(1);
        program.channels[0].segments[0].wave = Waveform::Constant;
        program.channels[0].segments[0].offset = 3;
        program.channels[0].segments[0].length = 1e9;
        config.signal_gen = program;

        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        const bool generated = co_await eventually([&] { return contains_value(*sink, json(3.0)); });
        CO_ASSERT_TRUE(generated);

        SignalProgramSlotPtr slot;
        {
            auto g = co_await HostProbe::signal_program(*host).mutex.lock();
            slot = HostProbe::signal_program(*host).value;
        }
        CO_ASSERT_TRUE(slot != nullptr);
        program.channels[0].segments[0].offset = 4;
        replace_signal_program(*slot, program);
        const bool followed = co_await eventually([&] { return contains_value(*sink, json(4.0)); });
        EXPECT_TRUE(followed);

        co_await host->stop_session();
        const bool flushed = co_await eventually([&] { return contains(sink->log_lines(), "IO: Disconnected"); });
        EXPECT_TRUE(flushed);
        for (const auto& line : sink->log_lines()) EXPECT_EQ(line.find("IO<- s"), std::string::npos) << line;
        auto g = co_await HostProbe::signal_program(*host).mutex.lock();
        EXPECT_EQ(HostProbe::signal_program(*host).value, nullptr);
    });
}

// ---- a polled driver over loopback TCP -------------------------------------------------------

// A device on loopback: accepts clients one after the other and serves each on the line protocol.
struct LoopbackDevice {
    std::shared_ptr<LineDeviceState> state = std::make_shared<LineDeviceState>();
    std::shared_ptr<CommTcpServerConnector> listener;
    std::uint16_t port = 0;
    TaskHandle acceptor;
    std::shared_ptr<TaskHandle> client = std::make_shared<TaskHandle>();

    Task<void> start(Executor ex) {
        auto bound = co_await CommTcpServerConnector::bind(0, CommLog::make());
        if (!bound) throw std::runtime_error(to_string(bound.error()));
        listener = std::move(*bound);
        port = listener->port();
        std::function<Task<void>()> body = [l = listener, s = state, c = client, ex]() -> Task<void> {
            for (;;) {
                auto link = co_await l->accept();
                if (!link) co_return;
                auto shared = std::make_shared<CommPtr>(std::move(*link));
                std::function<Task<void>()> serve = [s, shared] { return serve_line_device(s, std::move(*shared)); };
                *c = TaskHandle::spawn(ex, std::move(serve));
            }
        };
        acceptor = TaskHandle::spawn(ex, std::move(body));
    }
    // Drops the client that is being served (the device "goes away").
    Task<void> drop_client() { co_await client->abort_and_join(); }
    Task<void> stop() {
        co_await acceptor.abort_and_join();
        co_await client->abort_and_join();
    }
};

PollConfig line_client_config(std::uint16_t port) {
    PollConfig c;
    c.id = "dev";
    c.io_name = "LineDevice";
    c.comm_type = CommType::TcpClient;
    c.connection = json{{"hostname", "127.0.0.1"}, {"port", port}};
    c.poll_period_ms = 20;
    c.variables = {variable("a"), variable("b"), variable("c")};
    return c;
}

Registry line_registry(const LineIoSystem& io) {
    Registry r;
    r.comm_factories = {&tcp_client_factory(), &tcp_server_factory()};
    r.io_systems = {&io};
    return r;
}

TEST(HostSessionTest, PolledDriverOverTcpReportsStatusValuesWritesAndStatistics) {
    run_host_test([](Executor ex) -> Task<void> {
        LoopbackDevice device;
        co_await device.start(ex);
        device.state->set("a", 1);
        device.state->set("b", 2);
        LineIoSystem io(device.state);
        auto [sink, host] = make_host(ex, line_registry(io));

        PollConfig config = line_client_config(device.port);
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        const std::string target = fmt::format("127.0.0.1:{}", device.port);
        const bool up = co_await eventually([&] { return sink->value_events().size() == 1; });
        CO_ASSERT_TRUE(up);
        EXPECT_EQ(sink->details(), (std::vector<std::string>{"Connecting…", "Connecting to " + target + "…",
                                                              "Connected to " + target}));
        const auto first = sink->value_events().front();
        EXPECT_EQ(entry(first, "a")->value, json(1));
        EXPECT_EQ(entry(first, "b")->value, json(2));
        EXPECT_FALSE(entry(first, "c")->ok);
        EXPECT_EQ(entry(first, "c")->error, "not on the device");

        // A change on the device is announced alone, and logged with its previous value.
        device.state->set("a", 3);
        const bool changed = co_await eventually([&] { return sink->value_events().size() == 2; });
        CO_ASSERT_TRUE(changed);
        const auto second = sink->value_events().back();
        CO_ASSERT_EQ(second.size(), 1u);
        EXPECT_EQ(second[0].name, "a");
        EXPECT_EQ(second[0].value, json(3));

        auto good = one_write("b", 5);
        co_await host->write_many(good);
        const bool applied = co_await eventually([&] { return device.state->get("b") == json(5); });
        CO_ASSERT_TRUE(applied);
        {
            std::lock_guard lock(device.state->mutex);
            device.state->refuse["a"] = "read only -> locked";
        }
        auto refused = one_write("a", 9);
        co_await host->write_many(refused);
        const bool answered = co_await eventually([&] { return sink->write_statuses().size() == 2; });
        CO_ASSERT_TRUE(answered);
        WriteStatus ok;
        ok.name = "b";
        WriteStatus failed;
        failed.name = "a";
        failed.error = "read only -> locked";
        EXPECT_EQ(sink->write_statuses(), (std::vector<WriteStatus>{ok, failed}));
        EXPECT_EQ(device.state->get("a"), json(3));

        const bool logged = co_await eventually([&] {
            return contains(sink->log_lines(), "IO<- a write of 9 FAILED: read only - locked");
        });
        EXPECT_TRUE(logged);
        const auto lines = sink->log_lines();
        EXPECT_TRUE(contains(lines, "IO: Connecting to " + target));
        EXPECT_TRUE(contains(lines, "IO: CommunicationUp — " + target));
        EXPECT_TRUE(contains(lines, "IO-> a: 1 -> 3"));
        EXPECT_TRUE(contains(lines, "IO<- b: 5"));
        EXPECT_FALSE(contains(lines, "IO-> b: 2 -> 5"));  // the written value is already logged

        const auto stats = co_await host->connection_stats();
        EXPECT_GE(stats.read_quality.good, 3u);
        EXPECT_EQ(stats.read_quality.bad, 0u);
        EXPECT_EQ(stats.write_quality.good, 1u);
        EXPECT_EQ(stats.write_quality.bad, 1u);
        EXPECT_EQ(stats.write_quality.quality, 0.5);
        EXPECT_GT(stats.read_time.count, 0u);

        co_await host->stop_session();
        EXPECT_EQ(io.open_sessions.load(), 0);
        EXPECT_EQ(sink->statuses().back().detail, "Disconnected");
        co_await device.stop();
    });
}

TEST(HostSessionTest, LostDeviceIsReportedAndAPendingWriteIsNeverSilentlyLost) {
    run_host_test([](Executor ex) -> Task<void> {
        LoopbackDevice device;
        co_await device.start(ex);
        device.state->set("a", 1);
        LineIoSystem io(device.state);
        auto [sink, host] = make_host(ex, line_registry(io));
        PollConfig config = line_client_config(device.port);
        config.variables = {variable("a")};
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        const bool up = co_await eventually([&] { return !sink->value_events().empty(); });
        CO_ASSERT_TRUE(up);

        co_await device.drop_client();
        auto writes = one_write("a", 2);
        co_await host->write_many(writes);
        const bool down = co_await eventually([&] {
            auto s = sink->statuses();
            return !s.empty() && s.back().state == LinkState::Error;
        });
        CO_ASSERT_TRUE(down);
        const std::string error = sink->statuses().back().detail;
        EXPECT_TRUE(error == "connection lost: connection closed" || error == "write failed: connection closed")
            << error;

        // Stopped during the pause before the next attempt: no "IO: Disconnected" line.
        co_await host->stop_session();
        EXPECT_EQ(sink->statuses().back().detail, "Disconnected");
        const bool logged = co_await eventually([&] { return contains(sink->log_lines(), "IO: CommunicationDown — " + error); });
        EXPECT_TRUE(logged);
        EXPECT_FALSE(contains(sink->log_lines(), "IO: Disconnected"));
        const auto statuses = sink->write_statuses();
        CO_ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back().name, "a");
        EXPECT_TRUE(statuses.back().error.has_value());
        EXPECT_FALSE(statuses.back().retrying);
        EXPECT_EQ(statuses.back().error->rfind("write abandoned: ", 0), 0u) << *statuses.back().error;
        co_await device.stop();
    });
}

TEST(HostSessionTest, RefusedConnectionIsAnErrorAndStopEndsTheWait) {
    run_host_test([](Executor ex) -> Task<void> {
        std::uint16_t port = 0;
        {
            auto bound = co_await CommTcpServerConnector::bind(0, CommLog::make());
            CO_ASSERT_TRUE(bound.has_value());
            port = (*bound)->port();
        }
        LineIoSystem io(std::make_shared<LineDeviceState>());
        auto [sink, host] = make_host(ex, line_registry(io));
        PollConfig config = line_client_config(port);
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        const bool failed = co_await eventually([&] {
            auto s = sink->statuses();
            return !s.empty() && s.back().state == LinkState::Error;
        });
        CO_ASSERT_TRUE(failed);
        const std::string error = sink->statuses().back().detail;
        EXPECT_EQ(error.rfind("connection failed: ", 0), 0u) << error;
        co_await host->stop_session();
        EXPECT_EQ(sink->statuses().back().state, LinkState::Disconnected);
        const bool logged = co_await eventually([&] { return sink->log_lines().size() >= 2; });
        EXPECT_TRUE(logged);
        EXPECT_EQ(sink->log_lines(), (std::vector<std::string>{"IO: Connecting to 127.0.0.1:" + std::to_string(port),
                                                               "IO: CommunicationDown — " + error}));
    });
}

// ---- the simulator behind a TCP listener -----------------------------------------------------

Task<CommPtr> connect_client(std::uint16_t port) {
    auto connector = tcp_client_factory().create_connector(json{{"hostname", "127.0.0.1"}, {"port", port}}, CommLog::make());
    if (!connector) throw std::runtime_error(to_string(connector.error()));
    auto link = co_await (*connector)->connect();
    if (!link) throw std::runtime_error(to_string(link.error()));
    co_return std::move(*link);
}

TEST(HostSessionTest, ServerSessionCountsClientsAndWatchesItsSimulatorThroughTheMonitorLink) {
    run_host_test([](Executor ex) -> Task<void> {
        auto state = std::make_shared<LineDeviceState>();
        state->set("a", 1);
        LineIoSystem io(state);
        auto [sink, host] = make_host(ex, line_registry(io));
        PollConfig config;
        config.io_name = "LineDevice";
        config.comm_type = CommType::TcpServer;
        config.connection = json{{"port", 0}};
        config.poll_period_ms = 20;
        config.variables = {variable("a")};
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());

        const bool listening = co_await eventually([&] { return host->listening_port().has_value(); });
        CO_ASSERT_TRUE(listening);
        const std::uint16_t port = *host->listening_port();
        const bool watched = co_await eventually([&] { return announced(*sink, "a") == std::vector<json>{1}; });
        CO_ASSERT_TRUE(watched);
        EXPECT_EQ(state->quiet_links.load(), 1);
        {
            std::lock_guard lock(HostProbe::request_log_mutex(*host));
            CO_ASSERT_TRUE(HostProbe::request_log(*host) != nullptr);
        }

        const std::string one = fmt::format("1 client(s) connected on :{}", port);
        const std::string two = fmt::format("2 client(s) connected on :{}", port);
        const std::string idle = fmt::format("Listening on :{} (0 clients)", port);

        CommPtr first = co_await connect_client(port);
        const bool counted = co_await eventually([&] { return sink->details().back() == one; });
        CO_ASSERT_TRUE(counted);
        // A real client's write reaches the simulator, and the host sees it through its own link.
        const bool sent = co_await send_line(*first, "W a 42");
        CO_ASSERT_TRUE(sent);
        LineReader reader(*first);
        auto answer = co_await reader.line();
        EXPECT_EQ(answer, std::optional<std::string>("OK"));
        const bool seen = co_await eventually([&] { return announced(*sink, "a") == std::vector<json>{1, 42}; });
        EXPECT_TRUE(seen);

        CommPtr second = co_await connect_client(port);
        const bool both = co_await eventually([&] { return sink->details().back() == two; });
        CO_ASSERT_TRUE(both);
        EXPECT_EQ(HostProbe::request_log(*host)->clients.load(), 2u);
        first.reset();
        const bool left = co_await eventually([&] { return sink->details().back() == one; });
        EXPECT_TRUE(left);
        second.reset();
        const bool alone = co_await eventually([&] { return sink->details().back() == idle; });
        EXPECT_TRUE(alone);

        // Stopping while a client is connected ends its task and closes its link.
        CommPtr third = co_await connect_client(port);
        const bool again = co_await eventually([&] { return sink->details().back() == one; });
        CO_ASSERT_TRUE(again);
        co_await host->stop_session();
        std::array<std::uint8_t, 16> buf{};
        auto n = co_await third->read(buf);
        EXPECT_TRUE(!n || *n == 0);
        EXPECT_EQ(state->client_links.load(), 0);
        EXPECT_EQ(state->quiet_links.load(), 0);
        EXPECT_EQ(sink->details().front(), "Connecting…");
        EXPECT_EQ(sink->details()[1], "Starting server on :0…");
        EXPECT_EQ(sink->details().back(), "Disconnected");
        std::lock_guard lock(HostProbe::request_log_mutex(*host));
        EXPECT_EQ(HostProbe::request_log(*host), nullptr);
    });
}

Registry ws_registry(const LineIoSystem& io) {
    Registry r = line_registry(io);
    r.comm_factories.push_back(&ws_client_factory());
    r.comm_factories.push_back(&ws_server_factory());
    return r;
}

PollConfig ws_server_config(json connection) {
    PollConfig config;
    config.io_name = "LineDevice";
    config.comm_type = CommType::WsServer;
    config.connection = std::move(connection);
    config.poll_period_ms = 20;
    config.variables = {variable("a")};
    return config;
}

TEST(HostSessionTest, WebSocketServerSessionServesAWebSocketClient) {
    run_host_test([](Executor ex) -> Task<void> {
        auto state = std::make_shared<LineDeviceState>();
        state->set("a", 1);
        LineIoSystem io(state);
        auto [sink, host] = make_host(ex, ws_registry(io));
        PollConfig config = ws_server_config(json{{"port", 0}});
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        const bool listening = co_await eventually([&] { return host->listening_port().has_value(); });
        CO_ASSERT_TRUE(listening);
        const std::uint16_t port = *host->listening_port();
        const bool watched = co_await eventually([&] { return announced(*sink, "a") == std::vector<json>{1}; });
        CO_ASSERT_TRUE(watched);

        const json endpoint = {{"endpoint", fmt::format("ws://127.0.0.1:{}/", port)}};
        auto connector = ws_client_factory().create_connector(endpoint, CommLog::make());
        CO_ASSERT_TRUE(connector.has_value());
        auto link = co_await (*connector)->connect();
        CO_ASSERT_TRUE(link.has_value());
        const bool counted = co_await eventually(
            [&] { return sink->details().back() == fmt::format("1 client(s) connected on :{}", port); });
        EXPECT_TRUE(counted);
        const bool sent = co_await send_line(**link, "W a 42");
        CO_ASSERT_TRUE(sent);
        const bool seen = co_await eventually([&] { return announced(*sink, "a") == std::vector<json>{1, 42}; });
        EXPECT_TRUE(seen);
        link->reset();
        const bool left = co_await eventually(
            [&] { return sink->details().back() == fmt::format("Listening on :{} (0 clients)", port); });
        EXPECT_TRUE(left);
        co_await host->stop_session();
        EXPECT_EQ(sink->details().back(), "Disconnected");
    });
}

TEST(HostSessionTest, WebSocketServerWithHalfATlsIdentityFailsItsSetup) {
    run_host_test([](Executor ex) -> Task<void> {
        LineIoSystem io(std::make_shared<LineDeviceState>());
        auto [sink, host] = make_host(ex, ws_registry(io));
        PollConfig config = ws_server_config(json{{"port", 0}, {"tls", true}, {"tlsCertFile", "/tmp/cert.pem"}});
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        const bool failed = co_await eventually([&] {
            auto s = sink->statuses();
            return !s.empty() && s.back().state == LinkState::Error;
        });
        CO_ASSERT_TRUE(failed);
        EXPECT_EQ(sink->details(),
                  (std::vector<std::string>{"Connecting…", "Starting server on :0…",
                                            "missing or invalid setting: TLS: a server certificate needs both its "
                                            "certificate file and its key file"}));
        co_await host->stop_session();
        EXPECT_EQ(sink->details().back(), "Disconnected");
    });
}

TEST(HostSessionTest, ATlsWebSocketServerStoppedWhileItStartsLeavesNothingBehind) {
    // The listener reads (the first time: makes) the server's TLS identity on the worker pool,
    // and that work completes on the simulator's serving thread: a stop that comes meanwhile must
    // wait for it before the thread goes.
    // OpenSSL is set up before the worker pool starts: set up after it, its clean-up at exit runs
    // before the pool's threads end, and the error states those threads kept are reported as a
    // leak that has nothing to do with what is tested here.
    OPENSSL_init_ssl(0, nullptr);
    TempDir data;
    wb::testing::ScopedEnv data_dir("WIREBENCH_DATA_DIR", data.path().string());
    run_host_test([](Executor ex) -> Task<void> {
        // The worker pool starts its threads on first use, and a new thread is named as the thread
        // that started it: started from here, they are not taken for serving threads below.
        co_await run_blocking([] {});
        LineIoSystem io(std::make_shared<LineDeviceState>());
        auto [sink, host] = make_host(ex, ws_registry(io));
        const PollConfig config = ws_server_config(json{{"port", 0}, {"tls", true}});
        for (int round = 0; round < 50; ++round) {
            auto status = co_await host->connect(config);
            CO_ASSERT_TRUE(status.has_value());
            co_await host->stop_session();
            CO_ASSERT_EQ(sink->details().back(), "Disconnected");
            CO_ASSERT_EQ(host->listening_port(), std::nullopt);
        }
        const bool ended = co_await eventually([] { return serving_thread_entries().empty(); });
        EXPECT_TRUE(ended) << serving_thread_entries().size() << " serving thread(s) left";
        // Started and left to run, it listens with that identity.
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        // The port is known the moment the listener holds it; the status follows on the session's
        // strand a moment later.
        const bool listening = co_await eventually([&] {
            const auto port = host->listening_port();
            return port && sink->details().back() == fmt::format("Listening on :{} (0 clients)", *port);
        });
        EXPECT_TRUE(listening) << sink->details().back();
        co_await host->stop_session();
    });
}

// ---- connect and its gate --------------------------------------------------------------------

// ---- server transports are plug-ins -----------------------------------------------------------

// A TcpServer transport plugged in from outside; the host must take its listener from here.
class CountingServerFactory final : public CommFactory {
public:
    CommType comm_type() const override { return CommType::TcpServer; }
    std::string_view view_id() const override { return "test.server"; }
    bool is_server() const override { return true; }
    json default_settings(std::string_view) const override { return json::object(); }
    CommResult<CommConnectorPtr> create_connector(const json&, CommLogPtr) const override {
        return fail(CommError::other("no connector"));
    }
    Task<CommResult<CommListenerPtr>> listen(json settings, CommLogPtr log) const override {
        ++listens;
        return tcp_server_factory().listen(std::move(settings), std::move(log));
    }
    mutable std::atomic<int> listens{0};
};

TEST(HostSessionTest, ServerPathTakesItsListenerFromTheRegistrysFactory) {
    run_host_test([](Executor ex) -> Task<void> {
        CountingServerFactory server_factory;
        LineIoSystem io(std::make_shared<LineDeviceState>());
        Registry registry;
        registry.comm_factories = {&tcp_client_factory(), &server_factory};
        registry.io_systems = {&io};
        auto [sink, host] = make_host(ex, registry);
        PollConfig config;
        config.io_name = "LineDevice";
        config.comm_type = CommType::TcpServer;
        config.connection = json{{"port", 0}};
        config.poll_period_ms = 20;
        config.variables = {variable("a")};
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        const bool listening = co_await eventually([&] { return host->listening_port().has_value(); });
        CO_ASSERT_TRUE(listening);
        EXPECT_EQ(server_factory.listens.load(), 1);
        CommPtr client = co_await connect_client(*host->listening_port());
        const std::string one = fmt::format("1 client(s) connected on :{}", *host->listening_port());
        const bool counted = co_await eventually([&] { return sink->details().back() == one; });
        EXPECT_TRUE(counted);
        co_await host->stop_session();
    });
}

TEST(HostSessionTest, ServerTransportWithoutAFactoryIsAnError) {
    run_host_test([](Executor ex) -> Task<void> {
        LineIoSystem io(std::make_shared<LineDeviceState>());
        Registry registry;
        registry.comm_factories = {&tcp_client_factory()};
        registry.io_systems = {&io};
        auto [sink, host] = make_host(ex, registry);
        PollConfig config;
        config.io_name = "LineDevice";
        config.comm_type = CommType::WsServer;
        config.connection = json{{"port", 0}};
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        const bool failed = co_await eventually([&] {
            auto s = sink->statuses();
            return !s.empty() && s.back().state == LinkState::Error;
        });
        CO_ASSERT_TRUE(failed);
        EXPECT_EQ(sink->statuses().back().detail, "no factory for transport WsServer");
        co_await host->stop_session();
    });
}

TEST(HostSessionTest, TransportsAndPortsThisHostCannotServeAreRefusedWithoutChangingAnything) {
    run_host_test([](Executor ex) -> Task<void> {
        LineIoSystem line(std::make_shared<LineDeviceState>());
        Registry registry = line_registry(line);
        registry.io_systems.push_back(&io::virtual_io::virtual_io_system());
        auto [sink, host] = make_host(ex, registry);
        PollConfig running = virtual_config({variable("a")});
        auto status = co_await host->connect(running);
        CO_ASSERT_TRUE(status.has_value());
        const bool up = co_await eventually([&] { return !sink->value_events().empty(); });
        CO_ASSERT_TRUE(up);
        const auto before = co_await host->connection_status();
        const std::size_t events = sink->events().size();

        struct Case {
            CommType type;
            json connection;
            std::string io_name;
            std::string error;
        };
        const std::vector<Case> cases = {
            {CommType::Ssh, json::object(), "LineDevice", "transport Ssh is not available yet on this host"},
            {CommType::WebSerial, json::object(), "LineDevice", "transport WebSerial is not available yet on this host"},
            {CommType::None, json::object(), "LineDevice", "transport None is not available yet on this host"},
            {CommType::WsServer, json{{"port", 65536}}, "LineDevice",
             "missing or invalid setting: 'port' out of range: 65536"},
            {CommType::TcpServer, json{{"port", 70000}}, "LineDevice",
             "missing or invalid setting: 'port' out of range: 70000"},
            {CommType::TcpServer, json{{"port", -1}}, "LineDevice", "missing or invalid setting: 'port' out of range: -1"},
            {CommType::TcpServer, json{{"port", "502"}}, "LineDevice", "missing or invalid setting: 'port' is required"},
            {CommType::TcpServer, json::object(), "LineDevice", "missing or invalid setting: 'port' is required"},
        };
        for (const auto& c : cases) {
            PollConfig config;
            config.id = "other";
            config.io_name = c.io_name;
            config.comm_type = c.type;
            config.connection = c.connection;
            auto refused = co_await host->connect(config);
            CO_ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error(), c.error);
        }
        const auto after = co_await host->connection_status();
        EXPECT_EQ(after, before);
        co_await sleep_for(60ms);
        // The running session goes on: no status change, still polling.
        std::size_t statuses_after = 0;
        for (std::size_t i = events; i < sink->events().size(); ++i) {
            if (std::holds_alternative<HostEvent::ConnectionState>(sink->events()[i].value)) ++statuses_after;
        }
        EXPECT_EQ(statuses_after, 0u);
        {
            auto g = co_await HostProbe::session(*host).mutex.lock();
            CO_ASSERT_TRUE(HostProbe::session(*host).value.has_value());
            EXPECT_FALSE(HostProbe::session(*host).value->task.finished());
        }
        co_await host->stop_session();
    });
}

TEST(HostSessionTest, UnknownDriverEndsTheSessionWithoutRetry) {
    run_host_test([](Executor ex) -> Task<void> {
        Registry registry;
        registry.io_systems.push_back(&io::virtual_io::virtual_io_system());
        auto [sink, host] = make_host(ex, registry);
        PollConfig config = virtual_config({});
        config.io_name = "Nope";
        config.id.reset();
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->connection_id, std::nullopt);
        const bool ended = co_await eventually([&] { return sink->statuses().size() == 3; });
        CO_ASSERT_TRUE(ended);
        EXPECT_EQ(sink->details(), (std::vector<std::string>{"Connecting…", "unknown I/O system: Nope", "Disconnected"}));
        EXPECT_EQ(sink->statuses()[1].state, LinkState::Error);
        {
            auto g = co_await HostProbe::session(*host).mutex.lock();
            CO_ASSERT_TRUE(HostProbe::session(*host).value.has_value());
            const bool done = co_await eventually([&] { return HostProbe::session(*host).value->task.finished(); });
            EXPECT_TRUE(done);
        }
        co_await host->stop_session();
        co_await host->stop_session();  // the slot is empty now
        EXPECT_EQ(sink->statuses().size(), 3u);
    });
}

// The figures on screen belong to the session of the last connect: one that never comes up
// shows none, not those of the session before it.
TEST(HostSessionTest, ConnectStartsTheStatisticsAfreshEvenWhenTheSessionNeverComesUp) {
    run_host_test([](Executor ex) -> Task<void> {
        Registry registry;
        registry.io_systems.push_back(&io::virtual_io::virtual_io_system());
        auto [sink, host] = make_host(ex, registry);
        std::vector<VariableDef> vars;
        vars.push_back(with_initial("a", "Int16", "5"));
        auto up = co_await host->connect(virtual_config(std::move(vars)));
        CO_ASSERT_TRUE(up.has_value());
        std::function<bool(const ConnectionStats&)> cycles = [](const ConnectionStats& c) {
            return c.read_quality.good >= 3;
        };
        const bool cycled = co_await published_stats(host, std::move(cycles));
        CO_ASSERT_TRUE(cycled);

        PollConfig failing = virtual_config({});
        failing.io_name = "Nope";
        auto status = co_await host->connect(failing);
        CO_ASSERT_TRUE(status.has_value());
        const bool ended = co_await eventually([&] { return sink->details().back() == "Disconnected"; });
        CO_ASSERT_TRUE(ended);
        const ConnectionStats stats = co_await host->connection_stats();
        EXPECT_EQ(stats.read_quality.good, 0u);
        EXPECT_EQ(stats.read_time.count, 0u);
        EXPECT_EQ(stats.connected_since_ms, 0u);
        co_await host->stop_session();
    });
}

// A driver with its own transport whose sessions count how many are open at once.
class CountingIoSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Virtual; }
    std::string_view io_type() const override { return "Counting"; }
    std::string_view settings_view_id() const override { return "io.counting.settings"; }
    CommType default_comm_type() const override { return CommType::None; }
    std::vector<CommType> supported_comm_types() const override { return {CommType::None}; }
    IoSettings default_settings() const override { return IoSettings("Counting", IoKind::Virtual, "x"); }
    std::vector<FieldDescriptor> variable_fields() const override { return {}; }
    std::vector<FieldDescriptor> settings_fields() const override { return {}; }
    bool manages_own_transport() const override { return true; }
    Task<SessionResult<IoSessionPtr>> open_own_session(IoConfig config) const override {
        auto inner = co_await io::virtual_io::virtual_io_system().open_own_session(config);
        if (!inner) co_return fail(inner.error());
        IoSessionPtr session = std::make_unique<Counted>(std::move(*inner), *this);
        co_return session;
    }
    mutable std::atomic<int> open{0};
    mutable std::atomic<int> most{0};

private:
    class Counted final : public IoSession {
    public:
        Counted(IoSessionPtr inner, const CountingIoSystem& owner) : inner_(std::move(inner)), owner_(owner) {
            const int now = ++owner_.open;
            int seen = owner_.most.load();
            while (now > seen && !owner_.most.compare_exchange_weak(seen, now)) {
            }
        }
        ~Counted() override { --owner_.open; }
        CycleMode cycle_mode() const override { return inner_->cycle_mode(); }
        Task<std::vector<ValueUpdate>> poll() override { return inner_->poll(); }
        Task<SessionResult<void>> write_values(std::vector<WriteRequest> w) override {
            return inner_->write_values(std::move(w));
        }
        bool is_connected() const override { return true; }
        const SessionStats& stats() const override { return inner_->stats(); }
        void reset_stats() override { inner_->reset_stats(); }

    private:
        IoSessionPtr inner_;
        const CountingIoSystem& owner_;
    };
};

TEST(HostSessionTest, OverlappingConnectsLeaveOneSession) {
    run_host_test(
        [](Executor ex) -> Task<void> {
            CountingIoSystem counting;
            Registry registry;
            registry.io_systems.push_back(&counting);
            auto [sink, host] = make_host(ex, registry);
            std::vector<TaskHandle> connects;
            for (int i = 0; i < 6; ++i) {
                std::function<Task<void>()> body = [host = host, i]() -> Task<void> {
                    PollConfig config = virtual_config({variable("a")});
                    config.io_name = "Counting";
                    config.id = "c" + std::to_string(i);
                    auto r = co_await host->connect(config);
                    EXPECT_TRUE(r.has_value());
                };
                connects.push_back(TaskHandle::spawn(ex, std::move(body)));
            }
            for (auto& c : connects) co_await c.join();
            const bool one = co_await eventually([&] { return counting.open.load() == 1; });
            EXPECT_TRUE(one);
            co_await sleep_for(100ms);
            EXPECT_EQ(counting.open.load(), 1);
            EXPECT_EQ(counting.most.load(), 1);
            co_await host->stop_session();
            EXPECT_EQ(counting.open.load(), 0);
        },
        4);
}

TEST(HostSessionTest, WritesQueuedForAnotherConnectionAreDroppedAndReported) {
    run_host_test([](Executor ex) -> Task<void> {
        LoopbackDevice device;
        co_await device.start(ex);
        device.state->set("a", 1);
        LineIoSystem io(device.state);
        auto [sink, host] = make_host(ex, line_registry(io));
        auto stale = one_write("a", 99);
        co_await host->write_many(stale);
        PollConfig config = line_client_config(device.port);
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        const bool up = co_await eventually([&] { return !sink->value_events().empty(); });
        CO_ASSERT_TRUE(up);
        co_await sleep_for(60ms);
        WriteStatus dropped;
        dropped.name = "a";
        dropped.error = "write abandoned: the connection was stopped";
        EXPECT_EQ(sink->write_statuses(), std::vector<WriteStatus>{dropped});
        EXPECT_TRUE(device.state->written().empty());
        co_await host->stop_session();
        co_await device.stop();
    });
}

TEST(HostSessionTest, StoredConnectionIsAnnouncedAfterItsStatus) {
    TempDir dir;
    write_text(dir / "c1.json", virtual_record("c1", "One").serialize_pretty());
    auto store = ConnectionStore::open(dir.path(), Registry{});
    ASSERT_TRUE(store.has_value()) << to_string(store.error());
    run_host_test([&](Executor ex) -> Task<void> {
        Registry registry;
        registry.io_systems.push_back(&io::virtual_io::virtual_io_system());
        auto [sink, host] = make_host(ex, registry, *store);
        auto missing = co_await host->connect_stored_connection("nope");
        CO_ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error(), "connection nope not found");
        EXPECT_TRUE(sink->events().empty());

        auto status = co_await host->connect_stored_connection("c1");
        CO_ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->connection_id, std::optional<std::string>("c1"));
        const auto events = sink->events();
        CO_ASSERT_TRUE(events.size() >= 2);
        EXPECT_EQ(events[0].name(), "connection-state");
        std::size_t active = 0;
        while (active < events.size() && events[active].name() != "active-connection") ++active;
        CO_ASSERT_TRUE(active < events.size());
        EXPECT_EQ(events[active].payload(), json("c1"));
        co_await host->stop_session();
    });
}

// ---- the cycle runner ------------------------------------------------------------------------

// A polled session that never answers.
class SilentSession final : public IoSession {
public:
    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    Task<std::vector<ValueUpdate>> poll() override {
        co_await sleep_for(std::chrono::hours(1));
        co_return std::vector<ValueUpdate>{};
    }
    Task<SessionResult<void>> write_values(std::vector<WriteRequest>) override {
        co_await sleep_for(std::chrono::hours(1));
        co_return SessionResult<void>{};
    }
    bool is_connected() const override { return true; }
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = {}; }

private:
    SessionStats stats_;
};

TEST(HostCycleLoopTest, AnOverrunCycleIsAbandonedAndItsWritesReportedFailed) {
    run_host_test([](Executor ex) -> Task<void> {
        auto [sink, host] = make_host(ex, Registry{});
        auto writes = one_write("x", 1);
        co_await host->write_many(writes);
        SilentSession session;
        auto cancel = std::make_shared<Notify>();
        const auto end = co_await cycle_loop(20ms, 1s, host, session, cancel, nullptr);
        EXPECT_FALSE(end.stopped);
        EXPECT_EQ(end.text, "the cycle did not finish within 1 s");
        WriteStatus abandoned;
        abandoned.name = "x";
        abandoned.error = "write abandoned: the cycle did not finish within 1 s";
        EXPECT_EQ(sink->write_statuses(), std::vector<WriteStatus>{abandoned});
    });
}

TEST(HostCycleLoopTest, CancelDuringThePauseStopsWithoutAnotherCycle) {
    run_host_test([](Executor ex) -> Task<void> {
        auto [sink, host] = make_host(ex, Registry{});
        IoConfig config;
        config.variables = {variable("a")};
        auto opened = co_await io::virtual_io::virtual_io_system().open_own_session(config);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;
        auto cancel = std::make_shared<Notify>();
        cancel->notify_one();  // a permit stored before the runner starts is not lost
        const auto end = co_await cycle_loop(1h, std::nullopt, host, session, cancel, nullptr);
        EXPECT_TRUE(end.stopped);
        EXPECT_EQ(session.stats().read_time.count, 0u);
        EXPECT_TRUE(sink->events().empty());
    });
}

TEST(HostCycleLoopTest, StatisticsResetIsAppliedOnceBeforeTheNextCycle) {
    run_host_test([](Executor ex) -> Task<void> {
        auto [sink, host] = make_host(ex, Registry{});
        IoConfig config;
        config.variables = {variable("a")};
        auto opened = co_await io::virtual_io::virtual_io_system().open_own_session(config);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;
        auto cancel = std::make_shared<Notify>();
        std::function<Task<void>()> observer = [&]() -> Task<void> {
            std::function<bool(const ConnectionStats&)> some_reads = [](const ConnectionStats& c) {
                return c.read_time.count >= 5;
            };
            const bool some = co_await published_stats(host, std::move(some_reads));
            EXPECT_TRUE(some);
            host->request_stats_reset();
            host->request_stats_reset();
            std::function<bool(const ConnectionStats&)> fewer = [](const ConnectionStats& c) {
                return c.read_time.count < 5;
            };
            const bool reset = co_await published_stats(host, std::move(fewer));
            EXPECT_TRUE(reset);
            cancel->notify_one();
        };
        auto watch = TaskHandle::spawn(ex, observer);
        const auto end = co_await cycle_loop(20ms, std::nullopt, host, session, cancel, nullptr);
        co_await watch.join();
        EXPECT_TRUE(end.stopped);
        EXPECT_FALSE(HostProbe::stats_reset_requested(*host).load());
    });
}

TEST(ServingThreadTest, AThreadThatSpunForBackToBackWorkSleepsOnceTheWorkStops) {
    // Work that comes every few microseconds makes the thread look for more instead of
    // sleeping; once it stops coming the thread must sleep rather than keep a core busy. A thread
    // left spinning uses the whole half second below.
    ServingThread serving(true);
    std::atomic<int> done{0};
    // A fifth of a second of it at most, however busy the machine.
    const auto burst_end = std::chrono::steady_clock::now() + 200ms;
    for (int i = 0; i < 20'000 && std::chrono::steady_clock::now() < burst_end; ++i) {
        boost::asio::post(serving.executor(), [&done] { done.fetch_add(1); });
        while (done.load() <= i) std::this_thread::yield();  // lets the thread run on a busy machine
        const auto pause_until = std::chrono::steady_clock::now() + 5us;
        while (std::chrono::steady_clock::now() < pause_until) {
        }
    }
    std::this_thread::sleep_for(100ms);
    const long before = serving_cpu_ticks();
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(serving_cpu_ticks() - before, 5);  // ticks of 10 ms; a spinning thread uses ~50
}

}  // namespace
}  // namespace wb::host
