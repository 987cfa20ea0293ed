/*
 * Drives the event poll loop with scripted batches and checks how long it waits, when it stops and
 * what it leaves in the store and the statistics. The recorded waits reveal the path taken: a
 * first fetch without waiting, a long wait if that was quiet, then short ones while data keeps
 * coming. A poll ends on a quiet fetch, a failure or the burst limit.
 */
#include "wirebench/core/event_poll.hpp"

#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace wb {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

// A fetch that hands out scripted batches (an empty batch once the script is used up) and
// records the wait of every call.
struct ScriptedFetch {
    std::deque<SessionResult<EventBatch>> script;
    std::vector<Duration> waits;

    EventFetch fetch() {
        // The coroutine reaches the script through the captured this, so both the ScriptedFetch
        // and the returned function must outlive the task.
        return [this](Duration wait) -> Task<SessionResult<EventBatch>> {
            waits.push_back(wait);
            if (script.empty()) co_return EventBatch{};
            // Moved out before pop_front destroys the element.
            auto next = std::move(script.front());
            script.pop_front();
            co_return next;
        };
    }
};

EventBatch batch(std::uint64_t count, bool activity, std::vector<std::pair<std::string, nlohmann::json>> events = {}) {
    EventBatch b;
    b.count = count;
    b.activity = activity;
    b.events = std::move(events);
    return b;
}

// The order of names matters, because results come back in the order of registration.
EventStore store_of(std::initializer_list<const char*> names) {
    EventStore s = event_store_new();
    for (const char* n : names) event_store_register(s, n);
    return s;
}

TEST(EventPollTest, WaitsOnlyWhenNothingIsBufferedAndReadsOnWhileActive) {
    const EventPollLimits limits;
    struct Case {
        const char* what;
        std::vector<EventBatch> batches;
        std::vector<Duration> waits;
        std::uint64_t messages;
    };
    // In the last row the fetch at 0ns is quiet, the one after 1s brings a message, the first 60ms
    // fetch brings another and the second is quiet and ends the poll: four waits, two messages.
    const std::vector<Case> cases = {
        {"quiet device", {}, {0ns, 1s}, 0},
        {"buffered data, then quiet", {batch(2, true)}, {0ns, 60ms}, 2},
        {"bytes without a message still count as activity", {batch(0, true)}, {0ns, 60ms}, 0},
        {"first report after waiting, then one burst", {batch(0, false), batch(1, true), batch(1, true)},
         {0ns, 1s, 60ms, 60ms}, 2},
    };
    for (const auto& c : cases) {
        ScriptedFetch f;
        for (const auto& b : c.batches) f.script.emplace_back(b);
        EventStore store = store_of({"a"});
        SessionStats stats;
        // Kept in a local so that the function object is still alive while its coroutines run.
        auto fetch = f.fetch();
        run_task([&]() -> Task<std::vector<ValueUpdate>> { return event_poll_loop(limits, fetch, store, stats); });
        EXPECT_EQ(f.waits, c.waits) << c.what;
        EXPECT_EQ(stats.messages, c.messages) << c.what;
        // Even a poll that brings no message counts as one good read.
        EXPECT_EQ(stats.reads_good, 1u) << c.what;
        EXPECT_EQ(stats.capped_bursts, 0u) << c.what;
    }
}

TEST(EventPollTest, AStreamingDeviceIsCappedAfterMaxBursts) {
    EventPollLimits limits;
    limits.max_bursts = 3;
    ScriptedFetch f;
    // Ten active batches are more than the cap allows, so the limit ends the poll and not the end
    // of the script.
    for (int i = 0; i < 10; ++i) f.script.emplace_back(batch(1, true));
    EventStore store = store_of({"a"});
    SessionStats stats;
    auto fetch = f.fetch();
    run_task([&]() -> Task<std::vector<ValueUpdate>> { return event_poll_loop(limits, fetch, store, stats); });
    EXPECT_EQ(f.waits.size(), 4u);  // the buffered fetch and three bursts
    EXPECT_EQ(stats.messages, 4u);
    EXPECT_EQ(stats.capped_bursts, 1u);
    // One entry is recorded per poll, not per burst.
    EXPECT_EQ(stats.event_bursts.count, 1u);
}

TEST(EventPollTest, EventsReachTheStoreInOrderAndAFailureKeepsThem) {
    const EventPollLimits limits;
    ScriptedFetch f;
    // "a" occurs twice and the later 2 wins; "unknown" was not registered and does not appear in
    // the result.
    f.script.emplace_back(batch(3, true, {{"a", 1}, {"b", "x"}, {"a", 2}, {"unknown", 5}}));
    f.script.emplace_back(fail_message("connection closed"));
    f.script.emplace_back(batch(1, true, {{"a", 99}}));  // never fetched
    EventStore store = store_of({"a", "b", "c"});
    SessionStats stats;
    auto fetch = f.fetch();
    auto values = run_task([&]() -> Task<std::vector<ValueUpdate>> {
        return event_poll_loop(limits, fetch, store, stats);
    });
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "a");
    EXPECT_EQ(values[0].value, 2);
    EXPECT_EQ(values[1].value, "x");
    // "c" never had an event, so it is reported as null but still ok.
    EXPECT_TRUE(values[2].value.is_null());
    EXPECT_TRUE(values[2].ok);
    EXPECT_EQ(f.waits.size(), 2u);
    EXPECT_EQ(stats.reads_bad, 1u);
    EXPECT_EQ(stats.messages, 0u);  // a failed poll records an empty burst
    EXPECT_EQ(stats.event_bursts.count, 1u);
}

TEST(EventPollTest, RegisteringANameTwiceKeepsOneEntry) {
    EventStore store = store_of({"a", "b", "a"});
    EXPECT_EQ(store.variables, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace wb
