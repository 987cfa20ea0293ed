/*
 * Checks the path from a log's name and text to entries: the day taken from the file name, the
 * stamp of a line, the choice of a reader by name, and the messages for input that gives nothing.
 * The first tests call the small parsers directly; the later ones go through the whole-text and
 * on-disk loaders, with files from a TempDir or the test data. Times are compared as epoch
 * milliseconds with no time zone applied.
 */
#include "wirebench/log/file_parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_util.hpp"

namespace wb::log {
namespace {

using testing::TempDir;

// Base for the expected times: 08:00:00.250 on this day is 1715904000000 + 28'800'000 + 250 =
// 1715932800250, the number used in many cases below.
constexpr std::int64_t k20240517 = 1715904000000;  // 2024-05-17 00:00:00 UTC
constexpr std::int64_t kHour = 3'600'000;

TEST(FileParserTest, DateFromFileName) {
    // A name without a usable date gives 1970-01-01. At least two characters must follow the day,
    // and a candidate that is no real date does not end the search: 2024_05_32 is passed over and
    // 2024_06_01 found.
    const struct {
        const char* name;
        CivilDate date;
    } cases[] = {
        {"log_2024_05_17.txt", {2024, 5, 17}},
        {"log_2024_05_17ab", {2024, 5, 17}},
        {"log_2024_13_01.txt", {1970, 1, 1}},
        {"log_2024_05_17", {1970, 1, 1}},  // nothing after the day
        {"log_2024_05_17.", {1970, 1, 1}},  // only one character after it
        {"x_2024_05_32_2024_06_01.txt", {2024, 6, 1}},
        {"wirebench_20241217_153000.txt", {1970, 1, 1}},
        {"", {1970, 1, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(date_from_file_name(c.name), c.date) << c.name;
}

TEST(FileParserTest, LineTimestamps) {
    const CivilDate epoch{};
    const CivilDate day{2024, 5, 17};
    // A date in the line replaces the default one. Fractions of two digits, a one-digit hour and a
    // "T" after the date are refused, while slashes, a comma before the fraction and extra spaces
    // are accepted.
    const struct {
        const char* line;
        CivilDate default_date;
        std::optional<std::int64_t> ts;
        const char* message;
    } cases[] = {
        {"12:00:00.000 x", epoch, 43'200'000, "x"},
        {"12:00:00,000 x", day, k20240517 + 12 * kHour, "x"},
        {"2024/05/17 08:00:00,250 IO-> Tank", epoch, 1715932800250, "IO-> Tank"},
        {"2024-05-17    08:00:00.250   msg", epoch, 1715932800250, "msg"},
        {"2024-05-17 08:00:00.250", epoch, 1715932800250, ""},
        {"2024-05-17 08:00:00.25", epoch, std::nullopt, ""},  // the time needs more than 11 bytes
        {"12:00:00.000", day, k20240517 + 12 * kHour, ""},
        {"12:00:00.00", day, std::nullopt, ""},
        {"12:00:00.12 x", day, std::nullopt, ""},
        {"1:00:00.000 x", day, std::nullopt, ""},
        {"2024-05-17T08:00:00.250 x", epoch, std::nullopt, ""},
        {"2024-13-17 08:00:00.000 x", epoch, std::nullopt, ""},
        {"99:99:99.999 x", epoch, to_epoch_ms(1970, 1, 1, 99, 99, 99, 999), "x"},  // no range check
    };
    for (const auto& c : cases) {
        // Fresh for each case, so no case inherits a day carried over from the one before.
        RollOver state;
        const auto got = parse_line_timestamp(c.line, c.default_date, state);
        ASSERT_EQ(got.has_value(), c.ts.has_value()) << c.line;
        if (!got) continue;
        EXPECT_EQ(got->timestamp_ms, *c.ts) << c.line;
        EXPECT_EQ(got->message, c.message) << c.line;
    }
}

// Feeds all lines through one RollOver, as read_timestamped_lines does for a whole text. The lines
// must have valid stamps, as the result is used without a test.
std::vector<std::int64_t> timestamps_of(const std::vector<const char*>& lines, CivilDate date) {
    RollOver state;
    std::vector<std::int64_t> out;
    for (const char* line : lines) out.push_back(parse_line_timestamp(line, date, state)->timestamp_ms);
    return out;
}

// A step back of nearly a day is what counts as midnight: 23:30 to 00:10 goes back 23 h 20 min and
// adds a day, and 23:50 to 00:05 goes back 23 h 45 min and adds another, giving 2 * kMsPerDay +
// 300'000 for the last line.
TEST(FileParserTest, MidnightRollOverCarriesTheDateForward) {
    using V = std::vector<std::int64_t>;
    EXPECT_EQ(timestamps_of({"23:59:59.900 a", "00:00:00.100 b"}, {2024, 5, 17}),
              (V{k20240517 + 86'399'900, k20240517 + kMsPerDay + 100}));
    // The third line is on the second day too, not only the first line after midnight.
    EXPECT_EQ(timestamps_of({"23:30:00.000 a", "00:10:00.000 b", "01:30:00.000 c", "23:50:00.000 d", "00:05:00.000 e"}, {}),
              (V{84'600'000, kMsPerDay + 600'000, kMsPerDay + 5'400'000, kMsPerDay + 85'800'000,
                 2 * kMsPerDay + 300'000}));
    // A line with its own date is taken as written and ends the carry.
    EXPECT_EQ(timestamps_of({"23:30:00.000 a", "00:10:00.000 b", "1970-01-01 05:00:00.000 c", "06:00:00.000 d"}, {}),
              (V{84'600'000, kMsPerDay + 600'000, 5 * kHour, 6 * kHour}));
    // Small steps back (less than 23 hours) are left alone.
    EXPECT_EQ(timestamps_of({"10:00:00.000 a", "09:00:00.000 b"}, {}), (V{10 * kHour, 9 * kHour}));
}

TEST(FileParserTest, IsoDateTimes) {
    // The offset is not applied: 08:00 with +02:00 gives the same time as 08:00 with Z, plus 123
    // ms cut from seven digits. Second 60 is accepted and runs into the next minute, and 30
    // February 2024 into 1 March, but hour 24 and minute 60 are refused.
    const struct {
        const char* text;
        std::optional<std::int64_t> ts;
    } cases[] = {
        {"2024-05-17T08:00:00.1234567+02:00", 1715932800123},
        {"  2024-05-17t08:00:00Z ", 1715932800000},
        {"2024-05-17 08:00:00,5", 1715932800500},
        {"2024-05-17 08:00:00.", 1715932800000},
        {"2024-05-17 08:00:60", 1715932860000},
        {"2024-02-30 00:00:00", to_epoch_ms(2024, 3, 1, 0, 0, 0, 0)},
        {"2024-05-17 24:00:00", std::nullopt},
        {"2024-05-17 08:60:00", std::nullopt},
        {"2024-05-17 08:00", std::nullopt},
        {"2024/05/17 08:00:00", std::nullopt},
        {"17.05.2024", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_iso_datetime(c.text), c.ts) << c.text;
}

TEST(FileParserTest, DigitsAndChanges) {
    EXPECT_EQ(parse_digits_u32("0"), 0u);
    EXPECT_EQ(parse_digits_u32("4294967295"), 4294967295u);
    // One above the largest 32-bit value, so it is refused rather than wrapped.
    EXPECT_EQ(parse_digits_u32("4294967296"), std::nullopt);
    EXPECT_EQ(parse_digits_u32(""), std::nullopt);
    EXPECT_EQ(parse_digits_u32("12a"), std::nullopt);
    EXPECT_EQ(parse_digits_u32("+1"), std::nullopt);

    // The name ends at a colon followed by a space and the first " -> " splits the values, so the
    // after value may hold another arrow. Empty values are allowed, an empty name is not.
    EXPECT_EQ(parse_change("Tank.Level: 3 -> 4"), (Change{"Tank.Level", "3", "4"}));
    EXPECT_EQ(parse_change(" A : b c -> d -> e"), (Change{"A", "b c", "d -> e"}));
    EXPECT_EQ(parse_change("A:  -> "), (Change{"A", "", ""}));
    EXPECT_EQ(parse_change(": 1 -> 2"), std::nullopt);
    EXPECT_EQ(parse_change("A: 4"), std::nullopt);
    EXPECT_EQ(parse_change("A:1 -> 2"), std::nullopt);
}

TEST(FileParserTest, OwnLines) {
    const char* content =
        "# WireBench log\n"
        "2024/05/17 08:00:00,250 IO-> Tank.Level: 3 -> 4\n"
        "2024-05-17 08:00:00.250 IO-> Tank.Level: 4\n"
        "2024-05-17 08:00:00.250 JSON: [1,2]\n"
        "2024-05-17T08:00:00.250 x\n"
        "  2024-05-17 08:00:01.000 IO<- Valve: 0 -> 1  \r\n"
        "2024-05-17 08:00:02.000 Mode: Auto -> Manual\n"
        "2024-05-17 08:00:03.000 Connected to plc1:502\n"
        "\n";
    const auto entries = read_own_lines(content, {}, 7);
    using T = LogEntryType;
    using O = std::optional<std::string>;
    const struct {
        std::uint32_t line;
        std::int64_t ts;
        T type;
        O variable, before, after;
        const char* raw;
    } expected[] = {
        {2, 1715932800250, T::IoRead, "Tank.Level", "3", "4", "2024/05/17 08:00:00,250 IO-> Tank.Level: 3 -> 4"},
        {3, 1715932800250, T::System, {}, {}, {}, "2024-05-17 08:00:00.250 IO-> Tank.Level: 4"},
        {4, 1715932800250, T::Event, "JSON", {}, "[1,2]", "2024-05-17 08:00:00.250 JSON: [1,2]"},
        {6, 1715932801000, T::IoWrite, "Valve", "0", "1", "2024-05-17 08:00:01.000 IO<- Valve: 0 -> 1"},
        {7, 1715932802000, T::StateChange, "Mode", "Auto", "Manual", "2024-05-17 08:00:02.000 Mode: Auto -> Manual"},
        {8, 1715932803000, T::Event, {}, {}, {}, "2024-05-17 08:00:03.000 Connected to plc1:502"},
    };
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const auto& x = expected[i];
        EXPECT_EQ(e.source_line, x.line) << i;
        EXPECT_EQ(e.timestamp_ms, x.ts) << i;
        EXPECT_EQ(e.entry_type, x.type) << i;
        EXPECT_EQ(e.variable, x.variable) << i;
        EXPECT_EQ(e.before_value, x.before) << i;
        EXPECT_EQ(e.after_value, x.after) << i;
        EXPECT_EQ(e.raw_text, x.raw) << i;
        EXPECT_EQ(e.source_id, 7u);
        EXPECT_FALSE(e.mark);
        if (i > 0) {
            EXPECT_GT(e.id, entries[i - 1].id);
        }
    }
}

TEST(FileParserTest, ReaderIsChosenByName) {
    // Each reader makes something different of this text.
    const char* content =
        "2024-05-17 08:00:00.000 IO-> A: 1 -> 2\n"
        "Timestamp: 2024-05-17 08:00:00\n"
        "Title: T\n"
        "Message: m\n";
    enum class Reader { Own, ServiceHost, Property, Block, Xml };
    const auto reader_of = [&](const char* name) {
        const auto entries = parse_log_entries(name, content, 3);
        if (entries.empty()) return Reader::Xml;
        const auto& e = entries.front();
        if (e.entry_type == LogEntryType::IoRead) return Reader::Own;
        if (e.entry_type == LogEntryType::StateChange) return Reader::Property;
        return e.source_line == 1u ? Reader::ServiceHost : Reader::Block;
    };
    // Near misses stand beside the matches: a "g" among the hexadecimal digits or a missing "-0"
    // sends the name to the block reader, where the names here that fit nothing else end up. The
    // XML extension matches in mixed case too.
    const struct {
        const char* name;
        Reader reader;
    } cases[] = {
        {"values.xml", Reader::Xml},
        {"VALUES.XmL", Reader::Xml},
        {"Tav.Vek.Tirvane.BL.SH.log", Reader::ServiceHost},
        {"Tav.Vek.Orsavelquint.BL.SH.log", Reader::Property},
        {"Other.BL.SH.log", Reader::Block},
        {"x.DA.SH.txt", Reader::Block},
        {"run.tav.vek.tirvane.bl.sh", Reader::Block},
        {"wirebench_20241217_153000.txt", Reader::Own},
        {"0123abcd-89AB-cdef-0123-456789abcdef.log", Reader::Own},
        {"0123abcd-89AB-cdef-0123-456789abcdeg.log", Reader::Block},
        {"VekDrv_1.log", Reader::Own},
        {"K7R_x.log", Reader::Own},
        {"wirebench-4242-0.log", Reader::Own},  // the live log's own file
        {"wirebench-4242.log", Reader::Block},
        {"a_b.log", Reader::Block},
        {"notes.txt", Reader::Block},
    };
    for (const auto& c : cases) EXPECT_EQ(reader_of(c.name), c.reader) << c.name;
}

// A load that reads nothing says why, in terms of what the user can do about it.
TEST(FileParserTest, NothingReadSaysWhy) {
    // Text of white space alone counts as empty. The last two cases name the reader that the file
    // name chose, since the text gives no better hint.
    const struct {
        const char* name;
        const char* content;
        const char* why;
    } cases[] = {
        {"notes.txt", "", "the file is empty"},
        {"notes.txt", " \r\n\t\n", "the file is empty"},
        {"log-1.txt", "08:00:00.250 IO-> A: 1 -> 2\n08:00:01.000 IO<- B: 0 -> 1 [WARN]",
         "no line has a date, so an export cannot be loaded back (an export leaves the date out); load the live "
         "log file instead"},
        {"saved.log", "2024-05-17 08:00:00.250 IO-> A: 1 -> 2\n",
         "its lines look like the program's log lines, but its name chose the reader of a block log; name the file "
         "like wirebench_20240517_080000.txt to read them"},
        {"wirebench_20240517_080000.txt", "# WireBench log\nno time here\n",
         "no line starts with a time of day (HH:MM:SS.mmm) as the program's log lines do"},
        {"values.xml", "<root/>", "nothing in it has the form of a value file (XML), the reader its name chose"},
        {"Other.BL.SH.log", "hello\n", "nothing in it has the form of a block log, the reader its name chose"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(parse_log_entries(c.name, c.content, 2).empty()) << c.name;
        // why_nothing_read and parse_readable_log_source must give the same sentence, with the
        // file name in front.
        const std::string why = fmt::format("nothing read from {}: {}", c.name, c.why);
        EXPECT_EQ(why_nothing_read(c.name, c.content), why) << c.name;
        EXPECT_EQ(parse_readable_log_source(c.name, c.content, 2).error(), why) << c.name;
    }
    // What reads keeps reading; a file on disk is refused the same way.
    EXPECT_TRUE(parse_readable_log_source("run_2024_05_17.log", "08:00:00.000 a\n", 2));
    TempDir dir;
    // Neither the line nor the name has a date. The message below shows the bare file name, not
    // the directory.
    const auto exported = dir.write("log-1.txt", "08:00:00.250 IO-> A: 1 -> 2\n");
    EXPECT_EQ(load_readable_log_file(exported.string(), 2).error(),
              "nothing read from log-1.txt: no line has a date, so an export cannot be loaded back (an export leaves "
              "the date out); load the live log file instead");
    const auto readable = load_readable_log_file(testing::data_file("run_2024_05_17.log"), 3);
    ASSERT_TRUE(readable) << readable.error();
    EXPECT_EQ(readable->path, testing::data_file("run_2024_05_17.log"));
    EXPECT_EQ(readable->entries.size(), 3u);
}

TEST(FileParserTest, LoadsAFileFromDisk) {
    const std::string path = testing::data_file("run_2024_05_17.log");
    const auto source = load_log_file(path, 12);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->name, "run_2024_05_17.log");
    EXPECT_EQ(source->path, path);
    EXPECT_EQ(source->id, 12u);
    EXPECT_EQ(source->variable_names, (std::set<std::string>{"Pump.Speed", "Valve.Open"}));
    ASSERT_EQ(source->entries.size(), 3u);
    // The day comes from the file name, and the second and third entries lie past midnight, on the
    // 18th.
    EXPECT_EQ(source->entries[0].timestamp_ms, k20240517 + 86'399'900);
    EXPECT_EQ(source->entries[1].timestamp_ms, k20240517 + kMsPerDay + 100);
    EXPECT_EQ(source->entries[2].timestamp_ms, k20240517 + kMsPerDay + 30 * 60'000);
    EXPECT_EQ(source->entries[2].entry_type, LogEntryType::IoWrite);
    EXPECT_EQ(source->entries[2].after_value, "true");
    EXPECT_EQ(source->entries[2].source_line, 5u);
    EXPECT_EQ(source->entries[2].raw_text, "00:30:00.000 IO<- Valve.Open: false -> true");
}

TEST(FileParserTest, RefusesUnreadableFiles) {
    TempDir dir;
    // E9 opens a three-byte sequence in UTF-8, but a line break follows, so the file is not valid
    // text and is refused as a whole.
    const auto bad = dir.write("bad_2024_05_17.log", "12:00:00.000 caf\xE9\n");
    EXPECT_EQ(load_log_file(bad.string(), 2).error(),
              "cannot read " + bad.string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(load_log_file(dir.path().string(), 2).error(), "cannot read " + dir.path().string() + ": Is a directory");
    const auto missing = (dir.path() / "missing.log").string();
    EXPECT_EQ(load_log_file(missing, 2).error(), "cannot read " + missing + ": No such file or directory");

    // Unlike parse_readable_log_source, this one accepts text that gives no entries; with no file
    // behind it, the path is the name.
    const LogFileSource empty = parse_log_source("notes.txt", "", 4);
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_EQ(empty.name, "notes.txt");
    EXPECT_EQ(empty.path, "notes.txt");
}

}  // namespace
}  // namespace wb::log
