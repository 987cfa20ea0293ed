// Cutting variables into read spans: grouping, the extent and gap limits of each driver, span
// alignment, never-merged keys, and spans cut where one request cannot carry them.

#include "poller_fakes.hpp"

#include <gtest/gtest.h>

namespace wb::poller {
namespace {

using namespace fake;

// "N7 0+4 a,b": key text, start, length and the variables of every span.
template <class D>
std::vector<std::string> layout(const Poller<D>& p) {
    std::vector<std::string> out;
    for (const auto& s : p.spans()) {
        std::string names;
        for (const auto& it : s.items) names += (names.empty() ? "" : ",") + p.core().variables()[it.var_index].name;
        out.push_back(fmt::format("{} {}+{} {}", p.core().key_text(s.key), s.start, s.length, names));
    }
    return out;
}

using V = std::vector<std::string>;

TEST(PollerSplit, AbxGapLimitIsFifteenBytes) {
    Poller<Abx> apart(Abx{}, {var("a", "short", kN7, 0, 0, 16), var("b", "short", kN7, 2, 0, 16),
                              var("c", "short", kN7, 20, 0, 16)});
    EXPECT_EQ(layout(apart), (V{"N7 0+4 a,b", "N7 20+2 c"}));  // gap 20 - (2 + 2) = 16 > 15
    Poller<Abx> together(Abx{}, {var("a", "short", kN7, 0, 0, 16), var("b", "short", kN7, 2, 0, 16),
                                 var("c", "short", kN7, 18, 0, 16)});
    EXPECT_EQ(layout(together), (V{"N7 0+20 a,b,c"}));
}

TEST(PollerSplit, AbxSpanPastTheRequestSizeIsCutAtAnItemNotTruncated) {
    // Items every 10 bytes up to 230, then a 32-bit one at 239: the extent (239) allows one
    // span, but its aligned length 244 is more than a PCCC request carries.
    std::vector<PollVariable<AbxKey>> vars;
    for (int off = 0; off <= 230; off += 10) vars.push_back(var(fmt::format("w{}", off), "short", kN7, off, 0, 16));
    vars.push_back(var("last", "int", kN7, 239, 0, 32));
    Poller<Abx> p(Abx{}, vars);
    ASSERT_EQ(p.spans().size(), 2u);
    EXPECT_EQ(p.spans()[0].start, 0u);
    EXPECT_EQ(p.spans()[0].length, 232u);
    EXPECT_EQ(p.spans()[1].start, 238u);  // element-aligned
    EXPECT_EQ(p.spans()[1].length, 6u);
    for (const auto& s : p.spans()) EXPECT_LE(s.length, kAbxMaxRequest);

    // Every variable is read, the last one included.
    std::vector<SpanResult> results;
    for (const auto& s : p.spans()) results.push_back(bytes(std::vector<std::uint8_t>(s.length, 0)));
    for (const auto& u : p.decode_spans(results)) EXPECT_TRUE(u.ok) << u.name << ": " << u.error;
}

TEST(PollerSplit, AbxAlignmentToElements) {
    Poller<Abx> floats(Abx{}, {var("f", "Bytes", kF8, 6, 0, 48)});
    EXPECT_EQ(layout(floats), (V{"F8 4+8 f"}));
    // Three 82-byte strings reach 250 bytes; a string-file request carries two elements (168).
    Poller<Abx> strings(Abx{}, {var("s0", "UTF-8", kST9, 0, 0, 656), var("s1", "UTF-8", kST9, 84, 0, 656),
                                var("s2", "UTF-8", kST9, 168, 0, 656)});
    EXPECT_EQ(layout(strings), (V{"ST9 0+168 s0,s1", "ST9 168+84 s2"}));
}

TEST(PollerSplit, VariableThatNoRequestCarriesIsReportedNotSent) {
    Poller<Abx> p(Abx{}, {var("ok", "short", kN7, 0, 0, 16), var("huge", "Bytes", kN7, 4, 0, 4000)});
    EXPECT_EQ(layout(p), (V{"N7 0+2 ok"}));
    auto values = p.decode_spans(std::vector<SpanResult>{bytes({1, 0})});
    EXPECT_TRUE(values[0].ok);
    EXPECT_FALSE(values[1].ok);
    EXPECT_EQ(values[1].error, "needs 500 bytes, more than the 240 bytes one request can carry");
}

TEST(PollerSplit, OverlappingVariablesStayInOneSpan) {
    Poller<S7> p(S7{}, {var("whole", "Int32 BigEndian", kDB10, 0, 0, 32), var("inside", "Int16 BigEndian", kDB10, 2, 0, 16),
                        var("same", "Int16 BigEndian", kDB10, 0, 0, 16)});
    EXPECT_EQ(layout(p), (V{"DB10 0+4 whole,same,inside"}));
}

TEST(PollerSplit, OneBitVariableCountsAsNoBytesInTheGapTest) {
    // Item at 8 is 8 - (0 + 1/8) = 8 bytes after a 1-bit item at 0: above ADS's 7, not S7's 9.
    Poller<Ads> ads(Ads{}, {var("b", "Bool", 0x4020u, 0, 0, 1), var("w", "short", 0x4020u, 8, 0, 16)});
    EXPECT_EQ(layout(ads), (V{"0x4020 0+1 b", "0x4020 8+2 w"}));
    Poller<S7> s7(S7{}, {var("b", "Bool", kDB10, 0, 0, 1), var("w", "short", kDB10, 8, 0, 16)});
    EXPECT_EQ(layout(s7), (V{"DB10 0+10 b,w"}));
}

TEST(PollerSplit, AdsHandleGroupIsNeverMerged) {
    Poller<Ads> p(Ads{}, {var("b", "int", 0xF005u, 4, 0, 32), var("a", "int", 0xF005u, 0, 0, 32),
                          var("z", "short", 0xF005u, 8, 0, 0)});
    EXPECT_EQ(layout(p), (V{"0xF005 4+4 b", "0xF005 0+4 a", "0xF005 8+1 z"}));  // variable order, at least 1 byte
}

TEST(PollerSplit, NeverMergedVariableSpanReachesItsLastBit) {
    // Bits 3..18 of the area from byte 8 on: three bytes, not the two its size alone needs.
    Poller<Ads> p(Ads{}, {var("w", "short", 0xF005u, 8, 3, 16), var("b", "bool", 0xF005u, 12, 7, 1)});
    EXPECT_EQ(layout(p), (V{"0xF005 8+3 w", "0xF005 12+1 b"}));
}

TEST(PollerSplit, GroupsInOrderOfFirstOccurrence) {
    Poller<S7> p(S7{}, {var("a1", "short", kDB10, 0, 0, 16), var("m", "short", kMerker, 0, 0, 16),
                        var("a2", "short", kDB10, 2, 0, 16)});
    EXPECT_EQ(layout(p), (V{"DB10 0+4 a1,a2", "Memory 0+2 m"}));
}

TEST(PollerSplit, ClxOneSpanPerTag) {
    Poller<Clx> p(Clx{}, {var("b0", "Bool", std::string("Flags"), 0, 0, 1), var("b5", "Bool", std::string("Flags"), 0, 5, 1),
                          var("b31", "Bool", std::string("Flags"), 0, 31, 1), var("t", "int", std::string("Speed"), 0, 0, 32)});
    EXPECT_EQ(layout(p), (V{"Flags 0+4 b0,b5,b31", "Speed 0+4 t"}));
}

TEST(PollerSplit, ModbusPlannerClosesSpansThroughThePoller) {
    Modbus mb;
    // An 8-bit variable at holding register 3, bit 8: byte 7, widened to the whole register.
    Poller<Modbus> even(mb, {var("hi", "UInt8", kHolding, 7, 0, 8)});
    EXPECT_EQ(layout(even), (V{"S1 HoldingRegister 6+2 hi"}));

    // Registers 0 and 5 share a span; 0 and 6 do not (gap 10 bytes).
    Poller<Modbus> gaps(mb, {var("r0", "short", kHolding, 0, 0, 16), var("r5", "short", kHolding, 10, 0, 16),
                             var("r11", "short", kHolding, 22, 0, 16)});
    EXPECT_EQ(layout(gaps), (V{"S1 HoldingRegister 0+12 r0,r5", "S1 HoldingRegister 22+2 r11"}));

    // With the slave id ignored, keys the variables never had appear (slave 0).
    mb.ignore_slave_id = true;
    Poller<Modbus> merged(mb, {var("a", "short", MbKey{1, 3}, 0, 0, 16), var("b", "short", MbKey{2, 3}, 2, 0, 16)});
    EXPECT_EQ(layout(merged), (V{"S0 HoldingRegister 0+4 a,b"}));
    EXPECT_EQ(merged.key_of(merged.spans()[0]), (MbKey{0, 3}));
}

TEST(PollerSplit, ModbusLongLastVariableIsSplitAtTheRequestLimit) {
    // The planner's extent counts where items begin: one starting at 248 is inside it, but its
    // end (252) is past the 250 bytes of a register read.
    std::vector<PollVariable<MbKey>> vars;
    for (int off = 0; off <= 240; off += 8) vars.push_back(var(fmt::format("r{}", off), "short", kHolding, off, 0, 16));
    vars.push_back(var("far", "int", kHolding, 248, 0, 32));
    Poller<Modbus> p(Modbus{}, vars);
    ASSERT_EQ(p.spans().size(), 2u);
    EXPECT_EQ(p.spans()[0].start, 0u);
    EXPECT_EQ(p.spans()[0].length, 242u);
    EXPECT_EQ(p.spans()[1].start, 248u);
    EXPECT_EQ(p.spans()[1].length, 4u);
}

TEST(PollerSplit, PlannerRangeOfItsOwnChoosing) {
    Modbus plain;
    plain.optimize_gaps = false;
    // Coils: only where variables begin, so a 16-bit coil variable's span is its first byte.
    Poller<Modbus> p(plain, {var("c", "short", kCoils, 0, 0, 16)});
    EXPECT_EQ(layout(p), (V{"S1 Coil 0+1 c"}));
    auto values = p.decode_spans(std::vector<SpanResult>{bytes({0xFF})});
    EXPECT_EQ(values[0].error, "value out of read span");
}

}  // namespace
}  // namespace wb::poller
