/*
 * Runs SessionEngine cycles against a recording fake host, a scripted session and clocks that
 * stand still until a test moves them. A test queues write requests, write results and poll
 * values, runs one or more cycles through cycle(), and then compares the recorded batches, reports
 * and call lists, along with what the engine's core remembers. State such as attempt counts, the
 * last written values and the given-up names carries over between cycles of one engine, so the
 * order of cycles inside a test matters. A new fixture starts from nothing. The engine holds
 * pointers into the fixture's clocks, so the fixture has to be declared first and outlive it.
 */
#include "wirebench/core/session_engine.hpp"

#include "wirebench/testing/fake_engine_host.hpp"
#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

namespace wb {
namespace {

using nlohmann::json;
using testing::FakeEngineHost;
using testing::run_task;
using namespace std::chrono_literals;

// A session whose write results, poll values and link state the test scripts.
class FakeSession final : public IoSession {
public:
    CycleMode mode = CycleMode::Polled;
    std::deque<SessionResult<void>> write_results;   // next results of write_values (default success)
    // Batches are kept in the order they arrived, but the requests inside a batch are sorted by
    // name, so writes[n][0] is the lowest name and not the first one sent.
    std::vector<std::vector<WriteRequest>> writes;   // every batch received
    // Set to false before a cycle, this plays a link that is already down; drop_link_on_write
    // covers the link that fails halfway.
    bool connected = true;
    bool drop_link_on_write = false;                 // is_connected turns false during write_values
    // Used from the front, one for each write_memory call. Once the queue is empty, memory writes
    // succeed, so a test queues only the failures it needs.
    std::deque<SessionResult<void>> memory_results;
    std::vector<MemoryWriteRequest> memory_writes;
    std::vector<ValueUpdate> poll_values;
    // Handed out once: take_discovered_variables swaps in an empty optional, so a later cycle
    // finds nothing unless the test fills it again.
    std::optional<std::vector<VariableDef>> discovered;
    std::vector<PollRequestBlock> blocks = {PollRequestBlock{"DB1", 0, 4, true, "", {}}};
    // Records only poll, write_values and write_memory. The const queries such as is_connected
    // leave no entry, so the engine may ask them as often as it likes without upsetting an
    // expected list.
    std::vector<std::string> calls;
    SessionStats st;

    CycleMode cycle_mode() const override { return mode; }
    Task<std::vector<ValueUpdate>> poll() override {
        calls.push_back("poll");
        co_return poll_values;
    }
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> w) override {
        calls.push_back("write_values");
        // Sorting lets tests index into a batch without depending on the order in which the engine
        // assembled it.
        std::sort(w.begin(), w.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        writes.push_back(std::move(w));
        // The batch is already recorded and the result not yet returned, so the engine gets its
        // answer, good or bad, at a moment when is_connected is already false.
        if (drop_link_on_write) connected = false;
        if (write_results.empty()) co_return SessionResult<void>{};
        // The result is moved out before pop_front, which destroys the front element.
        auto r = std::move(write_results.front());
        write_results.pop_front();
        co_return r;
    }
    std::optional<std::vector<VariableDef>> take_discovered_variables() override { return std::exchange(discovered, {}); }
    bool is_connected() const override { return connected; }
    const SessionStats& stats() const override { return st; }
    void reset_stats() override { st = {}; }
    std::vector<PollRequestBlock> poll_blocks() const override { return blocks; }
    Task<SessionResult<void>> write_memory(std::uint64_t area, std::uint64_t offset, std::vector<std::uint8_t> bytes) override {
        calls.push_back("write_memory");
        MemoryWriteRequest m;
        m.area_index = area;
        m.offset = offset;
        m.bytes = std::move(bytes);
        memory_writes.push_back(std::move(m));
        if (memory_results.empty()) co_return SessionResult<void>{};
        auto r = std::move(memory_results.front());
        memory_results.pop_front();
        co_return r;
    }
};

// A value source that hands out what the test puts in `next` and records what it was shown.
class ScriptedSource final : public ValueSource {
public:
    // A copy of the context figures taken at the time of the call. Of the last poll's values only
    // the count is kept.
    struct Seen {
        double t, dt;
        bool first;
        std::size_t values;
    };
    // Returned as a copy and not cleared, so the same offer is repeated in every cycle until the
    // test assigns another. Several tests below depend on this repetition.
    std::vector<WriteRequest> next;
    std::vector<Seen> seen;
    std::vector<WriteRequest> values(const ValueSourceContext& ctx) override {
        seen.push_back({ctx.t, ctx.dt, ctx.first, ctx.values.size()});
        return next;
    }
    std::string_view name() const override { return "scripted"; }
};

WriteRequest wr(std::string name, json value) {
    WriteRequest w;
    w.name = std::move(name);
    w.value = std::move(value);
    return w;
}

// Leaves ok and error at their defaults, which have to mean a successful read for these tests to
// hold.
ValueUpdate good(std::string name, json value) {
    ValueUpdate v;
    v.name = std::move(name);
    v.value = std::move(value);
    return v;
}

ValueUpdate bad(std::string name, std::string error) {
    ValueUpdate v;
    v.name = std::move(name);
    v.ok = false;
    v.error = std::move(error);
    return v;
}

// Builds the kind of error that names its variables: one WriteFailure shared by the given names.
// Errors made from a CommError or a plain message carry no names, and the engine treats those as a
// failure of the whole batch.
SessionError failed(std::vector<std::string> names, WriteErrorClass cls, std::string message,
                    std::optional<std::uint32_t> code = std::nullopt) {
    WriteFailure f(std::move(names), cls, std::move(message));
    f.code = code;
    return SessionError::multiple({f});
}

// The test's clocks: both move only when the test says so.
struct Clocks {
    double mono = 0;
    // Must stay well above the ages subtracted from it, because the host's view request is
    // unsigned, and must not be 0, which stands for a viewer that never asked.
    std::uint64_t wall = 1'700'000'000'000;
    // The lambdas capture this, so the engine reads the current fields at each call. The Clocks
    // object must not be moved or destroyed while an engine made from it is in use.
    EngineClock engine_clock() {
        EngineClock c;
        c.monotonic_ms = [this] { return mono; };
        c.wall_ms = [this] { return wall; };
        return c;
    }
};

using Engine = SessionEngine<FakeEngineHost>;

struct Fixture {
    Clocks clocks;
    FakeEngineHost host;
    FakeSession session;
    // Not owned: the engine made by make() owns the source, and the pointer is good only as long
    // as that engine lives. It stays null unless with_source was true.
    ScriptedSource* source = nullptr;

    // Without timing, writes go out in the cycle that brings them; with an EventTiming they are
    // held back for the quiet time. The poll period is fixed at 100 ms, which also shows up in the
    // published statistics and in the first dt a source sees.
    Engine make(std::optional<EventTiming> timing = std::nullopt, bool with_source = false) {
        std::vector<ValueSourcePtr> sources;
        if (with_source) {
            auto s = std::make_unique<ScriptedSource>();
            // The address is taken before the move, since s is null afterwards. Moving the
            // unique_ptr does not move the source itself, so the pointer stays right.
            source = s.get();
            sources.push_back(std::move(s));
        }
        return Engine(timing, std::move(sources), 100ms, clocks.engine_clock());
    }
};

// Both parameters are references and the coroutine does not extend their lifetime, so the engine
// and the fixture must live until the task has finished. The tests keep them as locals around
// run_task.
Task<CycleResult> cycle(Engine& e, Fixture& f) { co_return co_await e.run_cycle(f.host, f.session); }

// Needs at least one report, as back() on an empty record is undefined. The result refers into the
// host's record, so it is read before another cycle adds a report.
const std::vector<WriteOutcome>& last_outcomes(const FakeEngineHost& h) { return h.reported_writes.back().outcomes; }

TEST(SessionEngineTest, OneCycleCallsTheHostInItsOrder) {
    Fixture f;
    auto engine = f.make();
    f.host.pending_writes = {wr("A", 1)};
    MemoryWriteRequest m;
    m.area_index = 1;
    m.offset = 4;
    m.bytes = {1, 2, 3};
    f.host.pending_memory_writes = {m};
    // A request 10 ms old counts as recent, which is what brings store_poll_view into the expected
    // calls.
    f.host.view_request = f.clocks.wall - 10;
    f.session.discovered = std::vector<VariableDef>{VariableDef{"X", "Bool", 1, false, "", {}, {}}};
    f.session.poll_values = {good("A", 1)};
    f.session.mode = CycleMode::Polled;
    auto r = run_task([&] { return cycle(engine, f); });
    EXPECT_TRUE(r);
    // Writes come first, then memory writes, discovered variables, values, the view and the
    // statistics. Host and session keep separate lists, so this pins the order within each list
    // but not how the two interleave.
    EXPECT_EQ(f.host.calls, (std::vector<std::string>{"take_pending_writes", "report_writes", "take_pending_memory_writes",
                                                       "report_memory_writes", "publish_variables", "publish_values",
                                                       "store_poll_view", "publish_stats"}));
    EXPECT_EQ(f.session.calls, (std::vector<std::string>{"write_values", "write_memory", "poll"}));
    ASSERT_EQ(f.host.reported_memory_writes.size(), 1u);
    EXPECT_EQ(f.host.reported_memory_writes[0].byte_count, 3u);
    EXPECT_EQ(f.host.reported_memory_writes[0].error, std::nullopt);
    EXPECT_EQ(f.session.memory_writes[0], m);
    EXPECT_EQ(f.host.discovered.at(0).at(0).name, "X");
    EXPECT_EQ(f.host.poll_views.at(0).first, f.session.blocks);
    ASSERT_EQ(f.host.stats.size(), 1u);
    EXPECT_EQ(f.host.stats[0].poll_period, 100ms);
    EXPECT_EQ(f.host.stats[0].cycle_mode, CycleMode::Polled);
    // The report sees the host's request and last_written before the success is stored.
    const auto& rep = f.host.reported_writes.at(0);
    // Outcomes list failures only, so a batch that succeeded completely is reported with an empty
    // list.
    EXPECT_TRUE(rep.outcomes.empty());
    EXPECT_TRUE(rep.requested.contains("A"));
    EXPECT_TRUE(rep.last_written.empty());
    EXPECT_EQ(engine.core().last_written().at("A"), 1);
}

TEST(SessionEngineTest, QuietCycleSkipsTheWriteStepsAndTheView) {
    Fixture f;
    auto engine = f.make();
    auto r = run_task([&] { return cycle(engine, f); });
    EXPECT_TRUE(r);
    // The host is still asked for both kinds of pending writes, and values and statistics go out
    // even though nothing was polled. Only the reports, the discovery and the view depend on there
    // being something to hand over.
    EXPECT_EQ(f.host.calls,
              (std::vector<std::string>{"take_pending_writes", "take_pending_memory_writes", "publish_values", "publish_stats"}));
    EXPECT_TRUE(f.session.writes.empty());
}

// The flag belongs to the engine and not to a variable: the same value polled again in the second
// cycle is published with first cleared.
TEST(SessionEngineTest, FirstFlagOnlyOnTheFirstPublication) {
    Fixture f;
    auto engine = f.make();
    f.session.poll_values = {good("A", 1)};
    run_task([&]() -> Task<void> {
        co_await cycle(engine, f);
        co_await cycle(engine, f);
    });
    ASSERT_EQ(f.host.published.size(), 2u);
    EXPECT_TRUE(f.host.published[0].first);
    EXPECT_FALSE(f.host.published[1].first);
}

TEST(SessionEngineTest, CoalescesPerNameAndAlwaysSendsHostRequests) {
    Fixture f;
    auto engine = f.make(std::nullopt, true);
    run_task([&]() -> Task<void> {
        // Two requests for A in one cycle: one write, the later value.
        f.host.pending_writes = {wr("A", 1), wr("B", 5), wr("A", 2)};
        co_await cycle(engine, f);
        CO_ASSERT_EQ(f.session.writes.size(), 1u);
        EXPECT_EQ(f.session.writes[0].size(), 2u);
        // Index 0 is A because the fake sorts each batch. The requests 1 and then 2 for A leave a
        // single write of 2, next to the write of B.
        EXPECT_EQ(f.session.writes[0][0].value, 2);
        // The host asks for A = 2 again (2.0: the same number): it is sent all the same.
        f.host.pending_writes = {wr("A", 2.0)};
        co_await cycle(engine, f);
        CO_ASSERT_EQ(f.session.writes.size(), 2u);
        EXPECT_EQ(f.session.writes[1].size(), 1u);
        EXPECT_TRUE(f.host.reported_writes.back().requested.contains("A"));
        // A value source offering the value last written does not send it again.
        f.source->next = {wr("A", 2), wr("B", 5.0)};
        co_await cycle(engine, f);
        // JSON numbers compare by value across integer and float, so 5.0 equals the 5 last written
        // to B. Neither offer is a change, and no third batch is sent.
        EXPECT_EQ(f.session.writes.size(), 2u);
        // A different value from the source goes out; the host's earlier request is forgotten.
        f.source->next = {wr("A", 3)};
        co_await cycle(engine, f);
        CO_ASSERT_EQ(f.session.writes.size(), 3u);
        EXPECT_EQ(f.session.writes[2][0].value, 3);
        EXPECT_TRUE(f.host.reported_writes.back().requested.empty());
    });
}

TEST(SessionEngineTest, SourceRepeatingTheLastValueDoesNotCancelAHostWrite) {
    Fixture f;
    auto engine = f.make(std::nullopt, true);
    run_task([&]() -> Task<void> {
        f.host.pending_writes = {wr("A", 1)};
        co_await cycle(engine, f);
        // Host re-sends A = 1 while the source offers A = 1 too: still written once.
        f.host.pending_writes = {wr("A", 1)};
        f.source->next = {wr("A", 1)};
        co_await cycle(engine, f);
        // The first write came from cycle one, the second from the repeated host request. The
        // source's equal offer neither removes that request nor adds a write of its own.
        EXPECT_EQ(f.session.writes.size(), 2u);
        // Host asks for 7 while the source repeats the written 1: the source, coming later, wins.
        f.host.pending_writes = {wr("A", 7)};
        // The source still offers 1 from the step before. That replaces the pending 7, and since 1
        // is also the value last written, nothing is left to send and the count stays at 2.
        co_await cycle(engine, f);
        EXPECT_EQ(f.session.writes.size(), 2u);
    });
}

TEST(SessionEngineTest, RetryClassIsTriedThreeTimesThenGivenUp) {
    Fixture f;
    auto engine = f.make();
    // Exactly as many failures as attempts allowed. A wrongly sent fourth write would find the
    // queue empty and succeed, and the batch count below would show it.
    for (int i = 0; i < 3; ++i) f.session.write_results.push_back(fail(failed({"A"}, WriteErrorClass::Retry, "busy", 6)));
    run_task([&]() -> Task<void> {
        f.host.pending_writes = {wr("A", 1)};
        // A failed write does not fail the cycle while the link is up, so all four cycles must
        // return success. The request is given once, before the loop; the repeats come from the
        // engine's own pending list.
        for (int i = 0; i < 4; ++i) CO_ASSERT_TRUE(co_await cycle(engine, f));
    });
    // Written in the first three cycles without new requests, not in the fourth.
    ASSERT_EQ(f.session.writes.size(), 3u);
    ASSERT_EQ(f.host.reported_writes.size(), 3u);
    struct Expect {
        std::string error;
        bool retrying, is_new;
    };
    // The first "busy" is news and its repeat is not. The third failure is news again because it
    // turns from retrying into final, and its text gains the attempt count in front of the last
    // error.
    const Expect expect[] = {{"busy", true, true}, {"busy", true, false}, {"gave up after 3 attempts: busy", false, true}};
    for (int i = 0; i < 3; ++i) {
        const auto& outs = f.host.reported_writes[i].outcomes;
        ASSERT_EQ(outs.size(), 1u);
        EXPECT_EQ(outs[0].error, expect[i].error) << i;
        EXPECT_EQ(outs[0].retrying, expect[i].retrying) << i;
        EXPECT_EQ(outs[0].is_new, expect[i].is_new) << i;
        EXPECT_EQ(outs[0].code, std::optional<std::uint32_t>(6));
        EXPECT_EQ(outs[0].error_class, WriteErrorClass::Retry);
        // Only the retried name stays among the host's requests.
        EXPECT_TRUE(f.host.reported_writes[i].requested.contains("A"));
    }
    EXPECT_TRUE(engine.core().is_given_up("A"));
}

TEST(SessionEngineTest, GiveUpIsFinalAtOnceAndBlocksOnlyTheSources) {
    Fixture f;
    auto engine = f.make(std::nullopt, true);
    // Two failures are queued: one for the source's first write, one for the host's request later
    // on. The third write then finds the queue empty and succeeds.
    f.session.write_results.push_back(fail(failed({"A"}, WriteErrorClass::GiveUp, "read only", 2)));
    f.session.write_results.push_back(fail(failed({"A"}, WriteErrorClass::GiveUp, "read only", 2)));
    run_task([&]() -> Task<void> {
        f.source->next = {wr("A", 1)};
        co_await cycle(engine, f);
        const auto& o = last_outcomes(f.host).at(0);
        // This error class skips the three attempts: the first failure is already final, and its
        // text is passed on without the "gave up after" prefix.
        EXPECT_FALSE(o.retrying);
        EXPECT_TRUE(o.is_new);
        EXPECT_EQ(o.error, "read only");
        // The source keeps offering the given-up value: nothing is sent.
        co_await cycle(engine, f);
        EXPECT_EQ(f.session.writes.size(), 1u);
        // The host's own request still goes out; its failure is news again.
        f.host.pending_writes = {wr("A", 1)};
        co_await cycle(engine, f);
        EXPECT_EQ(f.session.writes.size(), 2u);
        // The error is the same as before, but a host request starts afresh, so its failure is
        // reported as new and not as a repeat.
        EXPECT_TRUE(last_outcomes(f.host).at(0).is_new);
        // Another value from the source is sent and succeeds; that clears the give-up.
        f.source->next = {wr("A", 2)};
        co_await cycle(engine, f);
        EXPECT_EQ(f.session.writes.size(), 3u);
        // The block applied to the value 1 that failed. Offering 2 gets past it, and the
        // successful write removes the mark for the name.
        EXPECT_FALSE(engine.core().is_given_up("A"));
    });
}

TEST(SessionEngineTest, WholeBatchErrorsBecomeOneFailurePerName) {
    struct Case {
        SessionError error;
        WriteErrorClass cls;
        std::string text;
    };
    // The kind of error sets the class: a communication error becomes a link fault, a plain
    // message becomes a retry. Both texts reach the outcome as to-string output, the first with
    // its comm error prefix.
    const Case cases[] = {
        {SessionError(CommError::io("reset")), WriteErrorClass::LinkFault, "comm error: i/o error: reset"},
        {SessionError::message("device busy"), WriteErrorClass::Retry, "device busy"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto engine = f.make();
        f.session.write_results.push_back(fail(c.error));
        f.host.pending_writes = {wr("A", 1), wr("B", true)};
        auto r = run_task([&] { return cycle(engine, f); });
        EXPECT_TRUE(r);
        auto outs = last_outcomes(f.host);
        ASSERT_EQ(outs.size(), 2u) << c.text;
        // The error names no variable, so A and B each get their own outcome with the same text
        // and class. There is no code, since neither form of error carries one.
        for (const auto& o : outs) {
            EXPECT_EQ(o.error, c.text);
            EXPECT_EQ(o.error_class, c.cls);
            EXPECT_TRUE(o.retrying);
            EXPECT_TRUE(o.is_new);
            EXPECT_EQ(o.code, std::nullopt);
        }
        // With the link still up, a failed batch stays queued name by name, and the next cycle can
        // try again without a new request from the host.
        EXPECT_TRUE(engine.core().is_pending("A"));
        EXPECT_TRUE(engine.core().is_pending("B"));
    }
}

TEST(SessionEngineTest, FailureListSkipsUnknownAndRepeatedNames) {
    Fixture f;
    auto engine = f.make();
    // Z is not in the batch and is dropped. A appears in both failures and keeps the first, so it
    // ends as "first" and the retry in the second failure affects only B.
    WriteFailure first({"A", "Z"}, WriteErrorClass::GiveUp, "first");
    WriteFailure second({"A", "B"}, WriteErrorClass::Retry, "second");
    f.session.write_results.push_back(fail(SessionError::multiple({first, second})));
    f.host.pending_writes = {wr("A", 1), wr("B", 2), wr("C", 3)};
    run_task([&] { return cycle(engine, f); });
    auto outs = last_outcomes(f.host);
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].name, "A");
    EXPECT_EQ(outs[0].error, "first");
    EXPECT_EQ(outs[1].name, "B");
    EXPECT_EQ(outs[1].error, "second");
    // C had no failure: written.
    EXPECT_EQ(engine.core().last_written().count("C"), 1u);
    // A failed name does not enter last_written; otherwise a source offering the same value later
    // would be taken as unchanged and skipped.
    EXPECT_EQ(engine.core().last_written().count("A"), 0u);
}

TEST(SessionEngineTest, WriteWhileTheLinkDropsEndsTheCycle) {
    struct Case {
        std::optional<SessionError> error;
        std::string end;
    };
    // The link state decides, not the write result: even a write that succeeded ends the cycle
    // when the session is disconnected afterwards. Only the text differs, as there is no error to
    // append in the first case.
    const Case cases[] = {
        {std::nullopt, "write failed"},
        {SessionError(CommError::io("reset")), "write failed: comm error: i/o error: reset"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto engine = f.make();
        if (c.error) f.session.write_results.push_back(fail(*c.error));
        f.session.drop_link_on_write = true;
        f.host.pending_writes = {wr("A", 1)};
        auto r = run_task([&] { return cycle(engine, f); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.end);
        // The report still went out, and nothing after it.
        EXPECT_EQ(f.host.calls.back(), "report_writes");
        if (c.error) {
            // A link fault while disconnected is not counted as an attempt.
            const auto& o = last_outcomes(f.host).at(0);
            EXPECT_TRUE(o.retrying);
        }
    }
}

TEST(SessionEngineTest, LinkFaultWhileDisconnectedIsNotCounted) {
    Fixture f;
    auto engine = f.make();
    for (int i = 0; i < 4; ++i) f.session.write_results.push_back(fail(SessionError(CommError::io("down"))));
    run_task([&]() -> Task<void> {
        f.host.pending_writes = {wr("A", 1)};
        // Two counted failures while connected.
        co_await cycle(engine, f);
        co_await cycle(engine, f);
        // Then one while the link is down: still retrying, and the cycle ends.
        f.session.drop_link_on_write = true;
        auto r = co_await cycle(engine, f);
        CO_ASSERT_FALSE(r);
        // This is the third failure in a row. Had it been counted like the two before, the name
        // would have been given up and retrying would be false.
        EXPECT_TRUE(last_outcomes(f.host).at(0).retrying);
    });
}

// The request arrives at 0 ms with a quiet time of 10 ms. It is held at 9.5 ms and sent at exactly
// 10 ms, so the limit itself already counts as elapsed.
TEST(SessionEngineTest, EventDrivenWritesWaitForTheQuietTime) {
    Fixture f;
    auto engine = f.make(EventTiming{}, true);
    f.session.mode = CycleMode::EventDriven;
    run_task([&]() -> Task<void> {
        f.host.pending_writes = {wr("A", 1)};
        f.clocks.mono = 0;
        co_await cycle(engine, f);
        EXPECT_TRUE(f.session.writes.empty());
        f.clocks.mono = 9.5;
        co_await cycle(engine, f);
        EXPECT_TRUE(f.session.writes.empty());
        f.clocks.mono = 10;
        co_await cycle(engine, f);
        EXPECT_EQ(f.session.writes.size(), 1u);
    });
}

TEST(SessionEngineTest, EventDrivenWritesGoOutAfterTheLongestDelay) {
    Fixture f;
    auto engine = f.make(EventTiming{}, true);
    f.session.mode = CycleMode::EventDriven;
    run_task([&]() -> Task<void> {
        // A source changing its value every 5 ms keeps the write back ...
        int value = 0;
        // The steps of 5 ms are shorter than the quiet time of 10 ms, so each change restarts the
        // wait. The last turn is at 1095 ms, 995 ms after the first change at 100 ms and still
        // under the longest delay.
        for (double t = 100; t < 1100; t += 5) {
            f.clocks.mono = t;
            f.source->next = {wr("A", ++value)};
            co_await cycle(engine, f);
        }
        EXPECT_TRUE(f.session.writes.empty());
        // ... until 1000 ms after its first change.
        f.clocks.mono = 1100;
        f.source->next = {wr("A", ++value)};
        co_await cycle(engine, f);
        CO_ASSERT_EQ(f.session.writes.size(), 1u);
        // Only the newest value is sent: 200 turns of the loop and one more change make it 201,
        // and the values in between are dropped.
        EXPECT_EQ(f.session.writes[0][0].value, value);
    });
}

TEST(SessionEngineTest, EventDrivenRetryWaitsTheQuietTimeAgain) {
    Fixture f;
    auto engine = f.make(EventTiming{}, false);
    f.session.mode = CycleMode::EventDriven;
    f.session.write_results.push_back(fail(failed({"A"}, WriteErrorClass::Retry, "busy")));
    run_task([&]() -> Task<void> {
        f.host.pending_writes = {wr("A", 1)};
        co_await cycle(engine, f);
        f.clocks.mono = 10;
        co_await cycle(engine, f);  // fails, retrying
        EXPECT_EQ(f.session.writes.size(), 1u);
        f.clocks.mono = 15;
        co_await cycle(engine, f);
        // The failure at 10 ms starts a new wait. At 15 ms only 5 ms have passed, at 20 ms the
        // full 10 ms, so the retry goes out then and not in the very next cycle.
        EXPECT_EQ(f.session.writes.size(), 1u);
        f.clocks.mono = 20;
        co_await cycle(engine, f);
        EXPECT_EQ(f.session.writes.size(), 2u);
    });
}

TEST(SessionEngineTest, PollViewOnlyWhileAViewerAskedRecently) {
    struct Case {
        std::int64_t age_ms;  // how long ago the viewer asked; -1: never
        bool fetched;
    };
    // The limit is 3000 ms and excludes the limit itself: 2999 is still recent, 3000 is not. A
    // request time ahead of the clock counts as recent, so a skewed viewer clock does not hide the
    // view.
    const Case cases[] = {{0, true}, {2999, true}, {3000, false}, {-1, false}, {-5000 /* clock skew */, true}};
    for (const auto& c : cases) {
        Fixture f;
        auto engine = f.make();
        // The subtraction is signed so that an age of -5000 gives a time 5000 ms after the wall
        // clock. The marker -1 is turned into 0 first, so it does not test an age of -1 ms.
        f.host.view_request = c.age_ms == -1 ? 0 : static_cast<std::uint64_t>(static_cast<std::int64_t>(f.clocks.wall) - c.age_ms);
        run_task([&] { return cycle(engine, f); });
        EXPECT_EQ(f.host.poll_views.size(), c.fetched ? 1u : 0u) << c.age_ms;
    }
}

TEST(SessionEngineTest, ConnectionLostNamesTheFirstFailedValue) {
    struct Case {
        std::vector<ValueUpdate> values;
        std::string end;
    };
    const Case cases[] = {
        {{good("A", 1), good("B", 2)}, "connection lost"},
        {{good("A", 1), bad("B", ""), bad("C", "timeout"), bad("D", "other")}, "connection lost: timeout"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto engine = f.make();
        // No writes are queued, so the cycle is not cut short at a write step. It goes on to poll
        // with the link down and ends with the error only after publishing.
        f.session.connected = false;
        f.session.poll_values = c.values;
        auto r = run_task([&] { return cycle(engine, f); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.end);
        // Values and statistics were still handed over.
        EXPECT_EQ(f.host.calls.back(), "publish_stats");
    }
}

TEST(SessionEngineTest, MemoryWriteFailures) {
    for (bool still_connected : {true, false}) {
        Fixture f;
        auto engine = f.make();
        MemoryWriteRequest m1;
        m1.area_index = 0;
        m1.offset = 2;
        m1.bytes = {9, 9};
        MemoryWriteRequest m2 = m1;
        m2.offset = 8;
        f.host.pending_memory_writes = {m1, m2};
        // One result for two requests: the first write fails and the second, if it is sent, finds
        // the queue empty and succeeds.
        f.session.memory_results.push_back(fail_message("protocol does not support memory write"));
        f.session.connected = still_connected;
        auto r = run_task([&] { return cycle(engine, f); });
        ASSERT_GE(f.host.reported_memory_writes.size(), 1u);
        EXPECT_EQ(f.host.reported_memory_writes[0].error,
                  std::optional<std::string>("protocol does not support memory write"));
        // While connected, a failed memory write is only reported and the next one still goes out.
        // With the link down, the first failure ends the cycle, so neither the second write nor
        // the poll happens.
        if (still_connected) {
            EXPECT_TRUE(r);
            EXPECT_EQ(f.host.reported_memory_writes.size(), 2u);
            EXPECT_EQ(f.host.reported_memory_writes[1].error, std::nullopt);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "memory write failed: protocol does not support memory write");
            EXPECT_EQ(f.host.reported_memory_writes.size(), 1u);
            EXPECT_EQ(f.session.calls, (std::vector<std::string>{"write_memory"}));
        }
    }
}

TEST(SessionEngineTest, GivenUpAfterRetriesClearsOnceTheVariableRecovers) {
    Fixture f;
    auto engine = f.make(std::nullopt, true);
    // Link faults are counted here because the link stays up during the writes, so three of them
    // lead to a give-up just as the retry class does.
    for (int i = 0; i < 3; ++i) f.session.write_results.push_back(fail(failed({"A"}, WriteErrorClass::LinkFault, "lost")));
    run_task([&]() -> Task<void> {
        f.source->next = {wr("A", 1)};
        f.session.poll_values = {good("A", 0)};
        for (int i = 0; i < 3; ++i) co_await cycle(engine, f);
        EXPECT_TRUE(engine.core().is_given_up("A"));
        // Good reads alone do not clear it ...
        co_await cycle(engine, f);
        EXPECT_TRUE(engine.core().is_given_up("A"));
        EXPECT_EQ(f.session.writes.size(), 3u);
        // ... a failed read followed by a good one does.
        f.session.poll_values = {bad("A", "timeout")};
        co_await cycle(engine, f);
        f.session.poll_values = {good("A", 0)};
        co_await cycle(engine, f);
        EXPECT_FALSE(engine.core().is_given_up("A"));
        // Writes come before the poll within a cycle, so the good read lifts the block too late
        // for its own cycle. The source's unchanged offer goes out in this next one, as the fourth
        // write.
        co_await cycle(engine, f);
        EXPECT_EQ(f.session.writes.size(), 4u);
    });
}

TEST(SessionEngineTest, ValueSourcesSeeTimeAndTheLastPoll) {
    Fixture f;
    f.clocks.mono = 50;  // the engine is made 50 ms after the runner's origin
    auto engine = f.make(std::nullopt, true);
    f.session.poll_values = {good("A", 1), good("B", 2)};
    run_task([&]() -> Task<void> {
        f.clocks.mono = 150;
        co_await cycle(engine, f);
        f.clocks.mono = 400;
        co_await cycle(engine, f);
    });
    ASSERT_EQ(f.source->seen.size(), 2u);
    // Times are in seconds and count from the creation of the engine at 50 ms: 150 - 50 gives 0.1,
    // and 400 - 50 gives 0.35 in the second cycle. There dt is the distance between the cycles,
    // 400 - 150, or 0.25.
    EXPECT_DOUBLE_EQ(f.source->seen[0].t, 0.1);
    EXPECT_DOUBLE_EQ(f.source->seen[0].dt, 0.1);  // the poll period before the first cycle
    EXPECT_TRUE(f.source->seen[0].first);
    // Sources run before the poll, so the first call sees no values and the second sees the two
    // that the first cycle polled.
    EXPECT_EQ(f.source->seen[0].values, 0u);
    EXPECT_DOUBLE_EQ(f.source->seen[1].t, 0.35);
    EXPECT_DOUBLE_EQ(f.source->seen[1].dt, 0.25);
    EXPECT_FALSE(f.source->seen[1].first);
    EXPECT_EQ(f.source->seen[1].values, 2u);
}

// Only an event-driven session gets a quiet time and a longest delay, in milliseconds. A polled
// one gets none, which matches the engines made without timing above.
TEST(SessionEngineTest, EventTimingOfASession) {
    FakeSession polled;
    EXPECT_EQ(engine_event_timing(polled), std::nullopt);
    FakeSession events;
    events.mode = CycleMode::EventDriven;
    EXPECT_EQ(engine_event_timing(events), (EventTiming{10.0, 1000.0}));
}

}  // namespace
}  // namespace wb
