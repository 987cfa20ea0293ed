/*
 * Checks the search for a typed value in captured memory. The query text is turned into candidate
 * values, each decoder encodes those it can, and the resulting byte patterns are compared with the
 * memory blocks. Hits come back ordered, without repeats and limited in number, and the tests
 * compare them as short lines of text.
 */
#include "typed_value_cases.hpp"
#include "wirebench/core/value_search.hpp"

namespace wb {
namespace {

using namespace testcases;

MemoryArea area(std::string key, std::vector<std::pair<std::uint64_t, const char*>> blocks) {
    MemoryArea a;
    a.key = std::move(key);
    for (auto& [offset, bytes] : blocks) a.blocks.push_back(MemoryBlock{offset, hex(bytes)});
    return a;
}

// Gives "key@offset decoder length" for each hit, so that a failed comparison shows the whole list
// at once.
std::vector<std::string> describe(const std::vector<MemoryHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits)
        out.push_back(h.key + "@" + std::to_string(h.offset) + " " + h.decoder_id + " " + std::to_string(h.length));
    return out;
}

using Lines = std::vector<std::string>;

TEST(ValueSearchTest, TextIsFoundOnlyWithItsTerminator) {
    // The character "1" (31) occurs at 100 and 103. Only the first is followed by 00, so it alone
    // matches, with a length of 2 that includes the terminator.
    std::vector<MemoryArea> areas = {area("DB1", {{100, "31 00 77 31 77"}})};
    EXPECT_EQ(describe(find_value_in_memory(areas, "1")), Lines{"DB1@100 UTF-8 2"});
}

TEST(ValueSearchTest, EqualEncodingsOfOneTypeGiveOneHitInNameOrder) {
    // "1" as Text, Int and Float: Int16 LittleEndian makes 01 00 from all three.
    std::vector<MemoryArea> areas = {area("A", {{0, "01 00"}})};
    EXPECT_EQ(describe(find_value_in_memory(areas, "1")),
              (Lines{"A@0 BCD 8 1", "A@0 Bool 1", "A@0 Bytes 1", "A@0 DEC 1", "A@0 HEX 1",
                     "A@0 Int16 LittleEndian 2", "A@0 Int8 1", "A@0 UInt16 LittleEndian 2", "A@0 UInt8 1",
                     "A@0 VLQ 1"}));
}

// The query is trimmed and its case ignored. Truth also encodes as 01 in the 8-bit integer types,
// hence their hits beside Bool.
TEST(ValueSearchTest, BooleanQueryAddsABoolCandidate) {
    std::vector<MemoryArea> areas = {area("A", {{0, "01"}})};
    EXPECT_EQ(describe(find_value_in_memory(areas, " TRUE ")), (Lines{"A@0 Bool 1", "A@0 Int8 1", "A@0 UInt8 1"}));
}

TEST(ValueSearchTest, AWordThatIsNoValueFindsNothing) {
    // Clear and set bits everywhere: a word must not be taken as a truth value of a Bool.
    std::vector<MemoryArea> areas = {area("A", {{0, "00 01 00 01"}})};
    for (const char* q : {"pump", "nothing-like-this", "on", "yes"}) EXPECT_EQ(describe(find_value_in_memory(areas, q)), Lines{}) << q;
    // The words a Bool is written as still find it.
    auto lines = describe(find_value_in_memory(areas, "false"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "A@0 Bool 1"), lines.end());
}

TEST(ValueSearchTest, RadixLiteralsAreTextOnly) {
    // Integer types read the literal themselves; Logix STRING would have found "16" had the
    // query also been an Int candidate.
    std::vector<MemoryArea> areas = {area("A", {{0, "10 00"}, {8, "02 00 00 00 31 36"}})};
    auto lines = describe(find_value_in_memory(areas, "0x10"));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "A@0 Int16 LittleEndian 2"), lines.end());
    for (const auto& l : lines) EXPECT_EQ(l.find("Logix"), std::string::npos) << l;
}

// Hits sort by offset first, then by decoder name, and only then by the order of the areas: B at 0
// comes before everything at 10, and there A and C alternate for each decoder.
TEST(ValueSearchTest, HitsAreOrderedByOffsetAcrossAreasAndKeepAreaOrderOnTies) {
    std::vector<MemoryArea> areas = {area("A", {{10, "85"}}), area("B", {{0, "85"}}), area("C", {{10, "85"}})};
    auto lines = describe(find_value_in_memory(areas, "85"));
    EXPECT_EQ(lines, (Lines{"B@0 BCD 8 1", "B@0 Bytes 1", "B@0 HEX 1", "A@10 BCD 8 1", "C@10 BCD 8 1", "A@10 Bytes 1",
                            "C@10 Bytes 1", "A@10 HEX 1", "C@10 HEX 1"}));
}

// Two areas with the same key describe the same place, so equal offset, decoder and length count
// as one hit.
TEST(ValueSearchTest, RepeatedHitsOfOneKeyAreRemoved) {
    std::vector<MemoryArea> areas = {area("A", {{0, "85"}}), area("A", {{0, "85"}})};
    EXPECT_EQ(describe(find_value_in_memory(areas, "85")), (Lines{"A@0 BCD 8 1", "A@0 Bytes 1", "A@0 HEX 1"}));
}

TEST(ValueSearchTest, NothingToFind) {
    // The block is three bytes long, so no four-byte pattern can fit, although the 01 at its end
    // would start one.
    std::vector<MemoryArea> areas = {area("A", {{0, "00 00 01"}})};
    EXPECT_TRUE(find_value_in_memory({}, "1").empty());
    EXPECT_TRUE(find_value_in_memory(areas, "  ").empty());
    // Only patterns that fit a block are compared: "Int32 LittleEndian" 01 00 00 00 does not.
    for (const auto& h : find_value_in_memory(areas, "1")) EXPECT_LE(h.length, 3u) << h.decoder_id;
}

TEST(ValueSearchTest, ManyHitsStopAtTheLimitKeepingTheLowestOffsets) {
    MemoryArea zeros;
    zeros.key = "M";
    zeros.blocks.push_back(MemoryBlock{0, std::vector<std::uint8_t>(4096, 0)});
    zeros.blocks.push_back(MemoryBlock{1 << 20, std::vector<std::uint8_t>(64, 0)});
    std::vector<MemoryArea> areas = {zeros};

    // A limit far above the number of hits returns the complete list, which serves as the
    // reference for the limited searches.
    auto all = find_value_in_memory(areas, "0", 1'000'000);
    ASSERT_GT(all.size(), 10'000u);
    auto first = find_value_in_memory(areas, "0", 100);
    ASSERT_EQ(first.size(), 100u);
    // The limited result must be the exact beginning of the full one, so the cut keeps the order
    // and the lowest offsets instead of whichever hits were found first.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), all.begin()));
    EXPECT_EQ(find_value_in_memory(areas, "0").size(), kMemorySearchMaxHits);
}

}  // namespace
}  // namespace wb
