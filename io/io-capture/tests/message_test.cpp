/*
 * Checks how a received message becomes a table and then a grid of cells, for each capture format.
 * The grid_of helper compiles the split pattern, parses the text and builds the grid, and cells_of
 * turns that grid into a map which can be compared with a literal. Other tests look at the line
 * break handling and at the table itself, including the retreat to raw text for JSON that would
 * grow too large when flattened.
 */
#include "message.hpp"

#include <gtest/gtest.h>

#include <map>

namespace wb::io::capture {
namespace {

using Cells = std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>;

// Lists only the cells that exist, so a missing cell has no entry while an empty one maps to "". A
// short CSV row and a blank TSV line differ in just this way.
Cells cells_of(const CaptureGrid& g) {
    Cells out;
    for (std::uint32_t r = 0; r < g.rows.size(); ++r) {
        for (std::uint32_t c = 0; c < g.rows[r].size(); ++c) {
            if (g.rows[r][c]) out[{r, c}] = *g.rows[r][c];
        }
    }
    return out;
}

// The default split pattern is set for all formats, but matters for RegExSplit alone: the CSV
// cases carry it too and still split at commas.
CaptureSettings settings_for(CaptureFormat format, bool header = false, std::string split = ";") {
    CaptureSettings s;
    s.format = format;
    s.has_column_names = header;
    s.split_regex = std::move(split);
    return s;
}

CaptureGrid grid_of(std::string_view text, const CaptureSettings& s) {
    std::optional<Regex> split;
    // A pattern that does not compile leaves split empty and parse_message gets a null pointer;
    // the case with the pattern "(" relies on this to be read as raw text.
    if (auto re = Regex::compile(s.split_regex)) split = std::move(*re);
    return build_grid(parse_message(text, s, split ? &*split : nullptr));
}

TEST(CaptureMessageTest, NormalizesEveryLineBreakToLf) {
    // The literal is broken after \x1E because the following d is a hex digit and would otherwise
    // become part of the escape.
    EXPECT_EQ(normalize_line_breaks("a\r\nb\rc\x1E" "d\n"), "a\nb\nc\nd\n");
    // Read from the left this is CR, CR LF, LF and CR, so five characters give four line breaks: a
    // CR LF pair counts once.
    EXPECT_EQ(normalize_line_breaks("\r\r\n\n\r"), "\n\n\n\n");
    EXPECT_EQ(normalize_line_breaks("none"), "none");
}

TEST(CaptureMessageTest, FormatsBuildTheirGrids) {
    using F = CaptureFormat;
    // The row and column counts are checked beside the cells because the map cannot show an empty
    // row: "abc\n\nx" has 3 rows, but no cell in row 1.
    struct Case {
        const char* name;
        CaptureSettings settings;
        std::string text;
        Cells cells;
        std::uint32_t rows;
        std::uint32_t cols;
    };
    // Raw formats give one cell per character, not per byte. Without a header the first CSV row
    // sets the width, so the 5 in "3,4,5" is dropped after a row of two. A repeated column name
    // shows the first value in both columns. JSON becomes rows of path, type and value under a
    // header row, with the root named "o" and names in byte order, so "B" comes before "b". A null
    // has an empty value cell, and an empty object or array adds no row.
    const Case cases[] = {
        {"raw lines by CR LF", settings_for(F::RawText), "ab\r\ncd",
         {{{0, 0}, "a"}, {{0, 1}, "b"}, {{1, 0}, "c"}, {{1, 1}, "d"}}, 2, 2},
        {"raw empty line keeps its row", settings_for(F::RawText), "abc\n\nx",
         {{{0, 0}, "a"}, {{0, 1}, "b"}, {{0, 2}, "c"}, {{2, 0}, "x"}}, 3, 3},
        {"raw trailing empty line adds no row", settings_for(F::RawText), "abc\n",
         {{{0, 0}, "a"}, {{0, 1}, "b"}, {{0, 2}, "c"}}, 1, 3},
        {"raw lone CR and record separator", settings_for(F::RawText), "a\rb\x1E" "c",
         {{{0, 0}, "a"}, {{1, 0}, "b"}, {{2, 0}, "c"}}, 3, 1},
        {"raw cells are characters, untrimmed", settings_for(F::RawText), " \xC3\xA9\xE2\x82\xAC",
         {{{0, 0}, " "}, {{0, 1}, "\xC3\xA9"}, {{0, 2}, "\xE2\x82\xAC"}}, 1, 3},
        {"raw empty message", settings_for(F::RawText), "", {}, 0, 0},
        {"xml as raw", settings_for(F::Xml), "<a/>\r\nb",
         {{{0, 0}, "<"}, {{0, 1}, "a"}, {{0, 2}, "/"}, {{0, 3}, ">"}, {{1, 0}, "b"}}, 2, 4},
        {"ini as raw", settings_for(F::Ini), "k=v", {{{0, 0}, "k"}, {{0, 1}, "="}, {{0, 2}, "v"}}, 1, 3},
        {"yaml as raw", settings_for(F::Yaml), "a: 1\n", {{{0, 0}, "a"}, {{0, 1}, ":"}, {{0, 2}, " "}, {{0, 3}, "1"}}, 1, 4},
        {"csv without header drops cells past the first row's", settings_for(F::Csv), "1, 2\n3,4,5",
         {{{0, 0}, "1"}, {{0, 1}, "2"}, {{1, 0}, "3"}, {{1, 1}, "4"}}, 2, 2},
        {"csv short row has fewer cells", settings_for(F::Csv), "1,2,3\n4",
         {{{0, 0}, "1"}, {{0, 1}, "2"}, {{0, 2}, "3"}, {{1, 0}, "4"}}, 2, 3},
        {"csv with header", settings_for(F::Csv, true), "a,b\n1,2",
         {{{0, 0}, "a"}, {{0, 1}, "b"}, {{1, 0}, "1"}, {{1, 1}, "2"}}, 2, 2},
        {"csv header only", settings_for(F::Csv, true), "a,b\n", {{{0, 0}, "a"}, {{0, 1}, "b"}}, 1, 2},
        {"csv repeated column name", settings_for(F::Csv, true), "a,a\n1,2",
         {{{0, 0}, "a"}, {{0, 1}, "a"}, {{1, 0}, "1"}, {{1, 1}, "1"}}, 2, 2},
        {"csv skips empty lines, not quoted commas", settings_for(F::Csv), "\n\"x,y\"\r\n\r\n",
         {{{0, 0}, "\"x"}, {{0, 1}, "y\""}}, 1, 2},
        {"csv lone CR and record separator", settings_for(F::Csv), "1,2\r3,4\x1E" "5,6",
         {{{0, 0}, "1"}, {{0, 1}, "2"}, {{1, 0}, "3"}, {{1, 1}, "4"}, {{2, 0}, "5"}, {{2, 1}, "6"}}, 3, 2},
        {"tsv blank line gives one empty cell", settings_for(F::Tsv), "x\t y \n\n   ",
         {{{0, 0}, "x"}, {{0, 1}, "y"}, {{1, 0}, ""}}, 2, 2},
        {"regex split", settings_for(F::RegExSplit, false, R"(\s*;\s*)"), "x ; y", {{{0, 0}, "x"}, {{0, 1}, "y"}}, 1, 2},
        {"regex split at the start gives an empty first cell", settings_for(F::RegExSplit), ";a;b",
         {{{0, 0}, ""}, {{0, 1}, "a"}, {{0, 2}, "b"}}, 1, 3},
        {"regex split with header", settings_for(F::RegExSplit, true, "[|]"), "k|v\nspeed | 12",
         {{{0, 0}, "k"}, {{0, 1}, "v"}, {{1, 0}, "speed"}, {{1, 1}, "12"}}, 2, 2},
        {"regex split invalid pattern is raw", settings_for(F::RegExSplit, false, "("), "a;b",
         {{{0, 0}, "a"}, {{0, 1}, ";"}, {{0, 2}, "b"}}, 1, 3},
        {"json flattened in name order", settings_for(F::Json), R"( {"b": [1, true], "a": null} )",
         {{{0, 0}, "Path"}, {{0, 1}, "Type"}, {{0, 2}, "Value"},
          {{1, 0}, "o.a"}, {{1, 1}, "Null"}, {{1, 2}, ""},
          {{2, 0}, "o.b[0]"}, {{2, 1}, "Number"}, {{2, 2}, "1"},
          {{3, 0}, "o.b[1]"}, {{3, 1}, "Boolean"}, {{3, 2}, "true"}}, 4, 3},
        {"json strings, reals, byte order of names", settings_for(F::Json), R"({"b": "q\"\u00e9", "B": 1.5, "e": {}})",
         {{{0, 0}, "Path"}, {{0, 1}, "Type"}, {{0, 2}, "Value"},
          {{1, 0}, "o.B"}, {{1, 1}, "Number"}, {{1, 2}, "1.5"},
          {{2, 0}, "o.b"}, {{2, 1}, "String"}, {{2, 2}, "q\"\xC3\xA9"}}, 3, 3},
        {"json empty array is an empty grid", settings_for(F::Json), "[]", {}, 0, 0},
        {"json scalar root", settings_for(F::Json), "42",
         {{{0, 0}, "Path"}, {{0, 1}, "Type"}, {{0, 2}, "Value"}, {{1, 0}, "o"}, {{1, 1}, "Number"}, {{1, 2}, "42"}}, 2, 3},
        {"json with trailing text is raw", settings_for(F::Json), R"({"a":1}x)",
         {{{0, 0}, "{"}, {{0, 1}, "\""}, {{0, 2}, "a"}, {{0, 3}, "\""}, {{0, 4}, ":"}, {{0, 5}, "1"}, {{0, 6}, "}"},
          {{0, 7}, "x"}}, 1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case goes through both parsing and grid building, so a failure here may come from
        // either step.
        const CaptureGrid g = grid_of(c.text, c.settings);
        EXPECT_EQ(cells_of(g), c.cells);
        EXPECT_EQ(g.row_count, c.rows);
        EXPECT_EQ(g.col_count, c.cols);
    }
}

// Looks at the table before the grid is built, where the header and the data are still apart.
TEST(CaptureMessageTest, TableKeepsTheMessageAsReceived) {
    const MessageTable t = parse_message("a,b\r\n1,2", settings_for(CaptureFormat::Csv, true), nullptr);
    // The text keeps its CR LF, although the rows are made from separated lines.
    EXPECT_EQ(t.text, "a,b\r\n1,2");
    EXPECT_TRUE(t.has_column_names);
    EXPECT_EQ(t.columns, (std::vector<std::string>{"a", "b"}));
    // The header line is held in columns and not counted as a row; in the grid it comes back as
    // row 0.
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0], (MessageTable::Row{{"a", "1"}, {"b", "2"}}));
}

TEST(CaptureMessageTest, JsonWhosePathsWouldExplodeIsReadAsRawText) {
    // A short document whose long name is repeated in the path of every element.
    std::string doc = "{\"" + std::string(2000, 'k') + "\": [0";
    // Adds 3000 elements to the first one. Flattened, the 2000-character name would stand in 3001
    // paths, about 6 million characters from a document of some 8000.
    for (int i = 0; i < 3000; ++i) doc += ",0";
    doc += "]}";
    const MessageTable t = parse_message(doc, settings_for(CaptureFormat::Json), nullptr);
    // Flattened JSON has column names, so their absence shows that the raw reading was chosen.
    EXPECT_FALSE(t.has_column_names);
    ASSERT_EQ(t.rows.size(), 1u);
    // The document is one line of ASCII, so as raw text it is a single row with one cell per byte.
    EXPECT_EQ(t.rows[0].size(), doc.size());
}

}  // namespace
}  // namespace wb::io::capture
