// The host's state, its events and the batching of value-log entries.

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/testing/co_assert.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using namespace testing;
using nlohmann::json;

// The registry is empty and log_flush_tick stays unset, so the host's log flusher runs on its
// default clock. The batching test builds its setup by hand because it must replace that clock.
HostPtr make_plain_host(Executor ex, std::shared_ptr<RecordingSink> sink) {
    HostSetup setup;
    setup.executor = ex;
    setup.event_sink = std::move(sink);
    setup.registry = [] { return Registry{}; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
    return Host::create(std::move(setup));
}

HostEvent status_event(std::string detail) {
    HostEvent e;
    ConnectionStatus s;
    s.detail = std::move(detail);
    e.value = HostEvent::ConnectionState{std::move(s)};
    return e;
}

TEST(HostStateTest, FreshHostIsDisconnectedAndStatusCarriesTheActiveId) {
    run_host_test([](Executor ex) -> Task<void> {
        auto sink = std::make_shared<RecordingSink>();
        auto host = make_plain_host(ex, sink);
        const auto fresh = co_await host->connection_status();
        EXPECT_EQ(fresh.state, LinkState::Disconnected);
        EXPECT_EQ(fresh.detail, "Not connected");
        EXPECT_EQ(fresh.connection_id, std::nullopt);

        co_await host->set_connection_status(LinkState::Idle, "idle");
        {
            // The id is written straight into the host's state, without opening a connection. The
            // inner block releases the guard before the next call, which puts this id into its
            // event.
            auto g = co_await HostProbe::active_connection_id(*host).mutex.lock();
            HostProbe::active_connection_id(*host).value = "c7";
        }
        co_await host->set_connection_status(LinkState::Error, "broken");
        const auto events = sink->events();
        CO_ASSERT_EQ(events.size(), 2u);
        // An event carries the id as it was when the status was set: the first one went out before
        // the id existed and keeps null, the second has c7.
        EXPECT_EQ(events[0].payload_text(), R"({"state":"Idle","detail":"idle","connectionId":null})");
        EXPECT_EQ(events[1].payload_text(), R"({"state":"Error","detail":"broken","connectionId":"c7"})");
        EXPECT_EQ(events[1].name(), "connection-state");
        const auto now = co_await host->connection_status();
        EXPECT_EQ(now.connection_id, std::optional<std::string>("c7"));
    });
}

TEST(HostStateTest, EventsReachTheSinkWithOrWithoutSubscribersAndALaggingSubscriberSkips) {
    run_host_test([](Executor ex) -> Task<void> {
        auto sink = std::make_shared<RecordingSink>();
        auto host = make_plain_host(ex, sink);
        host->publish_event(status_event("alone"));
        EXPECT_EQ(sink->details(), std::vector<std::string>{"alone"});

        auto receiver = host->events.subscribe();
        // Nothing is received while these go out, so the subscriber falls behind. It keeps the
        // newest 256: 300 - 256 = 44 are reported as missed, and reading goes on at event 44. The
        // event "alone" came before the subscription and is not counted.
        for (int i = 0; i < 300; ++i) host->publish_event(status_event(std::to_string(i)));
        EXPECT_EQ(sink->events().size(), 301u);
        auto first = co_await receiver.recv();
        CO_ASSERT_TRUE(std::holds_alternative<Lagged>(first));
        EXPECT_EQ(std::get<Lagged>(first).missed, 44u);
        for (int i = 44; i < 300; ++i) {
            auto next = co_await receiver.recv();
            CO_ASSERT_TRUE(std::holds_alternative<HostEvent>(next));
            const auto& e = std::get<HostEvent>(next);
            EXPECT_EQ(std::get<HostEvent::ConnectionState>(e.value).status.detail, std::to_string(i));
        }
        EXPECT_FALSE(receiver.try_recv().has_value());
    });
}

TEST(HostStateTest, PayloadsKeepTheirRecordsMemberOrder) {
    HostEvent values;
    ValueUpdate bad;
    bad.name = "b";
    bad.ok = false;
    bad.error = "timeout";
    ValueUpdate good;
    good.name = "a";
    good.value = 1.5;
    values.value = HostEvent::Values{{good, bad}};
    // The raw text is compared because the order of members is the point: nlohmann's default
    // object sorts its keys, so a payload dumped from one would begin with "error" and fail here.
    EXPECT_EQ(values.payload_text(),
              R"([{"name":"a","value":1.5,"ok":true,"error":""},{"name":"b","value":null,"ok":false,"error":"timeout"}])");
    EXPECT_EQ(values.payload()[1]["error"], "timeout");

    HostEvent writes;
    WriteStatus failed;
    failed.name = "x";
    failed.error = "refused";
    failed.retrying = true;
    WriteStatus ok;
    ok.name = "y";
    writes.value = HostEvent::WriteStatus{{failed, ok}};
    EXPECT_EQ(writes.name(), "write-status");
    // An unset error is written as null here, while a value update writes an empty string for no
    // error.
    EXPECT_EQ(writes.payload_text(),
              R"([{"name":"x","error":"refused","retrying":true},{"name":"y","error":null,"retrying":false}])");

    HostEvent found;
    HostEvent::VariablesDiscovered d;
    d.variables.push_back(variable("v", "Bool", false));
    found.value = d;
    // sizeInBits is 32 even for this Bool, as variable() sets that size whatever the type. The
    // discovery carries no connection id, hence the null.
    EXPECT_EQ(found.payload_text(), R"({"connectionId":null,"variables":[{"name":"v","typeName":"Bool","sizeInBits":32,)"
                                    R"("write":false,"comment":"","parameters":{},"customData":{}}]})");

    HostEvent active;
    active.value = HostEvent::ActiveConnection{};
    EXPECT_EQ(active.name(), "active-connection");
    // Without an active connection the whole payload is null, not an object with a null member.
    EXPECT_EQ(active.payload_text(), "null");
}

TEST(HostStateTest, StatusTargetText) {
    struct Case {
        json connection;
        CommType type;
        bool server;
        std::string target;
    };
    // A network target is the hostname, then a colon and the port, which counts just when it is a
    // JSON integer: 502 and -3 are shown, the string "502" and 1.5 are dropped. With neither part,
    // a server type or the server flag gives "(server)" and a plain client an empty text. Serial
    // types take the port as a string, and an empty one counts as absent. The last two rows read
    // the endpoint instead.
    const std::vector<Case> cases = {
        {{{"hostname", "plc1"}, {"port", 502}}, CommType::TcpClient, false, "plc1:502"},
        {{{"port", 502}}, CommType::TcpClient, false, ":502"},
        {json::object(), CommType::TcpClient, false, ""},
        {json::object(), CommType::TcpClient, true, "(server)"},
        {{{"hostname", "plc1"}, {"port", "502"}}, CommType::TcpClient, false, "plc1"},
        {{{"hostname", "plc1"}, {"port", -3}}, CommType::Udp, false, "plc1:-3"},
        {{{"hostname", "plc1"}, {"port", 1.5}}, CommType::Ssh, false, "plc1"},
        {json::object(), CommType::TcpServer, false, "(server)"},
        {{{"port", 8080}}, CommType::WsServer, false, ":8080"},
        {{{"port", "COM3"}}, CommType::Serial, true, "COM3"},
        {json::object(), CommType::Serial, false, "(no port)"},
        {{{"port", ""}}, CommType::WebSerial, false, "(no port)"},
        {json::object(), CommType::WebSocket, false, "(no endpoint)"},
        {{{"endpoint", "ws://h/x"}}, CommType::MqttTopic, false, "ws://h/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_target_text(c.connection, c.type, c.server), c.target) << c.connection.dump();
    }
}

// Does not wait for the lock, so plain predicates can call it. A mutex held elsewhere counts as
// running: a wait for the end then asks again, and false is returned after the flag was really
// read.
bool flusher_running(Host& host) {
    auto g = HostProbe::pending_log(host).mutex.try_lock();
    return !g || HostProbe::pending_log(host).value.flusher_running;
}

TEST(HostStateTest, TheLogFlusherRunsOnTheRuntimesClockAndEndsWhenIdle) {
    run_host_test([](Executor ex) -> Task<void> {
        auto sink = std::make_shared<RecordingSink>();
        auto host = make_plain_host(ex, sink);
        co_await host->log_status_line("first");
        EXPECT_TRUE(flusher_running(*host));
        const bool announced = co_await eventually([&] { return !sink->of<HostEvent::LogEntries>().empty(); });
        CO_ASSERT_TRUE(announced);
        auto batches = sink->of<HostEvent::LogEntries>();
        CO_ASSERT_EQ(batches.size(), 1u);
        CO_ASSERT_EQ(batches[0].entries.size(), 1u);
        EXPECT_EQ(batches[0].entries[0].raw_text.substr(13), "first");
        EXPECT_EQ(batches[0].entries[0].entry_type, log::LogEntryType::System);
        EXPECT_GT(batches[0].entries[0].id, 0u);

        // After about 2 s without entries the flusher ends.
        const bool ended = co_await eventually([&] { return !flusher_running(*host); }, 60s);
        CO_ASSERT_TRUE(ended);
        EXPECT_EQ(sink->of<HostEvent::LogEntries>().size(), 1u);
    });
}

// The flusher's clock, moved by the test: each tick waits until the test lets one pass.
class HandClock {
public:
    // The closure shares the state, so it stays valid for a flusher that outlives the HandClock.
    // The coroutine reads state through the closure, not through a copy in its own frame, so the
    // std::function must stay alive while a tick is waiting.
    std::function<Task<void>()> tick() {
        return [state = state_]() -> Task<void> {
            // Counted before the wait begins, so that step() can see that the flusher has arrived.
            ++state->entered;
            co_await state->pass.wait();
        };
    }
    // `ticks` times: waits until the flusher waits for a tick, lets that tick pass, and waits
    // until the flusher has done the tick's work: it waits for its next tick or has ended. False
    // when it never came to a tick.
    Task<bool> step(Host& host, int ticks = 1) {
        for (int n = 0; n < ticks; ++n) {
            // With passed_ ticks let through, the flusher stands in tick passed_ + 1. The counts
            // run on across flushers: after 23 passed ticks the first flusher ends with entered at
            // 23, and the next flusher's first tick makes it 24.
            const bool waiting = co_await eventually([&] { return state_->entered == passed_ + 1; });
            if (!waiting) co_return false;
            ++passed_;
            // The flusher may have counted its tick but not yet begun to wait, so Notify has to
            // keep a notification that comes before its waiter.
            state_->pass.notify_one();
            // The second condition is needed for a flusher's last tick, after which it enters no
            // further one.
            const bool done =
                co_await eventually([&] { return state_->entered == passed_ + 1 || !flusher_running(host); });
            if (!done) co_return false;
        }
        co_return true;
    }

private:
    struct State {
        std::atomic<int> entered = 0;
        Notify pass;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    int passed_ = 0;
};

TEST(HostStateTest, LogLinesAreAnnouncedInBatchesByAFlusherThatComesAndGoes) {
    run_host_test([](Executor ex) -> Task<void> {
        auto sink = std::make_shared<RecordingSink>();
        HandClock clock;
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = sink;
        setup.registry = [] { return Registry{}; };
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        // From here on the flusher moves when step() lets it, so batch counts can be checked after
        // each tick without real time passing.
        setup.log_flush_tick = clock.tick();
        auto host = Host::create(std::move(setup));
        const auto batches = [&] { return sink->of<HostEvent::LogEntries>().size(); };

        // The end of a burst: the first tick sees the new line, the second a queue that stopped
        // growing, and the third announces it.
        co_await host->log_status_line("first");
        for (std::size_t tick = 1; tick <= 3; ++tick) {
            const bool stepped = co_await clock.step(*host);
            CO_ASSERT_TRUE(stepped);
            EXPECT_EQ(batches(), tick / 3) << "after tick " << tick;
        }
        // Twenty ticks with nothing to announce end the flusher, not one fewer.
        const bool idle = co_await clock.step(*host, 19);
        CO_ASSERT_TRUE(idle);
        EXPECT_TRUE(flusher_running(*host));
        const bool twentieth = co_await clock.step(*host);
        CO_ASSERT_TRUE(twentieth);
        EXPECT_FALSE(flusher_running(*host));

        // A steady stream, a line before every tick, is announced while it flows: every third
        // tick, what came since the last. The next line starts a new flusher.
        for (std::size_t tick = 1; tick <= 10; ++tick) {
            co_await host->log_status_line("line " + std::to_string(tick));
            const bool stepped = co_await clock.step(*host);
            CO_ASSERT_TRUE(stepped);
            EXPECT_EQ(batches(), 1 + tick / 3) << "after tick " << tick;
        }
        // The last line goes out two ticks after it came, and every line went out once, in order.
        const bool quiet = co_await clock.step(*host);
        CO_ASSERT_TRUE(quiet);
        EXPECT_EQ(batches(), 4u);
        const bool second_quiet = co_await clock.step(*host);
        CO_ASSERT_TRUE(second_quiet);
        EXPECT_EQ(batches(), 5u);
        std::vector<std::string> announced;
        for (const auto& b : sink->of<HostEvent::LogEntries>()) {
            for (const auto& e : b.entries) announced.push_back(e.raw_text.substr(13));
        }
        std::vector<std::string> expected{"first"};
        for (int n = 1; n <= 10; ++n) expected.push_back("line " + std::to_string(n));
        EXPECT_EQ(announced, expected);
        // It ends again, so that no task is left waiting for a clock that no longer moves.
        const bool ended_again = co_await clock.step(*host, 20);
        CO_ASSERT_TRUE(ended_again);
        EXPECT_FALSE(flusher_running(*host));
    });
}

}  // namespace
}  // namespace wb::host
