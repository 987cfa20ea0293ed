// The replay player's pure parts: grouping, seek targets, waits, the state record and the value-log
// conversion.

#include "wirebench/host/replay/replay.hpp"
#include "wirebench/host/replay/read_only.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wb::host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Checks the replay functions that need no host, session or clock, by feeding them small tables
// and comparing the results. Recorded items are first grouped by time; the groups are then
// stripped of read-only values, searched for a seek index and timed by the wait functions. Player
// state and log texts are checked separately, as the JSON that leaves the host and as the values
// that enter a recording. Most grouping tests build their input with items_at, where item i gets
// key "v" plus i and value i, so any value in a result can be traced to its position.
std::vector<ReplayItem> items_at(std::vector<std::int64_t> times) {
    std::vector<ReplayItem> out;
    for (std::size_t i = 0; i < times.size(); ++i) {
        ReplayItem item;
        item.t_ms = times[i];
        item.key = "v" + std::to_string(i);
        item.value = static_cast<int>(i);
        out.push_back(std::move(item));
    }
    return out;
}

// The first indexes alone describe a grouping, because a group reaches up to the item before the
// next group's first index.
std::vector<std::uint64_t> first_indexes(const std::vector<ReplayGroup>& groups) {
    std::vector<std::uint64_t> out;
    for (const auto& g : groups) out.push_back(g.first_index);
    return out;
}

// Grouping keeps the recorded order and never sorts. For times 0, 500, 500, 1500 the groups start
// at items 0, 1 and 3, so first_index counts items and not groups.
TEST(ReplayPlayerTest, GroupsAreRunsOfAdjacentEqualTimes) {
    struct Case {
        std::vector<std::int64_t> times;
        std::vector<std::uint64_t> firsts;
    };
    const Case cases[] = {
        {{}, {}},
        {{7, 7, 7}, {0}},
        {{0, 500, 500, 1500}, {0, 1, 3}},
        {{5, 6, 5}, {0, 1, 2}},  // equal times that are not adjacent stay apart
        {{10, 3}, {0, 1}},
    };
    for (const auto& c : cases) {
        const auto groups = make_replay_groups(items_at(c.times));
        EXPECT_EQ(first_indexes(groups), c.firsts) << ::testing::PrintToString(c.times);
    }
    const auto groups = make_replay_groups(items_at({0, 500, 500}));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].t_ms, 500);
    // Values within a group keep the order in which they were recorded.
    const std::vector<std::pair<std::string, json>> values{{"v1", 1}, {"v2", 2}};
    EXPECT_EQ(groups[1].values, values);
}

TEST(ReplayPlayerTest, ReadOnlyVariablesAreNeverPlayedBack) {
    // v0 and v2 may be written, v1 and v3 not; "gone" names no variable of the connection.
    std::vector<VariableDef> vars(4);
    for (std::size_t i = 0; i < vars.size(); ++i) {
        vars[i].name = "v" + std::to_string(i);
        vars[i].write = i % 2 == 0;
    }
    // Gives the groups v0 and v1 at 0, v2 and v3 at 500, and the last item alone at 900.
    auto items = items_at({0, 0, 500, 500, 900});
    items[4].key = "gone";
    auto groups = make_replay_groups(items);
    // Works on the groups in place. Only a variable known to be read-only is dropped; a key that
    // matches no variable stays in its group.
    drop_read_only_values(groups, vars);
    ASSERT_EQ(groups.size(), 3u);
    const std::vector<std::pair<std::string, json>> first{{"v0", 0}};
    const std::vector<std::pair<std::string, json>> second{{"v2", 2}};
    const std::vector<std::pair<std::string, json>> third{{"gone", 4}};
    EXPECT_EQ(groups[0].values, first);
    EXPECT_EQ(groups[1].values, second);
    EXPECT_EQ(groups[2].values, third);
    // Indexes and times stay as recorded, so seeking and the progress shown do not shift.
    EXPECT_EQ(first_indexes(groups), (std::vector<std::uint64_t>{0, 2, 4}));

    // A group of read-only values only stays, empty, with its time.
    auto only_read_only = make_replay_groups(items_at({0, 100}));
    // Now v0 is read-only like v1, so both groups lose their single value.
    vars[0].write = false;
    drop_read_only_values(only_read_only, vars);
    ASSERT_EQ(only_read_only.size(), 2u);
    EXPECT_TRUE(only_read_only[0].values.empty());
    EXPECT_EQ(only_read_only[1].t_ms, 100);
}

// The index counts items. Index 3 falls in the group that covers items 1 to 3, and an index past
// the end, such as 99, gives the last group.
TEST(ReplayPlayerTest, SeekTargetIsTheGroupHoldingTheIndex) {
    const auto groups = make_replay_groups(items_at({0, 500, 500, 500, 1500}));  // firsts 0, 1, 4
    const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {99, 2}};
    for (const auto& [index, group] : cases) EXPECT_EQ(last_item_at_or_before(groups, index), group) << index;
    // Without groups the answer is still 0, so a caller has to check for an empty list before
    // using it as a position.
    EXPECT_EQ(last_item_at_or_before({}, 5), 0u);
}

// The wait is the time gap divided by the speed: from 500 to 1500 at speed 2.0 gives 500 ms. The
// extreme rows matter because the distance from kMin to kMax does not fit in 64 signed bits, and 1
// ms divided by the smallest positive double is infinite; both must end at the cap and not wrap
// around.
TEST(ReplayPlayerTest, GapWaitsAreScaledSaturatedAndCapped) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t prev, t;
        double speed;
        Duration wait;
    };
    const Case cases[] = {
        {0, 500, 2.0, 250ms},
        {500, 1500, 2.0, 500ms},
        {0, 1000, 0.5, 2000ms},
        {0, 1, 3.0, 333333ns},  // kept below the millisecond, so fast playback keeps its rate
        {500, 500, 1.0, 0ns},
        {1000, 0, 1.0, 0ns},  // time going backwards waits nothing
        {kMax, kMin, 1.0, 0ns},
        {kMin, kMax, 1.0, kReplayMaxWait},
        {0, 1, 1e-300, kReplayMaxWait},
        {0, 1, std::numeric_limits<double>::denorm_min(), kReplayMaxWait},
        {0, 86'400'001, 1.0, kReplayMaxWait},
        {0, 10, std::numeric_limits<double>::quiet_NaN(), 10ms},  // never given; reads as 1.0
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replay_gap_wait(c.prev, c.t, c.speed), c.wait) << c.prev << " " << c.t << " " << c.speed;
    }
}

// The pause is 100 ms divided by the speed, rounded to whole milliseconds and never below 20 ms.
// Speed 3.0 gives 33 ms, while speed 100.0 would give 1 ms and is raised to 20 ms.
TEST(ReplayPlayerTest, LoopPauseIsRoundedAndBounded) {
    const std::pair<double, Duration> cases[] = {
        {1.0, 100ms}, {0.5, 200ms}, {2.0, 50ms}, {3.0, 33ms}, {5.0, 20ms}, {100.0, 20ms}, {1e-300, kReplayMaxWait},
    };
    for (const auto& [speed, pause] : cases) EXPECT_EQ(replay_loop_pause(speed), pause) << speed;
}

// Any finite number above zero is valid, down to the smallest double, which the wait functions
// answer with their cap. Negative zero compares equal to zero and is refused with it.
TEST(ReplayPlayerTest, ValidSpeeds) {
    EXPECT_TRUE(is_valid_replay_speed(1.0));
    EXPECT_TRUE(is_valid_replay_speed(std::numeric_limits<double>::denorm_min()));
    for (double bad : {0.0, -0.0, -1.0, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(is_valid_replay_speed(bad)) << bad;
    }
}

// The three flags have a rank. Paused is still set when finished is added below, and the mode
// becomes "stopped", so finished wins over paused, which wins over playing.
TEST(ReplayPlayerTest, StateRecordAndItsJsonForm) {
    EXPECT_EQ(ReplayState::stopped().serialize(),
              json::parse(R"({"mode":"stopped","playingId":null,"currentIndex":0,"totalItems":0,"speed":1.0,"cycle":false})"));

    PlayerControl c;
    c.playing_id = "r1";
    c.current_index = 3;
    c.total_items = 9;
    c.speed = 2.5;
    c.cycle = true;
    EXPECT_EQ(replay_state_of(c).serialize(),
              json::parse(R"({"mode":"playing","playingId":"r1","currentIndex":3,"totalItems":9,"speed":2.5,"cycle":true})"));
    c.paused = true;
    EXPECT_EQ(replay_state_of(c).mode, "paused");
    // The player's own last word keeps the figures but drops the id.
    c.finished = true;
    c.current_index = 0;
    EXPECT_EQ(replay_state_of(c).serialize(),
              json::parse(R"({"mode":"stopped","playingId":null,"currentIndex":0,"totalItems":9,"speed":2.5,"cycle":true})"));

    // JSON has no infinity, so such a speed is written as null.
    ReplayState odd;
    odd.speed = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(odd.serialize()["speed"].is_null());
}

TEST(ReplayPlayerTest, LogTextsBecomeValues) {
    struct Case {
        std::string text;
        json value;
    };
    // The order of attempts shows in the rows: a whole number that fits 64 signed bits stays an
    // integer, and one above that limit becomes a floating point number. Booleans are taken in
    // three spellings only, and whatever is left, including NaN and inf, stays trimmed text.
    const Case cases[] = {
        {" 42 ", 42},
        {"-7", -7},
        {"+7", 7},
        {"true", true},
        {"True", true},
        {"TRUE", true},
        {"False", false},
        {"tRue", "tRue"},
        {"1.5e3", 1500.0},
        {"+.5", 0.5},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", 9223372036854775808.0},
        {"NaN", "NaN"},
        {"inf", "inf"},
        {"yes", "yes"},
        {"+-5", "+-5"},
        {"0x10", "0x10"},
        {"  ", ""},
        {"\xc2\xa0on\xe2\x80\x83", "on"},  // Unicode white space is trimmed too
    };
    for (const auto& c : cases) {
        const json v = replay_value_from_log_text(c.text);
        EXPECT_EQ(v, c.value) << c.text;
        // The type needs its own check because the JSON library compares numbers by value, so 1500
        // and 1500.0 would count as equal.
        EXPECT_EQ(v.type(), c.value.type()) << c.text;
    }
}

TEST(ReplayPlayerTest, OnlyReadAndWriteChangesWithAValueBecomeItems) {
    auto entry = [](log::LogEntryType type, std::optional<std::string> variable, std::optional<std::string> after,
                    std::int64_t t) {
        log::LogEntry e;
        e.entry_type = type;
        e.variable = std::move(variable);
        e.after_value = std::move(after);
        e.timestamp_ms = t;
        return e;
    };
    using T = log::LogEntryType;
    // Three of the nine entries survive, those at 10, 14 and 18. The others have the wrong type,
    // no variable, no value or an empty value.
    const std::vector<log::LogEntry> entries = {
        entry(T::IoRead, "a", " 1 ", 10),       entry(T::StateChange, "a", "2", 11), entry(T::Event, "a", "3", 12),
        entry(T::System, "a", "4", 13),         entry(T::IoWrite, "b", "on", 14),    entry(T::IoRead, std::nullopt, "5", 15),
        entry(T::IoRead, "c", std::nullopt, 16), entry(T::IoRead, "c", "", 17),      entry(T::IoRead, "c", "  ", 18),
    };
    const auto items = replay_items_from_log(entries);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].t_ms, 10);
    EXPECT_EQ(items[0].key, "a");
    EXPECT_EQ(items[0].value, json(1));
    EXPECT_EQ(items[1].key, "b");
    EXPECT_EQ(items[1].value, json("on"));
    // An empty text is dropped but one of two spaces is kept and becomes an empty string, so the
    // check for emptiness comes before the trimming.
    EXPECT_EQ(items[2].t_ms, 18);
    EXPECT_EQ(items[2].value, json(""));
}

}  // namespace
}  // namespace wb::host
