/*
 * Drives the log replay session from opening to polling: small log files go into a directory of
 * the running test, a session is opened over them, and `__time__` writes move its cursor between
 * polls. A poll shows for each recorded variable the last change at or before the cursor, so most
 * expectations are pairs of cursor time and value. One test puts the session under SessionEngine
 * with a fake host, to cover discovery, write reports and publishing in whole cycles. The
 * HistoryTextTest cases at the end call the text conversion functions directly, without files or a
 * session.
 */
#include "wirebench/io/history/system.hpp"

#include "history_session.hpp"
#include "history_text.hpp"

#include "wirebench/core/session_engine.hpp"
#include "wirebench/log/date_util.hpp"
#include "wirebench/testing/fake_engine_host.hpp"
#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <unistd.h>

namespace wb::io::history {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using wb::testing::FakeEngineHost;
using wb::testing::run_task;

// Milliseconds of a time of day on 2024-05-01 (UTC), the date the test files carry in their names.
std::int64_t at(std::uint32_t h, std::uint32_t m, std::uint32_t s, std::uint32_t ms = 0) {
    return log::to_epoch_ms(2024, 5, 1, h, m, s, ms);
}

// Gives a test its own directory for log files and plain blocking helpers around the session's
// coroutines. The helpers are static where they need no directory; only file() and the tests that
// build paths use dir_.
class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name are both in the path, so test binaries running side by
        // side, or two tests in one run, do not delete each other's files in TearDown.
        dir_ = std::filesystem::temp_directory_path() /
               ("wb-history-" + std::to_string(::getpid()) + "-" + info->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A log file in the program's own line format, dated by its name.
    std::string file(const std::string& stem, const std::string& lines) {
        const auto path = dir_ / (stem + "_2024_05_01.log");
        // The stream is a temporary, so it is flushed and closed at the end of this statement; the
        // file is complete before its path reaches open().
        std::ofstream(path) << lines;
        return path.string();
    }

    static IoConfig config(const std::vector<std::string>& files) {
        IoConfig c;
        c.settings = json{{"files", files}};
        return c;
    }

    // The lambda captures c by reference. That works because c is this function's own copy and
    // run_task hands back the result before the function returns.
    static SessionResult<IoSessionPtr> open(IoConfig c) {
        return run_task([&] { return history_io_system().open_own_session(c); });
    }

    // Polls once and indexes the values by name. A value that is not ok fails the test but is
    // still stored, so the comparisons that follow report as well.
    static std::map<std::string, json> poll(IoSession& s) {
        std::map<std::string, json> out;
        for (auto& v : run_task([&] { return s.poll(); })) {
            // EXPECT and not ASSERT: an ASSERT returns from the function without a value, which
            // does not compile in a helper that returns a map.
            EXPECT_TRUE(v.ok) << v.name;
            out[v.name] = v.value;
        }
        return out;
    }

    // The result goes back unchecked, since callers test for success as well as for failure.
    static SessionResult<void> write(IoSession& s, std::vector<WriteRequest> writes) {
        return run_task([&] { return s.write_values(writes); });
    }

    std::filesystem::path dir_;
};

// Pins what the system reports about itself before any session exists. It manages its own
// transport and therefore lists no supported comm types, although default_comm_type() still has to
// return one and answers TcpClient.
TEST_F(HistoryTest, Descriptor) {
    const IoSystem& sys = history_io_system();
    EXPECT_EQ(sys.kind(), IoKind::Other);
    EXPECT_EQ(sys.io_type(), "History");
    EXPECT_EQ(sys.settings_view_id(), "io.history.settings");
    EXPECT_EQ(sys.default_comm_type(), CommType::TcpClient);
    EXPECT_TRUE(sys.supported_comm_types().empty());
    EXPECT_TRUE(sys.manages_own_transport());
    EXPECT_TRUE(sys.variable_fields().empty());
    EXPECT_TRUE(sys.settings_fields().empty());
    EXPECT_EQ(sys.default_settings().settings(), json::object());
    EXPECT_EQ(sys.reply_timeout(IoConfig{}), std::nullopt);
}

// Two kinds of failure are told apart by their message: settings that name no file at all, and
// named files of which none could be read. A missing key, an empty list, a plain text in place of
// the list and a list without texts all count as the first kind.
TEST_F(HistoryTest, OpeningFailures) {
    const std::string missing_a = (dir_ / "a_2024_05_01.log").string();
    const std::string missing_b = (dir_ / "b_2024_05_01.log").string();
    struct Case {
        const char* name;
        json settings;
        std::string error;
    };
    // In the last case the 7 between the two paths leaves no trace in the message: entries that
    // are not texts are skipped, and the reasons for the others are joined with "; " in list
    // order.
    const std::vector<Case> cases = {
        {"no files key", json::object(), "History: no log files selected (settings.files is empty)"},
        {"empty list", json{{"files", json::array()}}, "History: no log files selected (settings.files is empty)"},
        {"not a list", json{{"files", "x.log"}}, "History: no log files selected (settings.files is empty)"},
        {"only non-texts", json{{"files", {1, nullptr}}}, "History: no log files selected (settings.files is empty)"},
        {"no file readable", json{{"files", {missing_a, 7, missing_b}}},
         "History: could not load any log file: cannot read " + missing_a +
             ": No such file or directory; cannot read " + missing_b + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoConfig cfg;
        cfg.settings = c.settings;
        auto opened = open(cfg);
        // Has to stop the test here, because error() may only be read from a result that holds no
        // session.
        ASSERT_FALSE(opened);
        EXPECT_EQ(to_string(opened.error()), c.error);
    }
    std::vector<std::string> many(kMaxHistoryFiles + 1, missing_a);
    EXPECT_FALSE(open(config(many)));
}

// One readable file is enough to open. The missing one stands first in the list, so the test also
// shows that a failed load does not end the loading of the files after it.
TEST_F(HistoryTest, AMissingFileBesideAReadableOneIsDropped) {
    const std::string good = file("run", "10:00:00.000 IO-> x: 0 -> 1\n");
    auto opened = open(config({(dir_ / "gone_2024_05_01.log").string(), good}));
    ASSERT_TRUE(opened) << to_string(opened.error());
    EXPECT_EQ(poll(**opened).at("x"), 1);
}

// Type and value are decided separately: the type comes from the texts of a variable taken
// together, the polled value from the one text in force at the cursor. Mixed records ON and later
// 1, so it is declared as UTF-8, yet it polls as true and then as the number 1.
TEST_F(HistoryTest, TypesAndValuesFollowTheRecordedTexts) {
    // The blanks around 2.5 must not reach the value. The last line changes nothing but has a
    // timestamp, which is enough to move the end of the range to 10:00:09.
    const std::string path = file("run",
                                  "10:00:00.000 IO-> Pump.On: OFF -> ON\n"
                                  "10:00:01.000 IO-> Level: 0 -> 1\n"
                                  "10:00:02.000 IO-> Mixed: 0 -> ON\n"
                                  "10:00:03.000 IO-> Pump.On: ON -> off\n"
                                  "10:00:04.000 IO-> Level: 1 ->  2.5 \n"
                                  "10:00:05.000 IO-> Mixed: ON -> 1\n"
                                  "10:00:06.000 IO-> Pump.On: off -> True\n"
                                  "10:00:07.000 IO-> Name: - -> tank 1\n"
                                  "10:00:08.000 IO-> Huge: 0 -> 1e400\n"
                                  "10:00:09.000 status line without a change\n");
    auto opened = open(config({path}));
    ASSERT_TRUE(opened) << to_string(opened.error());
    IoSession& s = **opened;

    auto discovered = s.take_discovered_variables();
    ASSERT_TRUE(discovered);
    // Discovery is handed out once; a second call gives nullopt, not an empty list.
    EXPECT_EQ(s.take_discovered_variables(), std::nullopt);
    std::vector<std::tuple<std::string, std::string, std::uint32_t, bool, std::string>> got;
    for (const auto& v : *discovered) got.emplace_back(v.name, v.type_name, v.size_in_bits, v.write, v.comment);
    // The recorded names come first in sorted order, then the three pseudo variables. Only
    // `__time__` is writable. Huge is DEC because 1e400 has the syntax of a number, even though it
    // is too large to poll as one.
    const decltype(got) expected = {
        {"Huge", "DEC", 0, false, ""},
        {"Level", "DEC", 0, false, ""},
        {"Mixed", "UTF-8", 0, false, ""},
        {"Name", "UTF-8", 0, false, ""},
        {"Pump.On", "Bool", 1, false, ""},
        {"__time__", "DEC", 64, true, "Replay timestamp (ms)"},
        {"__tmin__", "DEC", 64, false, ""},
        {"__tmax__", "DEC", 64, false, ""},
    };
    EXPECT_EQ(got, expected);

    struct Step {
        std::int64_t cursor;
        json pump, level, mixed;
    };
    // The cursor moves backwards here, so a value has to depend on the cursor alone and not on
    // what was polled before. A change counts from its exact time: Pump.On goes off at
    // 10:00:03.000, so it is false at that time and still true at 10:00:02.999. At 10:00:00 Level
    // is null; the 0 on the left of its first arrow is not used as an earlier value.
    const std::vector<Step> steps = {
        {at(10, 0, 9), true, 2.5, 1},
        {at(10, 0, 3), false, 1, true},
        {at(10, 0, 2, 999), true, 1, true},
        {at(10, 0, 0), true, nullptr, nullptr},  // Level and Mixed change only later
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.cursor);
        ASSERT_TRUE(write(s, {{"__time__", step.cursor}}));
        const auto values = poll(s);
        EXPECT_EQ(values.at("__time__"), step.cursor);
        EXPECT_EQ(values.at("Pump.On"), step.pump);
        EXPECT_EQ(values.at("Level"), step.level);
        EXPECT_EQ(values.at("Mixed"), step.mixed);
    }
    // The last step left the cursor at 10:00:00, before the first entries of Name and Huge, so it
    // has to go back to the end before they can be checked.
    ASSERT_TRUE(write(s, {{"__time__", at(10, 0, 9)}}));
    const auto last = poll(s);
    EXPECT_EQ(last.at("Name"), "tank 1");
    EXPECT_EQ(last.at("Huge"), "1e400");  // not finite: the text itself
    EXPECT_EQ(last.at("__tmin__"), at(10, 0, 0));
    EXPECT_EQ(last.at("__tmax__"), at(10, 0, 9));
}

// A written time is first converted to milliseconds and then clamped to the recorded range, here
// 10:00:00 to 10:00:10. A time outside the range is therefore a successful write that stops at the
// nearer end.
TEST_F(HistoryTest, CursorStartsAtTheEndAndWritesMoveItWithinTheRange) {
    const std::string path = file("run", "10:00:00.000 IO-> x: 0 -> 1\n10:00:10.000 IO-> x: 1 -> 2\n");
    auto opened = open(config({path}));
    ASSERT_TRUE(opened);
    // The cast reaches cursor(), so the position can be read without a poll. On a session of
    // another type the reference cast throws, which fails the test.
    auto& session = dynamic_cast<HistorySession&>(**opened);
    EXPECT_EQ(session.cursor(), at(10, 0, 10));
    EXPECT_EQ(poll(session).at("x"), 2);
    // Polling never moves the cursor.
    EXPECT_EQ(session.cursor(), at(10, 0, 10));

    struct Case {
        const char* name;
        json value;
        std::int64_t cursor;
    };
    // The real number loses its 0.9 and is not rounded up, giving 10:00:06.000. The largest
    // unsigned 64-bit value must not wrap to a negative time, so it lands on the upper end. NaN
    // has no order to clamp by and ends at the lower end, as 0 does.
    const std::vector<Case> cases = {
        {"integer", at(10, 0, 5), at(10, 0, 5)},
        {"decimal text", " " + std::to_string(at(10, 0, 4)) + " ", at(10, 0, 4)},
        {"ISO text", "2024-05-01T10:00:03", at(10, 0, 3)},
        {"ISO text with space and fraction", "2024-05-01 10:00:02.250", at(10, 0, 2, 250)},
        {"real truncated", static_cast<double>(at(10, 0, 6)) + 0.9, at(10, 0, 6)},
        {"below the range", 0, at(10, 0, 0)},
        {"ISO text before the range", "2020-01-01T00:00:00", at(10, 0, 0)},
        {"huge real", 1e30, at(10, 0, 10)},
        {"huge negative real", -1e30, at(10, 0, 0)},
        {"beyond signed 64 bits", std::numeric_limits<std::uint64_t>::max(), at(10, 0, 10)},
        {"NaN", std::nan(""), at(10, 0, 0)},
    };
    // The cases share one session, so each starts from the cursor the previous one left; the
    // expected cursors are absolute times and do not build on each other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = write(session, {{"__time__", c.value}});
        EXPECT_TRUE(written);
        EXPECT_EQ(session.cursor(), c.cursor);
    }
}

// A value that cannot be read as a time is refused as a whole, and the cursor stays at the end of
// the range where opening put it.
TEST_F(HistoryTest, BadWritesFailAndLeaveTheCursor) {
    const std::string path = file("run", "10:00:00.000 IO-> x: 0 -> 1\n10:00:10.000 IO-> x: 1 -> 2\n");
    auto opened = open(config({path}));
    ASSERT_TRUE(opened);
    auto& session = dynamic_cast<HistorySession&>(**opened);
    struct Case {
        json value;
        std::string error;
    };
    // Conversion is strict: "12abc" is not read as 12, and true and null are not taken for 1 and
    // 0. The message shows the value as JSON, which is why texts appear in quotes and the array in
    // brackets.
    const std::vector<Case> cases = {
        {"yesterday", R"(__time__: not a time: "yesterday" (milliseconds or an ISO date-time))"},
        {true, "__time__: not a time: true (milliseconds or an ISO date-time)"},
        {nullptr, "__time__: not a time: null (milliseconds or an ISO date-time)"},
        {json::array({1}), "__time__: not a time: [1] (milliseconds or an ISO date-time)"},
        {"12abc", R"(__time__: not a time: "12abc" (milliseconds or an ISO date-time))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto written = write(session, {{"__time__", c.value}});
        ASSERT_FALSE(written);
        EXPECT_EQ(to_string(written.error()), c.error);
        EXPECT_EQ(session.cursor(), at(10, 0, 10));
    }
    // Each case is one failed write_values call, so the counter equals the number of cases.
    EXPECT_EQ(session.stats().writes_bad, cases.size());
}

// The requests of a batch are judged one by one. A refused name neither stops the later ones nor
// undoes those that succeeded, so an error result does not mean that nothing changed.
TEST_F(HistoryTest, RecordedValuesCannotBeWrittenButTimeInTheSameBatchMoves) {
    const std::string path = file("run", "10:00:00.000 IO-> x: 0 -> 1\n10:00:10.000 IO-> x: 1 -> 2\n");
    auto opened = open(config({path}));
    ASSERT_TRUE(opened);
    auto& session = dynamic_cast<HistorySession&>(**opened);
    // The time stands between two refused names, which shows that it is applied after one failure
    // and kept in spite of the next.
    auto written = write(session, {{"x", 5}, {"__time__", at(10, 0, 1)}, {"__tmax__", 0}});
    ASSERT_FALSE(written);
    EXPECT_EQ(to_string(written.error()),
              "x: a recorded history value cannot be written; __tmax__: a recorded history value cannot be written");
    // The pointer is null when the error is not a list of write failures, so it is checked before
    // use. It is read from the error inside `written`, which must stay alive as long as the
    // pointer is used.
    const auto* failures = written.error().failures();
    ASSERT_TRUE(failures);
    EXPECT_EQ(failures->failures.at(0).error_class, WriteErrorClass::GiveUp);
    EXPECT_EQ(session.cursor(), at(10, 0, 1));
    // The cursor is now at 10:00:01, before the change to 2 at 10:00:10, so x is back at 1.
    EXPECT_EQ(poll(session).at("x"), 1);
}

// Ties are settled by position: within a file the later line wins, and between files the one later
// in the list. At 10:00:05 file one has 2 and then 3, so 3 is polled; at 10:00:00 it has 1 and
// file two has 10, so 10 is polled.
TEST_F(HistoryTest, EqualTimesPollTheLaterFileOrLine) {
    const std::string first = file("one",
                                   "10:00:00.000 IO-> x: 0 -> 1\n"
                                   "10:00:05.000 IO-> x: 1 -> 2\n"
                                   "10:00:05.000 IO-> x: 2 -> 3\n");
    const std::string second = file("two", "10:00:00.000 IO-> x: 9 -> 10\n");
    auto opened = open(config({first, second}));
    ASSERT_TRUE(opened);
    IoSession& s = **opened;
    EXPECT_EQ(poll(s).at("x"), 3);
    // One second after the tie at the start and before the next change, so only the two entries of
    // 10:00:00 are candidates.
    ASSERT_TRUE(write(s, {{"__time__", at(10, 0, 1)}}));
    EXPECT_EQ(poll(s).at("x"), 10);
}

// A readable file without a single timestamp is no opening failure. The range is then 0 to 0,
// which leaves the cursor only one place to be.
TEST_F(HistoryTest, FilesWithoutEntriesOpenWithOnlyThePseudoVariables) {
    const std::string path = file("empty", "no timestamp here\n");
    auto opened = open(config({path}));
    ASSERT_TRUE(opened);
    IoSession& s = **opened;
    auto discovered = s.take_discovered_variables();
    ASSERT_TRUE(discovered);
    EXPECT_EQ(discovered->size(), 3u);
    const auto values = poll(s);
    EXPECT_EQ(values, (std::map<std::string, json>{{"__time__", 0}, {"__tmin__", 0}, {"__tmax__", 0}}));
    // The write succeeds because 12345 is a valid time; clamping to the range of 0 to 0 turns it
    // into 0.
    EXPECT_TRUE(write(s, {{"__time__", 12345}}));
    EXPECT_EQ(poll(s).at("__time__"), 0);
}

// Checks the order of work inside an engine cycle. The first cycle hands over the discovered
// variables and publishes the values at the end of the log; the second applies the pending writes
// before it polls, so the new cursor shows in the values of the same cycle.
TEST_F(HistoryTest, EngineCyclesPublishTheVariablesThenFollowTheCursor) {
    const std::string path = file("run", "10:00:00.000 IO-> x: 0 -> 1\n10:00:10.000 IO-> x: 1 -> 2\n");
    auto opened = open(config({path}));
    ASSERT_TRUE(opened);
    IoSession& session = **opened;
    FakeEngineHost host;
    SessionEngine<FakeEngineHost> engine(engine_event_timing(session), session.take_value_sources(), 100ms,
                                         std::chrono::steady_clock::now());

    auto first = run_task([&] { return engine.run_cycle(host, session); });
    EXPECT_TRUE(first);
    ASSERT_EQ(host.discovered.size(), 1u);
    // The recorded x and the three pseudo variables.
    EXPECT_EQ(host.discovered[0].size(), 4u);
    ASSERT_EQ(host.published.size(), 1u);
    // Published values are read by position: x is at index 0 and `__time__` at index 1.
    EXPECT_EQ(host.published[0].values.at(0).value, 2);

    host.pending_writes = {{"__time__", "2024-05-01T10:00:05"}, {"x", 7}};
    auto second = run_task([&] { return engine.run_cycle(host, session); });
    EXPECT_TRUE(second);
    ASSERT_EQ(host.reported_writes.size(), 1u);
    const auto& outcomes = host.reported_writes[0].outcomes;
    // Two writes were pending but only the refused one is reported; the successful `__time__`
    // write has no outcome entry.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].name, "x");
    EXPECT_EQ(outcomes[0].error, "a recorded history value cannot be written");
    // The session fails such a write with GiveUp, so the engine does not keep it for another
    // attempt.
    EXPECT_FALSE(outcomes[0].retrying);
    EXPECT_EQ(host.discovered.size(), 1u);  // handed out once
    ASSERT_EQ(host.published.size(), 2u);
    // At 10:00:05 the change to 2 has not happened yet, so x is published as 1.
    EXPECT_EQ(host.published[1].values.at(0).value, 1);
    EXPECT_EQ(host.published[1].values.at(1).value, at(10, 0, 5));
}

// Bool words count in lower case, upper case or with a capital first letter; other mixtures such
// as "oN" stay text. A text that is no finite decimal number also comes back unchanged.
TEST(HistoryTextTest, RecordedTextsPollAs) {
    struct Case {
        std::string text;
        json value;
    };
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it becomes a
    // real number. 1e-400 is too small for a double and gives 0.0. "+-7" has two signs and stays
    // text.
    const std::vector<Case> cases = {
        {"ON", true}, {"on", true}, {"True", true}, {"TRUE", true}, {"Off", false}, {"FALSE", false},
        {"oN", "oN"}, {"tRue", "tRue"}, {"42", 42}, {"+42", 42}, {"-7", -7}, {"+-7", "+-7"},
        {"9223372036854775808", 9223372036854775808.0}, {"2.5", 2.5}, {"1.", 1.0}, {".5", 0.5},
        {"-1e3", -1000.0}, {"1e-400", 0.0}, {"inf", "inf"}, {"NaN", "NaN"}, {"0x10", "0x10"},
        {"1e", "1e"}, {".", "."}, {"", ""}, {"12 kg", "12 kg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const json v = history_value_of(c.text);
        EXPECT_EQ(v, c.value);
        // JSON numbers compare equal across integer and real, so 1 == 1.0 would pass above; this
        // line tells the two apart.
        EXPECT_EQ(v.is_number_float(), c.value.is_number_float());
    }
}

// Looks at the syntax only, not at whether the text gives a usable value: "inf", "nan" and "1e400"
// pass here although they poll as text. Blanks, hexadecimal digits and an unfinished exponent do
// not pass.
TEST(HistoryTextTest, FloatSyntaxDecidesTheDecType) {
    for (const char* text : {"1", "-2.5e+3", "inf", "-Infinity", "nan", "1.", ".5", "1e400"}) {
        EXPECT_TRUE(history_float(text)) << text;
    }
    for (const char* text : {"", "+", "e5", "1e", "1e+", "0x1p3", " 1", "1 ", "1,5", "infinit"}) {
        EXPECT_FALSE(history_float(text)) << text;
    }
    // A single text that is no number turns the variable into UTF-8. An empty list gives UTF-8 as
    // well, although it holds nothing that contradicts a number.
    EXPECT_EQ(history_infer_variable("v", {"1", "ON"}).type_name, "UTF-8");
    EXPECT_EQ(history_infer_variable("v", {}).type_name, "UTF-8");
    EXPECT_EQ(history_infer_variable("v", {"nan", "2"}).type_name, "DEC");
}

}  // namespace
}  // namespace wb::io::history
