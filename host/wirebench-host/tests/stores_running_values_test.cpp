// Collecting the running session's values for a snapshot of one connection.

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/host/snapshots.hpp"
#include "wirebench/testing/co_assert.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using namespace testing;
using nlohmann::json;

// Checks that values for a snapshot are collected only for the connection whose session is
// running. The host gets a recording sink and an empty registry, and the session is faked by
// writing the host's guarded slots through HostProbe. The test walks one host through idle,
// running and ended, and each stage relies on the state the previous one left.
HostPtr plain_host(Executor ex) {
    HostSetup setup;
    setup.executor = ex;
    setup.event_sink = std::make_shared<RecordingSink>();
    setup.registry = [] { return Registry{}; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
    return Host::create(std::move(setup));
}

// Taking the pointer by value keeps the signal alive in the coroutine frame for as long as the
// wait lasts.
Task<void> wait_for(std::shared_ptr<Notify> signal) { co_await signal->wait(); }

// Puts a session task that runs until its cancel signal into the host's session slot.
Task<void> start_fake_session(Host& host, std::string id) {
    // The handle and the task body share this one signal, so notifying it through the handle is
    // what lets the body finish.
    auto cancel = std::make_shared<Notify>();
    std::function<Task<void>()> body = std::bind(wait_for, cancel);
    SessionHandle handle;
    handle.cancel = cancel;
    handle.task = TaskHandle::spawn(host.executor(), std::move(body));
    {
        // The inner scope releases the session lock before the id's lock is taken, so this helper
        // never holds both.
        auto g = co_await HostProbe::session(host).mutex.lock();
        HostProbe::session(host).value = std::move(handle);
    }
    auto g = co_await HostProbe::active_connection_id(host).mutex.lock();
    HostProbe::active_connection_id(host).value = std::move(id);
}

TEST(RunningValuesTest, OnlyTheRunningConnectionsValuesAreCollected) {
    run_host_test([](Executor ex) -> Task<void> {
        auto host = plain_host(ex);
        auto idle = co_await collect_running_values(*host, "plc-1");
        CO_ASSERT_FALSE(idle.has_value());
        EXPECT_EQ(idle.error(), "connection plc-1 is not running");

        co_await start_fake_session(*host, "plc-1");
        {
            auto g = co_await HostProbe::variables(*host).mutex.lock();
            HostProbe::variables(*host).value = {VariableDef{"a", "Int16", 16, false, "", {}, {}},
                                     VariableDef{"b", "Bool", 1, false, "", {}, {}},
                                     VariableDef{"c", "Int16", 16, false, "", {}, {}}};
        }
        {
            auto g = co_await HostProbe::latest_values(*host).mutex.lock();
            // Of three variables, "a" has a good value, "b" an update marked bad with "timeout",
            // and "c" none. The count below is still 3, while the values hold only "a", its type
            // taken from the definition and its 7 from the update.
            HostProbe::latest_values(*host).value["a"] = ValueUpdate{"a", 7, true, ""};
            HostProbe::latest_values(*host).value["b"] = ValueUpdate{"b", true, false, "timeout"};
        }
        // A session is running here, but under another id, which gives the same error as an idle
        // host.
        auto other = co_await collect_running_values(*host, "plc-2");
        CO_ASSERT_FALSE(other.has_value());
        EXPECT_EQ(other.error(), "connection plc-2 is not running");

        auto running = co_await collect_running_values(*host, "plc-1");
        CO_ASSERT_TRUE(running.has_value());
        EXPECT_EQ(running->variable_count, 3u);
        EXPECT_EQ(running->values, (std::vector<SnapshotValue>{SnapshotValue{"a", "Int16", 7}}));

        // A session that has ended runs nothing, whatever id is still marked active.
        co_await host->stop_session();
        auto ended = co_await collect_running_values(*host, "plc-1");
        CO_ASSERT_FALSE(ended.has_value());
        EXPECT_EQ(ended.error(), "connection plc-1 is not running");
    });
}

}  // namespace
}  // namespace wb::host
