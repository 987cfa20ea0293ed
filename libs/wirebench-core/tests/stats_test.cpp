/*
 * Checks three ways of keeping figures about a running session: running statistics updated one
 * sample at a time, a store that tracks which listed variables really changed, and a bounded log
 * of requests. The session recorders build on the running statistics, feeding a duration or burst
 * size into them while raising plain counters.
 */
#include "wirebench/core/stats.hpp"

#include <gtest/gtest.h>

namespace wb {
namespace {

TEST(KpiTest, RunningStatistics) {
    Kpi k;
    for (double x : {2.0, 4.0, 6.0}) kpi_record(k, x);
    EXPECT_EQ(k.count, 3u);
    EXPECT_DOUBLE_EQ(k.current, 6);
    EXPECT_DOUBLE_EQ(k.min, 2);
    EXPECT_DOUBLE_EQ(k.max, 6);
    EXPECT_DOUBLE_EQ(k.mean, 4);
    // This is the sample variance, divided by count - 1: (4 + 0 + 4) / 2 = 4. Dividing by the
    // count would give 8 / 3.
    EXPECT_DOUBLE_EQ(k.variance, 4);
    EXPECT_DOUBLE_EQ(k.std_dev, 2);

    Kpi one;
    kpi_record(one, 5);
    EXPECT_EQ(one.count, 1u);
    EXPECT_DOUBLE_EQ(one.min, 5);
    EXPECT_DOUBLE_EQ(one.max, 5);
    EXPECT_DOUBLE_EQ(one.mean, 5);
    // With one sample, count - 1 is 0, so the variance must stay 0 instead of dividing by it.
    EXPECT_DOUBLE_EQ(one.variance, 0);
    EXPECT_DOUBLE_EQ(one.std_dev, 0);
}

TEST(KpiTest, SessionRecorders) {
    SessionStats s;
    kpi_record_read(s, 3.5, false);
    kpi_record_read(s, 1.5, true);
    kpi_record_write(s, 2, true);
    kpi_record_event(s, {4, true, false});
    kpi_record_event(s, {6, false, true});
    EXPECT_EQ(s.reads_bad, 1u);
    EXPECT_EQ(s.reads_good, 1u);
    EXPECT_EQ(s.read_time.count, 2u);
    // Good and bad reads both enter the timing: (3.5 + 1.5) / 2 = 2.5.
    EXPECT_DOUBLE_EQ(s.read_time.mean, 2.5);
    EXPECT_EQ(s.writes_good, 1u);
    // Messages add up the burst sizes, 4 + 6 = 10, while the statistics take each burst as one
    // sample with a mean of 5.
    EXPECT_EQ(s.messages, 10u);
    EXPECT_EQ(s.keepalives, 1u);
    EXPECT_EQ(s.capped_bursts, 1u);
    EXPECT_DOUBLE_EQ(s.event_bursts.mean, 5);
}

TEST(EventStoreTest, SetsOnlyListedNamesAndMarksRealChanges) {
    auto store = event_store_new();
    store.variables = {"a", "b"};
    store.values = {{"a", nullptr}, {"b", nullptr}};

    event_store_set(store, "zzz", 1);
    EXPECT_TRUE(store.changed.empty());
    EXPECT_EQ(store.values.count("zzz"), 0u);

    event_store_set(store, "a", 1.0);
    EXPECT_EQ(store.changed.count("a"), 1u);
    // The store does not clear its marks when a value is set, so the test empties them to see what
    // the next call adds.
    store.changed.clear();
    event_store_set(store, "a", 1.0);
    EXPECT_TRUE(store.changed.empty());
    event_store_set(store, "a", 1);  // an integer where a real is stored is a change
    EXPECT_EQ(store.changed.count("a"), 1u);

    auto results = event_store_results(store);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].name, "a");
    EXPECT_EQ(results[0].value, 1);
    EXPECT_EQ(results[1].name, "b");
    // A listed variable that was never set is still reported, as a successful null, and the
    // results follow the order of the variable list.
    EXPECT_TRUE(results[1].value.is_null());
    EXPECT_TRUE(results[1].ok);
    EXPECT_EQ(results[1].error, "");
}

TEST(RequestLogTest, RingKeepsNewestTenThousand) {
    auto log = request_log_new();
    EXPECT_TRUE(log->enabled);
    // One entry more than the log holds: "1" is dropped, and the rows come newest first, from
    // "10001" down to "2".
    for (int i = 1; i <= 10001; ++i) request_log_push(*log, {std::to_string(i)});
    auto rows = log->rows();
    ASSERT_EQ(rows.size(), 10000u);
    EXPECT_EQ(rows.front().cells.at(0), "10001");
    EXPECT_EQ(rows.back().cells.at(0), "2");
    EXPECT_GT(rows.front().timestamp_ms, 1'600'000'000'000u);
}

}  // namespace
}  // namespace wb
