// Two hosts in one process, end to end over loopback TCP: one runs the Modbus simulator as a
// server connection (and watches it through its in-process monitor link), the other polls it as a
// Modbus client. Everything goes through Host::connect, write_many and the published events.

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/modbus/system.hpp"
#include "wirebench/testing/co_assert.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <string>
#include <vector>

namespace wb::host {
namespace {

using namespace testing;
using nlohmann::json;

struct TestHost {
    std::shared_ptr<RecordingSink> sink;
    HostPtr host;
};

TestHost make_modbus_host(Executor ex, ServerLimits limits = {}) {
    Registry registry;
    registry.comm_factories.push_back(&tcp_client_factory());
    registry.comm_factories.push_back(&tcp_server_factory());
    registry.io_systems.push_back(&io::modbus::modbus_system());
    TestHost t;
    t.sink = std::make_shared<RecordingSink>();
    HostSetup setup;
    setup.executor = ex;
    setup.event_sink = t.sink;
    setup.registry = [registry] { return registry; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
    setup.limits = limits;
    t.host = Host::create(std::move(setup));
    return t;
}

VariableDef modbus_variable(std::string name, std::string type, std::string area, std::string address) {
    VariableDef v = variable(std::move(name), std::move(type));
    v.parameters["ModbusArea"] = std::move(area);
    v.parameters["ModbusAddress"] = std::move(address);
    return v;
}

std::vector<VariableDef> plant_variables() {
    std::vector<VariableDef> vars;
    vars.push_back(modbus_variable("setpoint", "short", "HoldingRegister", "0"));
    vars.push_back(modbus_variable("pump", "Bool", "Coil", "0"));
    return vars;
}

PollConfig modbus_config(std::string id, CommType type, json connection) {
    PollConfig c;
    c.id = std::move(id);
    c.io_name = "Modbus";
    c.comm_type = type;
    c.connection = std::move(connection);
    c.poll_period_ms = 20;
    c.variables = plant_variables();
    return c;
}

// Every good value `name` was announced with, in order.
std::vector<json> announced(const RecordingSink& sink, std::string_view name) {
    std::vector<json> out;
    for (const auto& event : sink.value_events()) {
        for (const auto& u : event) {
            if (u.name == name && u.ok) out.push_back(u.value);
        }
    }
    return out;
}

std::vector<WriteRequest> one_write(std::string name, json value) {
    std::vector<WriteRequest> out(1);
    out[0].name = std::move(name);
    out[0].value = std::move(value);
    return out;
}

TEST(HostModbusTest, ClientHostPollsAndWritesTheSimulatorOfAServerHost) {
    run_host_test([](Executor ex) -> Task<void> {
        auto device = make_modbus_host(ex);
        auto client = make_modbus_host(ex);

        PollConfig server_config = modbus_config("plc-sim", CommType::TcpServer, json{{"port", 0}});
        auto served = co_await device.host->connect(server_config);
        CO_ASSERT_TRUE(served.has_value());
        const bool listening = co_await eventually([&] { return device.host->listening_port().has_value(); });
        CO_ASSERT_TRUE(listening);
        const std::uint16_t port = *device.host->listening_port();
        // The server host watches its own simulator: the first values are the store's zeros.
        const bool watched = co_await eventually([&] { return announced(*device.sink, "setpoint") == std::vector<json>{0}; });
        CO_ASSERT_TRUE(watched);

        PollConfig client_config =
            modbus_config("plc", CommType::TcpClient, json{{"hostname", "127.0.0.1"}, {"port", port}});
        auto connected = co_await client.host->connect(client_config);
        CO_ASSERT_TRUE(connected.has_value());
        const std::string target = fmt::format("127.0.0.1:{}", port);
        const bool up = co_await eventually([&] { return client.sink->has_detail("Connected to " + target); });
        CO_ASSERT_TRUE(up);
        const bool first = co_await eventually([&] { return !announced(*client.sink, "pump").empty(); });
        CO_ASSERT_TRUE(first);
        EXPECT_EQ(announced(*client.sink, "setpoint"), std::vector<json>{0});
        EXPECT_EQ(announced(*client.sink, "pump"), std::vector<json>{false});
        const bool counted = co_await eventually(
            [&] { return device.sink->has_detail(fmt::format("1 client(s) connected on :{}", port)); });
        EXPECT_TRUE(counted);

        // A write from the client host reaches the device and comes back as one change on both.
        auto write = one_write("setpoint", 1234);
        co_await client.host->write_many(write);
        const bool polled = co_await eventually([&] { return announced(*client.sink, "setpoint").size() == 2; });
        CO_ASSERT_TRUE(polled);
        EXPECT_EQ(announced(*client.sink, "setpoint"), (std::vector<json>{0, 1234}));
        WriteStatus ok;
        ok.name = "setpoint";
        EXPECT_EQ(client.sink->write_statuses(), std::vector<WriteStatus>{ok});
        const bool mirrored = co_await eventually([&] { return announced(*device.sink, "setpoint").size() == 2; });
        EXPECT_TRUE(mirrored);

        // A write on the device side (the operator of the simulator) is seen by the client.
        auto flip = one_write("pump", true);
        co_await device.host->write_many(flip);
        const bool seen = co_await eventually([&] { return announced(*client.sink, "pump").size() == 2; });
        CO_ASSERT_TRUE(seen);
        EXPECT_EQ(announced(*client.sink, "pump"), (std::vector<json>{false, true}));

        // Unchanged values are not announced again, cycle after cycle.
        const auto events_before = client.sink->value_events().size();
        const ConnectionStats before = co_await client.host->connection_stats();
        const auto reads_before = before.read_quality.good;
        std::function<bool(const ConnectionStats&)> five_more = [reads_before](const ConnectionStats& c) {
            return c.read_quality.good >= reads_before + 5;
        };
        const bool cycled = co_await published_stats(client.host, std::move(five_more));
        CO_ASSERT_TRUE(cycled);
        EXPECT_EQ(client.sink->value_events().size(), events_before);

        const auto stats = co_await client.host->connection_stats();
        EXPECT_GE(stats.read_quality.good, 5u);
        EXPECT_EQ(stats.read_quality.bad, 0u);
        EXPECT_EQ(stats.write_quality.good, 1u);

        {
            std::lock_guard lock(HostProbe::request_log_mutex(*device.host));
            CO_ASSERT_TRUE(HostProbe::request_log(*device.host) != nullptr);
            EXPECT_GT(HostProbe::request_log(*device.host)->requests.load(), 0u);
        }

        co_await client.host->stop_session();
        const bool gone = co_await eventually(
            [&] { return device.sink->has_detail(fmt::format("Listening on :{} (0 clients)", port)) &&
                         device.sink->details().back() != fmt::format("1 client(s) connected on :{}", port); });
        EXPECT_TRUE(gone);
        co_await device.host->stop_session();
        EXPECT_EQ(client.sink->details().back(), "Disconnected");
        EXPECT_EQ(device.sink->details().back(), "Disconnected");
    });
}

// A client that connects and sends nothing.
Task<std::unique_ptr<boost::asio::ip::tcp::socket>> raw_client(Executor ex, std::uint16_t port) {
    auto socket = std::make_unique<boost::asio::ip::tcp::socket>(ex);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    auto [ec] = co_await socket->async_connect(endpoint, boost::asio::as_tuple(boost::asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
    co_return socket;
}

// True once the server closed the socket (a read ends without data).
Task<bool> closed_by_server(boost::asio::ip::tcp::socket& socket) {
    std::array<char, 64> buf;
    auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec && n == 0;
}

// Asks for holding register 0 with transaction id `id`; true once the answer with that id is in.
Task<bool> modbus_exchange(boost::asio::ip::tcp::socket& socket, std::uint16_t id) {
    namespace asio = boost::asio;
    const std::array<std::uint8_t, 12> request{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF),
                                               0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;
    std::array<std::uint8_t, 7> head{};
    auto [hec, hn] = co_await asio::async_read(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (hec) co_return false;
    std::vector<std::uint8_t> rest(static_cast<std::size_t>((head[4] << 8) | head[5]) - 1);
    auto [rec, rn] = co_await asio::async_read(socket, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    co_return !rec && ((head[0] << 8) | head[1]) == id;
}

// True once the device's latest status detail is `text`.
Task<bool> latest_detail_becomes(const TestHost& device, std::string text) {
    co_return co_await eventually([&device, &text] {
        const auto details = device.sink->details();
        return !details.empty() && details.back() == text;
    });
}

// A Modbus simulator served by `device`, and the port it listens on (0 when it did not start).
Task<std::uint16_t> serve_modbus(TestHost& device) {
    auto served = co_await device.host->connect(modbus_config("plc-sim", CommType::TcpServer, json{{"port", 0}}));
    if (!served) co_return 0;
    co_await eventually([&] { return device.host->listening_port().has_value(); });
    co_return device.host->listening_port().value_or(0);
}

TEST(HostModbusTest, AClientBeyondTheSimulatorsCapWaitsForAPlace) {
    run_host_test([](Executor ex) -> Task<void> {
        ServerLimits capped;
        capped.simulator_clients = 2;
        auto device = make_modbus_host(ex, capped);
        const std::uint16_t port = co_await serve_modbus(device);
        CO_ASSERT_TRUE(port != 0);
        // Two clients that asked and were answered hold both places.
        auto a = co_await raw_client(ex, port);
        auto b = co_await raw_client(ex, port);
        const bool a_served = co_await modbus_exchange(*a, 1);
        const bool b_served = co_await modbus_exchange(*b, 2);
        CO_ASSERT_TRUE(a_served && b_served);
        // A third is not turned away: its request waits until a place frees, then is answered.
        auto c = co_await raw_client(ex, port);
        a.reset();
        const bool c_served = co_await modbus_exchange(*c, 3);
        EXPECT_TRUE(c_served);
        const bool b_still = co_await modbus_exchange(*b, 4);
        EXPECT_TRUE(b_still);
        EXPECT_FALSE(device.sink->has_detail(fmt::format("3 client(s) connected on :{}", port)));
        co_await device.host->stop_session();
    });
}

TEST(HostModbusTest, AtTheSimulatorsCapASilentClientGivesItsPlaceUp) {
    run_host_test([](Executor ex) -> Task<void> {
        ServerLimits capped;
        capped.simulator_clients = 2;
        capped.silent_grace = std::chrono::milliseconds(200);
        auto device = make_modbus_host(ex, capped);
        const std::uint16_t port = co_await serve_modbus(device);
        CO_ASSERT_TRUE(port != 0);
        auto silent = co_await raw_client(ex, port);
        auto served = co_await raw_client(ex, port);
        const bool answered = co_await modbus_exchange(*served, 1);
        CO_ASSERT_TRUE(answered);
        // The newcomer takes the silent client's place once that one is past the silent time.
        auto newcomer = co_await raw_client(ex, port);
        const bool newcomer_served = co_await modbus_exchange(*newcomer, 2);
        EXPECT_TRUE(newcomer_served);
        const bool evicted = co_await closed_by_server(*silent);
        EXPECT_TRUE(evicted);
        const bool kept = co_await modbus_exchange(*served, 3);
        EXPECT_TRUE(kept);
        // The evicted one left the count as one that hung up.
        const bool two = co_await latest_detail_becomes(device, fmt::format("2 client(s) connected on :{}", port));
        EXPECT_TRUE(two);
        co_await device.host->stop_session();
    });
}

TEST(HostModbusTest, TheSimulatorServesTwoHundredClientsAtOnce) {
    run_host_test([](Executor ex) -> Task<void> {
        auto device = make_modbus_host(ex);
        const std::uint16_t port = co_await serve_modbus(device);
        CO_ASSERT_TRUE(port != 0);
        constexpr int kClients = 200;
        std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> clients;
        for (int i = 0; i < kClients; ++i) clients.push_back(co_await raw_client(ex, port));
        // Every one is answered while all of them stay connected.
        int answered = 0;
        for (int i = 0; i < kClients; ++i) {
            const bool ok = co_await modbus_exchange(*clients[static_cast<std::size_t>(i)], static_cast<std::uint16_t>(i));
            if (ok) ++answered;
        }
        EXPECT_EQ(answered, kClients);
        const bool counted = co_await eventually(
            [&] { return device.sink->has_detail(fmt::format("{} client(s) connected on :{}", kClients, port)); });
        EXPECT_TRUE(counted);
        co_await device.host->stop_session();
    });
}

TEST(HostModbusTest, TheSimulatorDropsAClientQuietForItsIdleTime) {
    run_host_test([](Executor ex) -> Task<void> {
        // A client that sends nothing for the idle time is dropped and no longer counted.
        ServerLimits quiet;
        quiet.simulator_idle = std::chrono::milliseconds(200);
        auto idle_device = make_modbus_host(ex, quiet);
        const std::uint16_t idle_port = co_await serve_modbus(idle_device);
        CO_ASSERT_TRUE(idle_port != 0);
        auto silent = co_await raw_client(ex, idle_port);
        const bool dropped = co_await closed_by_server(*silent);
        EXPECT_TRUE(dropped);
        const bool uncounted =
            co_await latest_detail_becomes(idle_device, fmt::format("Listening on :{} (0 clients)", idle_port));
        EXPECT_TRUE(uncounted);
        co_await idle_device.host->stop_session();
    });
}

// Threads of this process named as a simulator's serving thread.
int serving_threads() { return static_cast<int>(serving_thread_entries().size()); }

// True once /proc lists no serving thread. A joined thread can still be listed for a moment: the
// join returns when the thread has left its code, before the system has taken its entry away.
Task<bool> no_serving_thread_listed() {
    co_return co_await eventually([] { return serving_threads() == 0; });
}

TEST(HostModbusTest, StoppingTheSimulatorClosesItsClientsAndEndsItsServingThread) {
    run_host_test([](Executor ex) -> Task<void> {
        // Stopped with a client still connected, time after time: the client's link is closed and
        // the thread the simulator served on is gone.
        EXPECT_EQ(serving_threads(), 0);
        for (int round = 0; round < 3; ++round) {
            auto device = make_modbus_host(ex);
            const std::uint16_t port = co_await serve_modbus(device);
            CO_ASSERT_TRUE(port != 0);
            EXPECT_EQ(serving_threads(), 1);
            auto client = co_await raw_client(ex, port);
            const bool answered = co_await modbus_exchange(*client, 7);
            EXPECT_TRUE(answered);
            co_await device.host->stop_session();
            const bool closed = co_await closed_by_server(*client);
            EXPECT_TRUE(closed);
            const bool ended = co_await no_serving_thread_listed();
            EXPECT_TRUE(ended) << serving_threads() << " serving thread(s) left";
        }
    });
}

}  // namespace
}  // namespace wb::host
