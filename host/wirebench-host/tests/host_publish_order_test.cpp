// What the host publishes reaches its listeners in the order the state changed: a state that an
// older caller read never lands after the state a newer caller stored, whichever strands they run
// on. Each case delays the delivery of the older state (a sink that takes its time) and lets a
// newer caller run meanwhile, as far as it can get.

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/host/replay/replay.hpp"
#include "wirebench/host/rpc/host_ops.hpp"
#include "wirebench/io/virtual/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace wb::host {
namespace {

using namespace testing;

// Records what it is handed once the delivery is done. The first event `slow` picks is delivered
// only after `meanwhile` ran.
class SlowSink final : public HostEventSink {
public:
    std::function<bool(const HostEvent&)> slow;
    std::function<void()> meanwhile;
    RecordingSink delivered;

    void emit(HostEvent event) override {
        if (slow(event) && !fired_.exchange(true)) meanwhile();
        delivered.emit(std::move(event));
    }

private:
    std::atomic<bool> fired_{false};
};

// A strand of its own for a newer caller (or the host's own tasks): an io_context this test runs
// by hand. Started while an older delivery waits, a caller runs as far as it can without waiting
// for anything; the rest runs when the test finishes it.
class ManualStrand {
public:
    Executor executor() { return io_.get_executor(); }
    void start(std::function<Task<void>()> body) {
        boost::asio::co_spawn(
            io_,
            [body = std::move(body), this]() -> Task<void> {
                co_await body();
                done_ = true;
            },
            boost::asio::detached);
        poll();
    }
    // Runs what is ready to run, without waiting.
    void poll() {
        io_.restart();
        io_.poll();
    }
    // Runs the caller to its end; false when it never started.
    bool finish() {
        io_.restart();
        io_.run();
        return done_;
    }

private:
    boost::asio::io_context io_;
    bool done_ = false;
};

struct Bench {
    wb::testing::TempDir dir;
    ManualStrand newer;
    std::shared_ptr<SlowSink> sink = std::make_shared<SlowSink>();
    HostPtr host;

    // A host with one stored connection "virt" of the Virtual driver, and `executor` for its own
    // tasks (the session, the stored full recording).
    explicit Bench(Executor executor) {
        Registry registry;
        registry.io_systems.push_back(&io::virtual_io::virtual_io_system());
        std::filesystem::create_directories(dir / "connections");
        dir.write("connections/virt.json", virtual_record("virt", "Virtual bench").serialize_pretty());
        HostSetup setup;
        setup.executor = std::move(executor);
        setup.event_sink = sink;
        setup.registry = [registry] { return registry; };
        setup.connection_store = *ConnectionStore::open(dir / "connections", registry);
        setup.runtime_store = *RuntimeStore::open(dir / "runtime");
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        host = Host::create(std::move(setup));
        sink->slow = [](const HostEvent&) { return false; };
    }

    // The first event `slow` picks is delivered only after `body` ran on the `newer` strand as
    // far as it could.
    void delay(std::function<bool(const HostEvent&)> slow, std::function<Task<void>()> body) {
        sink->slow = std::move(slow);
        sink->meanwhile = [this, body = std::move(body)] { newer.start(body); };
    }
};

template <class E>
std::vector<E> delivered(const Bench& b) {
    return b.sink->delivered.of<E>();
}

TEST(HostPublishOrderTest, AnOlderConnectionStatusNeverLandsAfterANewerOne) {
    run_host_test([](Executor ex) -> Task<void> {
        Bench b(ex);
        b.delay(
            [](const HostEvent& e) {
                const auto* s = std::get_if<HostEvent::ConnectionState>(&e.value);
                return s && s->status.detail == "older";
            },
            [&]() -> Task<void> { co_await b.host->set_connection_status(LinkState::Error, "newer"); });
        co_await b.host->set_connection_status(LinkState::Connected, "older");
        EXPECT_TRUE(b.newer.finish());

        const ConnectionStatus now = co_await b.host->connection_status();
        EXPECT_EQ(now.detail, "newer");
        EXPECT_EQ(b.sink->delivered.details(), (std::vector<std::string>{"older", "newer"}));
    });
}

TEST(HostPublishOrderTest, AnOlderActiveConnectionNeverLandsAfterANewerOne) {
    run_host_test([](Executor ex) -> Task<void> {
        Bench b(ex);
        b.delay(
            [](const HostEvent& e) {
                const auto* a = std::get_if<HostEvent::ActiveConnection>(&e.value);
                return a && !a->connection_id;
            },
            [&]() -> Task<void> {
                auto connected = co_await b.host->connect_stored_connection("virt");
                EXPECT_TRUE(connected.has_value());
            });
        co_await disconnect_host(*b.host);
        EXPECT_TRUE(b.newer.finish());

        const std::optional<std::string> now = co_await b.host->active_connection();
        EXPECT_EQ(now, std::optional<std::string>("virt"));
        const auto announced = delivered<HostEvent::ActiveConnection>(b);
        CO_ASSERT_FALSE(announced.empty());
        EXPECT_EQ(announced.back().connection_id, now);
        co_await b.host->stop_session();
    });
}

TEST(HostPublishOrderTest, ARecordingThatEndsAtItsLimitNeverLandsAfterTheNextOne) {
    run_host_test([](Executor ex) -> Task<void> {
        // The host's own tasks (here the one that stores the full recording) run on a strand this
        // test drives by hand, after the next recording has started.
        ManualStrand host_tasks;
        Bench b(host_tasks.executor());
        CO_ASSERT_TRUE((co_await Replay::record_start(*b.host)).has_value());
        ValueUpdate u;
        u.name = "v";
        u.value = 1;
        u.ok = true;
        const std::vector<ValueUpdate> batch{u, u};
        co_await record_published_values(*b.host, 1000, batch, 2);
        CO_ASSERT_TRUE((co_await Replay::record_start(*b.host)).has_value());
        host_tasks.poll();
        const nlohmann::json last = delivered<HostEvent::ReplayState>(b).back().state;
        EXPECT_EQ(last["mode"], "recording") << last.dump();
        EXPECT_EQ((co_await Replay::state(*b.host)).mode, "recording");
    });
}

}  // namespace
}  // namespace wb::host
