// The read planner: grouping, gap merging, the plain method, write mode, and the protocol's
// request limits that no span may pass.

#include "modbus_split.hpp"

#include <gtest/gtest.h>

namespace wb::io::modbus {
namespace {

// Builds one variable for the planner. The name comes from the address alone, so two variables at
// the same address share a name, and tests tell them apart by index. The type name only separates
// single bits from everything wider.
ModbusVarAddr addr(ModbusArea area, std::uint16_t address, std::uint32_t bits, std::uint8_t bit = 0,
                   std::uint8_t slave = 1) {
    ModbusVarAddr a;
    a.name = "v" + std::to_string(address);
    a.type_name = bits == 1 ? "Bool" : "Bytes";
    a.size_in_bits = bits;
    a.address = address;
    a.area = area;
    a.slave = slave;
    a.bit = bit;
    return a;
}

constexpr auto kCoil = ModbusArea::Coil;
constexpr auto kHolding = ModbusArea::HoldingRegister;

// (start, length) of every span, in plan order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(const ModbusPlan& plan) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& s : plan.split.spans) out.emplace_back(s.start, s.length);
    return out;
}

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// One planner call and the spans it must give. The expected pairs count bytes within the area, not
// addresses: a register takes two bytes and eight coils share one, so register 6 starts at byte 12
// and coil 20 lies in byte 2.
struct PlanCase {
    const char* name;
    std::vector<ModbusVarAddr> vars;
    bool optimize = true;
    bool write = false;
    Ranges expected;
};

class ModbusPlannerTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ModbusPlannerTest, PlansTheSpans) {
    const PlanCase& c = GetParam();
    auto plan = modbus_plan_reads(c.vars, c.optimize, false, c.write);
    EXPECT_EQ(ranges(plan), c.expected) << c.name;
    // None of these cases holds a variable too long for one request, so a report here would mean
    // one was refused wrongly.
    EXPECT_TRUE(plan.split.oversized.empty());
}

std::vector<ModbusVarAddr> coils_every(std::uint16_t step, std::uint16_t last) {
    std::vector<ModbusVarAddr> v;
    // The counter is wider than an address, so adding the step near 65535 ends the loop instead of
    // wrapping to 0. The step must not be 0. Steps of 40 up to 1000 give 26 coils.
    for (std::uint32_t a = 0; a <= last; a += step) v.push_back(addr(kCoil, static_cast<std::uint16_t>(a), 1));
    return v;
}

std::vector<ModbusVarAddr> registers(std::uint16_t first, std::uint16_t count) {
    std::vector<ModbusVarAddr> v;
    for (std::uint16_t i = 0; i < count; ++i) v.push_back(addr(kHolding, static_cast<std::uint16_t>(first + i), 16));
    return v;
}

// Registers 0 and 5 leave bytes 2 to 9 unused, and that gap of 8 is read along; registers 0 and 6
// leave 10, which splits them. In the write case with a coil every 40, the coils lie in bytes 0,
// 5, 10 and so on: the first span ends with byte 120, and coil 1000 in byte 125 gets its own. A
// 16-bit variable on coil 4 covers bits 4 to 19, hence three bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModbusPlannerTest,
    ::testing::Values(
        PlanCase{"coils 13 and 20 share a span", {addr(kCoil, 13, 1), addr(kCoil, 20, 1)}, true, false, {{1, 2}}},
        PlanCase{"coils 0 and 3000 are too far apart", {addr(kCoil, 0, 1), addr(kCoil, 3000, 1)}, true, false,
                 {{0, 1}, {375, 1}}},
        PlanCase{"registers 0 and 6: the gap is the limit", {addr(kHolding, 0, 16), addr(kHolding, 6, 16)}, true,
                 false, {{0, 2}, {12, 2}}},
        PlanCase{"registers 0 and 5 share a span", {addr(kHolding, 0, 16), addr(kHolding, 5, 16)}, true, false,
                 {{0, 12}}},
        PlanCase{"a high byte is read as its whole register", {addr(kHolding, 3, 8, 8)}, true, false, {{6, 2}}},
        PlanCase{"write mode: registers 0 and 60", {addr(kHolding, 0, 16), addr(kHolding, 60, 16)}, true, true,
                 {{0, 2}, {120, 2}}},
        PlanCase{"write mode: coils every 40 up to 1000", coils_every(40, 1000), true, true, {{0, 121}, {125, 1}}},
        PlanCase{"write mode: coils 0 and 100", {addr(kCoil, 0, 1), addr(kCoil, 100, 1)}, true, true,
                 {{0, 1}, {12, 1}}},
        PlanCase{"plain: 100 registers in one span", registers(0, 100), false, false, {{0, 200}}},
        PlanCase{"plain: a 16-bit variable on coil 4 is read whole", {addr(kCoil, 4, 16)}, false, false, {{0, 3}}},
        PlanCase{"plain: coils in adjacent bytes share a span, a gap starts another",
                 {addr(kCoil, 7, 1), addr(kCoil, 8, 1), addr(kCoil, 24, 1)}, false, false, {{0, 2}, {3, 1}}},
        PlanCase{"plain: 125 registers are read alone", {addr(kHolding, 0, 16), addr(kHolding, 0, 2000)}, false, false,
                 {{0, 250}, {0, 2}}},
        PlanCase{"no variables", {}, true, false, {}}));

TEST(ModbusPlannerTest, IgnoredSlaveIdsShareOneAreaOfUnitZero) {
    std::vector<ModbusVarAddr> vars = {addr(kHolding, 0, 16, 0, 1), addr(kHolding, 1, 16, 0, 2)};
    // With unit ids ignored, registers 0 and 1 of units 1 and 2 become neighbours under unit 0 and
    // merge into one span holding both items.
    auto plan = modbus_plan_reads(vars, true, true, false);
    ASSERT_EQ(plan.split.spans.size(), 1u);
    EXPECT_EQ(plan.keys.at(plan.split.spans[0].key).slave, 0);
    EXPECT_EQ(plan.split.spans[0].items.size(), 2u);
    // The same addresses with unit ids respected must not merge, since one request addresses one
    // unit.
    auto separate = modbus_plan_reads(vars, true, false, false);
    EXPECT_EQ(separate.split.spans.size(), 2u);
}

TEST(ModbusPlannerTest, RequestStartsAndQuantities) {
    ModbusKey coils{1, kCoil};
    // Byte 1 of a bit area begins at coil 8, and two bytes are 16 coils. For registers the bytes
    // are halved instead: 12 bytes are 6 registers.
    auto bits = modbus_span_request(coils, 1, 2);
    EXPECT_EQ(bits.start, 8);
    EXPECT_EQ(bits.quantity, 16);
    ModbusKey holding{1, kHolding};
    auto regs = modbus_span_request(holding, 0, 12);
    EXPECT_EQ(regs.start, 0);
    EXPECT_EQ(regs.quantity, 6);
}

// No request ever asks for more than the protocol allows, however the variables lie.
TEST(ModbusPlannerTest, NoSpanPassesTheProtocolLimits) {
    struct Limit {
        ModbusArea area;
        bool write;
        std::uint64_t max_bytes;
    };
    // 250 bytes are 125 registers or 2000 coils; 246 bytes are 123 registers or 1968 coils, the
    // smaller limits of write requests.
    const Limit limits[] = {{kHolding, false, 250}, {kHolding, true, 246}, {kCoil, false, 250}, {kCoil, true, 246}};
    for (const auto& l : limits) {
        for (bool optimize : {true, false}) {
            std::vector<ModbusVarAddr> vars;
            // Both counts are more than one request can hold: 3000 coils fill 375 bytes and 400
            // registers fill 800, so each plan has to split.
            const std::uint16_t n = is_bit_area(l.area) ? 3000 : 400;
            for (std::uint16_t i = 0; i < n; ++i) vars.push_back(addr(l.area, i, is_bit_area(l.area) ? 1 : 16));
            auto plan = modbus_plan_reads(vars, optimize, false, l.write);
            std::size_t items = 0;
            for (const auto& s : plan.split.spans) {
                EXPECT_LE(s.length, l.max_bytes);
                items += s.items.size();
            }
            EXPECT_EQ(items, vars.size()) << "every variable has a span";
            EXPECT_TRUE(plan.split.oversized.empty());
        }
    }
}

// A variable longer than one request cannot be read at all: it is reported, not dropped
// silently, and the variables around it keep their spans.
TEST(ModbusPlannerTest, VariablesLargerThanOneRequestAreReportedAndTheRestPlanned) {
    for (bool optimize : {true, false}) {
        // 126 registers are 252 bytes, one register over the limit. The first two variables share
        // the name v0, so the report is checked by its index in the input.
        std::vector<ModbusVarAddr> vars = {addr(kHolding, 0, 16), addr(kHolding, 0, 126 * 16), addr(kHolding, 2, 16)};
        auto plan = modbus_plan_reads(vars, optimize, false, false);
        ASSERT_EQ(plan.split.oversized.size(), 1u);
        EXPECT_EQ(plan.split.oversized[0].var_index, 1u);
        EXPECT_EQ(plan.split.oversized[0].reason, "needs 252 bytes, more than the 250 bytes one request can carry");
        std::size_t items = 0;
        for (const auto& s : plan.split.spans) items += s.items.size();
        EXPECT_EQ(items, 2u);
    }
}

}  // namespace
}  // namespace wb::io::modbus
