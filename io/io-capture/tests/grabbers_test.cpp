/*
 * Checks what the grabbers read out of a captured message, using short texts held in memory. The
 * run helper parses a text into a grid, applies the items in order to one shared context and
 * returns the values, parameters and cell marks collected there, which the tests compare with
 * results written by hand. The regex and date helpers are also called directly, to pin down
 * character positions and the accepted patterns. One test depends on the local clock and allows
 * for the date changing while it runs.
 */
#include "grab/grabbers.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace wb::io::capture {
namespace {

// Line and columns count from 0 and both ends are included: left 2, right 5 on "T=21.5C" covers
// the four cells "21.5".
GrabberSelection sel(SelectionPart part, std::uint32_t line, std::uint32_t left, std::uint32_t right,
                     bool enabled = true) {
    return GrabberSelection{enabled, part, line, left, right};
}

GrabberItem item(std::string grabber, std::string key, std::vector<GrabberSelection> selections = {}) {
    GrabberItem i;
    i.grabber = std::move(grabber);
    i.key = std::move(key);
    i.selections = std::move(selections);
    return i;
}

// The pattern travels in the item's value field, from which run compiles it. No selections are
// set, because the regex grabbers search rows instead of reading a marked range.
GrabberItem regex_item(std::string grabber, std::string key, std::string pattern) {
    GrabberItem i = item(std::move(grabber), std::move(key));
    i.value = std::move(pattern);
    return i;
}

// Leaving out the third argument states that no mapped name is expected, which is different from a
// mapped name that is empty.
CapturedValue value(std::string key, std::string text, std::optional<std::string> mapped = std::nullopt) {
    CapturedValue v;
    v.key = std::move(key);
    v.mapped_name = std::move(mapped);
    v.value = std::move(text);
    return v;
}

// Builds the marks in ascending column order, as the tests compare whole vectors. The part is 0
// for key cells and 1 for value cells.
std::vector<CellMark> marks(std::uint32_t row, std::uint32_t from, std::uint32_t to, std::uint32_t part) {
    std::vector<CellMark> out;
    // The counter is 64 bits wide because `to` may be 4294967295: a 32-bit counter would wrap to 0
    // after it and the loop would not end.
    for (std::uint64_t c = from; c <= to; ++c) out.push_back(CellMark{row, static_cast<std::uint32_t>(c), part});
    return out;
}

// Copies of what the context collected, so the results outlive the grid and the context, which are
// local to run.
struct Outcome {
    std::vector<CapturedValue> values;
    std::map<std::string, std::string> parameters;
    std::vector<CellMark> marks;
};

// Runs the items over the message the way a session does: unknown ids skipped, each regex
// compiled beforehand (a pattern that does not compile reaches its grabber as none).
Outcome run(std::string_view text, std::vector<GrabberItem> items, std::vector<KeyStringValue> mapping = {},
            CaptureFormat format = CaptureFormat::RawText) {
    CaptureSettings s;
    s.format = format;
    // No split pattern is passed, as the formats used in these tests, raw text and CSV, do not
    // need one.
    const CaptureGrid grid = build_grid(parse_message(text, s, nullptr));
    // One context serves all items of a run, which is what lets a later item replace the value an
    // earlier one stored under the same key.
    GrabContext ctx(grid, mapping);
    for (const auto& i : items) {
        const Grabber* g = find_grabber(i.grabber);
        if (!g) continue;
        // Declared inside the loop so that each item starts without a pattern and cannot inherit
        // the one before it. The pointer handed to grab is therefore good for that call only.
        std::optional<Regex> re;
        if (grabber_uses_pattern(i.grabber)) {
            if (auto compiled = Regex::compile(i.value)) re = std::move(*compiled);
        }
        g->grab(ctx, i, re ? &*re : nullptr);
    }
    return Outcome{ctx.values, ctx.parameters, ctx.marks};
}

using Params = std::map<std::string, std::string>;

// Compares ids and labels as an ordered list, so moving a grabber fails this test just as renaming
// one does.
TEST(CaptureGrabberTest, NineGrabbersInTheirOrder) {
    const std::vector<std::pair<std::string, std::string>> expected{
        {"GrabSingleValue", "Single value"},         {"GrabSingleKeyValue", "Single key and value"},
        {"GrabSingleParameter", "Single parameter"}, {"GrabMultipleKeyValues", "Multiple keys and values"},
        {"GrabDateTime", "Date & time"},             {"GrabTime", "Time"},
        {"GrabDate", "Date"},                        {"GrabSingleRegEx", "Value RegEx"},
        {"GrabParamRegEx", "Parameter RegEx"},
    };
    std::vector<std::pair<std::string, std::string>> got;
    for (const Grabber* g : all_grabbers()) got.emplace_back(g->id(), g->label());
    EXPECT_EQ(got, expected);
    // Lookup takes the exact id: neither the label nor the id in lower case finds a grabber.
    EXPECT_EQ(find_grabber("Single value"), nullptr);
    EXPECT_EQ(find_grabber("grabsinglevalue"), nullptr);
}

// Every case checks values and parameters together, so it also proves that nothing landed in the
// collection it leaves empty.
TEST(CaptureGrabberTest, RulesPickValuesAndParameters) {
    using P = SelectionPart;
    // Two rows share the key st_3. The state cases expect "Running", so the first matching row
    // wins.
    const std::vector<KeyStringValue> mapping{{"Speed", "Drive.Speed"}, {"st_3", "Running"}, {"st_3", "Later"}};
    std::string ten_rows;
    // Gives the rows k0=v0 to k9=v9, with the key in cells 0 to 1 and the value in cells 3 to 4.
    for (int i = 0; i < 10; ++i) ten_rows += "k" + std::to_string(i) + "=v" + std::to_string(i) + "\n";

    // On "Speed=1200" the key takes cells 0 to 4 and the value cells 6 to 9, leaving out the
    // equals sign at 5.
    GrabberItem mapped_pair = item("GrabSingleKeyValue", "", {sel(P::Key, 0, 0, 4), sel(P::Value, 0, 6, 9)});
    mapped_pair.use_mapping = true;
    GrabberItem state = item("GrabSingleParameter", "state", {sel(P::Value, 0, 0, 0)});
    state.use_mapping = true;
    // The prefix serves the lookup only: "3" is looked up as "st_3" and becomes "Running", while
    // "4" finds no "st_4" and stays "4", without the prefix.
    state.map_prefix = "st_";
    GrabberItem rows = item("GrabMultipleKeyValues", "", {sel(P::Key, 99, 0, 1), sel(P::Value, 99, 3, 4)});
    rows.lines_skip = 2;
    rows.lines_take = 5;
    // Skipping 2 and taking 5 leaves rows 2 to 6, and every second one of those is k2, k4 and k6.
    rows.lines_nth = 2;
    GrabberItem past_end = rows;
    past_end.lines_skip = 20;
    GrabberItem all_rows = rows;
    all_rows.lines_skip = 0;
    // A take of 0 means no limit. In the case that uses this item, a1 gets its later value 3 but
    // keeps its place before b1, and c1 is left out because its value is blank.
    all_rows.lines_take = 0;
    all_rows.lines_nth = 1;

    struct Case {
        const char* name;
        std::string text;
        std::vector<GrabberItem> items;
        std::vector<CapturedValue> values;
        Params parameters;
    };
    // Blank text after trimming gives no value at all, not an empty one. The date grabbers write
    // parameters in year-first form, with midnight where the text has no time. For a regex, a
    // group named "value" in any letter case beats group 1: `(\d+)\.(?<vALUE>\d)` on "T=21.5C"
    // gives 5, not 21. If the named group took no part in the match, group 1 is used, and a
    // pattern without groups gives the whole match. When groups exist but none took part, the row
    // is passed over, so "x\n7" yields 7 from its second row.
    const Case cases[] = {
        {"single value", "T=21.5C", {item("GrabSingleValue", "temp", {sel(P::Value, 0, 2, 5)})},
         {value("temp", "21.5")}, {}},
        {"disabled selection", "T=21.5C", {item("GrabSingleValue", "temp", {sel(P::Value, 0, 2, 5, false)})}, {}, {}},
        {"first enabled selection of the part counts", "T=21.5C",
         {item("GrabSingleValue", "temp", {sel(P::Value, 0, 0, 0, false), sel(P::Key, 0, 0, 0), sel(P::Value, 0, 2, 3),
                                           sel(P::Value, 0, 4, 5)})},
         {value("temp", "21")}, {}},
        {"range past the line's end", "T=21.5C", {item("GrabSingleValue", "temp", {sel(P::Value, 0, 2, 40)})},
         {value("temp", "21.5C")}, {}},
        {"blank cells trimmed away", "A=   ", {item("GrabSingleValue", "a", {sel(P::Value, 0, 2, 4)})}, {}, {}},
        {"single key and value", "Speed=1200",
         {item("GrabSingleKeyValue", "", {sel(P::Key, 0, 0, 4), sel(P::Value, 0, 6, 9)})}, {value("Speed", "1200")}, {}},
        {"single key and value mapped", "Speed=1200", {mapped_pair}, {value("Speed", "1200", "Drive.Speed")}, {}},
        {"single key and value needs both", "Speed=", {mapped_pair}, {}, {}},
        {"parameter mapped through prefix", "3", {state}, {}, {{"state", "Running"}}},
        {"parameter without a matching row", "4", {state}, {}, {{"state", "4"}}},
        {"multiple rows skip take nth", ten_rows, {rows}, {value("k2", "v2"), value("k4", "v4"), value("k6", "v6")}, {}},
        {"multiple rows skipped past the end", ten_rows, {past_end}, {}, {}},
        {"multiple rows later key replaces in place", "a1=1\nb1=2\na1=3\nc1=\n", {all_rows},
         {value("a1", "3"), value("b1", "2")}, {}},
        {"date time without seconds", "31.12.2024 23:59", {item("GrabDateTime", "when", {sel(P::Value, 0, 0, 30)})}, {},
         {{"when", "2024-12-31 23:59:00"}}},
        {"date time from a date", "2024-12-31", {item("GrabDateTime", "when", {sel(P::Value, 0, 0, 30)})}, {},
         {{"when", "2024-12-31 00:00:00"}}},
        {"date time that does not parse", "yesterday", {item("GrabDateTime", "when", {sel(P::Value, 0, 0, 30)})}, {}, {}},
        {"date trimmed, month first", " 12/31/2024 ", {item("GrabDate", "day", {sel(P::Value, 0, 0, 30)})}, {},
         {{"day", "2024-12-31 00:00:00"}}},
        {"date day first when month first fails", "31/12/2024", {item("GrabDate", "day", {sel(P::Value, 0, 0, 30)})}, {},
         {{"day", "2024-12-31 00:00:00"}}},
        {"regex group 1", "T=21.5C", {regex_item("GrabSingleRegEx", "t", R"(T=(\d+\.\d+))")}, {value("t", "21.5")}, {}},
        {"regex named group", "T=21.5C", {regex_item("GrabSingleRegEx", "t", R"((?P<Value>\d+)C)")}, {value("t", "5")}, {}},
        {"regex named group, other spelling", "T=21.5C", {regex_item("GrabSingleRegEx", "t", R"((\d+)\.(?<vALUE>\d))")},
         {value("t", "5")}, {}},
        {"regex whole match", "T=21.5C", {regex_item("GrabSingleRegEx", "t", R"(\d+)")}, {value("t", "21")}, {}},
        {"regex invalid pattern", "T=21.5C", {regex_item("GrabSingleRegEx", "t", "(")}, {}, {}},
        {"regex named group without part falls back to group 1", "5",
         {regex_item("GrabSingleRegEx", "t", R"((\d)(?P<value>x)?)")}, {value("t", "5")}, {}},
        {"regex group 1 without part skips the row", "x\n7",
         {regex_item("GrabSingleRegEx", "t", R"((\d)?x|(?P<value>\d))")}, {value("t", "7")}, {}},
        {"regex first row with a value", "none\nT=3\nT=4", {regex_item("GrabSingleRegEx", "t", R"(T=(\d))")},
         {value("t", "3")}, {}},
        {"regex parameter", "id: AB-12", {regex_item("GrabParamRegEx", "id", R"([A-Z]+-\d+)")}, {}, {{"id", "AB-12"}}},
        {"same key twice keeps the later", "ab",
         {item("GrabSingleValue", "k", {sel(P::Value, 0, 0, 0)}), item("GrabSingleValue", "k", {sel(P::Value, 0, 1, 1)})},
         {value("k", "b")}, {}},
        {"unknown ids skipped, the rest run", "ab",
         {item("Single value", "k", {sel(P::Value, 0, 0, 0)}), item("GrabSomething", "k"),
          item("GrabSingleValue", "k2", {sel(P::Value, 0, 1, 1)})},
         {value("k2", "b")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases get the same mapping, yet only items with use_mapping consult it: the plain
        // key and value case expects Speed without a mapped name although the table has a row for
        // it.
        const Outcome o = run(c.text, c.items, mapping);
        EXPECT_EQ(o.values, c.values);
        EXPECT_EQ(o.parameters, c.parameters);
    }
}

// Marks record which cells a selection walked, independently of whether a value came out of it.
TEST(CaptureGrabberTest, MarksShowTheCellsRead) {
    using P = SelectionPart;
    // The walked range is marked whole, also where the line has no cells.
    auto o = run("T=21.5C", {item("GrabSingleValue", "temp", {sel(P::Value, 0, 2, 5)})});
    EXPECT_EQ(o.marks, marks(0, 2, 5, 1));
    // The line ends at cell 6, so cells 7 to 9 are marked although there is nothing in them to
    // read.
    o = run("T=21.5C", {item("GrabSingleValue", "temp", {sel(P::Value, 0, 5, 9)})});
    EXPECT_EQ(o.marks, marks(0, 5, 9, 1));
    // Reversed and disabled ranges read nothing and mark nothing.
    o = run("T=21.5C", {item("GrabSingleValue", "temp", {sel(P::Value, 0, 5, 2)})});
    EXPECT_TRUE(o.values.empty());
    EXPECT_TRUE(o.marks.empty());
    // A rejected key is marked all the same.
    o = run("  =1", {item("GrabSingleKeyValue", "", {sel(P::Key, 0, 0, 1), sel(P::Value, 0, 3, 3)})});
    EXPECT_TRUE(o.values.empty());
    // The key cells 0 and 1 are blanks, so no pair is stored, but the value cell 3 is still
    // marked. Key marks come before value marks.
    auto expected = marks(0, 0, 1, 0);
    expected.push_back(CellMark{0, 3, 1});
    EXPECT_EQ(o.marks, expected);
    // Regex values mark their characters.
    o = run("\xC3\xA9=21.5", {regex_item("GrabSingleRegEx", "t", R"(=(\d+))")});
    // The first character takes two bytes but one cell, so the digits are cells 2 and 3; counting
    // bytes would give 3 and 4.
    EXPECT_EQ(o.marks, marks(0, 2, 3, 1));
}

// Uses the largest 32-bit column as a bound, where a walk with a 32-bit counter would never get
// past the end.
TEST(CaptureGrabberTest, SelectionAsWideAsTheColumnRangeEnds) {
    using P = SelectionPart;
    auto o = run("T=21.5C", {item("GrabSingleValue", "temp", {sel(P::Value, 0, 2, 4294967295u)})});
    EXPECT_EQ(o.values, std::vector<CapturedValue>{value("temp", "21.5C")});
    // The cap limits the list of marks and not the reading: the value still comes out complete.
    EXPECT_EQ(o.marks.size(), GrabContext::kMaxMarks);
    o = run("T=21.5C", {item("GrabSingleValue", "temp", {sel(P::Value, 0, 4294967295u, 4294967295u)})});
    EXPECT_TRUE(o.values.empty());
    // A range of one cell at the very last column reads nothing and leaves exactly one mark.
    EXPECT_EQ(o.marks, marks(0, 4294967295u, 4294967295u, 1));
}

TEST(CaptureGrabberTest, RegexValuesCountCharacters) {
    auto re = Regex::compile(R"(\d+)");
    ASSERT_TRUE(re.has_value());
    // The result holds the text, its start and its length, both counted in characters. Two
    // three-byte characters and a space come before "42", so it starts at 3, where a byte offset
    // would be 7.
    EXPECT_EQ(regex_value(*re, "\xE2\x82\xAC\xE2\x82\xAC 42"), (RegexValue{"42", 3, 2}));
    EXPECT_EQ(regex_value(*re, "none"), std::nullopt);
    auto empty = Regex::compile("x*");
    ASSERT_TRUE(empty.has_value());
    // A pattern that matches nothing but an empty string is still a match: the result is an empty
    // text at 0, not nullopt, even when the searched text is empty.
    EXPECT_EQ(regex_value(*empty, "abc"), (RegexValue{"", 0, 0}));
    EXPECT_EQ(regex_value(*empty, ""), (RegexValue{"", 0, 0}));
}

TEST(CaptureGrabberTest, RegexValueOverACsvRowJoinsTheCells) {
    // The cells a, b and 1 are trimmed and joined without a separator. The anchors in the pattern
    // make the test fail if a comma or blank remains between them.
    auto o = run("a, b,1\n", {regex_item("GrabSingleRegEx", "t", "^(ab1)$")}, {}, CaptureFormat::Csv);
    EXPECT_EQ(o.values, std::vector<CapturedValue>{value("t", "ab1")});
}

TEST(CaptureGrabberTest, DateAndTimePatterns) {
    struct Case {
        const char* text;
        // A function pointer, so that one table can hold cases for all three readers.
        std::optional<DateTime> (*read)(std::string_view);
        std::optional<DateTime> expected;
    };
    // Time fields that are left out are 0, which is what the readers give for a date alone or a
    // time without seconds.
    auto dt = [](int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
        return std::optional<DateTime>(DateTime{y, mo, d, h, mi, s});
    };
    // With slashes the month is tried first: "1/2/2024" is January 2, while "13/2/2024" cannot be
    // and becomes February 13. With dots the day comes first, so "1.2.2024" is February 1. The
    // whole text has to fit, so a trailing "UTC" or a fifth year digit is refused. Days follow the
    // leap year rule, with 2000 a leap year and 1900 not. A time alone carries the date fields 0,
    // 1, 1; 12 am becomes hour 0, 12 pm stays 12, and 13:30 PM is refused.
    const Case cases[] = {
        {"2024-12-31 23:59:59", &read_date_time, dt(2024, 12, 31, 23, 59, 59)},
        {"2024-12-31T08:00:01", &read_date_time, dt(2024, 12, 31, 8, 0, 1)},
        {"2024-1-2 3:04", &read_date_time, dt(2024, 1, 2, 3, 4)},
        {"12/31/2024 23:59:59", &read_date_time, dt(2024, 12, 31, 23, 59, 59)},
        {"31.12.2024 23:59:58", &read_date_time, dt(2024, 12, 31, 23, 59, 58)},
        {"1.2.2024", &read_date_time, dt(2024, 2, 1)},
        {"2024-12-31 24:00:00", &read_date_time, std::nullopt},
        {"2024-12-31 08:00:00 UTC", &read_date_time, std::nullopt},
        {"2024-02-29", &read_date, dt(2024, 2, 29)},
        {"2023-02-29", &read_date, std::nullopt},
        {"1900-02-29", &read_date, std::nullopt},
        {"2000-02-29", &read_date, dt(2000, 2, 29)},
        {"1/2/2024", &read_date, dt(2024, 1, 2)},
        {"13/2/2024", &read_date, dt(2024, 2, 13)},
        {"2024-13-01", &read_date, std::nullopt},
        {"20240-01-01", &read_date, std::nullopt},
        {"", &read_date, std::nullopt},
        {"23:59:59", &read_time, dt(0, 1, 1, 23, 59, 59)},
        {"7:05", &read_time, dt(0, 1, 1, 7, 5)},
        {"7:05 PM", &read_time, dt(0, 1, 1, 19, 5)},
        {"12:00:30 am", &read_time, dt(0, 1, 1, 0, 0, 30)},
        {"12:30 pm", &read_time, dt(0, 1, 1, 12, 30)},
        {"13:30 PM", &read_time, std::nullopt},
        {"12:60", &read_time, std::nullopt},
        {"noon", &read_time, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.read(c.text), c.expected);
    }
    // The year is padded to four digits, so year 24 prints as 0024.
    EXPECT_EQ(format_date_time(DateTime{24, 1, 2, 3, 4, 5}), "0024-01-02 03:04:05");
}

// Gives the date in the local time zone, because GrabTime puts the local date before the time it
// read.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // The date takes ten characters and a terminator, which fits the buffer.
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

TEST(CaptureGrabberTest, TimeTakesTodaysLocalDate) {
    // The date is read before and after the run, so a midnight that falls in between does not fail
    // the test: either day is accepted.
    const std::string before = today();
    const auto o = run("7:05 PM", {item("GrabTime", "at", {sel(SelectionPart::Value, 0, 0, 10)})});
    const std::string after = today();
    // Asserted and not just expected, as the at() below would throw if the parameter were missing.
    ASSERT_EQ(o.parameters.count("at"), 1u);
    const std::string at = o.parameters.at("at");
    EXPECT_TRUE(at == before + " 19:05:00" || at == after + " 19:05:00") << at;
}

}  // namespace
}  // namespace wb::io::capture
