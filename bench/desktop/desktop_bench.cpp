// What a command costs through the dispatcher, and what the largest event costs to write.
//
//   wb_bench_desktop
//
// 1. get_registry (synchronous): dispatch to answer on the calling thread; 2,000 calls.
// 2. connection_status (asynchronous): dispatch on this thread to the answer arriving from the
//    runtime (2 threads), one call at a time; 5,000 calls. Then 64 calls kept in flight, as
//    calls per second.
// 3. A `values` event of 1,000 variables turned into the text sent to the page
//    (HostEvent::payload_text); 2,000 events.
// Latencies are given as median and 99th percentile.

#include "wirebench/desktop/capture.hpp"
#include "wirebench/desktop/dispatcher.hpp"
#include "wirebench/desktop/registry.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/log/log_store.hpp"

#include "null_sink.hpp"
#include "ratio.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace wb;
using namespace wb::desktop;
using Clock = std::chrono::steady_clock;

using wb::bench::NullSink;

struct Figures {
    double median_us;
    double p99_us;
};

// Takes its own copy to sort and must not be given an empty list. With 2,000 samples the median is
// element 1000 and the 99th percentile element 1980, counted from zero.
Figures figures(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Waits for one answer.
struct Waiter {
    // Guards done and bytes, which a runtime thread may write while the main thread waits.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::size_t bytes = 0;

    // The callbacks hold a pointer to this Waiter, so it has to outlive the call it was made for.
    // A rejection ends the wait just as a result does, and bytes is then the length of the
    // rejection text.
    AnswerChannel channel() {
        AnswerChannel c;
        c.resolve = [this](std::string text) { finish(text.size()); };
        c.reject = [this](std::string text) { finish(text.size()); };
        return c;
    }
    void finish(std::size_t n) {
        std::lock_guard lock(m);
        done = true;
        bytes = n;
        // Notifying under the lock keeps the waiting thread from leaving wait() before the
        // notification is finished.
        cv.notify_one();
    }
    void wait() {
        std::unique_lock lock(m);
        // Testing done means an answer that arrived before wait() was called is not missed. That
        // is the normal case for a synchronous command.
        cv.wait(lock, [&] { return done; });
        // Clearing the flag readies the Waiter for the next call, so it serves one call at a time.
        // bytes is kept for the report.
        done = false;
    }
};

}  // namespace

int main() {
    boost::asio::io_context io;
    // Keeps io.run() from returning while there is nothing to do; otherwise the pool threads could
    // end before the first command.
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });

    // The process id in the name gives runs at the same time separate folders.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("wb-bench-desktop-{}", ::getpid());
    host::HostSetup setup;
    setup.executor = io.get_executor();
    setup.event_sink = std::make_shared<NullSink>();
    setup.registry = [] { return build_registry(); };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in(dir / "log"));
    auto state = std::make_shared<ManagedState>();
    // The setup is moved from here and must be complete before this line.
    state->host = host::Host::create(std::move(setup));
    state->capture = std::make_shared<CaptureSlot>();
    Dispatcher dispatcher(state, io.get_executor());

    // 1. get_registry
    {
        Waiter w;
        std::vector<double> us;
        for (int i = 0; i < 2000; ++i) {
            const auto start = Clock::now();
            dispatcher.dispatch(CommandCall{"get_registry", nlohmann::json::object(), w.channel()});
            // The clock is read before wait(), because the answer has already come by the time
            // dispatch returns. The wait below then only clears the flag.
            us.push_back(micros(Clock::now() - start));
            w.wait();
        }
        const auto f = figures(us);
        fmt::print("get_registry (sync):           median {:8.1f} us   p99 {:8.1f} us   answer {} bytes\n", f.median_us,
                   f.p99_us, w.bytes);
    }

    // 2. connection_status, one at a time and 64 in flight
    {
        Waiter w;
        std::vector<double> us;
        for (int i = 0; i < 5000; ++i) {
            const auto start = Clock::now();
            dispatcher.dispatch(CommandCall{"connection_status", nlohmann::json::object(), w.channel()});
            // Here the wait belongs to the measured time, which covers the trip to a runtime
            // thread and the wake-up of this one.
            w.wait();
            us.push_back(micros(Clock::now() - start));
        }
        const auto f = figures(us);
        fmt::print("connection_status (async):     median {:8.1f} us   p99 {:8.1f} us   answer {} bytes\n", f.median_us,
                   f.p99_us, w.bytes);

        constexpr int kCalls = 50000;
        constexpr int kInFlight = 64;
        std::mutex m;
        std::condition_variable cv;
        int in_flight = 0;
        int answered = 0;
        AnswerChannel c;
        // Runs once per answer, whether resolved or rejected. One notify is enough because only
        // the main thread waits on cv.
        auto done = [&](std::string) {
            std::lock_guard lock(m);
            --in_flight;
            ++answered;
            cv.notify_one();
        };
        c.resolve = done;
        c.reject = done;
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            std::unique_lock lock(m);
            // Holds back the 65th call until one of the first 64 has been answered.
            cv.wait(lock, [&] { return in_flight < kInFlight; });
            // Counted before the dispatch, so a quick answer cannot take the number below zero.
            ++in_flight;
            // The lock must be released first: an answer given on this thread would lock m again
            // inside done and deadlock.
            lock.unlock();
            dispatcher.dispatch(CommandCall{"connection_status", nlohmann::json::object(), c});
        }
        std::unique_lock lock(m);
        // Waits for the calls still in flight, so the time covers all 50,000 and the callbacks no
        // longer need the local counters. Finishing in 2 s would give 25,000 calls/s.
        cv.wait(lock, [&] { return answered == kCalls; });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        fmt::print("connection_status, 64 in flight: {:10.0f} calls/s\n", kCalls / seconds);
        wb::bench::print_no_peer("desktop/connection-status-64-in-flight", kCalls / seconds, "calls/s");
    }

    // 3. a values event of 1,000 variables as text
    {
        host::HostEvent::Values values;
        for (int i = 0; i < 1000; ++i) {
            ValueUpdate u;
            u.name = fmt::format("Line1.Station{}.Temperature{}", i / 10, i % 10);
            // Steps of 0.125 are exact in binary. Update 123 is Line1.Station12.Temperature3 with
            // the value 35.375.
            u.value = 20.0 + i * 0.125;
            values.updates.push_back(std::move(u));
        }
        host::HostEvent event;
        event.value = std::move(values);
        std::vector<double> us;
        std::size_t bytes = 0;
        for (int i = 0; i < 2000; ++i) {
            const auto start = Clock::now();
            std::string text = event.payload_text();
            // Stops the clock before the string is freed, so only building the text is measured.
            us.push_back(micros(Clock::now() - start));
            bytes = text.size();
        }
        const auto f = figures(us);
        fmt::print("values event, 1,000 variables: median {:8.1f} us   p99 {:8.1f} us   text {} bytes\n", f.median_us,
                   f.p99_us, bytes);
        wb::bench::print_no_peer("desktop/values-event-1000-variables", f.median_us, "us");
    }

    // The threads must be joined before io goes out of scope, since they run inside it. stop()
    // makes run() return even if handlers are still queued.
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
    std::error_code ec;
    // With an error code the removal does not throw, and a leftover folder does not change the
    // exit status.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
