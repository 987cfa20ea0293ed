// The value-log commands through the dispatcher: sources and loading, tables, queries, marks and
// hidden variables, export and dumps, and the scan for log files.

#include "dispatcher_test_support.hpp"
#include "scripted_dialogs.hpp"

#include "commands/file_io.hpp"
#include "commands/log_support.hpp"
#include "wirebench/desktop/file_dialog.hpp"
#include "wirebench/testing/run.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace wb::desktop {
namespace {

using testing::ProviderScope;
using testing::ScriptedDialogs;

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::DesktopFixture;

// WB_TEST_DATA_DIR comes from the build as a string literal, so the sample files are found
// whatever the working directory is.
std::string log_data(const std::string& name) { return std::string(WB_TEST_DATA_DIR) + "/log/" + name; }

// Reads bytes without translating line ends. A file that cannot be opened gives an empty string,
// so a missing file shows up as a failed comparison.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each entry is typed IoRead, even one with plain text and no variable. The id is left alone here;
// callers that need it take it from what push() returns.
log::LogEntry live_entry(std::int64_t ts, std::string raw, std::optional<std::string> variable = std::nullopt,
                         std::optional<std::string> before = std::nullopt, std::optional<std::string> after = std::nullopt) {
    log::LogEntry e;
    e.timestamp_ms = ts;
    e.raw_text = std::move(raw);
    e.entry_type = log::LogEntryType::IoRead;
    e.variable = std::move(variable);
    e.before_value = std::move(before);
    e.after_value = std::move(after);
    return e;
}

// The common start of an argument error, up to and including the colon and space, for example
// "invalid args `limit` for command `log_table`: ". Tests add the tail or compare just this part.
std::string invalid(std::string_view key, std::string_view command) {
    return fmt::format("invalid args `{}` for command `{}`: ", key, command);
}

// ---- sources and loading ----------------------------------------------------------------------

TEST(CommandsLog, SourcesStartWithTheLiveLogAndListLoadedTextLast) {
    DesktopFixture f;
    f.host->app_log->push(live_entry(1000, "00:00:01.000 started"));
    // Read from the store and not assumed to be 1, since the live log may already hold entries
    // before this test adds its own.
    const std::size_t live = f.host->app_log->sources()[0].entry_count;
    // Id 1 belongs to the live log; the other tests use that number directly. The doubled braces
    // are fmt's way to write a single one.
    EXPECT_EQ(f.call("log_get_sources")->text,
              fmt::format(R"([{{"id":1,"label":"App Log","kind":"app","entryCount":{}}}])", live));

    // The line carries a time and no date; the date stands in the file name. The same kind of line
    // under the name log-1.txt is refused in the test of failed loads.
    const json id = f.ok("log_add_file_content", {{"name", "notes_2024_05_17.log"}, {"content", "08:00:00.000 IO-> A: 1 -> 2\n"}});
    ASSERT_TRUE(id.is_number_unsigned());
    const json sources = f.ok("log_get_sources");
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[1], json({{"id", id}, {"label", "notes_2024_05_17.log"}, {"kind", "file"}, {"entryCount", 1}}));
}

// Every kind of file the value log reads, loaded by path and read back by query.
TEST(CommandsLog, EachKindOfLogFileLoadsAndQueries) {
    // `newest_type` is the type of the first entry in the answer, because queries list the newest
    // entry first.
    struct Case {
        std::string file;
        std::size_t entries;
        std::vector<std::string> variables;
        std::string newest_type;
    };
    const std::vector<Case> cases{
        {"run_2024_05_17.log", 3, {"Pump.Speed", "Valve.Open"}, "ioRead"},
        {"Tav.Vek.Tirvane.BL.SH_2024_05_17.log", 2, {"Station:Pos1"}, "event"},
        {"Tav.Vek.Orsavelquint.BL.SH.log", 3, {"Pump", "Pump: Mode", "Pump: Speed"}, "stateChange"},
        {"Other.BL.SH.log", 2, {"Foo.Error"}, "event"},
        {"values.xml", 2, {"Tank.Level"}, "ioRead"},
    };
    // One fixture for the five files: the sources pile up, so the checks also show that a query by
    // id does not mix in entries from a file loaded earlier.
    DesktopFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const json id = f.ok("log_add_file", {{"path", log_data(c.file)}});
        ASSERT_TRUE(id.is_number_unsigned());
        // A loaded file is appended, so the last source is the one just added.
        const json last = f.ok("log_get_sources").back();
        EXPECT_EQ(last["id"], id);
        EXPECT_EQ(last["label"], c.file);
        EXPECT_EQ(last["entryCount"], c.entries);

        const json entries = f.ok("log_query", {{"sourceId", id}, {"query", json::object()}});
        // Stops on a wrong count before entries[0] is read, which would not exist in an empty
        // answer.
        ASSERT_EQ(entries.size(), c.entries);
        EXPECT_EQ(entries[0]["entryType"], c.newest_type);
        for (const auto& e : entries) EXPECT_EQ(e["sourceId"], id);
        EXPECT_EQ(f.ok("log_variable_names", {{"sourceId", id}}), json(c.variables));
    }
}

TEST(CommandsLog, AFailedLoadUsesUpItsIdAndSaysWhy) {
    DesktopFixture f;
    const json block = {{"name", "a.log"}, {"content", "Timestamp: 2024-05-17 08:00:00\nMessage: hi\n"}};
    // A successful load gives the id from which the later ones are counted. The block form used
    // here has its date in the text, so the name a.log needs none.
    const std::uint32_t before = f.ok("log_add_file_content", block).get<std::uint32_t>();
    fs::path missing = f.dir() / "no-such.log";
    auto a = f.call("log_add_file", {{"path", missing.string()}});
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->text, fmt::format("cannot read {}: No such file or directory", missing.string()));
    const fs::path binary = f.dir() / "binary.log";
    // The length is given because the text holds a NUL, where a plain literal would end. The byte
    // 0xff cannot occur in UTF-8, so decoding fails on the first one.
    std::ofstream(binary, std::ios::binary) << std::string("\xff\xfe\x00", 3);
    EXPECT_EQ(f.call("log_add_file", {{"path", binary.string()}})->text,
              fmt::format("cannot read {}: stream did not contain valid UTF-8", binary.string()));
    // A file that gives no entry is no source: both ways of loading say why.
    const fs::path exported = f.dir() / "log-1.txt";
    std::ofstream(exported, std::ios::binary) << "08:00:00.250 IO-> Tank.Level: 3 -> 4\n08:00:01.000 started";
    // Loading by path and loading by content must give the same words, and both name the file
    // without its folder.
    const std::string why = "nothing read from log-1.txt: no line has a date, so an export cannot be loaded back (an "
                            "export leaves the date out); load the live log file instead";
    EXPECT_EQ(f.call("log_add_file", {{"path", exported.string()}})->text, why);
    auto content = f.call("log_add_file_content",
                          {{"name", "log-1.txt"}, {"content", "08:00:00.250 IO-> Tank.Level: 3 -> 4\n08:00:01.000 started"}});
    EXPECT_FALSE(content->ok);
    EXPECT_EQ(content->text, why);
    // Four loads failed in between: the missing file, the binary one, and the export by path and
    // by content. Each took an id, so this load is the fifth after `before`.
    EXPECT_EQ(f.ok("log_add_file", {{"path", log_data("values.xml")}}).get<std::uint32_t>(), before + 5);
    EXPECT_EQ(f.ok("log_get_sources").size(), 3u);  // the live log, a.log and values.xml
}

// ---- tables -----------------------------------------------------------------------------------

TEST(CommandsLog, TableAlignsColumnsAndKeepsTheLatestRows) {
    DesktopFixture f;
    const json id = f.ok("log_add_file", {{"path", log_data("run_2024_05_17.log")}});
    const json speed = {{"sourceId", id}, {"variable", "Pump.Speed"}, {"header", "speed"}};

    EXPECT_EQ(f.call("log_table", {{"requests", json::array()}})->text, R"({"headers":[],"rows":[]})");
    // A source that does not exist is no error: its column keeps the header and contributes no
    // rows.
    EXPECT_EQ(f.call("log_table", {{"requests", {{{"sourceId", 999}, {"header", "none"}}}}})->text,
              R"({"headers":["none"],"rows":[]})");

    // 2024-05-17 08:00:00 UTC
    const std::int64_t t0 = 1715932800000;
    // A null limit means no limit. The same request twice must give two equal columns, and the
    // request without a variable takes in the whole source, so the rows cover the three times in
    // the file.
    const json all = f.ok("log_table", {{"requests", {speed, speed, {{"sourceId", id}, {"header", "all"}}}}, {"limit", nullptr}});
    ASSERT_EQ(all["rows"].size(), 3u);
    EXPECT_EQ(all["headers"], json({"speed", "speed", "all"}));
    EXPECT_EQ(all["rows"][0]["timestampMs"], t0);
    EXPECT_EQ(all["rows"][0]["cells"][0], json({{"before", "10"}, {"after", "11"}, {"entryType", "ioRead"}}));
    EXPECT_EQ(all["rows"][0]["cells"][0], all["rows"][0]["cells"][1]);
    EXPECT_TRUE(all["rows"][1]["cells"][0].is_null());  // the valve changed alone at 08:00:01
    EXPECT_EQ(all["rows"][1]["cells"][2]["after"], "true");

    // The limit cuts from the old end: of the rows at which Pump.Speed changed, the one at t0 +
    // 2000 stays and the one at t0 goes.
    const json latest = f.ok("log_table", {{"requests", {speed}}, {"limit", 1}});
    ASSERT_EQ(latest["rows"].size(), 1u);
    EXPECT_EQ(latest["rows"][0]["timestampMs"], t0 + 2000);
    // Zero is a real limit, not a way to say "no limit": the headers remain and the rows are
    // empty.
    EXPECT_EQ(f.ok("log_table", {{"requests", {speed}}, {"limit", 0}}), json({{"headers", {"speed"}}, {"rows", json::array()}}));
    // Key order as the page reads it.
    EXPECT_EQ(f.call("log_table", {{"requests", {speed}}, {"limit", 1}})->text,
              fmt::format(R"({{"headers":["speed"],"rows":[{{"timestampMs":{},"cells":[{{"before":"11","after":"12","entryType":"ioRead"}}]}}]}})",
                          t0 + 2000));
}

// ---- argument errors --------------------------------------------------------------------------

TEST(CommandsLog, UnreadableArgumentsFailBeforeTheLogIsTouched) {
    struct Case {
        std::string command;
        json args;
        std::string key;
    };
    // The value 4294967296 is 2^32, one more than an unsigned 32-bit id can hold, and must be
    // refused and not wrapped to 0. Names are matched exactly: "IoRead" and "Error" fail where
    // "ioRead" and "error" are read. Null fails for the two query flags, though a table limit
    // accepts it.
    const std::vector<Case> cases{
        {"log_table", {{"requests", json::object()}}, "requests"},
        {"log_table", {{"requests", {{{"sourceId", 1}}}}}, "requests"},
        {"log_table", {{"requests", {{{"header", "h"}}}}}, "requests"},
        {"log_table", {{"requests", json::array()}, {"limit", -1}}, "limit"},
        {"log_table", {{"requests", json::array()}, {"limit", 1.5}}, "limit"},
        {"log_add_file_content", {{"name", "a"}}, "content"},
        {"log_scan_paths", {{"paths", "/tmp"}}, "paths"},
        {"log_scan_paths", {{"paths", {1}}}, "paths"},
        {"log_query", {{"sourceId", 1}}, "query"},
        {"log_query", {{"sourceId", 1}, {"query", nullptr}}, "query"},
        {"log_query", {{"sourceId", 1}, {"query", "{}"}}, "query"},
        {"log_query", {{"sourceId", 1}, {"query", {{"marksOnly", nullptr}}}}, "query"},
        {"log_query", {{"sourceId", 1}, {"query", {{"showIgnored", nullptr}}}}, "query"},
        {"log_query", {{"sourceId", 1}, {"query", {{"types", {"IoRead"}}}}}, "query"},
        {"log_query", {{"sourceId", 1.5}, {"query", json::object()}}, "sourceId"},
        {"log_query", {{"sourceId", -1}, {"query", json::object()}}, "sourceId"},
        {"log_query", {{"sourceId", 4294967296}, {"query", json::object()}}, "sourceId"},
        {"log_query", {{"sourceId", "1"}, {"query", json::object()}}, "sourceId"},
        {"log_value_at_time", {{"sourceId", 1}, {"variable", "a"}}, "timestampMs"},
        {"log_set_mark", {{"sourceId", 1}, {"entryId", 1}, {"mark", "Error"}}, "mark"},
        {"log_set_mark", {{"sourceId", 1}, {"entryId", 1}, {"mark", 2}}, "mark"},
        {"log_set_mark", {{"sourceId", 1}, {"entryId", -1}}, "entryId"},
        {"log_set_variable_ignored", {{"sourceId", 1}, {"variable", "a"}, {"ignored", "yes"}}, "ignored"},
        {"log_remove_file", {{"id", nullptr}}, "id"},
        {"log_export", {{"sourceId", 4294967296}}, "sourceId"},
    };
    DesktopFixture f;
    for (const auto& c : cases) {
        auto a = f.call(c.command, c.args);
        ASSERT_TRUE(a) << c.command;
        EXPECT_FALSE(a->ok) << c.command << " " << c.args.dump();
        // rfind with position 0 can match at the very start or not at all, which makes it a
        // starts-with test.
        EXPECT_EQ(a->text.rfind(invalid(c.key, c.command), 0), 0u) << c.args.dump() << ": " << a->text;
    }
    EXPECT_EQ(f.call("log_set_mark", {{"sourceId", 1}, {"entryId", 1}, {"mark", "Error"}})->text,
              invalid("mark", "log_set_mark") + "unknown variant `Error`, expected one of `info`, `warning`, `error`");
    // Just the live log is left: the log_add_file_content call without its content has not created
    // a source.
    EXPECT_EQ(f.ok("log_get_sources").size(), 1u);
}

// ---- query, marks, hidden variables -----------------------------------------------------------

class LiveLog : public ::testing::Test {
protected:
    // Puts three entries in the live log, one second apart: Motor.Speed, Pump.On, Motor.Speed. The
    // tests refer to them by the ids that push() gave out, so they do not depend on where
    // numbering starts.
    void SetUp() override {
        auto& store = *f.host->app_log;
        // Has to be read before the three pushes: the tests expect `base_` + 3 entries when no
        // filter is set.
        base_ = store.sources()[0].entry_count;
        a_ = store.push(live_entry(1000, "00:00:01.000 IO-> Motor.Speed: 1 -> 2", "Motor.Speed", "1", "2")).id;
        b_ = store.push(live_entry(2000, "00:00:02.000 IO-> Pump.On: false -> true", "Pump.On", "false", "true")).id;
        c_ = store.push(live_entry(3000, "00:00:03.000 IO-> Motor.Speed: 2 -> 3", "Motor.Speed", "2", "3")).id;
    }
    // Asks source 1, the live log. Going through f.ok, it is meant for queries that are expected
    // to succeed.
    json query(json q) { return f.ok("log_query", {{"sourceId", 1}, {"query", std::move(q)}}); }
    std::vector<std::uint64_t> ids(const json& entries) {
        std::vector<std::uint64_t> out;
        for (const auto& e : entries) out.push_back(e["id"].get<std::uint64_t>());
        return out;
    }

    DesktopFixture f;
    std::size_t base_ = 0;
    std::uint64_t a_ = 0, b_ = 0, c_ = 0;
};

TEST_F(LiveLog, QueryFiltersComeNewestFirst) {
    using Ids = std::vector<std::uint64_t>;
    struct Case {
        json q;
        Ids expected;
    };
    // Both time bounds are inclusive, so from 1000 to 1000 finds `a_`, and a reversed range finds
    // nothing. Variable names are case-sensitive while the text search is not: "PUMP" finds
    // Pump.On. An empty type list matches no entry. The offset counts from the newest: offset 1
    // skips `c_`, and limit 1 then leaves `b_`.
    const std::vector<Case> cases{
        {{{"fromMs", 1000}, {"toMs", 3000}, {"unknownKey", true}}, {c_, b_, a_}},
        {{{"fromMs", 1000}, {"toMs", 1000}}, {a_}},
        {{{"fromMs", 3000}, {"toMs", 1000}}, {}},
        {{{"variable", "Motor.Speed"}}, {c_, a_}},
        {{{"variable", "motor.speed"}}, {}},
        {{{"textContains", "PUMP"}, {"fromMs", 0}}, {b_}},
        {{{"types", json::array()}}, {}},
        {{{"fromMs", 1000}, {"types", {"ioRead"}}, {"limit", 2}}, {c_, b_}},
        {{{"fromMs", 1000}, {"limit", 1}, {"offset", 1}}, {b_}},
        {{{"limit", 0}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(query(c.q)), c.expected) << c.q.dump();
    // An empty search text filters nothing, unlike the empty type list above.
    EXPECT_EQ(query({{"textContains", ""}}).size(), base_ + 3);
    EXPECT_EQ(f.ok("log_query", {{"sourceId", 77}, {"query", json::object()}}), json::array());

    // Every key, in the order the page reads them.
    const std::string text = f.call("log_query", {{"sourceId", 1}, {"query", {{"limit", 1}}}})->text;
    // Members without a value, here the mark and the source line, are written as null and not left
    // out, so the page finds the same keys in an entry with or without them.
    EXPECT_EQ(text, fmt::format(R"([{{"id":{},"timestampMs":3000,"rawText":"00:00:03.000 IO-> Motor.Speed: 2 -> 3",)"
                                R"("entryType":"ioRead","variable":"Motor.Speed","beforeValue":"2","afterValue":"3",)"
                                R"("mark":null,"sourceId":1,"sourceLine":null}}])",
                                c_));
}

TEST_F(LiveLog, MarksAreSetShownAndCleared) {
    EXPECT_EQ(f.call("log_set_mark", {{"sourceId", 1}, {"entryId", a_}, {"mark", "error"}})->text, "null");
    EXPECT_EQ(f.call("log_set_mark", {{"sourceId", 1}, {"entryId", b_}, {"mark", "warning"}})->text, "null");
    json marked = query({{"marksOnly", true}});
    // Newest first here too, so the warning on `b_` comes before the error on `a_`, and marked[1]
    // is the older entry.
    ASSERT_EQ(ids(marked), (std::vector<std::uint64_t>{b_, a_}));
    EXPECT_EQ(marked[1]["mark"], "error");
    const std::string exported = f.ok("log_export", {{"sourceId", 1}}).get<std::string>();
    // The export runs oldest first, opposite to a query, and puts the mark behind the line as
    // [ERR] or [WARN]. Searched as a part of the text because earlier entries of the live log may
    // stand before it.
    EXPECT_NE(exported.find("00:00:01.000 IO-> Motor.Speed: 1 -> 2 [ERR]\n00:00:02.000 IO-> Pump.On: false -> true [WARN]\n"
                            "00:00:03.000 IO-> Motor.Speed: 2 -> 3"),
              std::string::npos);
    // The last line has no line end, unlike the text of log_dump, which does end in one.
    EXPECT_FALSE(exported.ends_with("\n"));

    // No key and null both clear; an entry that does not exist changes nothing.
    EXPECT_EQ(f.call("log_set_mark", {{"sourceId", 1}, {"entryId", a_}})->text, "null");
    EXPECT_EQ(f.call("log_set_mark", {{"sourceId", 1}, {"entryId", b_}, {"mark", nullptr}})->text, "null");
    EXPECT_EQ(f.call("log_set_mark", {{"sourceId", 1}, {"entryId", 999999999}, {"mark", "info"}})->text, "null");
    EXPECT_EQ(query({{"marksOnly", true}}), json::array());
}

TEST_F(LiveLog, HiddenVariablesLeaveQueriesAndExportButNotTables) {
    EXPECT_EQ(f.call("log_set_variable_ignored", {{"sourceId", 1}, {"variable", "Motor.Speed"}, {"ignored", true}})->text,
              "null");
    EXPECT_EQ(f.ok("log_get_ignored_variables", {{"sourceId", 1}}), json({"Motor.Speed"}));
    // Two of the three entries belong to the hidden Motor.Speed, so Pump.On is what remains. With
    // showIgnored the next query brings them back.
    EXPECT_EQ(ids(query({{"fromMs", 1000}})), (std::vector<std::uint64_t>{b_}));
    EXPECT_EQ(ids(query({{"fromMs", 1000}, {"showIgnored", true}})), (std::vector<std::uint64_t>{c_, b_, a_}));
    EXPECT_EQ(f.ok("log_export", {{"sourceId", 1}}).get<std::string>().find("Motor.Speed"), std::string::npos);
    const json table = f.ok("log_table", {{"requests", {{{"sourceId", 1}, {"variable", "Motor.Speed"}, {"header", "m"}}}}});
    // A table names its variables itself, so hiding does not apply: Motor.Speed still has its rows
    // at 1000 and 3000.
    EXPECT_EQ(table["rows"].size(), 2u);

    // A source that does not exist still keeps its hidden names.
    f.ok("log_set_variable_ignored", {{"sourceId", 42}, {"variable", "x"}, {"ignored", true}});
    EXPECT_EQ(f.ok("log_get_ignored_variables", {{"sourceId", 42}}), json({"x"}));
    f.ok("log_set_variable_ignored", {{"sourceId", 1}, {"variable", "Motor.Speed"}, {"ignored", false}});
    EXPECT_EQ(f.ok("log_get_ignored_variables", {{"sourceId", 1}}), json::array());
    // Exporting an unknown source gives an empty text and no error, even when hidden names are
    // kept for that id.
    EXPECT_EQ(f.ok("log_export", {{"sourceId", 42}}), "");
}

TEST_F(LiveLog, ValueAtTimeNamesAndRemoval) {
    // Returns the raw answer, so that null, for no value yet, stays distinct from a quoted value.
    const auto at = [&](std::int64_t t) {
        return f.call("log_value_at_time", {{"sourceId", 1}, {"variable", "Motor.Speed"}, {"timestampMs", t}})->text;
    };
    // The value is the one left by the latest change at or before the given time. Before 1000
    // there is none; from 1000 up to 2999 it is "2", with the Pump.On entry at 2000 making no
    // difference; at 3000 it becomes "3".
    EXPECT_EQ(at(999), "null");
    EXPECT_EQ(at(1000), R"("2")");
    EXPECT_EQ(at(2999), R"("2")");
    EXPECT_EQ(at(3000), R"("3")");
    // Motor.Speed was logged twice and is named once.
    EXPECT_EQ(f.ok("log_variable_names", {{"sourceId", 1}}), json({"Motor.Speed", "Pump.On"}));
    EXPECT_EQ(f.ok("log_variable_names", {{"sourceId", 5}}), json::array());

    // Id 1 is the live log. The command answers as if it had worked, but the next check finds the
    // entries still there: just loaded files can be removed.
    EXPECT_EQ(f.call("log_remove_file", {{"id", 1}})->text, "null");
    EXPECT_EQ(query(json::object()).size(), base_ + 3);
    const json id = f.ok("log_add_file", {{"path", log_data("values.xml")}});
    EXPECT_EQ(f.call("log_remove_file", {{"id", id}})->text, "null");
    EXPECT_EQ(f.ok("log_get_sources").size(), 1u);
    EXPECT_EQ(f.ok("log_query", {{"sourceId", id}, {"query", json::object()}}), json::array());
}

// ---- dump and sink ----------------------------------------------------------------------------

TEST_F(LiveLog, DumpAndSinkOfTheMemoryRing) {
    // The fixture's log folder does not exist, so the live log lives in the memory ring.
    const json sink = f.ok("log_sink_info");
    EXPECT_EQ(sink["persistent"], false);
    EXPECT_TRUE(sink["path"].is_null());
    // The ring holds 256 KiB: 256 * 1024 = 262144 bytes.
    EXPECT_EQ(sink["capacityBytes"], 262144);
    const std::string dump = f.ok("log_dump").get<std::string>();
    // The dump writes the date in front of the time, here 3000 ms after the epoch, which the
    // export leaves out.
    EXPECT_TRUE(dump.ends_with("1970-01-01 00:00:03.000 IO-> Motor.Speed: 2 -> 3\n")) << dump;
    // The size was read before the dump was taken, so this also shows that asking for either adds
    // nothing to the live log.
    EXPECT_EQ(sink["bytes"], dump.size());
    EXPECT_EQ(f.call("log_sink_info")->text.rfind(R"({"persistent":false,"path":null,"bytes":)", 0), 0u);
}

TEST_F(LiveLog, DumpToFileWritesWhatWasLoggedOrNothingWhenCancelled) {
    const fs::path target = f.dir() / "dump.txt";
    // Longer than a leftover could hide: if the dump were written over the start of the old file,
    // the tail of this text would survive and the comparison would fail.
    std::ofstream(target) << "an older and much longer content that must vanish entirely\n";
    const fs::path folder = f.dir() / "a-folder.txt";
    fs::create_directory(folder);
    using Paths = std::vector<fs::path>;
    // One answer for each of the four dump calls, used in order: a file to replace, an empty list
    // for a cancelled dialog, a folder, and a file in a folder that does not exist.
    auto dialogs = std::make_shared<ScriptedDialogs>(
        std::deque<DialogAnswer>{Paths{target}, Paths{}, Paths{folder}, Paths{f.dir() / "missing" / "x.txt"}});
    ProviderScope scope(dialogs);

    EXPECT_EQ(f.call("log_dump_to_file")->text, "true");
    // The dump is taken again after the file was written, so the two agree only if saving adds no
    // entry to the log.
    EXPECT_EQ(read_file(target), f.ok("log_dump").get<std::string>());
    const auto shown = dialogs->requests();
    ASSERT_EQ(shown.size(), 1u);
    const DialogRequest& asked = shown[0];
    EXPECT_EQ(asked.kind, DialogKind::Save);
    EXPECT_EQ(asked.title, "Dump log");
    ASSERT_EQ(asked.filters.size(), 1u);
    EXPECT_EQ(asked.filters[0].name, "Text file");
    EXPECT_EQ(asked.filters[0].extensions, std::vector<std::string>{"txt"});
    // The stamp depends on the current time, so the shape is checked: eight digits for the date
    // and six for the time.
    EXPECT_TRUE(std::regex_match(asked.suggested_name, std::regex(R"(wirebench_\d{8}_\d{6}\.txt)"))) << asked.suggested_name;

    // A cancelled dialog is a normal answer, false, and not an error.
    EXPECT_EQ(f.call("log_dump_to_file")->text, "false");
    auto onto_folder = f.call("log_dump_to_file");
    EXPECT_FALSE(onto_folder->ok);
    // The system's own words without the path, unlike the load errors, which begin with "cannot
    // read" and the file.
    EXPECT_EQ(onto_folder->text, "Is a directory");
    auto nowhere = f.call("log_dump_to_file");
    EXPECT_FALSE(nowhere->ok);
    EXPECT_EQ(nowhere->text, "No such file or directory");
    // Only the dump itself is left: no temporary file beside it.
    std::size_t files = 0;
    // Counts regular files, so a-folder.txt is passed over in spite of its name. A temporary file
    // left by one of the two failed dumps would raise the count to 2.
    for (const auto& e : fs::directory_iterator(f.dir())) files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST(CommandsLogDump, SuggestedNameIsTheUtcStamp) {
    // 1704447007123 ms is 2024-01-05 09:30:07.123 UTC; the milliseconds are cut off.
    EXPECT_EQ(commands::dump_file_name(1704447007123), "wirebench_20240105_093007.txt");
    EXPECT_EQ(commands::dump_file_name(0), "wirebench_19700101_000000.txt");
    // A time before the epoch is held at zero and does not run back into 1969.
    EXPECT_EQ(commands::dump_file_name(-5), "wirebench_19700101_000000.txt");
}

TEST(CommandsLogDump, AWriteThatDoesNotFinishLeavesTheOldFile) {
    wb::testing::TempDir dir;
    const fs::path target = dir.write("old.txt", "old content\n");
    ::chmod(target.c_str(), 0640);
    // Stop is requested before the write begins, so the call must give up with "stopped" and leave
    // the old content in place.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(replace_file_now(target, "new", stop.get_token()), std::unexpected(std::string("stopped")));
    EXPECT_EQ(read_file(target), "old content\n");

    ASSERT_TRUE(replace_file_now(target, "new", std::stop_token{}));
    EXPECT_EQ(read_file(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries. 0640 was set on the old file,
    // so a replacement that took the process defaults would normally show other bits.
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file keeps its permissions
    // One entry in the folder: neither the stopped write nor the finished one has left a second
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // Through a link, the file it names is replaced and the link stays.
    const fs::path link = dir.path() / "link.txt";
    fs::create_symlink(target, link);
    // Renaming a new file onto the link itself would turn the link into a plain file and leave the
    // target old. The three checks around this call exclude that.
    ASSERT_TRUE(replace_file_now(link, "via link", std::stop_token{}));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target), "via link");
}

// ---- bounded waits ----------------------------------------------------------------------------

// Work that outlasts its limit is asked to stop and its late result never reaches the caller;
// work that ends in time answers its value.
TEST(CommandsLogBounded, LateWorkIsStoppedAndItsResultDropped) {
    // Shared ownership, because the work can outlive the call that started it; a reference to a
    // local could be used after its end.
    auto ran_to_end = std::make_shared<std::atomic<bool>>(false);
    // Ends on a stop request and for no other reason, so the flag set behind the loop proves that
    // the request arrived.
    std::function<int(std::stop_token)> endless = [ran_to_end](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::yield();
        *ran_to_end = true;
        return 7;
    };
    const auto late = wb::testing::run_task([&] {
        return commands::run_blocking_within<int>(endless, std::chrono::milliseconds(1), "too late");
    });
    EXPECT_EQ(late, std::unexpected(std::string("too late")));
    // Waited for and not read at once: the caller has its answer at the limit, while the work ends
    // a little later in its own time.
    EXPECT_TRUE(testing::wait_for([&] { return ran_to_end->load(); }));

    std::function<int(std::stop_token)> quick = [](std::stop_token) { return 5; };
    const auto in_time = wb::testing::run_task([&] {
        // The 30 seconds are a wide margin for work that returns at once, so a slow machine does
        // not turn this into a timeout.
        return commands::run_blocking_within<int>(quick, std::chrono::seconds(30), "too late");
    });
    EXPECT_EQ(in_time, 5);

    // The return type is written out because a body that just throws would be deduced as void,
    // which does not fit a function returning int.
    std::function<int(std::stop_token)> throwing = [](std::stop_token) -> int { throw std::runtime_error("disk gone"); };
    const auto failed = wb::testing::run_task([&] {
        return commands::run_blocking_within<int>(throwing, std::chrono::seconds(30), "too late");
    });
    // An exception from the work does not travel on to the caller: its what() text becomes the
    // error.
    EXPECT_EQ(failed, std::unexpected(std::string("disk gone")));
}

// ---- scan -------------------------------------------------------------------------------------

std::vector<std::string> names_of(const json& nodes) {
    // Folders get a trailing slash, so one list of names checks the order and the kind together.
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n["name"].get<std::string>() + (n["kind"] == "dir" ? "/" : ""));
    return out;
}

TEST(CommandsLogScan, TreeKeepsLogFilesSortedFoldersFirst) {
    wb::testing::TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root / "sub");
    // Holds no log file at any depth, just x.doc in the inner folder, so the whole branch must be
    // missing from the tree.
    fs::create_directories(root / "empty" / "deeper");
    fs::create_directories(root / "Zeta");
    // The extension decides: "a..log" counts as a log file, while "log" has none and ".log" is a
    // name that begins with a dot and has none either.
    for (const char* name : {"b.txt", "A.txt", "a..log", "notes.doc", ".log", "log", "empty/deeper/x.doc"}) {
        std::ofstream(root / name) << "x";
    }
    std::ofstream(root / "sub" / "x.xml") << "x";
    // The capital letters test that the extension is matched without regard to case. Otherwise
    // Zeta would hold nothing and be dropped like the folder "empty".
    std::ofstream(root / "Zeta" / "Trace.LOG") << "x";
    // A link back up the tree ends instead of looping; a link to a file counts as that file.
    fs::create_directory_symlink(root, root / "sub" / "loop");
    fs::create_symlink(root / "b.txt", root / "linked.log");
    fs::create_symlink(root / "gone.log", root / "dangling.log");

    DesktopFixture f;
    // Five paths go in and two nodes come out. The missing path, the .doc file and the folder
    // without logs leave no node, and b.txt is listed again although the root already contains it.
    const json nodes = f.ok("log_scan_paths", {{"paths", {root.string(), (root / "b.txt").string(), (root / "nothing").string(),
                                                          (root / "notes.doc").string(), (root / "empty").string()}}});
    ASSERT_EQ(nodes.size(), 2u);
    const json& tree = nodes[0];
    EXPECT_EQ(tree["name"], "root");
    EXPECT_EQ(tree["path"], root.string());
    EXPECT_EQ(tree["kind"], "dir");
    // Folders come first, then files, both sorted without regard to case: "sub" before "Zeta", and
    // "a..log" before "A.txt" because the second dot sorts before the "t". The dangling link is
    // not listed.
    EXPECT_EQ(names_of(tree["children"]),
              (std::vector<std::string>{"sub/", "Zeta/", "a..log", "A.txt", "b.txt", "linked.log"}));
    EXPECT_EQ(names_of(tree["children"][0]["children"]), std::vector<std::string>{"x.xml"});
    EXPECT_EQ(tree["children"][0]["children"][0]["path"], (root / "sub" / "x.xml").string());
    EXPECT_EQ(nodes[1], json({{"name", "b.txt"}, {"path", (root / "b.txt").string()}, {"kind", "file"}, {"children", json::array()}}));
    // Keys in the page's order.
    EXPECT_EQ(f.call("log_scan_paths", {{"paths", {(root / "b.txt").string()}}})->text,
              fmt::format(R"([{{"name":"b.txt","path":"{}","kind":"file","children":[]}}])", (root / "b.txt").string()));

    EXPECT_EQ(f.ok("log_scan_paths", {{"paths", json::array()}}), json::array());
    // A path without a usable final name still yields its node.
    const json up = f.ok("log_scan_paths", {{"paths", {(root / "sub" / "..").string()}}});
    ASSERT_EQ(up.size(), 1u);
    // The path ends in "..", which is no name to show, so a question mark stands in. The path
    // itself is kept as it was given.
    EXPECT_EQ(up[0]["name"], "?");
    EXPECT_EQ(up[0]["path"], (root / "sub" / "..").string());
}

// A tree deeper than the walk goes: files up to 64 levels below the given path are found.
TEST(CommandsLogScan, StopsAtItsDepthLimit) {
    wb::testing::TempDir dir;
    fs::path level = dir.path() / "top";
    fs::create_directory(level);
    // Builds one chain of folders two levels beyond the limit, with a file in each. The number in
    // a file name is its level below "top": the file in top/d is at2.log. With a limit of 64 the
    // files reach down to at67.log, and the last three must not be found.
    for (int depth = 1; depth <= commands::kMaxScanDepth + 2; ++depth) {
        level /= "d";
        fs::create_directory(level);
        std::ofstream(level / fmt::format("at{}.log", depth + 1)) << "x";
    }
    // Called directly and not as a command, so the result can be walked as typed nodes. The
    // default stop token carries no stop request.
    const auto tree = commands::scan_log_path((dir.path() / "top").string(), std::stop_token{});
    ASSERT_TRUE(tree);
    int deepest = 0;
    const commands::LogNodeDto* node = &*tree;
    // Follows the single folder in each level downwards. The children of "top" are level 1, which
    // matches the numbers in the file names, and the walk ends at the first node without a folder.
    for (int depth = 1;; ++depth) {
        const commands::LogNodeDto* next = nullptr;
        for (const auto& c : node->children) {
            if (c.kind == "dir") next = &c;
            if (c.kind == "file") deepest = std::max(deepest, depth);
        }
        if (!next) break;
        node = next;
    }
    EXPECT_EQ(deepest, commands::kMaxScanDepth);
}

// Scanned files load by their node's path: the front end's way in.
TEST(CommandsLogScan, ScannedFilesLoadAndQuery) {
    DesktopFixture f;
    // The folder also holds the samples that the test of file kinds loads, so the five files found
    // here are those five kinds.
    const json nodes = f.ok("log_scan_paths", {{"paths", {std::string(WB_TEST_DATA_DIR) + "/log"}}});
    ASSERT_EQ(nodes.size(), 1u);
    const json& files = nodes[0]["children"];
    ASSERT_EQ(files.size(), 5u);
    for (const auto& file : files) {
        // The path is taken from the node unchanged, so what the scan returns must be usable as
        // the argument of log_add_file.
        const json id = f.ok("log_add_file", {{"path", file["path"]}});
        EXPECT_FALSE(f.ok("log_query", {{"sourceId", id}, {"query", json::object()}}).empty()) << file["name"];
    }
    // Five loaded files and the live log.
    EXPECT_EQ(f.ok("log_get_sources").size(), 6u);
}

}  // namespace
}  // namespace wb::desktop
