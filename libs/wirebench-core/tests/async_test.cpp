#include "wirebench/core/async.hpp"

#include "wirebench/testing/run.hpp"
#include "wirebench/testing/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <expected>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace wb {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

Task<Executor> executor() { co_return co_await boost::asio::this_coro::executor; }

Task<AsyncMutex::Guard> lock_of(AsyncMutex& m) { co_return co_await m.lock(); }

TEST(AsyncMutexTest, GrantsInArrivalOrderAndHandsOver) {
    run_task([]() -> Task<void> {
        AsyncMutex m;
        std::vector<int> order;
        auto first = co_await m.lock();
        std::vector<TaskHandle> tasks;
        auto ex = co_await executor();
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(TaskHandle::spawn(ex, [&m, &order, i]() -> Task<void> {
                auto g = co_await m.lock();
                order.push_back(i);
                co_await sleep_for(1ms);
            }));
            co_await sleep_for(1ms);  // make arrival order deterministic
        }
        EXPECT_FALSE(m.try_lock().has_value());
        first.unlock();
        for (auto& t : tasks) co_await t.join();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
        EXPECT_FALSE(m.is_locked());
        EXPECT_TRUE(m.try_lock().has_value());
    });
}

TEST(AsyncMutexTest, CancelledWaiterLeavesTheQueue) {
    run_task([]() -> Task<void> {
        AsyncMutex m;
        auto held = co_await m.lock();
        auto got = co_await with_timeout(lock_of(m), 20ms);
        EXPECT_FALSE(got.has_value());
        held.unlock();
        // Nobody is left queued: the mutex is free again.
        EXPECT_FALSE(m.is_locked());
        auto again = co_await with_timeout(lock_of(m), 1s);
        EXPECT_TRUE(again.has_value());
    });
}

TEST(AsyncMutexTest, FreeLockTakenInPlaceManyTimesOver) {
    // A free lock completes on the caller's stack; a long run of them must not deepen it.
    run_task([]() -> Task<void> {
        AsyncMutex m;
        for (int i = 0; i < 200000; ++i) {
            auto g = co_await m.lock();
            EXPECT_TRUE(g.owns_lock());
        }
        EXPECT_FALSE(m.is_locked());
    });
}

TEST(NotifyTest, PermitIsKeptForOneLaterWait) {
    run_task([]() -> Task<void> {
        Notify n;
        n.notify_one();
        n.notify_one();  // only one permit is kept
        EXPECT_TRUE(co_await run_with_timeout(n.wait(), 1s));
        EXPECT_FALSE(co_await run_with_timeout(n.wait(), 20ms));
        // notify_all stores nothing.
        n.notify_all();
        EXPECT_FALSE(co_await run_with_timeout(n.wait(), 20ms));
    });
}

TEST(NotifyTest, NotifyAllWakesEveryWaiter) {
    run_task([]() -> Task<void> {
        Notify n;
        std::atomic<int> woken = 0;
        auto ex = co_await executor();
        std::vector<TaskHandle> tasks;
        for (int i = 0; i < 4; ++i)
            tasks.push_back(TaskHandle::spawn(ex, [&]() -> Task<void> {
                co_await n.wait();
                ++woken;
            }));
        co_await sleep_for(5ms);
        n.notify_all();
        for (auto& t : tasks) co_await t.join();
        EXPECT_EQ(woken, 4);
    });
}

TEST(BroadcastTest, EverySubscriberSeesEveryValueAndLaggardsLearnTheGap) {
    run_task([]() -> Task<void> {
        Broadcast<std::string> bus(2);
        auto fast = bus.subscribe();
        auto slow = bus.subscribe();
        EXPECT_EQ(bus.send("a"), 2u);
        auto r = co_await fast.recv();
        EXPECT_EQ(std::get<std::string>(r), "a");
        bus.send("b");
        bus.send("c");
        bus.send("d");
        // slow missed "a" and "b": the ring holds two values.
        auto lag = co_await slow.recv();
        CO_ASSERT_TRUE(std::holds_alternative<Lagged>(lag));
        EXPECT_EQ(std::get<Lagged>(lag).missed, 2u);
        EXPECT_EQ(std::get<std::string>(co_await slow.recv()), "c");
        EXPECT_EQ(std::get<std::string>(co_await slow.recv()), "d");
        bus.close();
        EXPECT_TRUE(std::holds_alternative<Closed>(co_await slow.recv()));
    });
}

TEST(BroadcastTest, WaitingReceiverWakesOnSendAndCancelsCleanly) {
    run_task([]() -> Task<void> {
        Broadcast<int> bus(8);
        auto rx = bus.subscribe();
        auto none = co_await with_timeout(rx.recv(), 10ms);
        EXPECT_FALSE(none.has_value());
        auto ex = co_await executor();
        auto sender = TaskHandle::spawn(ex, [&]() -> Task<void> {
            co_await sleep_for(5ms);
            bus.send(7);
        });
        auto got = co_await rx.recv();
        EXPECT_EQ(std::get<int>(got), 7);
        co_await sender.join();
    });
}

TEST(TaskHandleTest, CancelEndsAWaitingTaskAndJoinReturns) {
    run_task([]() -> Task<void> {
        Notify never;
        bool reached_end = false;
        auto t = TaskHandle::spawn(co_await executor(), [&]() -> Task<void> {
            co_await never.wait();
            reached_end = true;
        });
        co_await sleep_for(2ms);
        EXPECT_FALSE(t.finished());
        co_await t.abort_and_join();
        EXPECT_TRUE(t.finished());
        EXPECT_FALSE(reached_end);
        EXPECT_EQ(t.error(), nullptr);
    });
}

TEST(TaskHandleTest, KeepsTheErrorOfAFailedTask) {
    run_task([]() -> Task<void> {
        auto t = TaskHandle::spawn(co_await executor(), []() -> Task<void> {
            co_await sleep_for(1ms);
            throw std::runtime_error("boom");
        });
        co_await t.join();
        EXPECT_NE(t.error(), nullptr);
    });
}

// A probe for the sanitizers, with no assertion of its own: it fails only under the thread
// sanitizer (./scripts/test --sanitize=thread, build-tsan), where a report ends the program with
// an error, or the address sanitizer, where a double free would. Every task runs on a strand of a
// type-erased executor: each copy of that executor shares one counted block, and the copies a
// task's frame, its handle and its completion hold are let go on whichever threads happen to run
// them. Two threads dropping the last two copies at once, with nothing else ordering them, is how
// that looks at its plainest (see the core's CMakeLists for why the thread sanitizer once
// reported it).
TEST(SanitizerProbe, CopiesOfATaskStrandDroppedOnTwoThreadsAtOnce) {
    boost::asio::io_context io;
    for (int round = 0; round < 8; ++round) {
        Executor first = boost::asio::make_strand(Executor(io.get_executor()));
        Executor second = first;
        std::thread a([held = std::move(first)]() mutable { held = Executor(); });
        std::thread b([held = std::move(second)]() mutable { held = Executor(); });
        a.join();
        b.join();
    }
}

TEST(RaceTest, ResultWinsOverTimerAndTimerCancelsSlowOperation) {
    run_task([]() -> Task<void> {
        auto quick = co_await with_timeout([]() -> Task<int> { co_return 5; }(), 1s);
        EXPECT_EQ(quick, 5);
        bool cleaned_up = false;
        auto slow = co_await with_timeout(
            [](bool& flag) -> Task<int> {
                struct Mark {
                    bool& f;
                    ~Mark() { f = true; }
                } mark{flag};
                co_await sleep_for(10s);
                co_return 1;
            }(cleaned_up),
            10ms);
        EXPECT_FALSE(slow.has_value());
        EXPECT_TRUE(cleaned_up);  // the abandoned operation has ended before the race returns
    });
}

// What a link does when its I/O call fails: an operation cancelled by a race must end as a
// cancellation, never as an ordinary error result.
Task<int> wait_then_check(boost::asio::steady_timer& timer) {
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await throw_if_cancelled();
    co_return ec ? -1 : 1;
}

TEST(RaceTest, ThrowIfCancelledEndsACancelledOperation) {
    run_task([]() -> Task<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 10s);
        auto abandoned = co_await with_timeout(wait_then_check(timer), 10ms);
        EXPECT_FALSE(abandoned.has_value());
        // Not cancelled: the check lets the result through.
        timer.expires_after(1ms);
        auto done = co_await with_timeout(wait_then_check(timer), 10s);
        EXPECT_EQ(done, 1);
    });
}

// A Notify wait inside a race: the loser's wait ends as an error code, and leaves nothing queued.
TEST(NotifyTest, RacedWaitEndsWithAnErrorCodeAndLeavesNoWaiter) {
    run_task([]() -> Task<void> {
        namespace asio = boost::asio;
        Notify n;
        auto ex = co_await executor();
        asio::steady_timer timer(ex, 5ms);
        auto [order, wait_ec, timer_ec] =
            co_await asio::experimental::make_parallel_group(n.async_wait(ex, asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        EXPECT_EQ(order[0], 1u);
        EXPECT_FALSE(timer_ec);
        EXPECT_EQ(wait_ec, asio::error::operation_aborted);
        // Nobody waits any more, so this permit is kept and the next wait takes it at once.
        n.notify_one();
        auto [ec] = co_await n.async_wait(ex, asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec);
    });
}

// A link's read as the launch tests see it: on a failed wait it completes with an error value
// when its cancellation asks for one, and throws as before otherwise.
Task<std::expected<int, std::string>> link_like_read(Notify& data) {
    namespace asio = boost::asio;
    auto [ec] = co_await data.async_wait(co_await asio::this_coro::executor, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return 1;
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancelled_as_value(cancel.cancelled())) co_return std::unexpected(std::string("cancelled"));
    co_await throw_if_cancelled();
    co_return std::unexpected(ec.message());
}

TEST(LaunchTest, RacedTaskEndsAsValueOrExceptionAsAsked) {
    namespace asio = boost::asio;
    struct Case {
        CancelAs mode;
        bool data_first;     // the read's data is there before the race starts
        bool want_value;     // Ended carries the read's answer
        bool want_error;     // ... an exception instead
        bool want_gave_up;
    };
    const Case cases[] = {
        {CancelAs::Value, false, true, false, true},
        {CancelAs::Exception, false, false, true, true},
        {CancelAs::Value, true, true, false, false},
        {CancelAs::Exception, true, true, false, false},
    };
    for (const Case& c : cases) {
        run_task([&c]() -> Task<void> {
            Notify data;
            Notify stop;
            if (c.data_first) data.notify_one();
            stop.notify_one();  // the other side of the race is done at once
            auto ex = co_await executor();
            auto [order, ended, stop_ec] =
                co_await asio::experimental::make_parallel_group(launch(ex, link_like_read(data), c.mode)(asio::deferred),
                                                                 stop.async_wait(ex, asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            (void)stop_ec;
            EXPECT_EQ(ended.value.has_value(), c.want_value);
            EXPECT_EQ(static_cast<bool>(ended.error), c.want_error);
            EXPECT_EQ(ended.gave_up(), c.want_gave_up);
            if (c.data_first) EXPECT_EQ(ended.value, 1);
            if (c.mode == CancelAs::Value && !c.data_first) EXPECT_EQ(ended.value, std::unexpected(std::string("cancelled")));
        });
    }
}

TEST(RaceTest, RunWithTimeoutBeyondTheClockNeedsNoTimer) {
    run_task([]() -> Task<void> {
        // A timeout no clock can reach runs the operation to its end.
        EXPECT_TRUE(co_await run_with_timeout(sleep_for(1ms), Duration::max()));
        auto got = co_await with_timeout([]() -> Task<int> { co_return 7; }(), Duration::max());
        EXPECT_EQ(got, 7);
    });
}

TEST(BlockingBridgeTest, RunsOffTheCallersThreadAndReturnsValue) {
    run_task([]() -> Task<void> {
        auto caller = std::this_thread::get_id();
        auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
        EXPECT_TRUE(worker != caller);
        EXPECT_TRUE(std::this_thread::get_id() == caller);
        bool threw = false;
        try {
            co_await run_blocking([]() -> int { throw std::runtime_error("x"); });
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_TRUE(threw);
    });
}

TEST(AsyncMutexTest, ManyThreadsNeverOverlap) {
    std::atomic<int> inside = 0, overlaps = 0, total = 0;
    testing::run_task_threads(
        [&]() -> Task<void> {
            AsyncMutex m;
            std::vector<TaskHandle> tasks;
            auto ex = co_await executor();
            for (int i = 0; i < 8; ++i)
                tasks.push_back(TaskHandle::spawn(ex, [&]() -> Task<void> {
                    for (int k = 0; k < 200; ++k) {
                        // Half the takers try first, as the links do, racing the queued ones.
                        auto g = k % 2 ? m.try_lock() : std::nullopt;
                        if (!g) g.emplace(co_await m.lock());
                        if (inside.fetch_add(1) != 0) ++overlaps;
                        co_await sleep_for(0ms);
                        inside.fetch_sub(1);
                        ++total;
                    }
                }));
            for (auto& t : tasks) co_await t.join();
        },
        4);
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(total, 1600);
}

TEST(TestRuntimeTest, RunsEachTaskOnAStrandOfItsOwn) {
    // As the program's tasks do: on a runtime of several threads a task's own completions must
    // never run at the same time.
    testing::Runtime rt(3);
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    const auto on_a_strand = []() -> Task<bool> {
        const Executor ex = co_await boost::asio::this_coro::executor;
        const auto* strand = ex.target<Strand>();
        co_return strand != nullptr && strand->running_in_this_thread();
    };
    EXPECT_TRUE(rt.run(on_a_strand()));
    std::promise<bool> spawned;
    rt.spawn([&]() -> Task<void> { spawned.set_value(co_await on_a_strand()); });
    EXPECT_TRUE(spawned.get_future().get());
}

}  // namespace
}  // namespace wb
