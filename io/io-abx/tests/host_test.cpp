// Two hosts in one process over loopback TCP: one runs the ABx simulator as a server connection,
// the other polls and writes it as a client, everything through Host::connect, write_many and
// the events the hosts publish.

#include "support.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/io/abx/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace wb::io::abx {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

// Every event a host published.
class Sink final : public host::HostEventSink {
public:
    // Takes the lock because the hosts run on two runtime threads and may publish while the test
    // body is reading.
    void emit(host::HostEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Copies the matching events out under the lock, so a caller can walk its snapshot while the
    // hosts go on publishing.
    template <class E>
    std::vector<E> of() const {
        std::lock_guard lock(mutex_);
        std::vector<E> out;
        for (const auto& e : events_)
            if (auto* p = std::get_if<E>(&e.value)) out.push_back(*p);
        return out;
    }
    // Gives the status texts in publishing order, so back() is the latest state. It takes no lock
    // itself: of() locks, and the mutex is not recursive.
    std::vector<std::string> details() const {
        std::vector<std::string> out;
        for (const auto& e : of<host::HostEvent::ConnectionState>()) out.push_back(e.status.detail);
        return out;
    }
    // Every good value `name` was announced with, in order.
    std::vector<json> announced(std::string_view name) const {
        std::vector<json> out;
        // One event can carry several updates, so the result counts announcements of the name, not
        // events. Updates with ok false are dropped and never look like a value.
        for (const auto& e : of<host::HostEvent::Values>())
            for (const auto& u : e.updates)
                if (u.name == name && u.ok) out.push_back(u.value);
        return out;
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<host::HostEvent> events_;
};

// The sink is also handed to the host; keeping it here lets the test read what was published.
struct TestHost {
    std::shared_ptr<Sink> sink;
    host::HostPtr host;
};

TestHost make_host(Executor ex) {
    host::Registry registry;
    registry.comm_factories.push_back(&tcp_client_factory());
    registry.comm_factories.push_back(&tcp_server_factory());
    registry.io_systems.push_back(&abx_system());
    TestHost t;
    t.sink = std::make_shared<Sink>();
    host::HostSetup setup;
    setup.executor = ex;
    setup.event_sink = t.sink;
    // Captured by value, since the local registry is gone once make_host returns. The copy still
    // holds plain pointers to the factories and the ABx system, which must outlive the host.
    setup.registry = [registry] { return registry; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
    t.host = host::Host::create(std::move(setup));
    return t;
}

// Both hosts use this same variable list, so a name on the client and the same name on the device
// mean the same data-table address.
host::PollConfig abx_config(std::string id, CommType type, json connection) {
    host::PollConfig c;
    c.id = std::move(id);
    c.io_name = "ABx";
    c.comm_type = type;
    c.connection = std::move(connection);
    c.poll_period_ms = 20;
    c.variables = {test::var("level", "float", 32, "F8:3"), test::var("run", "Bool", 1, "B3:1/2"),
                   test::var("count", "short", 16, "C5:0.ACC")};
    // Both sides write in this test: the client sets level and run, the device sets count.
    for (auto& v : c.variables) v.write = true;
    return c;
}

// The host's runtime on two threads of its own; the body's end stops it.
void run_hosts(std::function<Task<void>(Executor)> body) { testing::run_on_runtime(std::move(body), 2, 60s); }

TEST(AbxHostEndToEnd, ClientHostPollsAndWritesTheSimulatorOfAServerHost) {
    run_hosts([](Executor ex) -> Task<void> {
        auto device = make_host(ex);
        auto client = make_host(ex);

        // Port 0 lets the operating system pick a free port, so the test cannot clash with one
        // already in use.
        host::PollConfig server_config = abx_config("plc-sim", CommType::TcpServer, json{{"port", 0}});
        auto served = co_await device.host->connect(server_config);
        // The CO_ form is needed because GoogleTest's ASSERT macros use a plain return, which a
        // coroutine may not contain.
        CO_ASSERT_TRUE(served.has_value());
        // The port is optional until the listener has one; it is dereferenced only after this wait
        // has succeeded.
        const bool listening = co_await eventually([&] { return device.host->listening_port().has_value(); });
        CO_ASSERT_TRUE(listening);
        const std::uint16_t port = *device.host->listening_port();

        host::PollConfig client_config =
            abx_config("plc", CommType::TcpClient, json{{"hostname", "127.0.0.1"}, {"port", port}});
        auto connected = co_await client.host->connect(client_config);
        CO_ASSERT_TRUE(connected.has_value());
        const bool first = co_await eventually([&] { return !client.sink->announced("count").empty(); });
        CO_ASSERT_TRUE(first);
        // These exact one-element lists also check that repeated polls of an unchanged value do
        // not announce it again.
        EXPECT_EQ(client.sink->announced("level"), std::vector<json>{0.0});
        EXPECT_EQ(client.sink->announced("run"), std::vector<json>{false});

        // The client host writes; the device's simulator takes it and the client polls it back.
        std::vector<WriteRequest> writes = {test::write_request("level", 4.5), test::write_request("run", true)};
        co_await client.host->write_many(writes);
        // Two announcements of run are the initial false and the written true. Level went out in
        // the same batch, so its list is compared right after.
        const bool polled = co_await eventually([&] { return client.sink->announced("run").size() == 2; });
        CO_ASSERT_TRUE(polled);
        EXPECT_EQ(client.sink->announced("level"), (std::vector<json>{0.0, 4.5}));
        // The device host announces the client's write as well. The size test comes first because
        // back() on an empty vector is undefined.
        const bool mirrored = co_await eventually([&] { return device.sink->announced("level").size() >= 1 &&
                                                               device.sink->announced("level").back() == 4.5; });
        EXPECT_TRUE(mirrored);

        // The device side's operator sets a counter; the client sees it.
        std::vector<WriteRequest> set = {test::write_request("count", 321)};
        co_await device.host->write_many(set);
        const bool seen = co_await eventually([&] {
            const auto counts = client.sink->announced("count");
            // Only the latest count matters here, and a single snapshot serves both the empty
            // check and back().
            return !counts.empty() && counts.back() == 321;
        });
        EXPECT_TRUE(seen);

        // The client stops first, so its link ends by its own request and not because the server
        // went away.
        co_await client.host->stop_session();
        co_await device.host->stop_session();
        EXPECT_EQ(client.sink->details().back(), "Disconnected");
        EXPECT_EQ(device.sink->details().back(), "Disconnected");
    });
}

}  // namespace
}  // namespace wb::io::abx
