#include "wirebench/core/deadline.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>

namespace wb {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::scripted_comm;

TEST(DeadlineCommTest, TimeoutExpiresTheWrapperAndClosesTheLink) {
    auto [comm, script] = scripted_comm();
    DeadlineComm d(std::move(comm), 30ms, false);
    run_task([&]() -> Task<void> {
        std::array<std::uint8_t, 8> buf{};
        auto r = co_await d.read(buf);
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(to_string(r.error()), "no reply within 30 ms");
        EXPECT_FALSE(d.is_connected());
        EXPECT_EQ(script->closes, 1);
        // Expired: a second read and a write fail at once without reaching the link.
        int reads_before = script->reads_started;
        auto again = co_await d.read(buf);
        EXPECT_EQ(again.error(), CommError::timeout(30));
        EXPECT_EQ(script->reads_started, reads_before);
        std::vector<std::uint8_t> one = {1};
        auto w = co_await d.write(one);
        EXPECT_EQ(w.error(), CommError::timeout(30));
        EXPECT_TRUE(script->writes.empty());
        // close still reaches the link.
        d.close();
        EXPECT_EQ(script->closes, 2);
    });
}

TEST(DeadlineCommTest, KeepingTheLinkTimesOutEachReadAlone) {
    auto [comm, script] = scripted_comm();
    DeadlineComm d(std::move(comm), 20ms, true);
    run_task([&]() -> Task<void> {
        std::array<std::uint8_t, 8> buf{};
        EXPECT_EQ((co_await d.read(buf)).error(), CommError::timeout(20));
        EXPECT_TRUE(d.is_connected());
        EXPECT_EQ(script->closes, 0);
        // The timed-out read released the link's lock: a write goes through.
        std::vector<std::uint8_t> b = {7};
        EXPECT_TRUE(co_await d.write(b));
        EXPECT_FALSE(script->lock.is_locked());
        // The next read waits a full timeout again and then gets data that arrived.
        script->push({1, 2, 3});
        auto r = co_await d.read(buf);
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(*r, 3u);
    });
}

TEST(DeadlineCommTest, TimeoutInMilliseconds) {
    auto [c1, s1] = scripted_comm();
    EXPECT_EQ(DeadlineComm(std::move(c1), 1500ms, false).timeout_ms(), 1500u);
    auto [c2, s2] = scripted_comm();
    EXPECT_EQ(DeadlineComm(std::move(c2), 2s + 999'999ns, false).timeout_ms(), 2000u);
}

TEST(DeadlineCommTest, PassesResultsAndErrorsThrough) {
    auto [comm, script] = scripted_comm();
    script->push({9, 8});
    script->push_error(CommError::io("reset"));
    script->push_eof();
    DeadlineComm d(std::move(comm), 1s, false);
    run_task([&]() -> Task<void> {
        std::array<std::uint8_t, 8> buf{};
        EXPECT_EQ(*(co_await d.read(buf)), 2u);
        EXPECT_EQ((co_await d.read(buf)).error(), CommError::io("reset"));
        EXPECT_EQ(*(co_await d.read(buf)), 0u);
    });
}

TEST(DeadlineCommTest, DrainStopsAfterAQuietInterval) {
    auto [comm, script] = scripted_comm();
    script->push(std::vector<std::uint8_t>(10, 0x55));
    DeadlineComm d(std::move(comm), 1s, false);
    run_task([&]() -> Task<void> {
        co_await d.drain_input(50ms);
        EXPECT_EQ(script->reads_started, 2);  // the data, then the read cut by the quiet timer
        EXPECT_EQ(script->discards, 1);
        EXPECT_TRUE(d.is_connected());
        EXPECT_FALSE(d.expired());
    });
}

// A line that never falls quiet: every read finds a full buffer waiting.
class EndlessLine final : public Comm {
public:
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        ++reads;
        std::fill(buf.begin(), buf.end(), std::uint8_t{1});
        co_return buf.size();
    }
    Task<CommResult<void>> write(std::span<const std::uint8_t>) override { co_return CommResult<void>{}; }
    bool is_connected() const override { return true; }
    void close() override {}
    Task<void> discard_input() override {
        ++discards;
        co_return;
    }
    int reads = 0;
    int discards = 0;
};

TEST(DeadlineCommTest, DrainOfANeverQuietLineEndsAfterTheTimeout) {
    auto line = std::make_unique<EndlessLine>();
    EndlessLine& seen = *line;
    DeadlineComm d(std::move(line), 60ms, false);
    run_task([&]() -> Task<void> {
        // The quiet interval never passes, so only the drain's own limit can end it; however slow
        // the machine, that is not before the timeout.
        auto t0 = std::chrono::steady_clock::now();
        co_await d.drain_input(50ms);
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, 60ms);
        EXPECT_GT(seen.reads, 1);
        EXPECT_EQ(seen.discards, 1);
        EXPECT_FALSE(d.expired());
    });
}

TEST(DeadlineCommTest, RepliesInTimeThenASilentOneTimesOut) {
    // One timer serves every read: it outlives the quick ones and still cuts the silent one.
    auto [comm, script] = scripted_comm();
    DeadlineComm d(std::move(comm), 40ms, true);
    run_task([&]() -> Task<void> {
        std::array<std::uint8_t, 4> buf{};
        for (int i = 0; i < 200; ++i) {
            script->push({static_cast<std::uint8_t>(i)});
            auto r = co_await d.read(buf);
            CO_ASSERT_TRUE(r);
            CO_ASSERT_EQ(buf[0], static_cast<std::uint8_t>(i));
        }
        EXPECT_EQ((co_await d.read(buf)).error(), CommError::timeout(40));
        EXPECT_FALSE(script->lock.is_locked());
        // And again after the timer went idle.
        co_await sleep_for(60ms);
        EXPECT_EQ((co_await d.read(buf)).error(), CommError::timeout(40));
        script->push({42});
        auto r = co_await d.read(buf);
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(buf[0], 42);
    });
}

TEST(DeadlineCommTest, CancellingTheReaderIsNoTimeout) {
    // A read abandoned by its caller's cancellation ends as a cancellation, with the link's lock
    // released; the wrapper is not expired and the link stays open.
    auto [comm, script] = scripted_comm();
    CommPtr link = std::move(comm);
    run_task([&]() -> Task<void> {
        // Made and dropped inside the task: the idle timer of its last read goes with it.
        DeadlineComm d(std::move(link), 10s, false);
        auto ex = co_await boost::asio::this_coro::executor;
        bool aborted = false;
        auto reader = TaskHandle::spawn(ex, [&]() -> Task<void> {
            std::array<std::uint8_t, 4> buf{};
            try {
                auto r = co_await d.read(buf);
                (void)r;
            } catch (const boost::system::system_error& e) {
                aborted = e.code() == boost::asio::error::operation_aborted;
                throw;
            }
        });
        const bool reading = co_await testing::eventually([&] { return script->reads_started == 1; });
        CO_ASSERT_TRUE(reading);
        reader.cancel();
        co_await reader.join();
        EXPECT_TRUE(aborted);
        EXPECT_FALSE(d.expired());
        EXPECT_TRUE(d.is_connected());
        EXPECT_EQ(script->closes, 0);
        EXPECT_FALSE(script->lock.is_locked());
        script->push({5});
        std::array<std::uint8_t, 4> buf{};
        auto r = co_await d.read(buf);
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(buf[0], 5);
    });
}

// How a WaitingLink's reads ended.
struct Endings {
    int as_value = 0;
    int thrown = 0;
};

// A link whose read waits until it is cancelled and then ends as the TCP link's does: with the
// value link_cancelled() when the race marked the cancellation so, by throwing otherwise.
class WaitingLink final : public Comm {
public:
    explicit WaitingLink(std::shared_ptr<Endings> endings) : endings_(std::move(endings)) {}

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t>) override {
        namespace asio = boost::asio;
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto state = co_await asio::this_coro::cancellation_state;
        if (cancelled_as_value(state.cancelled())) {
            ++endings_->as_value;
            co_return fail(link_cancelled());
        }
        ++endings_->thrown;
        co_await throw_if_cancelled();
        co_return 0;
    }
    Task<CommResult<void>> write(std::span<const std::uint8_t>) override { co_return CommResult<void>{}; }
    bool is_connected() const override { return true; }
    void close() override {}

private:
    std::shared_ptr<Endings> endings_;
};

TEST(DeadlineCommTest, ReadsAreCancelledAsValues) {
    // Whoever stops a read, its deadline or a caller that steps aside, the link below ends it as
    // a value rather than an exception. The caller sees what it asked for: the timeout, the
    // link's value when it takes cancellations as values, a cancellation thrown otherwise.
    enum class By : std::uint8_t { Deadline, CallerAsValue, CallerAsException };
    for (const By by : {By::Deadline, By::CallerAsValue, By::CallerAsException}) {
        SCOPED_TRACE(static_cast<int>(by));
        auto endings = std::make_shared<Endings>();
        run_task([&]() -> Task<void> {
            namespace asio = boost::asio;
            DeadlineComm d(std::make_unique<WaitingLink>(endings), by == By::Deadline ? 20ms : 10s, false);
            std::array<std::uint8_t, 4> buf{};
            if (by == By::Deadline) {
                auto r = co_await d.read(buf);
                EXPECT_EQ(r, fail(CommError::timeout(20)));
                EXPECT_TRUE(d.expired());
            } else {
                auto ex = co_await asio::this_coro::executor;
                const CancelAs mode = by == By::CallerAsValue ? CancelAs::Value : CancelAs::Exception;
                Notify other;
                other.notify_one();  // the other side of the race is done at once
                auto [order, ended, other_ec] =
                    co_await asio::experimental::make_parallel_group(launch(ex, d.read(buf), mode)(asio::deferred),
                                                                     other.async_wait(ex, asio::deferred))
                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
                (void)order;
                (void)other_ec;
                EXPECT_TRUE(ended.gave_up());
                if (by == By::CallerAsValue) {
                    EXPECT_FALSE(ended.error);
                    EXPECT_EQ(ended.value, std::optional(CommResult<std::size_t>(fail(link_cancelled()))));
                } else {
                    EXPECT_TRUE(is_cancellation(ended.error));
                }
                EXPECT_FALSE(d.expired());
            }
        });
        EXPECT_EQ(endings->as_value, 1);
        EXPECT_EQ(endings->thrown, 0);
    }
}

TEST(DeadlineCommTest, DrainOnExpiredWrapperDoesNothing) {
    auto [comm, script] = scripted_comm();
    DeadlineComm d(std::move(comm), 10ms, false);
    run_task([&]() -> Task<void> {
        std::array<std::uint8_t, 4> buf{};
        (void)co_await d.read(buf);
        int reads = script->reads_started;
        co_await d.drain_input(5ms);
        EXPECT_EQ(script->reads_started, reads);
        EXPECT_EQ(script->discards, 0);
    });
}

}  // namespace
}  // namespace wb
