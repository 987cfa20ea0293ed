// The host's own cost per cycle and the event rate it sustains.
//
//   wb_bench_host [cycles per run, default 200]
//
// 1. Cycle overhead: a session engine over the host's engine callbacks runs cycles back to back
//    against an in-memory session of 10,000 variables (the shape of a Virtual connection), with
//    0 %, 1 %, 10 % and 100 % of the values changing every cycle. Every change is announced in
//    the cycle's "values" event and written as a value-log line to a real log file. The time of
//    the session's own poll (building the updates) is measured alone and taken off, so the
//    figure is what the host adds per cycle. Median of five runs.
// 2. Event rate: Host::publish_event with a one-update "values" event, with no bus subscriber
//    and with one subscriber draining the bus on another thread; events per second.

#include "wirebench/core/session_engine.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/host_callbacks.hpp"

#include "ratio.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

using namespace wb;
using namespace wb::host;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kVariables = 10000;

class NullSink final : public HostEventSink {
public:
    void emit(HostEvent) override { ++count; }
    std::atomic<std::uint64_t> count{0};
};

// A Virtual-like session: `changing` of its variables take a new value at every poll.
class BenchSession final : public IoSession {
public:
    BenchSession(std::size_t variables, std::size_t changing) : changing_(changing) {
        names_.reserve(variables);
        values_.resize(variables, 0);
        for (std::size_t i = 0; i < variables; ++i) names_.push_back(fmt::format("Plant.Line{}.Value{}", i % 10, i));
    }
    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    Task<std::vector<ValueUpdate>> poll() override { co_return make_updates(); }
    Task<SessionResult<void>> write_values(std::vector<WriteRequest>) override { co_return SessionResult<void>{}; }
    bool is_connected() const override { return true; }
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = {}; }

    std::vector<ValueUpdate> make_updates() {
        ++round_;
        for (std::size_t i = 0; i < changing_; ++i) values_[(i * 7919 + round_) % values_.size()] += 1;
        std::vector<ValueUpdate> out;
        out.reserve(names_.size());
        for (std::size_t i = 0; i < names_.size(); ++i) {
            ValueUpdate u;
            u.name = names_[i];
            u.value = values_[i];
            out.push_back(std::move(u));
        }
        kpi_record_read(stats_, 0.0, true);
        return out;
    }

private:
    std::vector<std::string> names_;
    std::vector<std::int64_t> values_;
    std::size_t changing_;
    std::size_t round_ = 0;
    SessionStats stats_;
};

template <class F>
void run_on(boost::asio::io_context& io, F body) {
    bool done = false;
    std::function<Task<void>()> main = [&]() -> Task<void> {
        co_await body();
        done = true;
        io.stop();
    };
    auto task = TaskHandle::spawn(io.get_executor(), main);
    io.restart();
    io.run();
    if (!done) std::abort();
}

struct CycleFigures {
    double host_us = 0;     // per cycle, the session's poll taken off
    double lines_per_s = 0;
};

CycleFigures measure_cycles(const std::filesystem::path& log_dir, std::size_t changing, int cycles) {
    boost::asio::io_context io;
    auto sink = std::make_shared<NullSink>();
    HostSetup setup;
    setup.executor = io.get_executor();
    setup.event_sink = sink;
    setup.registry = [] { return Registry{}; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in(log_dir));
    auto host = Host::create(std::move(setup));

    std::vector<double> host_us;
    std::uint64_t lines = 0;
    double seconds = 0;
    for (int run = 0; run < 5; ++run) {
        BenchSession session(kVariables, changing);
        BenchSession poll_only(kVariables, changing);
        run_on(io, [&]() -> Task<void> {
            HostCallbacks callbacks(host);
            SessionEngine<HostCallbacks> engine(std::nullopt, {}, std::chrono::milliseconds(20), Clock::now());
            auto first = co_await engine.run_cycle(callbacks, session);  // the baseline cycle
            (void)first;
            const auto t0 = Clock::now();
            for (int i = 0; i < cycles; ++i) {
                auto r = co_await engine.run_cycle(callbacks, session);
                (void)r;
            }
            const auto t1 = Clock::now();
            for (int i = 0; i < cycles; ++i) (void)poll_only.make_updates();
            const auto t2 = Clock::now();
            const double total = std::chrono::duration<double, std::micro>(t1 - t0).count();
            const double poll = std::chrono::duration<double, std::micro>(t2 - t1).count();
            host_us.push_back((total - poll) / cycles);
            lines += static_cast<std::uint64_t>(changing) * static_cast<std::uint64_t>(cycles);
            seconds += total / 1e6;
        });
        host->app_log->flush_file();
    }
    std::sort(host_us.begin(), host_us.end());
    CycleFigures f;
    f.host_us = host_us[host_us.size() / 2];
    f.lines_per_s = seconds > 0 ? static_cast<double>(lines) / seconds : 0;
    return f;
}

double measure_events(bool with_subscriber, int events) {
    boost::asio::io_context io;
    auto sink = std::make_shared<NullSink>();
    HostSetup setup;
    setup.executor = io.get_executor();
    setup.event_sink = sink;
    setup.registry = [] { return Registry{}; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-bench"));
    auto host = Host::create(std::move(setup));

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::thread drain;
    if (with_subscriber) {
        auto receiver = std::make_shared<Broadcast<HostEvent>::Receiver>(host->events.subscribe());
        drain = std::thread([receiver, &stop, &received] {
            while (!stop.load()) {
                if (auto r = receiver->try_recv()) ++received;
                else std::this_thread::yield();
            }
        });
    }
    HostEvent::Values values;
    values.updates.resize(1);
    values.updates[0].name = "Plant.Line1.Value1";
    values.updates[0].value = 42;
    const auto t0 = Clock::now();
    for (int i = 0; i < events; ++i) {
        HostEvent e;
        e.value = values;
        host->publish_event(std::move(e));
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    stop.store(true);
    if (drain.joinable()) drain.join();
    return events / s;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("wb-bench-host-{}", ::getpid());
    std::filesystem::create_directories(dir);
    fmt::print("host cycle overhead, {} variables, {} cycles per run, {} cores\n", kVariables, cycles,
               std::thread::hardware_concurrency());
    for (std::size_t changing : {std::size_t{0}, kVariables / 100, kVariables / 10, kVariables}) {
        const auto f = measure_cycles(dir, changing, cycles);
        fmt::print("  {:>6} changes/cycle: {:>9.1f} us per cycle", changing, f.host_us);
        if (changing > 0) fmt::print(", {:>10.0f} value changes (log lines) per s", f.lines_per_s);
        fmt::print("\n");
        if (changing == kVariables / 10) {
            wb::bench::print_no_peer(fmt::format("host/cycle-{}-changes", changing), f.host_us, "us");
        }
    }
    std::filesystem::remove_all(dir);
    fmt::print("event rate (one-update values events)\n");
    fmt::print("  no subscriber:  {:>12.0f} events/s\n", measure_events(false, 1'000'000));
    const double subscribed = measure_events(true, 1'000'000);
    fmt::print("  one subscriber: {:>12.0f} events/s\n", subscribed);
    wb::bench::print_no_peer("host/events-one-subscriber", subscribed, "events/s");
    return 0;
}
