// A recording played end to end: one host runs the Modbus simulator as a server connection, a
// second host polls it as a Modbus client and plays a stored recording into it through its session.

#include "host_test_support.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/host/replay/replay.hpp"
#include "wirebench/io/modbus/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>


namespace wb::host {
namespace {

// Puts a recording in front of the connection's stored list.
std::expected<void, std::string> save_replays_front(RuntimeStore& store, std::string_view conn_id, ReplayRecord record) {
    // The list is read, changed and handed back whole, because save_replays takes the full list
    // for a connection and not a single record. Recordings already stored stay in it, one place
    // further down.
    auto list = load_replays(store, conn_id);
    list.insert(list.begin(), std::move(record));
    return save_replays(store, conn_id, list);
}

using namespace testing;
using nlohmann::json;

// One end of the test. The host is given the same sink, so the test can read what the host
// announced. Members are destroyed in reverse order, so this struct lets go of the host before the
// sink.
struct ModbusHost {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    HostPtr host;
};

// Builds a host that can take either role: both TCP factories are registered, and the CommType in
// the later connect call decides between simulator and client. The store may be null, as it is for
// the simulator, which plays no recording.
ModbusHost make_modbus_host(Executor ex, RuntimeStorePtr store) {
    Registry registry;
    registry.comm_factories.push_back(&tcp_client_factory());
    registry.comm_factories.push_back(&tcp_server_factory());
    registry.io_systems.push_back(&io::modbus::modbus_system());
    ModbusHost t;
    HostSetup setup;
    setup.executor = ex;
    setup.event_sink = t.sink;
    // The lambda owns a copy of the registry, since the local one is gone once this function
    // returns and the host keeps the callback.
    setup.registry = [registry] { return registry; };
    setup.runtime_store = std::move(store);
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
    t.host = Host::create(std::move(setup));
    return t;
}

// Both ends get the same variable at the same register, which is what links them: a value the
// client writes to holding register 0 shows up as the simulator's own "setpoint". With a different
// address on one side the values would never arrive.
PollConfig modbus_config(std::string id, CommType type, json connection) {
    PollConfig c;
    c.id = std::move(id);
    c.io_name = "Modbus";
    c.comm_type = type;
    c.connection = std::move(connection);
    c.poll_period_ms = 20;
    VariableDef v = variable("setpoint", "short");
    v.parameters["ModbusArea"] = "HoldingRegister";
    v.parameters["ModbusAddress"] = "0";
    c.variables.push_back(std::move(v));
    return c;
}

// Collects the good values reported for one variable, in the order of the events. Failed reads are
// skipped and repeats are kept, so a result such as 0, 10, 10, 20 is possible.
std::vector<json> announced(const RecordingSink& sink, std::string_view name) {
    std::vector<json> out;
    for (const auto& event : sink.value_events()) {
        for (const auto& u : event) {
            if (u.name == name && u.ok) out.push_back(u.value);
        }
    }
    return out;
}

TEST(ReplayModbusTest, ARecordingPlaysIntoTheSimulatorInOrder) {
    run_host_test([](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        auto store = RuntimeStore::open(dir.path());
        CO_ASSERT_TRUE(store.has_value());
        auto device = make_modbus_host(ex, nullptr);
        auto client = make_modbus_host(ex, *store);

        // Port 0 lets the operating system pick a free port. The client's configuration can
        // therefore only be built after the simulator is listening and its port has been read
        // back.
        PollConfig server_config = modbus_config("plc-sim", CommType::TcpServer, json{{"port", 0}});
        auto served = co_await device.host->connect(server_config);
        CO_ASSERT_TRUE(served.has_value());
        const bool listening = co_await eventually([&] { return device.host->listening_port().has_value(); });
        CO_ASSERT_TRUE(listening);
        const std::uint16_t port = *device.host->listening_port();
        PollConfig client_config =
            modbus_config("plc", CommType::TcpClient, json{{"hostname", "127.0.0.1"}, {"port", port}});
        auto connected = co_await client.host->connect(client_config);
        CO_ASSERT_TRUE(connected.has_value());
        // Playback starts only after the client has completed a good read, so its session is known
        // to work. This also guarantees a first element for the back() call on the client's values
        // further down.
        const bool polled = co_await eventually([&] { return !announced(*client.sink, "setpoint").empty(); });
        CO_ASSERT_TRUE(polled);

        ReplayRecord record;
        record.id = "ramp";
        record.name = "ramp";
        const std::vector<int> ramp{10, 20, 30, 40};
        for (std::size_t i = 0; i < ramp.size(); ++i) {
            ReplayItem item;
            // The times are 1000, 1060, 1120 and 1180. Each differs from its neighbour, so every
            // item forms its own group and is written separately, and at speed 1.0 the gaps of 60
            // ms leave room for several 20 ms poll cycles.
            item.t_ms = 1000 + static_cast<std::int64_t>(i) * 60;
            item.key = "setpoint";
            item.value = ramp[i];
            record.items.push_back(std::move(item));
        }
        CO_ASSERT_TRUE(save_replays_front(**store, "plc", record).has_value());

        // Cycle is false, so the player ends by itself after the last item. With true the final
        // wait for "stopped" would time out.
        auto played = co_await Replay::play(*client.host, "plc", "ramp", 1.0, false, 0);
        CO_ASSERT_TRUE(played.has_value());
        const bool arrived = co_await eventually([&] {
            const auto seen = announced(*device.sink, "setpoint");
            return !seen.empty() && seen.back() == json(40);
        });
        CO_ASSERT_TRUE(arrived);

        // Every write succeeded, in the recorded order, and the simulator never showed a value
        // out of that order. The simulator can show the last value before the client's cycle has
        // reported its write.
        const bool reported = co_await eventually([&] { return client.sink->write_statuses().size() >= ramp.size(); });
        EXPECT_TRUE(reported);
        const auto statuses = client.sink->write_statuses();
        // The wait above accepts more statuses than items, so a surplus write fails here with its
        // count instead of passing unseen.
        CO_ASSERT_EQ(statuses.size(), ramp.size());
        for (const auto& s : statuses) EXPECT_FALSE(s.error.has_value()) << *s.error;
        const auto seen = announced(*device.sink, "setpoint");
        // The simulator's register starts at 0 and is announced before the first write, so the
        // expected run is 0, 10, 20, 30, 40. The sorted check allows repeats and a value missed
        // between two cycles, but not a step back.
        EXPECT_EQ(seen.front(), json(0));
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << json(seen).dump();
        const bool client_saw = co_await eventually([&] { return announced(*client.sink, "setpoint").back() == json(40); });
        EXPECT_TRUE(client_saw);
        const auto client_seen = announced(*client.sink, "setpoint");
        EXPECT_TRUE(std::is_sorted(client_seen.begin(), client_seen.end())) << json(client_seen).dump();

        // The last state counts, not just any state, since earlier events of the same playback
        // report other modes.
        const bool ended = co_await eventually([&] {
            const auto states = client.sink->of<HostEvent::ReplayState>();
            return !states.empty() && states.back().state["mode"] == "stopped";
        });
        EXPECT_TRUE(ended);
        // The client goes first, so it is no longer polling when the simulator closes.
        co_await client.host->stop_session();
        co_await device.host->stop_session();
    });
}

}  // namespace
}  // namespace wb::host
