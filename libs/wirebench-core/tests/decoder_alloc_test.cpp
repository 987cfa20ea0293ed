// Decoding a numeric type must not touch the heap: the poller decodes every variable of every
// span on every cycle. The global allocation functions are replaced by counting ones
// (wb_alloc_counter).

#include "typed_value_cases.hpp"

#include "poller_fakes.hpp"

#include "wirebench/testing/alloc_counter.hpp"

namespace wb {
namespace {

using namespace testcases;

TEST(DecoderAllocationTest, NumericTypesDecodeWithoutAllocating) {
    if (!wb::testing::allocation_counting()) GTEST_SKIP() << "allocations are not counted in a sanitizer build";
    const char* numeric[] = {
        "Bool", "Int8", "UInt8", "Half LittleEndian", "Half BigEndian", "Int16 LittleEndian", "Int16 BigEndian",
        "UInt16 LittleEndian", "UInt16 BigEndian", "Single LittleEndian", "Single BigEndian", "Int32 LittleEndian",
        "Int32 BigEndian", "UInt32 LittleEndian", "UInt32 BigEndian", "Q15.16 LittleEndian", "Q15.16 BigEndian",
        "Double LittleEndian", "Double BigEndian", "Int64 LittleEndian", "Int64 BigEndian", "UInt64 LittleEndian",
        "UInt64 BigEndian",
    };
    const std::uint8_t bytes[] = {0xFF, 0xFE, 0xFD, 0xFC, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86};
    (void)find_decoder_default("Bool");  // builds the registry and its index once

    for (const char* name : numeric) {
        const std::size_t before = wb::testing::allocation_count();
        const Decoder* d = find_decoder(name, ByteOrder::BigEndian);
        ASSERT_NE(d, nullptr);
        int decoded = 0;
        for (std::size_t start = 0; start < 2; ++start) {
            TypedValue v = d->decode(std::span(bytes).subspan(start));
            decoded += !v.is_failed();
            auto field = decode_field(*d, bytes, start, 3, d->bit_width());
            decoded += field && !field->is_failed();
        }
        const std::size_t after = wb::testing::allocation_count();
        EXPECT_EQ(decoded, 4) << name;
        EXPECT_EQ(after - before, 0u) << name << " allocated while decoding";
    }
}

// A poll of numeric and bit variables allocates its result list and nothing per variable
// (names short enough to live inside their strings).
TEST(DecoderAllocationTest, PollDecodesNumericVariablesWithoutAllocating) {
    if (!wb::testing::allocation_counting()) GTEST_SKIP() << "allocations are not counted in a sanitizer build";
    using namespace poller;
    std::vector<PollVariable<std::uint32_t>> vars;
    const char* types[] = {"Int16 LittleEndian", "Single LittleEndian", "UInt32 LittleEndian", "Double LittleEndian"};
    for (std::uint32_t i = 0; i < 200; ++i) {
        const std::uint32_t group = 0x4020 + i / 50;
        const std::uint64_t offset = (i % 50) * 8;
        if (i % 5 == 4) {
            vars.push_back(fake::var(fmt::format("bit{}", i), "Bool", group, offset, static_cast<std::uint8_t>(i % 8), 1));
        } else {
            vars.push_back(fake::var(fmt::format("num{}", i), types[i % 4], group, offset, 0, i % 4 == 3 ? 64 : 32));
        }
    }
    Poller<fake::Ads> p(fake::Ads{}, vars);
    ASSERT_GT(p.spans().size(), 4u);
    std::vector<poller::SpanResult> results;
    for (const auto& s : p.spans()) results.emplace_back(std::vector<std::uint8_t>(s.length, 0x41));
    p.decode_spans(results);  // the first poll sizes the poller's scratch space

    const std::size_t before = wb::testing::allocation_count();
    auto values = p.decode_spans(results);
    const std::size_t after = wb::testing::allocation_count();
    EXPECT_EQ(after - before, 1u);
    for (const auto& u : values) EXPECT_TRUE(u.ok) << u.name << ": " << u.error;
}

TEST(DecoderAllocationTest, TheCounterSeesAllocations) {
    if (!wb::testing::allocation_counting()) GTEST_SKIP() << "allocations are not counted in a sanitizer build";
    const std::size_t before = wb::testing::allocation_count();
    auto v = decoder("UTF-8").decode(hex("41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52"));
    EXPECT_GT(wb::testing::allocation_count(), before) << describe(v);
}

}  // namespace
}  // namespace wb
