// A simulator the host serves beside a flood of connections that never send a byte: its clients
// are let in by what the system saw of each connection, not by when the simulator accepted it.

#include "crowd_test_support.hpp"
#include "host_test_support.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/modbus/system.hpp"
#include "wirebench/testing/runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace wb::host {
namespace {

using namespace testing;

// The port in the status once the simulator listens; 0 while it does not.
std::uint16_t listening_port(const RecordingSink& sink) {
    for (const auto& d : sink.details()) {
        unsigned port = 0;
        if (std::sscanf(d.c_str(), "Listening on :%u (0 clients)", &port) == 1) return static_cast<std::uint16_t>(port);
    }
    return 0;
}

// Read holding register 0 as transaction `id`, and the start of its answer.
std::string read_request(std::uint8_t id) { return {'\0', static_cast<char>(id), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1}; }
std::string read_answer(std::uint8_t id) { return {'\0', static_cast<char>(id), 0, 0, 0, 5, 1, 3, 2}; }

TEST(SimulatorCrowdTest, ClientsAreAnsweredBehindASilentFloodBeyondTheCap) {
    wb::testing::Runtime rt(2);
    Registry registry;
    registry.comm_factories.push_back(&tcp_server_factory());
    registry.io_systems.push_back(&io::modbus::modbus_system());
    auto sink = std::make_shared<RecordingSink>();
    HostSetup setup;
    setup.executor = rt.executor();
    setup.event_sink = sink;
    setup.registry = [registry] { return registry; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
    setup.limits.simulator_clients = 8;
    HostPtr host = Host::create(std::move(setup));

    PollConfig config;
    config.id = "plc-sim";
    config.io_name = "Modbus";
    config.comm_type = CommType::TcpServer;
    config.connection = nlohmann::json{{"port", 0}};
    VariableDef setpoint = variable("setpoint", "short");
    setpoint.parameters["ModbusArea"] = "HoldingRegister";
    setpoint.parameters["ModbusAddress"] = "0";
    config.variables = {setpoint};
    ASSERT_TRUE(rt.run(host->connect(config)).has_value());
    const bool listening = rt.run(eventually([&] { return listening_port(*sink) != 0; }));
    ASSERT_TRUE(listening);
    const std::uint16_t port = listening_port(*sink);

    // A flood 25 times the cap, then clients that ask at once, each answered in turn.
    const SilentFlood flood(port, 200);
    ASSERT_EQ(flood.size(), 200u);
    const int answered = burst(4, [port](int i, const std::function<void()>&) {
        RawClient client(port);
        const auto id = static_cast<std::uint8_t>(i + 1);
        return client.send(read_request(id)) && client.read_until(read_answer(id));
    });
    EXPECT_EQ(answered, 4);
    rt.run(host->stop_session());
}

}  // namespace
}  // namespace wb::host
