// The poll view, the memory image and raw memory writes.

#include "poller_fakes.hpp"

#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

namespace wb::poller {
namespace {

using namespace fake;
using Bytes = std::vector<std::uint8_t>;
using testing::run_task;

// Runs one full poll synchronously: run_task drives the coroutine to its end before returning, so
// the locals captured by reference outlive it. The results must go to the same poller's
// decode_spans, since they match its spans by position.
template <class D>
std::vector<ValueUpdate> poll(Poller<D>& p, Device<typename D::Key>& dev) {
    Link<typename D::Key> link{dev};
    auto results = run_task([&]() -> Task<std::vector<SpanResult>> { co_return co_await p.read_spans(link); });
    return p.decode_spans(results);
}

// area is an index into memory_view() and offset counts bytes from the start of that area. bytes
// is captured by reference and moved inside the coroutine, which works because run_task finishes
// before this function returns.
template <class D>
SessionResult<void> write_memory(Poller<D>& p, Device<typename D::Key>& dev, std::uint64_t area, std::uint64_t offset,
                                 Bytes bytes) {
    Link<typename D::Key> link{dev};
    return run_task([&]() -> Task<SessionResult<void>> {
        co_return co_await p.write_memory_span(link, area, offset, std::move(bytes));
    });
}

// Success becomes an empty string, so comparing with "" prints the actual error text when a write
// fails unexpectedly.
std::string error_text(const SessionResult<void>& r) { return r ? std::string() : to_string(r.error()); }

TEST(PollerView, BeforeTheFirstPoll) {
    Poller<S7> p(S7{}, {var("a", "Int16 BigEndian", kDB10, 4, 0, 16), var("b", "Bool", kDB10, 6, 3, 1)});
    auto blocks = p.poll_blocks_view();
    ASSERT_EQ(blocks.size(), 1u);
    // a covers bytes 4 and 5 and b sits in byte 6, so the block is 3 bytes long. Item offsets
    // count from the block's start: b is at 6 - 4 = 2, bit 3. The state is empty, neither good nor
    // bad, until a poll has run.
    EXPECT_EQ(blocks[0], (PollRequestBlock{"DB10", 4, 3, std::nullopt, "", {{"a", 0, 0}, {"b", 2, 3}}}));
    auto areas = p.memory_view();
    ASSERT_EQ(areas.size(), 1u);
    // Here the variables keep their offsets within the area, 4 and 6, unlike those in a poll
    // block. No memory blocks exist because nothing has been read.
    EXPECT_EQ(areas[0], (MemoryArea{"DB10", {}, {{"a", 4, 0, 16}, {"b", 6, 3, 1}}, std::nullopt}));
}

TEST(PollerView, AreasInOrderOfFirstSpanAndTheirState) {
    Device<S7Key> dev;
    dev.set(kDB10, 0, {1, 2});
    Poller<S7> p(S7{}, {var("a", "Int16 BigEndian", kDB10, 0, 0, 16), var("b", "Int16 BigEndian", kDB10, 100, 0, 16),
                        var("m", "Int16 BigEndian", kMerker, 0, 0, 16)});
    // DB10 gives two spans, at 0 and at 100. The first read passes, the second fails, and the
    // Merker read after them passes.
    dev.read_errors = {std::nullopt, error(0, "no reply within 1000 ms")};
    poll(p, dev);

    auto areas = p.memory_view();
    ASSERT_EQ(areas.size(), 2u);
    EXPECT_EQ(areas[0].key, "DB10");
    EXPECT_EQ(areas[0].ok, false);  // one span read, one failed
    ASSERT_EQ(areas[0].blocks.size(), 1u);
    EXPECT_EQ(areas[0].blocks[0], (MemoryBlock{0, {1, 2}}));
    EXPECT_EQ(areas[0].vars.size(), 2u);  // the failed span's variables are still listed
    EXPECT_EQ(areas[1].key, "Memory");
    EXPECT_EQ(areas[1].ok, true);

    auto blocks = p.poll_blocks_view();
    EXPECT_EQ(blocks[1].ok, false);
    EXPECT_EQ(blocks[1].error, "no reply within 1000 ms");

    // Area 1 is the Merker area.
    ASSERT_EQ(error_text(write_memory(p, dev, 1, 0, {0x55})), "");
    ASSERT_EQ(dev.writes().size(), 1u);
    EXPECT_EQ(dev.writes()[0].key, kMerker);

    // A span that read well and then fails drops out of the image until it reads again.
    dev.read_errors = {error(0, "gone")};
    // Only the first read fails this time, so the two DB10 spans swap roles: the one at 0 leaves
    // the image and the one at 100 enters it.
    poll(p, dev);
    ASSERT_EQ(p.memory_view()[0].blocks.size(), 1u);  // now only the span at 100
    EXPECT_EQ(p.memory_view()[0].blocks[0].offset, 100u);
    EXPECT_EQ(p.poll_blocks_view()[0].ok, false);
}

TEST(PollerView, BlocksAndVariablesSortedByOffset) {
    Device<Ads::Key> dev;
    // Variables under this key are never merged, so there are two spans, polled in variable order
    // with offset 8 first. The view has to sort them itself.
    Poller<Ads> p(Ads{}, {var("late", "Int32", 0xF005u, 8, 0, 32), var("early", "Int32", 0xF005u, 0, 0, 32)});
    poll(p, dev);
    auto area = p.memory_view()[0];
    EXPECT_EQ(area.key, "0xF005");
    ASSERT_EQ(area.blocks.size(), 2u);
    EXPECT_EQ(area.blocks[0].offset, 0u);
    EXPECT_EQ(area.blocks[1].offset, 8u);
    EXPECT_EQ(area.vars[0].name, "early");
}

TEST(PollerView, RawWriteRangePerDriver) {
    {
        // ABx: whole elements; the neighbour byte as last read.
        Device<AbxKey> dev;
        dev.set(kN7, 0, {0, 1, 2, 3});
        Poller<Abx> p(Abx{}, {var("w", "short", kN7, 0, 0, 32)});
        poll(p, dev);
        dev.calls.clear();
        // Byte 3 belongs to the two-byte element at 2, so the write is widened to start there.
        // Byte 2 comes from the poll, which is why a single call is enough.
        ASSERT_TRUE(write_memory(p, dev, 0, 3, {0x99}));
        ASSERT_EQ(dev.calls.size(), 1u);
        EXPECT_EQ(dev.calls[0].start, 2u);
        EXPECT_EQ(dev.calls[0].bytes, (Bytes{2, 0x99}));
        // A successful raw write updates the image at once, without another poll.
        EXPECT_EQ(p.memory_view()[0].blocks[0].bytes, (Bytes{0, 1, 2, 0x99}));
    }
    {
        // ABx beyond what was read: the neighbour byte is fetched, then remembered.
        Device<AbxKey> dev;
        dev.set(kN7, 20, {0x20, 0x21});
        Poller<Abx> p(Abx{}, {var("w", "short", kN7, 0, 0, 16)});
        // Byte 21 is widened to the element at 20. The only variable covers bytes 0 and 1, so byte
        // 20 is unknown and has to be read before the write.
        ASSERT_TRUE(write_memory(p, dev, 0, 21, {0x99}));
        EXPECT_EQ(dev.reads(), 1u);
        EXPECT_EQ(dev.get(kN7, 20, 2), (Bytes{0x20, 0x99}));
        dev.calls.clear();
        // Now byte 21 is the neighbour. Its 0x99 is known from the write just made, so no read is
        // needed.
        ASSERT_TRUE(write_memory(p, dev, 0, 20, {0x77}));
        EXPECT_EQ(dev.reads(), 0u);
        EXPECT_EQ(dev.writes()[0].bytes, (Bytes{0x77, 0x99}));
    }
    {
        // ADS: exactly the bytes given.
        Device<Ads::Key> dev;
        Poller<Ads> p(Ads{}, {var("d", "Int32", 0x4020u, 0, 0, 32)});
        // The write starts in the middle of d and no poll has run, yet there is no read: without
        // widening there are no neighbour bytes to fill in.
        ASSERT_TRUE(write_memory(p, dev, 0, 1, {7, 8, 9}));
        ASSERT_EQ(dev.calls.size(), 1u);
        EXPECT_EQ(dev.calls[0].start, 1u);
        EXPECT_EQ(dev.calls[0].bytes, (Bytes{7, 8, 9}));
    }
    {
        // Modbus: register tables in whole registers, coil tables byte by byte.
        Device<MbKey> dev;
        Poller<Modbus> p(Modbus{}, {var("r", "Int16 LittleEndian", kHolding, 0, 0, 32), var("c", "Bool", kCoils, 0, 0, 1)});
        poll(p, dev);
        dev.calls.clear();
        // Byte 3 is the second half of the register at bytes 2 and 3, so two bytes go out from
        // offset 2. The same offset in area 1, the coils, goes out as the single byte given.
        ASSERT_TRUE(write_memory(p, dev, 0, 3, {1}));
        ASSERT_TRUE(write_memory(p, dev, 1, 3, {1}));
        ASSERT_EQ(dev.writes().size(), 2u);
        EXPECT_EQ(dev.writes()[0].start, 2u);
        EXPECT_EQ(dev.writes()[0].length, 2u);
        EXPECT_EQ(dev.writes()[1].start, 3u);
        EXPECT_EQ(dev.writes()[1].length, 1u);
    }
}

TEST(PollerView, RawWriteOutsideTheSpansServesLaterVariableWrites) {
    Device<Ads::Key> dev;
    Poller<Ads> p(Ads{}, {var("near", "Int16", 0x4020u, 0, 0, 16), var("far", "Bool", 0x4020u, 1000, 0, 1)});
    // The near span reads well and the far one fails, so byte 1000 is not known from the poll.
    dev.read_errors = {std::nullopt, error(0, "no reply")};
    poll(p, dev);
    dev.calls.clear();
    ASSERT_TRUE(write_memory(p, dev, 0, 1000, {0xF0}));
    EXPECT_EQ(dev.reads(), 0u);
    EXPECT_EQ(p.memory_view()[0].blocks.size(), 1u);  // the unread span stays out of the image

    Link<Ads::Key> link{dev};
    // far is bit 0 of byte 1000. Its base is the 0xF0 from the raw write, so 0xF1 goes out without
    // a read, even though the image does not show that byte.
    auto batch = requests({{"far", true}});
    auto r = run_task([&]() -> Task<SessionResult<void>> {
        co_return co_await p.write_values_by_name(link, std::move(batch));
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(dev.reads(), 0u);
    EXPECT_EQ(dev.writes().back().bytes, (Bytes{0xF1}));
}

TEST(PollerView, RawWriteFailures) {
    Device<S7Key> dev;
    Poller<S7> p(S7{}, {var("a", "Int16 BigEndian", kDB10, 0, 0, 16), var("m", "Int16 BigEndian", kMerker, 0, 0, 16)});
    poll(p, dev);

    // There are two areas, at indexes 0 and 1, so 2 is the first index out of range. The call is
    // refused before the write is timed.
    EXPECT_EQ(error_text(write_memory(p, dev, 2, 0, {1})), "memory write: no area at index 2");
    EXPECT_EQ(p.stats().write_time.count, 0u);

    dev.calls.clear();
    dev.write_errors.push_back(error(1, "S7 error class 0x81 code 0x04", 0x8104));
    EXPECT_EQ(error_text(write_memory(p, dev, 0, 0, {9, 9})), "S7 error class 0x81 code 0x04");
    // The device refused {9, 9}, so the image must keep the zeros last read.
    EXPECT_EQ(p.memory_view()[0].blocks[0].bytes, (Bytes{0, 0}));
    // Two raw writes have failed by now, but the one with the bad area index never reached the
    // device and is not counted.
    EXPECT_EQ(p.stats().writes_bad, 1u);

    Device<AbxKey> abx_dev;
    Poller<Abx> abx(Abx{}, {var("w", "short", kN7, 0, 0, 16)});
    // The size is checked before any device call, so neither a neighbour read nor a partial write
    // happens.
    EXPECT_EQ(error_text(write_memory(abx, abx_dev, 0, 0, Bytes(300, 1))),
              "memory write: 300 bytes, more than the 240 bytes one request can carry");
    EXPECT_TRUE(abx_dev.calls.empty());
}

}  // namespace
}  // namespace wb::poller
