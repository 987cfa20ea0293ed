/*
 * Checks the log readers against sample files and short inline texts. For a sample file, load runs
 * it through load_log_file and expect_entries compares the result, in order, with a table written
 * out in the test. Inline texts go straight to a single reader or parser and cover edge cases such
 * as broken XML or an empty item. The change patterns are also tested one by one, apart from the
 * reader that applies them to whole log lines.
 */
#include "wirebench/log/vendor_readers.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "change_patterns.hpp"
#include "test_util.hpp"
#include "wirebench/log/file_parser.hpp"

namespace wb::log {
namespace {

// Expected times are written as offsets from this instant in milliseconds, so k0800 - 3600 * kSec
// is 07:00:00 on the same day.
constexpr std::int64_t k0800 = 1715932800000;  // 2024-05-17 08:00:00 UTC
constexpr std::int64_t kSec = 1000;

using O = std::optional<std::string>;

// One expected entry. In the optional fields {} demands that the entry has no value at all, while
// "" demands a value that is present but empty; the two do not compare equal.
struct Expected {
    std::int64_t ts;
    LogEntryType type;
    O variable, before, after;
    std::string raw;
    // Stays empty for the value file, whose entries carry no line number; the log readers must
    // report the line, counted from 1.
    std::optional<std::uint32_t> line;
};

// Compares position by position, so the order of the entries is part of the expectation. The id is
// not in the table because only its being nonzero matters here.
void expect_entries(const std::vector<LogEntry>& got, const std::vector<Expected>& want, std::uint32_t source_id) {
    // The fatal check leaves this helper on a size mismatch, which keeps the loop from indexing
    // past the shorter list. The calling test still goes on.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].timestamp_ms, want[i].ts) << i;
        EXPECT_EQ(got[i].entry_type, want[i].type) << i;
        EXPECT_EQ(got[i].variable, want[i].variable) << i;
        EXPECT_EQ(got[i].before_value, want[i].before) << i;
        EXPECT_EQ(got[i].after_value, want[i].after) << i;
        EXPECT_EQ(got[i].raw_text, want[i].raw) << i;
        EXPECT_EQ(got[i].source_line, want[i].line) << i;
        EXPECT_EQ(got[i].source_id, source_id) << i;
        EXPECT_NE(got[i].id, 0u) << i;
        EXPECT_FALSE(got[i].mark) << i;
    }
}

// A failed load is recorded with its error text and yields an empty list, so the caller's size
// check fails too instead of a missing result being dereferenced.
std::vector<LogEntry> load(const std::string& name, std::uint32_t source_id) {
    auto source = load_log_file(testing::data_file(name), source_id);
    EXPECT_TRUE(source) << source.error();
    return source ? source->entries : std::vector<LogEntry>{};
}

TEST(VendorReadersTest, ValueFile) {
    using T = LogEntryType;
    const auto entries = load("values.xml", 21);
    // The before value is tracked per variable: Pump goes from off to on although a Tank.Level
    // entry lies between, and the first entry of each variable has none. The last row has an empty
    // after value, which must not turn into a missing one.
    expect_entries(entries,
                   {
                       {k0800 - 60 * kSec, T::IoRead, "Pump", {}, "off", "Pump: off", {}},
                       {k0800 + 1 * kSec, T::IoRead, "Tank.Level", {}, "4", "Tank.Level: 4", {}},
                       {k0800 + 1 * kSec, T::IoRead, "Pump", "off", "on", "Pump: on", {}},
                       {k0800 + 2 * kSec, T::IoRead, "Tank.Level", "4", "5", "Tank.Level: 5", {}},
                       {k0800 + 3 * kSec, T::IoRead, "Tank.Level", "5", "", "Tank.Level: ", {}},
                   },
                   21);
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_GT(entries[i].id, entries[i - 1].id);  // taken in time order

    // Text that is cut off or empty gives no entries rather than an error.
    EXPECT_TRUE(read_value_xml("<a><TagData>", 1).empty());
    EXPECT_TRUE(read_value_xml("", 1).empty());
    // The root itself may be the TagData.
    EXPECT_EQ(read_value_xml("<TagData><Designation>X</Designation><valueEntries><ValueEntry>"
                             "<Time>2024-05-17 08:00:00</Time><Value>1</Value></ValueEntry></valueEntries></TagData>",
                             1)
                  .size(),
              1u);
}

TEST(VendorReadersTest, EveryChangePatternOnASampleMessage) {
    // Mostly the after value is the keyword that opens the message. Patterns 4, 8, 25 and 30 take
    // it from the message instead, as in "Cell Mode: Cell3:Auto:rest", which gives Auto, and only
    // pattern 25 also fills in a before value.
    const struct {
        std::size_t index;  // list position, counted from 1
        const char* message;
        O item, before, after;
    } cases[] = {
        {1, "Allocate: Station::Pos1:Ok", "Station::Pos1", {}, "Allocate"},
        {2, "Allocated: Rack7", "Rack7", {}, "Allocated"},
        {3, "Allocating: :Rack7", "Rack7", {}, "Allocating"},
        {4, "Allocation:Error:: Rack7::more", "Rack7", {}, "Error"},
        {5, "Already moving: Arm2", "Arm2", {}, "Already moving"},
        {6, "Bypassing Results event: S1", "S1", {}, "Bypassing Results event"},
        {7, "Bypassing Validated event: S1", "S1", {}, "Bypassing Validated event"},
        {8, "Cell Mode: Cell3:Auto:rest", "Cell3", {}, "Auto"},
        {9, "Creating Dispose: Tube4", "Tube4", {}, "Creating Dispose"},
        {10, "Creating Supply: Tube4", "Tube4", {}, "Creating Supply"},
        {11, "Deallocate: Rack:Pos2:", "Rack:Pos2", {}, "Deallocate"},
        {12, "Execute: Job5:", "Job5", {}, "Execute"},
        {13, "Executed: Job5", "Job5", {}, "Executed"},
        {14, "Executing: Job5", "Job5", {}, "Executing"},
        {15, "FunctionNotReady: Pump1", "Pump1", {}, "FunctionNotReady"},
        {16, "Load: Rack:Pos3:", "Rack:Pos3", {}, "Load"},
        {17, "LoadStarted: Rack:Pos3:", "Rack:Pos3", {}, "LoadStarted"},
        {18, "LoadStartedBusy: Rack9:Sequence 4", "Rack9", {}, "LoadStartedBusy"},
        {19, "Lock: Door1", "Door1", {}, "Lock"},
        {20, "LockLoad: Rack1:", "Rack1", {}, "LockLoad"},
        {21, "LockLoadBusy: Rack1:Sequence", "Rack1", {}, "LockLoadBusy"},
        {22, "LockPos: P7", "P7", {}, "LockPos"},
        {23, "LockUnload: Rack1:", "Rack1", {}, "LockUnload"},
        {24, "LockUnloadBusy: Rack1:Sequence", "Rack1", {}, "LockUnloadBusy"},
        {25, "NewContainerType: Rack1: A->B", "Rack1", "A", "B"},
        {26, "PositionCommand: Arm1::go", "Arm1", {}, "PositionCommand"},
        {27, "PositionReady: Arm1", "Arm1", {}, "PositionReady"},
        {28, "Remove: Tube2", "Tube2", {}, "Remove"},
        {29, "Removing Recipe (12): Recipe7", "Recipe7", {}, "Removing Recipe"},
        {30, "RequestReady: Station2:Yes", "Station2", {}, "Yes"},
        {31, "Restart: Loader", "Loader", {}, "Restart"},
        {32, "ResumePrep: Batch3 :", "Batch3", {}, "ResumePrep"},
        {33, "Unlock: (4) Door1", "Door1", {}, "Unlock"},
        {34, "Unload: Rack1:", "Rack1", {}, "Unload"},
        {35, "UnLoadStarted: Rack:Pos1:x:", "Rack:Pos1", {}, "UnLoadStarted"},
        {36, "UnLoadStartedBusy: Rack1:Sequence", "Rack1", {}, "UnLoadStartedBusy"},
    };
    // Ties the table to the pattern count, so a pattern added without a sample message fails here.
    ASSERT_EQ(std::size(cases), kChangePatternCount);
    for (const auto& c : cases) {
        // Each pattern is tried alone by its index from 0, hence the minus 1. Going through the
        // whole list could hide a broken pattern behind another one that matches the same message.
        const auto m = match_change_pattern(c.index - 1, c.message);
        ASSERT_TRUE(m) << "pattern " << c.index << " did not match " << c.message;
        EXPECT_EQ(*m, (PatternMatch{c.item, c.before, c.after})) << "pattern " << c.index;
    }
    EXPECT_FALSE(match_change_pattern(0, "allocate: a::b:Ok"));  // case-sensitive
    EXPECT_FALSE(match_change_patterns("Heartbeat from service"));
}

TEST(VendorReadersTest, NamedGroupsAreRewritten) {
    // Named groups gain the P: (?<item> becomes (?P<item>.
    EXPECT_EQ(rewrite_named_groups("(?<item>.*):(?<after>x)"), "(?P<item>.*):(?P<after>x)");
    // Nothing may change here: the first group already has its P, (?<= and (?<! are lookbehinds,
    // and the last parenthesis is escaped and so opens no group.
    EXPECT_EQ(rewrite_named_groups("(?P<item>a)(?<=b)(?<!c)\\(?<d>"), "(?P<item>a)(?<=b)(?<!c)\\(?<d>");
}

TEST(VendorReadersTest, ServiceHostLog) {
    using T = LogEntryType;
    // Lines that show only a time must still land on 17 May 2024, the date in the file name. The
    // item Station::Pos1 is expected as Station:Pos1, although the pattern itself keeps the double
    // colon, so the reader has to collapse it.
    expect_entries(load("Tav.Vek.Tirvane.BL.SH_2024_05_17.log", 22),
                   {
                       {k0800, T::StateChange, "Station:Pos1", {}, "Allocate", "08:00:00.000   Allocate: Station::Pos1:Ok", 1},
                       {k0800 + kSec, T::StateChange, "Rack1", "A", "B",
                        "2024-05-17 08:00:01.000 NewContainerType: Rack1: A->B", 3},
                       // Patterns 12 and 13 both match; the later one decides.
                       {k0800 + 2 * kSec, T::StateChange, "B", {}, "Executed", "08:00:02.000 Execute: A: Executed: B", 4},
                       {k0800 + 3 * kSec, T::Event, {}, {}, {}, "08:00:03.000 Heartbeat from service", 6},
                   },
                   22);
    // An empty item is no change.
    const auto empty = read_service_host_log("08:00:00.000 Lock: ", {}, 1);
    // The line is kept as a plain event, not dropped. The size is asserted first because entry 0
    // is read next.
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].entry_type, LogEntryType::Event);
}

TEST(VendorReadersTest, PropertyLog) {
    using T = LogEntryType;
    expect_entries(load("Tav.Vek.Orsavelquint.BL.SH.log", 23),
                   {
                       {k0800 - 3600 * kSec, T::StateChange, "Valve", {}, "open", "Valve -> open", 13},
                       {k0800 + kSec, T::StateChange, "Pump", {}, "started", "Pump -> started", 4},
                       {k0800 + kSec, T::StateChange, "Pump: Speed", {}, "12", "Pump: Speed -> 12", 6},
                       // Inside the list a "Timestamp:" line is just another key.
                       {k0800 + kSec, T::StateChange, "Pump: Timestamp: 2024-05-17 09:00:00", {}, "not a time line here",
                        "Pump: Timestamp: 2024-05-17 09:00:00 -> not a time line here", 7},
                       {k0800 + kSec, T::StateChange, "Pump: Mode", {}, "Auto", "Pump: Mode -> Auto", 9},
                   },
                   23);
}

TEST(VendorReadersTest, BlockLog) {
    using T = LogEntryType;
    expect_entries(load("Other.BL.SH.log", 24),
                   {
                       {k0800 - 3600 * kSec + 500, T::StateChange, "Foo.Error", {}, "broken", "Foo.Error: broken", 5},
                       {k0800, T::Event, {}, {}, {}, "first", 2},
                   },
                   24);

    // An exception block with a type but no message still makes an entry: the after value is
    // present and empty, and the raw text ends after the colon and space. The source line is the
    // 40 passed in, not a position within the block.
    const std::vector<std::string_view> no_message = {"Timestamp: 2024-05-17 08:00:00", "An exception of type Y",
                                                      "  Type : Bar.Fault"};
    const auto e = parse_log_block(no_message, 40, 5);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->raw_text, "Bar.Fault: ");
    EXPECT_EQ(e->after_value, "");
    EXPECT_EQ(e->source_line, 40u);
}

}  // namespace
}  // namespace wb::log
