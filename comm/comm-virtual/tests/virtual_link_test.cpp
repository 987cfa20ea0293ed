/*
 * Checks the in-process pair from virtual_pair() at its edges: byte order, the capacity limit, and
 * the different ways a link ends. Operations that are expected to block run in a spawned
 * coroutine, while the test body reads, closes or destroys an end to release them. The tests keep
 * two endings apart: close() drops what is still buffered, while destroying an end lets the other
 * read it first. The last test streams data with the two ends used from separate coroutines under
 * the threaded runner.
 */
#include "wirebench/comm/virtual_link.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <numeric>
#include <random>

namespace wb {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using Bytes = std::vector<std::uint8_t>;

// Counts up from `from` and wraps after 255, so pattern(3, 254) gives 254, 255, 0.
Bytes pattern(std::size_t n, std::uint8_t from = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

// Yields the executor of the awaiting coroutine, which TaskHandle::spawn needs to run a second
// coroutine beside it.
Task<Executor> executor() { co_return co_await boost::asio::this_coro::executor; }

// Reads until `n` bytes came or the stream ended.
Task<Bytes> read_n(Comm& c, std::size_t n, std::size_t chunk = 4096) {
    // May return more than `n`, since each read offers a whole chunk: with n = 44 and 50 bytes
    // waiting, all 50 are returned. Comparing the result therefore also catches surplus bytes. A
    // failed read ends the loop just as the end of the stream does, leaving the result short.
    Bytes out;
    Bytes buf(chunk);
    while (out.size() < n) {
        auto r = co_await c.read(buf);
        if (!r || *r == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    co_return out;
}

TEST(VirtualLinkTest, BytesArriveInOrderAndAReadTakesAtMostItsBuffer) {
    auto [a, b] = virtual_pair();
    run_task([&]() -> Task<void> {
        Bytes all = pattern(60);
        for (auto [from, n] : {std::pair{0, 10}, {10, 20}, {30, 30}}) {
            std::span<const std::uint8_t> part(all.data() + from, static_cast<std::size_t>(n));
            CO_ASSERT_TRUE(co_await a->write(part));
        }
        // 16 bytes cover the first write of 10 and 6 bytes of the second: the link is a byte
        // stream and keeps no write boundaries. 60 - 16 = 44 remain for the next read.
        std::array<std::uint8_t, 16> small{};
        auto r = co_await b->read(small);
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(*r, 16u);
        EXPECT_TRUE(std::equal(small.begin(), small.end(), all.begin()));
        auto rest = co_await read_n(*b, 44);
        EXPECT_EQ(rest, Bytes(all.begin() + 16, all.end()));
        // The other direction is independent.
        Bytes back = {7, 7};
        CO_ASSERT_TRUE(co_await b->write(back));
        EXPECT_EQ(co_await read_n(*a, 2), back);
    });
}

TEST(VirtualLinkTest, AWriterAheadOfItsReaderWaitsForRoom) {
    auto [a, b] = virtual_pair();
    run_task([&]() -> Task<void> {
        Bytes big = pattern(100000);
        bool written = false;
        // Has to run beside the test body. Awaiting this write directly would never return, as the
        // only reader comes after it.
        auto writer = TaskHandle::spawn(co_await executor(), [&]() -> Task<void> {
            auto r = co_await a->write(big);
            written = r.has_value();
        });
        // The first read finds the pipe full, never more than its capacity.
        Bytes buf(200000);
        auto first = co_await b->read(buf);
        CO_ASSERT_TRUE(first);
        // The buffer could take all 100000 bytes, so the pipe alone sets this limit. The writer
        // still has 100000 - 65536 = 34464 bytes to place, hence `written` is false.
        EXPECT_EQ(*first, kVirtualPipeCapacity);
        EXPECT_FALSE(written);
        Bytes got(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*first));
        auto rest = co_await read_n(*b, big.size() - got.size());
        got.insert(got.end(), rest.begin(), rest.end());
        co_await writer.join();
        EXPECT_TRUE(written);
        EXPECT_EQ(got, big);
    });
}

TEST(VirtualLinkTest, CloseEndsAWaitingReadOnTheOtherEnd) {
    auto [a, b] = virtual_pair();
    run_task([&]() -> Task<void> {
        // Stays empty until the read returns, so a read that never finished can be told from one
        // that returned 0.
        std::optional<CommResult<std::size_t>> result;
        auto reader = TaskHandle::spawn(co_await executor(), [&]() -> Task<void> {
            Bytes buf(8);
            result = co_await b->read(buf);
        });
        co_await sleep_for(1ms);  // let the read start waiting
        a->close();
        co_await reader.join();
        CO_ASSERT_TRUE(result && *result);
        EXPECT_EQ(**result, 0u);
        EXPECT_FALSE(a->is_connected());
        EXPECT_FALSE(b->is_connected());
        // Closed: reads give 0 and writes fail on both ends.
        Bytes one = {1};
        // Both ends look at one shared open flag, so the end that called close() and the other
        // must behave alike.
        for (Comm* end : {a.get(), b.get()}) {
            auto w = co_await end->write(one);
            CO_ASSERT_FALSE(w);
            EXPECT_EQ(to_string(w.error()), "i/o error: link closed");
            Bytes buf(4);
            EXPECT_EQ(*(co_await end->read(buf)), 0u);
        }
    });
}

TEST(VirtualLinkTest, CloseReleasesAWriterBlockedOnAFullPipe) {
    auto [a, b] = virtual_pair();
    run_task([&]() -> Task<void> {
        // Ten bytes more than fit: the write places 65536 and then waits for room that no reader
        // makes.
        Bytes big = pattern(kVirtualPipeCapacity + 10);
        std::optional<CommResult<void>> result;
        auto writer = TaskHandle::spawn(co_await executor(), [&]() -> Task<void> { result = co_await a->write(big); });
        co_await sleep_for(1ms);  // let the write fill the pipe and wait
        // The whole write fails although most of its bytes were accepted, and the error doesn't
        // say how many.
        b->close();
        co_await writer.join();
        CO_ASSERT_TRUE(result.has_value());
        CO_ASSERT_FALSE(*result);
        EXPECT_EQ(to_string(result->error()), "i/o error: link closed");
    });
}

TEST(VirtualLinkTest, BytesBufferedAtCloseAreNeverDelivered) {
    auto [a, b] = virtual_pair();
    run_task([&]() -> Task<void> {
        Bytes three = {1, 2, 3};
        CO_ASSERT_TRUE(co_await a->write(three));
        a->close();
        Bytes buf(8);
        // The read checks the open flag before it looks at the pipe, so the three waiting bytes
        // are passed over.
        EXPECT_EQ(*(co_await b->read(buf)), 0u);
    });
}

TEST(VirtualLinkTest, DroppingAnEndLetsTheOtherReadWhatWasWrittenThenEnds) {
    auto [a, b] = virtual_pair();
    run_task([&]() -> Task<void> {
        Bytes five = pattern(5);
        CO_ASSERT_TRUE(co_await a->write(five));
        // Destroying the end marks both pipes closed but leaves the link's open flag set, so `b`
        // still counts as connected while bytes wait.
        a.reset();
        EXPECT_TRUE(b->is_connected());
        Bytes buf(16);
        auto r = co_await b->read(buf);
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(*r, 5u);
        EXPECT_EQ(*(co_await b->read(buf)), 0u);
        // It was the read returning 0 that cleared the flag, on finding the pipe both empty and
        // closed.
        EXPECT_FALSE(b->is_connected());
    });
}

TEST(VirtualLinkTest, WritingToADroppedEndIsABrokenPipe) {
    auto [a, b] = virtual_pair();
    run_task([&]() -> Task<void> {
        Bytes five = pattern(5);
        CO_ASSERT_TRUE(co_await a->write(five));
        a.reset();
        // The write finds its pipe marked closed, reports the broken pipe and clears the open flag
        // for the whole link.
        auto w = co_await b->write(five);
        CO_ASSERT_FALSE(w);
        EXPECT_EQ(to_string(w.error()), "i/o error: broken pipe");
        EXPECT_FALSE(b->is_connected());
        // The link is closed now: A's bytes are never delivered.
        Bytes buf(16);
        EXPECT_EQ(*(co_await b->read(buf)), 0u);
    });
}

TEST(VirtualLinkTest, DroppingTheReaderReleasesABlockedWriter) {
    auto [a, b] = virtual_pair();
    run_task([&]() -> Task<void> {
        Bytes big = pattern(kVirtualPipeCapacity * 2);
        std::optional<CommResult<void>> result;
        auto writer = TaskHandle::spawn(co_await executor(), [&]() -> Task<void> { result = co_await a->write(big); });
        co_await sleep_for(1ms);
        // Wakes the writer through the pipe's closed mark rather than the link's flag. That's why
        // the error is "broken pipe" here but "link closed" after close().
        b.reset();
        co_await writer.join();
        CO_ASSERT_TRUE(result.has_value());
        CO_ASSERT_FALSE(*result);
        EXPECT_EQ(to_string(result->error()), "i/o error: broken pipe");
    });
}

TEST(VirtualLinkTest, CancelledReadTakesNothingAndDiscardKeepsInput) {
    auto [a, b] = virtual_pair();
    run_task([&]() -> Task<void> {
        Bytes buf(8);
        // Cancelled while waiting for data, before any byte is taken. The read must also give up
        // this end's lock, or the later reads would wait forever.
        auto timed_out = co_await with_timeout(b->read(buf), 5ms);
        EXPECT_FALSE(timed_out.has_value());
        Bytes data = {4, 5, 6};
        CO_ASSERT_TRUE(co_await a->write(data));
        // VirtualComm overrides neither of these two calls, so the base class versions run, and
        // they must leave the three bytes in the pipe.
        co_await b->discard_input();
        co_await b->drain_input(1ms);
        EXPECT_EQ(co_await read_n(*b, 3), data);
        EXPECT_TRUE(b->is_connected());
    });
}

TEST(VirtualLinkTest, StreamsLargeTransfersAcrossThreads) {
    auto [a, b] = virtual_pair();
    Bytes sent(3'000'000);
    // Fixed seeds make the data and the write sizes the same in every run, while random bytes make
    // swapped or repeated pieces show up in the comparison.
    std::mt19937 rng(7);
    for (auto& x : sent) x = static_cast<std::uint8_t>(rng());
    Bytes got;
    testing::run_task_threads(
        [&]() -> Task<void> {
            auto ex = co_await executor();
            auto writer = TaskHandle::spawn(ex, [&]() -> Task<void> {
                std::mt19937 sizes(11);
                std::size_t at = 0;
                while (at < sent.size()) {
                    // Sizes run from 1 to 100000, so some writes exceed the pipe's capacity and
                    // have to wait partway through. The last one is cut to what is left.
                    std::size_t n = std::min<std::size_t>(1 + sizes() % 100000, sent.size() - at);
                    auto r = co_await a->write(std::span<const std::uint8_t>(sent.data() + at, n));
                    if (!r) break;
                    at += n;
                }
                a.reset();  // the reader then sees the end of the stream
            });
            auto reader = TaskHandle::spawn(ex, [&]() -> Task<void> {
                // 65536 isn't a multiple of 7777, so reads of a full pipe end at uneven offsets
                // and leave a remainder behind.
                Bytes buf(7777);
                for (;;) {
                    auto r = co_await b->read(buf);
                    if (!r || *r == 0) break;
                    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
                }
            });
            co_await writer.join();
            co_await reader.join();
        },
        4);
    // Compared separately, so a short stream is told apart from one with wrong bytes.
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
}

}  // namespace
}  // namespace wb
