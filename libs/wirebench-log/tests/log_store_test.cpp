/*
 * Checks a log store from both ends: entries pushed in land in source 1 and as dated lines in a
 * sink, which is a file or, when no file can be made, a memory ring. Files and text loaded later
 * become further sources with their own ids, and queries, marks, exports and tables pick a source
 * by id. The tests share no store, but file names carry the process id and a running number, so
 * one test depends on no other store being opened midway. A test that reads the live file by path
 * calls flush_file first.
 */
#include "wirebench/log/log_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_util.hpp"
#include "wirebench/testing/scoped_env.hpp"
#include "wirebench/log/date_util.hpp"
#include "wirebench/log/file_parser.hpp"

namespace wb::log {
namespace {

using testing::make_entry;
using testing::TempDir;
using wb::testing::read_text;
using wb::testing::ScopedEnv;

// A store whose lines go to the memory ring (its folder does not exist).
LogStore ring_store() { return LogStore::open_in("/nonexistent-wirebench-dir/sub"); }

// The 16 bytes are the header line: 15 characters and the line break. A file sink reports no
// capacity, unlike the memory ring, whose limit appears in the same field.
TEST(LogStoreTest, NewFileSinkHoldsOnlyTheHeader) {
    TempDir dir;
    LogStore store = LogStore::open_in(dir.path());
    const SinkInfo info = store.sink_info();
    ASSERT_TRUE(info.persistent);
    ASSERT_TRUE(info.path);
    EXPECT_EQ(info.bytes, 16u);
    EXPECT_FALSE(info.capacity_bytes);
    EXPECT_EQ(store.dump(), "# WireBench log\n");

    const std::filesystem::path path = *info.path;
    EXPECT_EQ(path.parent_path(), dir.path());
    // rfind with start position 0 can match only at the front, so this is a prefix test. The
    // running number after the process id is left open, because it depends on how many stores were
    // opened earlier.
    EXPECT_EQ(path.filename().string().rfind(fmt::format("wirebench-{}-", ::getpid()), 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The date in front of a line is derived from the timestamp in UTC, while the time of day is
// already part of the raw text. The case -1 is one millisecond before the epoch and must give
// 1969-12-31, so the day has to be rounded down, not towards zero.
TEST(LogStoreTest, LineFormat) {
    TempDir dir;
    LogStore store = LogStore::open_in(dir.path());
    const struct {
        std::int64_t ts;
        const char* raw;
        const char* line;
    } cases[] = {
        {1797321757123, "08:02:37.123 IO-> Motor.Speed: 12 -> 13", "2026-12-15 08:02:37.123 IO-> Motor.Speed: 12 -> 13"},
        {-1, "23:59:59.999 x", "1969-12-31 23:59:59.999 x"},
        {0, "00:00:00.000 first day", "1970-01-01 00:00:00.000 first day"},
        // A line break inside the text is escaped, so it cannot start a line of its own.
        {1797321757123, "08:02:37.123 IO-> X: 0 -> 1\n2026-12-15 08:00:00.000 IO-> Fake: 0 -> 1\r",
         "2026-12-15 08:02:37.123 IO-> X: 0 -> 1\\n2026-12-15 08:00:00.000 IO-> Fake: 0 -> 1\\r"},
    };
    // The expected file content grows along with the pushes, starting from the header, so one
    // comparison covers the order of the lines as well as their form.
    std::string expected = "# WireBench log\n";
    for (const auto& c : cases) {
        store.push(make_entry(c.ts, c.raw));
        expected += std::string(c.line) + "\n";
    }
    EXPECT_EQ(store.dump(), expected);
    // The byte count includes the header and is checked before the flush, so it must follow the
    // pushes and not wait for the data to be written out.
    EXPECT_EQ(store.sink_info().bytes, expected.size());
    store.flush_file();
    EXPECT_EQ(read_text(*store.sink_info().path), expected);

    // The forged text reads back as one entry of X, not as an entry of Fake.
    const auto back = parse_log_entries(std::filesystem::path(*store.sink_info().path).filename().string(),
                                        expected, 9);
    // Four pushes give four entries: the header line is not read as one, and the escaped line
    // break does not split the last push in two.
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[3].variable, "X");
    EXPECT_EQ(back[3].before_value, "0");
}

// Opening a store must pass over a taken name and go on to the next number, whatever holds that
// name. Opening an existing file would mix two logs, and following a link would write to a file
// elsewhere.
TEST(LogStoreTest, ExistingNamesAndLinksAreSkippedNotTouched) {
    TempDir probe_dir;
    TempDir dir;
    // Learn the next file number, then occupy the next three names with a file, a link to a
    // victim file and a dangling link.
    const std::string probe = std::filesystem::path(*LogStore::open_in(probe_dir.path()).sink_info().path).filename();
    // The name ends in a number and ".log"; stoull stops at the dot, so the suffix need not be cut
    // off. The number keeps counting across folders, which is why one learned in probe_dir
    // predicts the names tried in dir.
    const auto n = std::stoull(probe.substr(probe.rfind('-') + 1));
    const auto name = [](std::uint64_t k) { return fmt::format("wirebench-{}-{}.log", ::getpid(), k); };
    dir.write(name(n + 1), "keep me");
    const auto victim = dir.write("victim.txt", "victim");
    std::filesystem::create_symlink(victim, dir.path() / name(n + 2));
    std::filesystem::create_symlink(dir.path() / "missing.txt", dir.path() / name(n + 3));

    LogStore store = LogStore::open_in(dir.path());
    store.push(make_entry(0, "00:00:00.000 hello"));
    store.flush_file();
    // With n + 1, n + 2 and n + 3 occupied, the first free name is n + 4. If n were 7, files 8, 9
    // and 10 would be skipped and 11 created.
    EXPECT_EQ(std::filesystem::path(*store.sink_info().path).filename(), name(n + 4));
    EXPECT_EQ(read_text(dir.path() / name(n + 1)), "keep me");
    EXPECT_EQ(read_text(victim), "victim");
    // The dangling link is the subtle case: its name looks free to a check that follows links, and
    // creating a file through it would make missing.txt appear.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.txt"));
}

TEST(LogStoreTest, AppLogGoesToTheRuntimeDirectory) {
    TempDir dir;
    // The lambda limits the life of the environment override and of the store to this one call.
    // Only the sink description, a plain value, is used afterwards.
    const SinkInfo info = [&] {
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
        return LogStore::open_app_log().sink_info();
    }();
    ASSERT_TRUE(info.path);
    EXPECT_EQ(std::filesystem::path(*info.path).parent_path(), dir.path());
}

TEST(LogStoreTest, MemoryRingWhenNoFileCanBeMade) {
    LogStore store = ring_store();
    // The fields are persistent, path, bytes and capacity. A new ring starts at 0 bytes because,
    // unlike a file, it has no header line.
    EXPECT_EQ(store.sink_info(), (SinkInfo{false, std::nullopt, 0, 262144}));
    store.push(make_entry(0, "00:00:00.000 a"));
    // One full day after the epoch moves the date to 1970-01-02 although the time text is the
    // same, so the date cannot come from the raw text.
    store.push(make_entry(kMsPerDay, "00:00:00.000 b"));
    EXPECT_EQ(store.dump(), "1970-01-01 00:00:00.000 a\n1970-01-02 00:00:00.000 b\n");
    // Each line has 10 characters of date, a space, 12 of time, a space, one letter and the line
    // break: 26 bytes, twice.
    EXPECT_EQ(store.sink_info().bytes, 52u);
}

TEST(LogStoreTest, MemoryRingDropsOldestLinesBeyondCapacity) {
    LogStore store = ring_store();
    // 11 bytes of date and space + 88 bytes of text: 99-byte lines, 100 bytes with the break.
    const std::string text(88, 'x');
    // 2621 lines of 100 bytes make 262100, which still fits into 262144. One more would make
    // 262200, so the next push must drop exactly one old line and leave the total unchanged.
    for (int i = 0; i < 2621; ++i) store.push(make_entry(0, text));
    EXPECT_EQ(store.sink_info().bytes, 262100u);
    store.push(make_entry(0, text));
    EXPECT_EQ(store.sink_info().bytes, 262100u);

    // One line longer than the whole ring stays, alone.
    const std::string huge(300000, 'y');
    // Dropping old lines must stop at the newest one, even when it alone exceeds the capacity.
    // Otherwise this push would empty the ring and lose the line just written.
    store.push(make_entry(0, huge));
    EXPECT_EQ(store.sink_info().bytes, 11u + huge.size() + 1);
    EXPECT_EQ(store.dump(), "1970-01-01 " + huge + "\n");
}

TEST(LogStoreTest, KeepsTheNewest50000Entries) {
    LogStore store = ring_store();
    std::uint64_t first_id = 0;
    std::uint64_t last_id = 0;
    // The bound is inclusive, so 50001 entries are pushed, one more than the store keeps. The loop
    // index serves as the timestamp, which later shows which entry was dropped.
    for (int i = 0; i <= 50000; ++i) {
        const LogEntry stored = store.push(make_entry(i, "t"));
        EXPECT_EQ(stored.source_id, 1u);
        if (i == 0) first_id = stored.id;
        // Ids must rise strictly. As last_id starts at 0, this also demands that the first stored
        // id is above 0, the value an entry has before it is pushed.
        EXPECT_GT(stored.id, last_id);
        last_id = stored.id;
    }
    const auto all = store.query(1, LogQuery{});
    // A default query sets no limit, so it returns the complete source, newest first; back() is
    // therefore the oldest entry kept.
    ASSERT_EQ(all.size(), 50000u);
    EXPECT_EQ(all.back().timestamp_ms, 1);  // the first push is gone
    EXPECT_EQ(all.front().id, last_id);
    // 50001 pushes span a difference of 50000 only if the ids have no gaps, so dropping an old
    // entry neither reuses nor skips a number.
    EXPECT_EQ(last_id - first_id, 50000u);
    EXPECT_EQ(store.sources()[0].entry_count, 50000u);
}

TEST(LogStoreTest, SystemEntryAndJsonForm) {
    LogStore store = ring_store();
    // The helper puts the time of day in front of the message but leaves the id at 0. The id and
    // the source are assigned by push, so the JSON check below uses the returned copy.
    const LogEntry e = system_entry(1797321757123, "Connected");
    EXPECT_EQ(e.id, 0u);
    EXPECT_EQ(e.raw_text, "08:02:37.123 Connected");
    const LogEntry stored = store.push(e);
    const nlohmann::json j = stored;
    // Comparing parsed values makes the key order irrelevant. Absent optional fields must be
    // written as null, not left out. The doubled braces are fmt's way of writing a single one.
    EXPECT_EQ(j, nlohmann::json::parse(fmt::format(
                     R"({{"id":{},"timestampMs":1797321757123,"rawText":"08:02:37.123 Connected","entryType":"system",)"
                     R"("variable":null,"beforeValue":null,"afterValue":null,"mark":null,"sourceId":1,"sourceLine":null}})",
                     stored.id)));

    // This entry never enters a store: its id, mark and source fields are set by hand so that the
    // JSON form is seen with no field null.
    LogEntry full = make_entry(5, "x", LogEntryType::StateChange, "V", "1", "2");
    full.id = 7;
    full.mark = LogMarkLevel::Warning;
    full.source_id = 3;
    full.source_line = 12;
    EXPECT_EQ(nlohmann::json(full), nlohmann::json::parse(
                                        R"({"id":7,"timestampMs":5,"rawText":"x","entryType":"stateChange","variable":"V",)"
                                        R"("beforeValue":"1","afterValue":"2","mark":"warning","sourceId":3,"sourceLine":12})"));
    // The ring holds the one pushed line: 11 bytes of date and space, 22 of text and the line
    // break give 34. Comparing the dumped string works because nlohmann::json sorts object keys by
    // default.
    EXPECT_EQ(nlohmann::json(store.sink_info()).dump(),
              R"({"bytes":34,"capacityBytes":262144,"path":null,"persistent":false})");
}

TEST(LogStoreTest, SourcesLoadingAndRemoving) {
    TempDir dir;
    LogStore store = ring_store();
    // The live log is a source from the start, with id 1, even before anything has been pushed.
    EXPECT_EQ(store.sources(), (std::vector<SourceInfo>{{1, "App Log", "app", 0}}));

    const auto first = store.add_file((dir.path() / "run_2024_05_17.log").string());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), fmt::format("cannot read {}: No such file or directory",
                                         (dir.path() / "run_2024_05_17.log").string()));

    const auto path = dir.write("run_2024_05_17.log", "08:00:00.000 IO-> A: 1 -> 2\n08:00:01.000 hello\n");
    const auto second = store.add_file(path.string());
    ASSERT_TRUE(second);
    // A block of a Timestamp line and a Message line counts as one entry, so two lines of text
    // give an entry count of 1 here, while the two single-line records above give 2.
    const auto added = store.add_file_content("notes", "Timestamp: 2024-05-17 08:00:00\nMessage: hi\n");
    ASSERT_TRUE(added);
    const std::uint32_t third = *added;
    EXPECT_EQ(third, *second + 1);
    EXPECT_EQ(store.sources(), (std::vector<SourceInfo>{{1, "App Log", "app", 0},
                                                        {*second, "run_2024_05_17.log", "file", 2},
                                                        {third, "notes", "file", 1}}));
    EXPECT_EQ(nlohmann::json(store.sources()[2]).dump(), fmt::format(R"({{"entryCount":1,"id":{},"kind":"file","label":"notes"}})", third));

    // A failed load used up an id, and so did one that read nothing: the next one is three above
    // the one before the failures.
    const auto before = store.add_file_content("x_1_2.log", "08:00:00.000 x\n");
    ASSERT_TRUE(before);
    EXPECT_FALSE(store.add_file("/nonexistent/file.log"));
    // Text made only of white space is reported as empty, with the label in the message, and adds
    // no source.
    EXPECT_EQ(store.add_file_content("empty.log", " \n"), std::unexpected("nothing read from empty.log: the file is empty"));
    EXPECT_EQ(store.add_file_content("y_1_2.log", "08:00:00.000 y\n"), *before + 3);

    // Source 1 is the live log and cannot be removed, and an unknown id is ignored. Of the five
    // sources only the second goes, which leaves the live log, third and the two loaded last.
    store.remove_file(1);
    store.remove_file(*second);
    store.remove_file(999999);
    const auto left = store.sources();
    ASSERT_EQ(left.size(), 4u);
    EXPECT_EQ(left[0].id, 1u);
    EXPECT_EQ(left[1].id, third);
    EXPECT_TRUE(store.query(*second, LogQuery{}).empty());
}

// A live log in a file of its own in dir holding a read and a write, written out.
LogStore live_log_with_two_entries(const TempDir& dir) {
    LogStore store = LogStore::open_in(dir.path());
    store.push(make_entry(1715932800250, "08:00:00.250 IO-> Tank.Level: 3 -> 4", LogEntryType::IoRead, "Tank.Level", "3", "4"));
    store.push(make_entry(1715932801000, "08:00:01.000 IO<- Valve: 0 -> 1", LogEntryType::IoWrite, "Valve", "0", "1"));
    // Without this the two lines might not be on disk yet, and a test that loads the file by its
    // path could find fewer entries.
    store.flush_file();
    return store;
}

TEST(LogStoreTest, TheLiveLogFileReadsBackAsOwnLines) {
    TempDir dir;
    LogStore store = live_log_with_two_entries(dir);
    // The store reads the file it is itself writing to. The result is a separate source with its
    // own id, and the live source stays as it is.
    const auto id = store.add_file(*store.sink_info().path);
    ASSERT_TRUE(id);
    const auto back = store.query(*id, LogQuery{});
    // The header is skipped again. Results come newest first, so index 1 is the earlier read and
    // index 0 the write.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].entry_type, LogEntryType::IoRead);
    EXPECT_EQ(back[1].variable, "Tank.Level");
    // The full timestamp returns to the millisecond because the file line carries date and time;
    // the type, variable and values are recovered from the text alone.
    EXPECT_EQ(back[1].timestamp_ms, 1715932800250);
    EXPECT_EQ(back[0].entry_type, LogEntryType::IoWrite);
    EXPECT_EQ(back[0].after_value, "1");
    EXPECT_EQ(store.variable_names(*id), (std::vector<std::string>{"Tank.Level", "Valve"}));
}

// An export leaves the date out: loading it back reads nothing, and says so rather than adding an
// empty source; the live log's own file reads back whole.
TEST(LogStoreTest, AnExportIsRefusedWithWhyAndTheLiveFileLoadsInstead) {
    TempDir dir;
    LogStore store = live_log_with_two_entries(dir);
    const std::string exported = store.export_text(1);
    const std::string expected =
        "nothing read from log-1.txt: no line has a date, so an export cannot be loaded back (an export leaves "
        "the date out); load the live log file instead";
    EXPECT_EQ(store.add_file_content("log-1.txt", exported), std::unexpected(expected));
    const auto path = dir.write("log-1.txt", exported);
    EXPECT_EQ(store.add_file(path.string()), std::unexpected(expected));
    // Both refusals must leave the list as it was, with just the live log in it.
    EXPECT_EQ(store.sources().size(), 1u);
    const auto live = store.add_file(*store.sink_info().path);
    ASSERT_TRUE(live);
    EXPECT_EQ(store.query(*live, LogQuery{}).size(), 2u);
}

// Six live entries used by the query tests, oldest first.
LogStore query_store() {
    // Two entries share the stamp 2000, which lets the tests see how ties are ordered. The entry
    // at 4000 names its variable only in the variable field, not in the text, and has no value
    // before.
    LogStore store = ring_store();
    store.push(make_entry(1000, "00:00:01.000 IO-> Motor.Speed: 1 -> 2", LogEntryType::IoRead, "Motor.Speed", "1", "2"));
    store.push(make_entry(2000, "00:00:02.000 IO<- Valve: 0 -> 1", LogEntryType::IoWrite, "Valve", "0", "1"));
    store.push(make_entry(2000, "00:00:02.000 Connected", LogEntryType::System));
    // The string is split after the escape because B is a hex digit; joined, the escape would
    // swallow the letters that follow.
    store.push(make_entry(3000, "00:00:03.000 Drehzahl \xC3\x9C" "BERLAST", LogEntryType::Event));
    store.push(make_entry(4000, "00:00:04.000 speed only", LogEntryType::IoRead, "Motor.Speed", std::nullopt, "3"));
    store.push(make_entry(5000, "00:00:05.000 IO<- Valve: 1 -> 0", LogEntryType::IoWrite, "Valve", "1", "0"));
    return store;
}

// Reduces a result to its timestamps, so that a failed comparison prints a short list and both the
// selection and the order are checked at once.
std::vector<std::int64_t> stamps(const std::vector<LogEntry>& entries) {
    std::vector<std::int64_t> out;
    for (const auto& e : entries) out.push_back(e.timestamp_ms);
    return out;
}

TEST(LogStoreTest, QueryFilters) {
    const LogStore store = query_store();
    using T = std::vector<std::int64_t>;
    // Builds a query from a lambda that sets only the fields a case is about; the others keep
    // their defaults and filter nothing.
    const auto with = [](auto fill) {
        LogQuery q;
        fill(q);
        return q;
    };
    // Absent and empty differ: no type list accepts all types, an empty list accepts none, yet an
    // empty search text matches everything. Text search ignores case, also beyond ASCII, and looks
    // at the variable name too, while the variable filter is exact. Offset counts from the newest
    // match: skipping 1 and taking 2 from 5000, 4000, 3000 gives 4000 and 3000.
    const struct {
        const char* what;
        LogQuery q;
        T expected;
    } cases[] = {
        {"no filter, newest first", {}, {5000, 4000, 3000, 2000, 2000, 1000}},
        {"time bounds inclusive", with([](LogQuery& q) { q.from_ms = 2000; q.to_ms = 4000; }), {4000, 3000, 2000, 2000}},
        {"one instant", with([](LogQuery& q) { q.from_ms = 2000; q.to_ms = 2000; }), {2000, 2000}},
        {"from after to", with([](LogQuery& q) { q.from_ms = 3000; q.to_ms = 2000; }), {}},
        {"variable exact", with([](LogQuery& q) { q.variable = "Valve"; }), {5000, 2000}},
        {"variable case-sensitive", with([](LogQuery& q) { q.variable = "valve"; }), {}},
        {"text in the variable only", with([](LogQuery& q) { q.text_contains = "MOTOR"; }), {4000, 1000}},
        {"text in capitals", with([](LogQuery& q) { q.text_contains = "CONNECTED"; }), {2000}},
        {"text with Unicode case", with([](LogQuery& q) { q.text_contains = "\xC3\xBC" "berlast"; }), {3000}},
        {"empty text", with([](LogQuery& q) { q.text_contains = ""; }), {5000, 4000, 3000, 2000, 2000, 1000}},
        {"types", with([](LogQuery& q) { q.types = std::vector{LogEntryType::IoWrite, LogEntryType::Event}; }), {5000, 3000, 2000}},
        {"no types", with([](LogQuery& q) { q.types = std::vector<LogEntryType>{}; }), {}},
        {"offset and limit", with([](LogQuery& q) { q.offset = 1; q.limit = 2; }), {4000, 3000}},
        {"limit 0", with([](LogQuery& q) { q.limit = 0; }), {}},
        {"offset past the end", with([](LogQuery& q) { q.offset = 10; }), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(stamps(store.query(1, c.q)), c.expected) << c.what;
    EXPECT_TRUE(store.query(77, LogQuery{}).empty());
}

TEST(LogStoreTest, MarksAndMarksOnly) {
    LogStore store = query_store();
    const auto all = store.query(1, LogQuery{});
    store.set_mark(1, all[0].id, LogMarkLevel::Error);   // 5000
    // Of the two entries at 2000 the one stored later comes first, so index 3 is the status
    // message and index 4 the write.
    store.set_mark(1, all[4].id, LogMarkLevel::Warning);  // 2000, the write
    store.set_mark(1, all[5].id, LogMarkLevel::Info);     // 1000
    store.set_mark(1, all[5].id, std::nullopt);           // cleared again
    store.set_mark(1, 123456789, LogMarkLevel::Info);     // unknown: nothing happens
    store.set_mark(42, all[2].id, LogMarkLevel::Info);    // unknown source: nothing happens
    LogQuery q;
    q.marks_only = true;
    const auto marked = store.query(1, q);
    ASSERT_EQ(marked.size(), 2u);
    EXPECT_EQ(marked[0].mark, LogMarkLevel::Error);
    EXPECT_EQ(marked[1].mark, LogMarkLevel::Warning);

    // An export runs oldest first, the reverse of a query. A mark becomes a suffix on its line,
    // the cleared one leaves no trace, and the last line has no break after it.
    EXPECT_EQ(store.export_text(1),
              "00:00:01.000 IO-> Motor.Speed: 1 -> 2\n"
              "00:00:02.000 IO<- Valve: 0 -> 1 [WARN]\n"
              "00:00:02.000 Connected\n"
              "00:00:03.000 Drehzahl \xC3\x9C" "BERLAST\n"
              "00:00:04.000 speed only\n"
              "00:00:05.000 IO<- Valve: 1 -> 0 [ERR]");
    EXPECT_EQ(store.export_text(99), "");
}

TEST(LogStoreTest, IgnoredVariablesAreHiddenBeforePaging) {
    LogStore store = query_store();
    store.set_variable_ignored(1, "Valve", true);
    store.set_variable_ignored(1, "Zeta", true);
    store.set_variable_ignored(1, "Zeta", false);
    store.set_variable_ignored(1, "Alpha", true);
    store.set_variable_ignored(55, "Other", false);  // a set for any id, here left empty
    // The names come back sorted, not in the order they were set. Alpha is listed although no
    // entry uses it, so a variable can be hidden before it first appears.
    EXPECT_EQ(store.ignored_variables(1), (std::vector<std::string>{"Alpha", "Valve"}));
    EXPECT_TRUE(store.ignored_variables(55).empty());
    EXPECT_TRUE(store.ignored_variables(56).empty());

    // The newest two matches include a hidden write; the page is still full.
    LogQuery page;
    page.limit = 2;
    // Without Valve the order is 4000, 3000, 2000, 1000. If hiding came after paging, the first
    // page would take 5000 and 4000 and then shrink to a single entry.
    EXPECT_EQ(stamps(store.query(1, page)), (std::vector<std::int64_t>{4000, 3000}));
    page.offset = 2;
    EXPECT_EQ(stamps(store.query(1, page)), (std::vector<std::int64_t>{2000, 1000}));
    page.show_ignored = true;
    page.offset.reset();
    EXPECT_EQ(stamps(store.query(1, page)), (std::vector<std::int64_t>{5000, 4000}));
    // The export respects the ignored set as well; both Valve lines have the name in their text,
    // so one left in would be found.
    EXPECT_EQ(store.export_text(1).find("Valve"), std::string::npos);
}

// The value at a time is the after value of the latest entry at or before it. Motor.Speed has none
// at 999, is 2 from 1000 through 3999 and 3 from 4000 on. Before the first entry, or for an
// unknown variable or source, there is no value rather than an empty string.
TEST(LogStoreTest, ValueAtTimeAndVariableNames) {
    const LogStore store = query_store();
    EXPECT_EQ(store.value_at_time(1, "Motor.Speed", 999), std::nullopt);
    EXPECT_EQ(store.value_at_time(1, "Motor.Speed", 1000), "2");
    EXPECT_EQ(store.value_at_time(1, "Motor.Speed", 3999), "2");
    EXPECT_EQ(store.value_at_time(1, "Motor.Speed", 4000), "3");
    EXPECT_EQ(store.value_at_time(1, "Valve", 4999), "1");
    EXPECT_EQ(store.value_at_time(1, "Valve", 1 << 30), "0");
    EXPECT_EQ(store.value_at_time(1, "Nope", 1 << 30), std::nullopt);
    EXPECT_EQ(store.value_at_time(8, "Valve", 1 << 30), std::nullopt);
    EXPECT_EQ(store.variable_names(1), (std::vector<std::string>{"Motor.Speed", "Valve"}));
    EXPECT_TRUE(store.variable_names(8).empty());
}

// Each distinct timestamp with a value gives one row, with a cell per requested column. Values are
// not carried forward: A is empty at 1001 although it was set one millisecond earlier.
TEST(LogStoreTest, TableAlignsOnExactTimestamps) {
    LogStore store = ring_store();
    store.push(make_entry(1000, "a", LogEntryType::IoRead, "A", std::nullopt, "1"));
    store.push(make_entry(1001, "b", LogEntryType::IoWrite, "B", "0", "5"));
    store.push(make_entry(1001, "status", LogEntryType::System));  // no value: not in a table
    store.push(make_entry(2000, "a", LogEntryType::IoRead, "A", "1", "2"));
    store.push(make_entry(2000, "a", LogEntryType::IoRead, "A", "2", "3"));  // last stored wins
    store.push(make_entry(2000, "b", LogEntryType::IoRead, "B", "5", "6"));
    store.set_variable_ignored(1, "B", true);  // tables show ignored variables too

    // A request for an unknown source still keeps its column and header, with empty cells, so the
    // columns stay in step with the requests.
    const std::vector<TableRequest> requests = {{1, "A", "Col A"}, {1, "B", "Col B"}, {424242, "A", "Gone"}};
    const LogTable t = store.table(requests, std::nullopt);
    EXPECT_EQ(t.headers, (std::vector<std::string>{"Col A", "Col B", "Gone"}));
    using Cell = std::optional<LogTableCell>;
    const std::vector<LogTableRow> rows = {
        {1000, {LogTableCell{std::nullopt, "1", LogEntryType::IoRead}, Cell{}, Cell{}}},
        {1001, {Cell{}, LogTableCell{"0", "5", LogEntryType::IoWrite}, Cell{}}},
        {2000, {LogTableCell{"2", "3", LogEntryType::IoRead}, LogTableCell{"5", "6", LogEntryType::IoRead}, Cell{}}},
    };
    EXPECT_EQ(t.rows, rows);

    // The limit keeps rows from the newest end, so 1 leaves the row at 2000, and 0 leaves none.
    const LogTable last = store.table(requests, 1);
    ASSERT_EQ(last.rows.size(), 1u);
    EXPECT_EQ(last.rows[0].timestamp_ms, 2000);
    EXPECT_TRUE(store.table(requests, 0).rows.empty());

    // Without a variable a column takes every entry that carries a value.
    const std::vector<TableRequest> any = {{1, std::nullopt, "All"}};
    // Five entries carry a value, but the three at 2000 share a row, which leaves 1000, 1001 and
    // 2000.
    EXPECT_EQ(store.table(any, std::nullopt).rows.size(), 3u);

    EXPECT_EQ(nlohmann::json(store.table({}, std::nullopt)).dump(), R"({"headers":[],"rows":[]})");
    EXPECT_EQ(nlohmann::json(last).dump(),
              R"({"headers":["Col A","Col B","Gone"],"rows":[{"cells":[{"after":"3","before":"2","entryType":"ioRead"},)"
              R"({"after":"6","before":"5","entryType":"ioRead"},null],"timestampMs":2000}]})");
}

TEST(LogStoreTest, ConcurrentWritersAndReaders) {
    TempDir dir;
    LogStore store = LogStore::open_in(dir.path());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop changes t while earlier threads
        // are still running.
        threads.emplace_back([&store, t] {
            for (int i = 0; i < kPerThread; ++i) {
                store.push(make_entry(i, fmt::format("00:00:00.000 IO-> V{}: {} -> {}", t, i, i + 1),
                                      LogEntryType::IoRead, fmt::format("V{}", t)));
            }
        });
    }
    threads.emplace_back([&store] {
        for (int i = 0; i < 50; ++i) {
            // The fifth thread adds, searches and removes while the others push, so the list of
            // sources changes during writes to the live one. Each successful load is removed
            // again, which the source count at the end relies on.
            const auto id = store.add_file_content("load_2024_05_17.log", "08:00:00.000 IO-> A: 1 -> 2\n");
            LogQuery q;
            q.text_contains = "v1";
            store.query(1, q);
            if (id) store.remove_file(*id);
        }
    });
    // The checks below need all pushes finished, and destroying a thread that has not been joined
    // would end the process.
    for (auto& th : threads) th.join();

    const auto all = store.query(1, LogQuery{});
    // 4 times 2000 is 8000 entries, well under the 50000 kept, so a missing one means a lost push
    // and not a dropped old entry.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::set<std::uint64_t> ids;
    for (const auto& e : all) ids.insert(e.id);
    EXPECT_EQ(ids.size(), all.size());
    EXPECT_EQ(store.sources().size(), 1u);
    // Every line reached the file whole.
    const std::string text = store.dump();
    // One line break per entry plus one for the header. None of the pushed texts contains a break,
    // so the count would show a missing line.
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), all.size() + 1);
}

}  // namespace
}  // namespace wb::log

namespace wb::log {
namespace {

// A dump ends where the file ended when it began, and a stop request ends it with no text.
TEST(LogStoreTest, StoppableDumpTakesTheFileAsItStoodAndCanBeStopped) {
    TempDir dir;
    LogStore store = LogStore::open_in(dir.path());
    store.push(testing::make_entry(0, "00:00:00.000 a"));
    // A default stop token can never be stopped, so this call runs to the end; the overload
    // returns an optional because a stopped dump has no text to give.
    auto text = store.dump(std::stop_token{});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "# WireBench log\n1970-01-01 00:00:00.000 a\n");

    std::stop_source stop;
    stop.request_stop();
    // The request is made before the call, which makes the outcome certain without timing a second
    // thread.
    EXPECT_FALSE(store.dump(stop.get_token()));
    // The ring needs no reading and answers at once.
    LogStore ring = LogStore::open_in("/nonexistent-wirebench-dir/sub");
    ring.push(testing::make_entry(0, "00:00:00.000 b"));
    // The same stopped token is passed here, yet the text is returned: the ring does not act on
    // the stop request.
    EXPECT_EQ(ring.dump(stop.get_token()), std::optional<std::string>("1970-01-01 00:00:00.000 b\n"));
}

TEST(LogStoreTest, RemovingASourceKeepsTheOthersInOrder) {
    LogStore store = LogStore::open_in("/nonexistent-wirebench-dir/sub");
    constexpr std::string_view kBlock = "Timestamp: 2024-05-17 08:00:00\nMessage: hi\n";
    const auto a = store.add_file_content("a.log", kBlock);
    const auto b = store.add_file_content("b.log", kBlock);
    const auto c = store.add_file_content("c.log", kBlock);
    ASSERT_TRUE(a && b && c);
    // Taking out the middle source shows both that its neighbours survive and that they keep their
    // order; removing the last one would not show a shift.
    store.remove_file(*b);
    const auto s = store.sources();
    ASSERT_EQ(s.size(), 3u);
    // Index 0 is the live log, so the loaded sources start at 1.
    EXPECT_EQ(s[1].id, *a);
    EXPECT_EQ(s[2].id, *c);
}

}  // namespace
}  // namespace wb::log
