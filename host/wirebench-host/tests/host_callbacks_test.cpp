// The engine callbacks: what one cycle's reports become in the host (events, value-log lines,
// recordings and statistics).

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/host/host_callbacks.hpp"
#include "wirebench/testing/co_assert.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace wb::host {
namespace {

using namespace testing;
using nlohmann::json;

// One host with a recording sink and an empty registry, and the callbacks under test on top of it.
// Tests call the callbacks by hand in place of an engine, then look at the sink's events, the live
// log and, through HostProbe, the host's own state.
struct Fixture {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    HostPtr host;
    std::unique_ptr<HostCallbacks> callbacks;

    explicit Fixture(Executor ex) {
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = sink;
        setup.registry = [] { return Registry{}; };
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        host = Host::create(std::move(setup));
        callbacks = std::make_unique<HostCallbacks>(host);
    }

    // The live log's entries, oldest first.
    std::vector<log::LogEntry> entries() const {
        auto newest_first = host->app_log->query(log::kAppSourceId, log::LogQuery{});
        return {newest_first.rbegin(), newest_first.rend()};
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        // Drops the first 13 characters of the raw text, so that expected lines begin at "IO->" or
        // "IO<-". A change in the length of that prefix breaks every line comparison here, and a
        // shorter text makes substr throw.
        for (const auto& e : entries()) out.push_back(e.raw_text.substr(13));
        return out;
    }
};

// Leaves `ok` at its default, which stands for a successful read.
ValueUpdate good(std::string name, json value) {
    ValueUpdate u;
    u.name = std::move(name);
    u.value = std::move(value);
    return u;
}

// The value stays at its default; only the flag and the error text tell the story.
ValueUpdate failed(std::string name, std::string error) {
    ValueUpdate u;
    u.name = std::move(name);
    u.ok = false;
    u.error = std::move(error);
    return u;
}

WriteRequest write(std::string name, json value) {
    WriteRequest w;
    w.name = std::move(name);
    w.value = std::move(value);
    return w;
}

// Builds failures only: a write in the batch that has no outcome counts as having succeeded.
// `is_new` is false when the same failure was already reported, and `retrying` says that the write
// stays open for another attempt.
WriteOutcome outcome(std::string name, std::string error, bool is_new, bool retrying = false) {
    WriteOutcome o;
    o.name = std::move(name);
    o.error = std::move(error);
    o.is_new = is_new;
    o.retrying = retrying;
    return o;
}

// The flag passed to publish_values marks the baseline, whose values are announced as one event
// but give no log line. After that only the differences from the last values count.
TEST(HostCallbacksTest, FirstCycleIsTheBaselineAndLaterCyclesAnnounceAndLogOnlyChanges) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        std::vector<ValueUpdate> first = {good("a", 1), good("b", 2.0)};
        co_await f.callbacks->publish_values(first, true);
        EXPECT_EQ(f.sink->value_events().size(), 1u);
        EXPECT_TRUE(f.lines().empty());

        // The same values once more: neither an event nor a line is added.
        co_await f.callbacks->publish_values(first, false);
        EXPECT_EQ(f.sink->value_events().size(), 1u);
        EXPECT_TRUE(f.lines().empty());

        // 2 after 2.0 differs: integer and float are different values.
        std::vector<ValueUpdate> second = {good("a", 1), good("b", 2), good("c", "on")};
        co_await f.callbacks->publish_values(second, false);
        const auto events = f.sink->value_events();
        // The ASSERT macros of GoogleTest use a plain return, which a coroutine may not contain,
        // hence the CO_ forms. They stop the test before the indexing below could run past the
        // end.
        CO_ASSERT_EQ(events.size(), 2u);
        CO_ASSERT_EQ(events[1].size(), 2u);
        EXPECT_EQ(events[1][0].name, "b");
        EXPECT_EQ(events[1][1].name, "c");
        // `b` had a value before, so its line shows old and new; `c` is seen for the first time
        // and shows only the new one, with no before value in its entry. `a` is unchanged and
        // appears nowhere.
        EXPECT_EQ(f.lines(), (std::vector<std::string>{"IO-> b: 2.0 -> 2", "IO-> c: on"}));
        const auto entries = f.entries();
        EXPECT_EQ(entries[0].entry_type, log::LogEntryType::IoRead);
        EXPECT_EQ(entries[0].variable, std::optional<std::string>("b"));
        EXPECT_EQ(entries[0].before_value, std::optional<std::string>("2.0"));
        EXPECT_EQ(entries[0].after_value, std::optional<std::string>("2"));
        EXPECT_EQ(entries[1].before_value, std::nullopt);

        // The guard lives to the end of the test body and covers both reads of the map. All three
        // names are in it, also `a`, which the last event left out.
        auto latest = co_await HostProbe::latest_values(*f.host).mutex.lock();
        EXPECT_EQ(HostProbe::latest_values(*f.host).value.size(), 3u);
        EXPECT_EQ(HostProbe::latest_values(*f.host).value["b"].value, json(2));
    });
}

// Four publications give three events: the baseline, the first failure and the recovery. The
// repeated failure is no change, and the value that returns is the same 1 as before, so the log
// stays empty.
TEST(HostCallbacksTest, ReadErrorsAreAnnouncedButNeverLogged) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        std::vector<ValueUpdate> up = {good("a", 1)};
        std::vector<ValueUpdate> down = {failed("a", "timeout")};
        co_await f.callbacks->publish_values(up, true);
        co_await f.callbacks->publish_values(down, false);
        co_await f.callbacks->publish_values(down, false);
        co_await f.callbacks->publish_values(up, false);
        const auto events = f.sink->value_events();
        CO_ASSERT_EQ(events.size(), 3u);
        EXPECT_FALSE(events[1][0].ok);
        EXPECT_EQ(events[1][0].error, "timeout");
        EXPECT_TRUE(events[2][0].ok);
        EXPECT_TRUE(f.lines().empty());
    });
}

// A recording takes the baseline too, unlike the log, since it needs a starting value for each
// variable.
TEST(HostCallbacksTest, ChangedGoodValuesGoIntoAnActiveRecording) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        {
            auto g = co_await HostProbe::recorder(*f.host).mutex.lock();
            HostProbe::recorder(*f.host).value.active.emplace();
        }
        std::vector<ValueUpdate> first = {good("a", 1), failed("b", "x")};
        std::vector<ValueUpdate> same = first;
        std::vector<ValueUpdate> second = {good("a", 2), failed("b", "x")};
        co_await f.callbacks->publish_values(first, true);
        co_await f.callbacks->publish_values(same, false);
        co_await f.callbacks->publish_values(second, false);
        auto g = co_await HostProbe::recorder(*f.host).mutex.lock();
        const auto& items = HostProbe::recorder(*f.host).value.active->items;
        // The 1 of the baseline and the later 2 are the two items. The repeated 1 adds nothing,
        // and the failing `b` is never recorded.
        CO_ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0].key, "a");
        EXPECT_EQ(items[0].value, json(1));
        EXPECT_EQ(items[1].value, json(2));
        EXPECT_GT(items[1].t_ms, 0);
    });
}

TEST(HostCallbacksTest, WriteResultsBecomeLinesAndStatuses) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        // Names in this set were asked for by a user of the host; `gen` is not among them and so
        // counts as the write of a value source. The 3 in `current` is the last written value of
        // `a` and becomes the old value in its success line.
        const NameSet requested = {"a", "b"};
        LastWritten current;
        current["a"] = 3;

        // A new failure is logged and reported; the same failure again is neither.
        std::vector<WriteRequest> batch = {write("a", 4), write("b", true), write("gen", 1.5)};
        std::vector<WriteOutcome> outcomes = {outcome("a", "refused -> locked", true, true)};
        // Only `a` has an outcome, so `b` and `gen` succeeded in this batch. `b` is logged without
        // an old value because `current` has none for it.
        co_await f.callbacks->report_writes(batch, outcomes, requested, current);
        std::vector<WriteOutcome> again = {outcome("a", "refused -> locked", false, true)};
        std::vector<WriteRequest> retry = {write("a", 4)};
        co_await f.callbacks->report_writes(retry, again, requested, current);
        // Then it succeeds.
        std::vector<WriteOutcome> none;
        // No outcome now means that the retry went through: the line reads "3 -> 4", and a status
        // without an error clears the earlier failure.
        co_await f.callbacks->report_writes(retry, none, requested, current);

        // An arrow inside an error text is written as a plain hyphen, since " -> " separates old
        // and new value in a change line. The failed entry therefore has no after value, while the
        // status sent to the sink keeps the text as it came.
        EXPECT_EQ(f.lines(), (std::vector<std::string>{"IO<- a write of 4 FAILED: refused - locked", "IO<- b: true",
                                                       "IO<- a: 3 -> 4"}));
        const auto entries = f.entries();
        EXPECT_EQ(entries[0].mark, std::optional<log::LogMarkLevel>(log::LogMarkLevel::Error));
        EXPECT_EQ(entries[0].entry_type, log::LogEntryType::IoWrite);
        EXPECT_EQ(entries[0].after_value, std::nullopt);
        EXPECT_EQ(entries[2].before_value, std::optional<std::string>("3"));

        WriteStatus a_failed;
        a_failed.name = "a";
        a_failed.error = "refused -> locked";
        a_failed.retrying = true;
        WriteStatus b_ok;
        b_ok.name = "b";
        WriteStatus a_ok;
        a_ok.name = "a";
        // Three statuses from three reports: the repeated failure sent none, and neither did the
        // success of `gen`.
        EXPECT_EQ(f.sink->write_statuses(), (std::vector<WriteStatus>{a_failed, b_ok, a_ok}));

        // A value source's write is not logged, and reading back what it wrote logs nothing.
        std::vector<ValueUpdate> baseline = {good("gen", 0.0)};
        std::vector<ValueUpdate> read_back = {good("gen", 1.5)};
        co_await f.callbacks->publish_values(baseline, true);
        co_await f.callbacks->report_writes(batch, none, requested, current);
        co_await f.callbacks->publish_values(read_back, false);
        // The batch writes `a` and `b` again as well, so the log may hold lines for them; only
        // `gen` must be absent, although its value went from 0.0 to 1.5.
        for (const auto& line : f.lines()) EXPECT_EQ(line.find("gen"), std::string::npos) << line;
    });
}

// With no requested names, `gen` is a value source's write. Its first success is silent, a new
// failure is reported, and the next success sends one status without an error to clear it. A
// source that writes each cycle would otherwise flood the sink with successes.
TEST(HostCallbacksTest, SourceWritesAreReportedOnlyWhenTheyRecover) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        const NameSet requested;
        const LastWritten current;
        std::vector<WriteRequest> batch = {write("gen", 1)};
        std::vector<WriteOutcome> fails = {outcome("gen", "busy", true)};
        std::vector<WriteOutcome> none;
        co_await f.callbacks->report_writes(batch, none, requested, current);
        EXPECT_TRUE(f.sink->write_statuses().empty());
        co_await f.callbacks->report_writes(batch, fails, requested, current);
        co_await f.callbacks->report_writes(batch, none, requested, current);
        const auto statuses = f.sink->write_statuses();
        CO_ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[0].error, std::optional<std::string>("busy"));
        EXPECT_EQ(statuses[1].error, std::nullopt);
    });
}

// A value written each cycle (a signal program's double) is compared with the next read as the
// variable's type holds it: a Single that reads back the written number's float is no change.
TEST(HostCallbacksTest, AWrittenValueIsComparedWithTheReadBackAsItsTypeHoldsIt) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        // The types must be known to the host before any comparison. `s` has a type that does not
        // exist, which covers the case where no conversion to the held form is possible.
        std::vector<VariableDef> vars = {variable("f", "Single BigEndian"), variable("i", "Int16 BigEndian"),
                                         variable("s", "No Such Type")};
        co_await f.host->set_variables(vars);
        const std::vector<ValueUpdate> baseline = {good("f", 0.0), good("i", 0), good("s", "a")};
        co_await f.callbacks->publish_values(baseline, true);
        const NameSet requested;
        const LastWritten current;
        const std::vector<WriteOutcome> none;
        const double written = 21.457002619999912;
        const double held = static_cast<double>(static_cast<float>(written));
        // Guards the test itself: if the double were exactly a float, written and read-back value
        // would be equal anyway and nothing would be proved.
        CO_ASSERT_TRUE(written != held);
        // 7.0 is read back as the integer 7 below. Compared as plain JSON these would differ, just
        // as 2.0 and 2 do in the first test, so the Int16 type has to settle it.
        const std::vector<WriteRequest> batch = {write("f", written), write("i", 7.0), write("s", "b")};
        co_await f.callbacks->report_writes(batch, none, requested, current);
        const std::vector<ValueUpdate> read_back = {good("f", held), good("i", 7), good("s", "b")};
        co_await f.callbacks->publish_values(read_back, false);
        EXPECT_TRUE(f.lines().empty()) << fmt::format("{}", fmt::join(f.lines(), " | "));
        // A read that differs from what the type holds is still a change.
        const std::vector<ValueUpdate> changed = {good("f", 1.5), good("i", 8), good("s", "b")};
        co_await f.callbacks->publish_values(changed, false);
        // 1.5 against the held float and 8 against 7 are the two lines; `s` still reads "b".
        EXPECT_EQ(f.lines().size(), 2u);
    });
}

TEST(HostCallbacksTest, TakenWritesWithoutAnOutcomeAreAbandonedInQueueOrder) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        std::vector<WriteRequest> queued = {write("b", 1), write("a", 2), write("c", 3)};
        co_await f.host->write_many(queued);
        // Taking the queue makes the callbacks responsible for these writes: each name stays
        // unsettled until a report closes it.
        auto taken = co_await f.callbacks->take_pending_writes();
        EXPECT_EQ(taken.size(), 3u);
        // c settles, a fails for good, b waits for a retry.
        std::vector<WriteRequest> batch = {write("a", 2), write("b", 1), write("c", 3)};
        // `a` failed without a retry and `c` has no outcome, so both are settled. `b` is still
        // retrying and stays open.
        std::vector<WriteOutcome> outcomes = {outcome("a", "no", true), outcome("b", "busy", true, true)};
        const NameSet requested = {"a", "b", "c"};
        const LastWritten current;
        co_await f.callbacks->report_writes(batch, outcomes, requested, current);
        EXPECT_EQ(f.callbacks->unsettled_writes(), std::vector<std::string>{"b"});
        // Ends what is still open with an error status, so that whoever asked for `b` is not left
        // waiting for a result that cannot come. The given reason follows "write abandoned: ", and
        // the list is empty afterwards.
        f.callbacks->abandon_writes("the connection was stopped");
        const auto statuses = f.sink->write_statuses();
        // Earlier reports sent statuses too, so only the last one is looked at.
        CO_ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back().name, "b");
        EXPECT_EQ(statuses.back().error, std::optional<std::string>("write abandoned: the connection was stopped"));
        EXPECT_TRUE(f.callbacks->unsettled_writes().empty());
    });
}

TEST(HostCallbacksTest, MemoryWriteFailureIsAnErrorLine) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        // The arguments are memory area, offset and byte count; no error text means success, which
        // is not logged.
        co_await f.callbacks->report_memory_writes(1, 2, 4, std::nullopt);
        EXPECT_TRUE(f.lines().empty());
        co_await f.callbacks->report_memory_writes(1, 2, 4, std::string("bad -> worse"));
        // The arrow in the error is replaced here as well. The entry is a System one, not IoWrite,
        // as the write belongs to no variable.
        EXPECT_EQ(f.lines(), std::vector<std::string>{"IO<- memory write of 4 bytes at offset 2 of memory area 1 FAILED: bad - worse"});
        const auto entries = f.entries();
        EXPECT_EQ(entries[0].entry_type, log::LogEntryType::System);
        EXPECT_EQ(entries[0].mark, std::optional<log::LogMarkLevel>(log::LogMarkLevel::Error));
    });
}

TEST(HostCallbacksTest, DiscoveredVariablesCarryTheActiveConnection) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        std::vector<VariableDef> nothing;
        // An empty discovery sends no event at all.
        co_await f.callbacks->publish_variables(nothing);
        EXPECT_TRUE(f.sink->events().empty());
        {
            // Sets the connection id without opening a connection; the block frees the lock before
            // the callback that reads the id.
            auto g = co_await HostProbe::active_connection_id(*f.host).mutex.lock();
            HostProbe::active_connection_id(*f.host).value = "c1";
        }
        std::vector<VariableDef> found = {variable("x")};
        co_await f.callbacks->publish_variables(found);
        const auto events = f.sink->of<HostEvent::VariablesDiscovered>();
        CO_ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].connection_id, std::optional<std::string>("c1"));
        EXPECT_EQ(events[0].variables, found);
        auto g = co_await HostProbe::variables(*f.host).mutex.lock();
        // Discovery only announces what was found: the host's own variable list stays empty.
        EXPECT_TRUE(HostProbe::variables(*f.host).value.empty());
    });
}

TEST(HostCallbacksTest, StatisticsFromTheSessionBlock) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        co_await f.host->reset_stats(100);
        SessionStats fresh;
        // A session without a single read has quality 1.0 and loss 0.0, not the result of a
        // division by zero.
        co_await f.callbacks->publish_stats(100ms, fresh, CycleMode::Polled);
        auto stats = co_await f.host->connection_stats();
        EXPECT_EQ(stats.read_quality.quality, 1.0);
        EXPECT_EQ(stats.write_quality.quality, 1.0);
        EXPECT_EQ(stats.loss_rate, 0.0);
        EXPECT_EQ(stats.missed_count, 0u);

        SessionStats s;
        // Three good reads and one bad give a quality of 3/4 = 0.75, and one lost of four a loss
        // rate of 0.25. The bad read's 120 ms counts in the times too: it is the fourth sample and
        // the current one, while the maximum stays 150.
        kpi_record_read(s, 50, true);
        kpi_record_read(s, 150, true);
        kpi_record_read(s, 100, true);
        kpi_record_read(s, 120, false);
        s.lost = 1;
        co_await f.callbacks->publish_stats(100ms, s, CycleMode::Polled);
        stats = co_await f.host->connection_stats();
        EXPECT_EQ(stats.read_quality.good, 3u);
        EXPECT_EQ(stats.read_quality.bad, 1u);
        EXPECT_EQ(stats.read_quality.quality, 0.75);
        EXPECT_EQ(stats.loss_rate, 0.25);
        EXPECT_EQ(stats.read_time.count, 4u);
        EXPECT_EQ(stats.read_time.current, 120.0);
        EXPECT_EQ(stats.read_time.max, 150.0);
        EXPECT_EQ(stats.read_usage, stats.read_time.avg / 100.0);
        // Only the latest read time is held against the period at a publication, so the earlier
        // 150 ms read adds no miss of its own.
        EXPECT_EQ(stats.missed_count, 1u);  // 120 ms against a 100 ms period
        EXPECT_EQ(stats.poll_period_ms, 100u);
        EXPECT_EQ(stats.delivery, DeliveryMode::Poll);

        // Event-driven: the time of the last message moves only when messages arrived.
        SessionStats e;
        // Three messages in one sample. The miss counted in the polled part must still be 1
        // afterwards: an event-driven publication adds none.
        kpi_record_event(e, EventSample{3, false, false});
        co_await f.callbacks->publish_stats(100ms, e, CycleMode::EventDriven);
        stats = co_await f.host->connection_stats();
        EXPECT_EQ(stats.delivery, DeliveryMode::Event);
        EXPECT_EQ(stats.event.messages, 3u);
        EXPECT_GT(stats.last_message_ms, 0u);
        EXPECT_EQ(stats.missed_count, 1u);
        {
            // Replaces the time stamp with 1, a value the clock would not give, so that any
            // refresh shows.
            auto g = co_await HostProbe::stats(*f.host).mutex.lock();
            HostProbe::stats(*f.host).value.last_message_ms = 1;
        }
        // The same block again still says three messages, so none arrived since the last
        // publication and the stamp must stay 1. Refreshing it whenever the total is above zero
        // would fail here.
        co_await f.callbacks->publish_stats(100ms, e, CycleMode::EventDriven);
        stats = co_await f.host->connection_stats();
        EXPECT_EQ(stats.last_message_ms, 1u);
    });
}

}  // namespace
}  // namespace wb::host
