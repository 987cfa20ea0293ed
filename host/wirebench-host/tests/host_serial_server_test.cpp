// The simulator on a serial line in server mode, over a pair of pseudo-terminals joined by socat.

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/comm/serial.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/pty_pair.hpp"
#include "wirebench/testing/peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wb::host {
namespace {

using namespace testing;
using wb::testing::PtyPair;
using nlohmann::json;

TEST(HostSerialServerTest, ServesTheLineAndReportsItsLoss) {
    // The host opens `a`; the test plays the serial client on `b`.
    PtyPair pty(PtyPair::Device::Raw);
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    run_host_test([&](Executor ex) -> Task<void> {
        auto state = std::make_shared<LineDeviceState>();
        state->set("a", 1);
        LineIoSystem io(state);
        auto sink = std::make_shared<RecordingSink>();
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = sink;
        setup.registry = [&io] {
            Registry r;
            r.comm_factories = {&comm::serial_factory()};
            r.io_systems = {&io};
            return r;
        };
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        auto host = Host::create(std::move(setup));

        PollConfig config;
        config.io_name = "LineDevice";
        config.comm_type = CommType::Serial;
        config.connection = json{{"port", pty.a()}, {"baudRate", 9600}, {"serverMode", true}};
        config.poll_period_ms = 20;
        config.variables = {variable("a")};
        auto status = co_await host->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        const std::string serving = "Serving " + pty.a();
        const bool up = co_await eventually([&] { return sink->has_detail(serving); });
        CO_ASSERT_TRUE(up);
        EXPECT_EQ(sink->details()[1], "Opening " + pty.a() + "…");
        {
            std::lock_guard lock(HostProbe::request_log_mutex(*host));
            CO_ASSERT_TRUE(HostProbe::request_log(*host) != nullptr);
            EXPECT_EQ(HostProbe::request_log(*host)->clients.load(), 1u);
        }

        std::function<std::string()> exchange = [&] {
            pty.write("W a 42\n");
            return pty.read_line();
        };
        const std::string answer = co_await run_blocking(exchange);
        EXPECT_EQ(answer, "OK\n");
        const bool seen = co_await eventually([&] {
            for (const auto& e : sink->value_events()) {
                for (const auto& u : e) {
                    if (u.name == "a" && u.value == json(42)) return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(seen);

        pty.unplug();
        const std::string closed = pty.a() + " closed";
        const bool lost = co_await eventually([&] { return sink->has_detail(closed); });
        CO_ASSERT_TRUE(lost);
        EXPECT_EQ(sink->statuses().back().state, LinkState::Error);
        co_await host->stop_session();
        EXPECT_EQ(sink->details().back(), "Disconnected");
        std::lock_guard lock(HostProbe::request_log_mutex(*host));
        EXPECT_EQ(HostProbe::request_log(*host), nullptr);
    });
}

}  // namespace
}  // namespace wb::host
