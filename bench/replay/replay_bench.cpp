// The replay player's timing.
//
//   wb_bench_replay [groups per run, default 10000] [longest run in seconds, default 1200]
//
// A host with a stand-in session (so the player may write) and an event sink that timestamps every
// "replay-state" event. The player publishes that event right after it has queued a group's
// writes, so the event's time is the time the group was queued.
//
// 1. Lateness and drift: a recording of N single-item groups, gap apart, played at a speed. A
//    group is due at the first group's time plus its recorded offset divided by the speed; its
//    lateness is its queueing time minus that. Reported: p50, p99 and max lateness and the drift
//    after the last group (its lateness), for gaps of 1, 10 and 100 ms at speeds 1, 10 and 100.
//    A run that would take longer than the limit plays fewer groups (shown in the table).
// 2. Seek latency: during a playback with 1 ms gaps, from the call of Replay::seek until the
//    group it asked for is queued. Pause latency: from the call of Replay::pause until it has
//    returned with the paused state published; resume latency: from the call of Replay::resume
//    of a held player until its next group is queued. 200 rounds each.

#include "wirebench/host/host.hpp"
#include "wirebench/host/testing/host_probe.hpp"
#include "wirebench/host/replay/replay.hpp"

#include "ratio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using namespace wb;
using namespace wb::host;
using Clock = std::chrono::steady_clock;

struct Stamp {
    std::uint64_t index = 0;
    std::string mode;
    Clock::time_point at;
};

class StampSink final : public HostEventSink {
public:
    void emit(HostEvent event) override {
        const auto at = Clock::now();
        auto* state = std::get_if<HostEvent::ReplayState>(&event.value);
        if (!state) return;
        std::lock_guard lock(mutex_);
        stamps_.push_back(Stamp{state->state["currentIndex"].get<std::uint64_t>(), state->state["mode"].get<std::string>(), at});
    }
    std::vector<Stamp> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(stamps_, {});
    }
    std::size_t playing_count() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(stamps_.begin(), stamps_.end(), [](const Stamp& s) { return s.mode == "playing"; }));
    }
    // The time of the first "playing" event for `index` after `after`.
    std::optional<Clock::time_point> first(std::uint64_t index, Clock::time_point after) {
        std::lock_guard lock(mutex_);
        for (const auto& s : stamps_) {
            if (s.mode == "playing" && s.index == index && s.at >= after) return s.at;
        }
        return std::nullopt;
    }
    // The time of the first "playing" event past item `index` after `after`.
    std::optional<Clock::time_point> first_playing_past(std::uint64_t index, Clock::time_point after) {
        std::lock_guard lock(mutex_);
        for (const auto& s : stamps_) {
            if (s.mode == "playing" && s.index > index && s.at >= after) return s.at;
        }
        return std::nullopt;
    }

private:
    std::mutex mutex_;
    std::vector<Stamp> stamps_;
};

template <class F>
auto run_on(boost::asio::io_context& io, F f) {
    return boost::asio::co_spawn(io, std::move(f), boost::asio::use_future).get();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Rig {
    boost::asio::io_context io{2};
    std::vector<std::thread> threads;
    std::shared_ptr<StampSink> sink = std::make_shared<StampSink>();
    HostPtr host;
    std::shared_ptr<Notify> session_cancel = std::make_shared<Notify>();
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};

    Rig() {
        HostSetup setup;
        setup.executor = io.get_executor();
        setup.event_sink = sink;
        setup.registry = [] { return Registry{}; };
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-bench"));
        host = Host::create(std::move(setup));
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
        // A stand-in session that only waits to be stopped.
        std::function<Task<void>()> body = [cancel = session_cancel]() -> Task<void> {
            co_await cancel->wait();
        };
        run_on(io, [this, &body]() -> Task<void> {
            SessionHandle handle;
            handle.cancel = session_cancel;
            handle.task = TaskHandle::spawn(host->executor(), std::move(body));
            auto g = co_await host::HostProbe::session(*host).mutex.lock();
            host::HostProbe::session(*host).value = std::move(handle);
        });
    }
    ~Rig() {
        run_on(io, [this]() -> Task<void> {
            auto control = co_await host::HostProbe::replay_control(*host).lock();
            co_await Replay::stop_player(*host);
        });
        session_cancel->notify_one();
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }

    void start(std::vector<ReplayItem> items, double speed) {
        run_on(io, [this, items = std::move(items), speed]() -> Task<void> {
            auto control_guard = co_await host::HostProbe::replay_control(*host).lock();
            co_await Replay::stop_player(*host);
            {
                auto g = co_await host::HostProbe::pending_writes(*host).mutex.lock();
                host::HostProbe::pending_writes(*host).value.clear();
            }
            PlayerControl control;
            control.playing_id = "bench";
            control.total_items = items.size();
            control.speed = speed;
            auto groups = make_replay_groups(items);
            auto slot = co_await host::HostProbe::player(*host).mutex.lock();
            host::HostProbe::player(*host).value = start_replay_player(host, std::move(groups), 0, control, session_cancel);
        });
    }
    bool finished() {
        return run_on(io, [this]() -> Task<bool> {
            auto slot = co_await host::HostProbe::player(*host).mutex.lock();
            co_return host::HostProbe::player(*host).value && host::HostProbe::player(*host).value->task.finished();
        });
    }
};

std::vector<ReplayItem> ramp(std::size_t groups, std::int64_t gap_ms) {
    std::vector<ReplayItem> items(groups);
    for (std::size_t i = 0; i < groups; ++i) {
        items[i].t_ms = 1'700'000'000'000 + static_cast<std::int64_t>(i) * gap_ms;
        items[i].key = "Plant.Setpoint";
        items[i].value = static_cast<std::int64_t>(i);
    }
    return items;
}

void timing_table(std::size_t groups, double limit_s) {
    fmt::print("Lateness of each group and drift after the last one (ms)\n");
    fmt::print("{:>7} {:>6} {:>7} {:>9} {:>9} {:>9} {:>9} {:>10}\n", "gap", "speed", "groups", "p50", "p99", "max",
               "drift", "run s");
    for (std::int64_t gap : {1, 10, 100}) {
        for (double speed : {1.0, 10.0, 100.0}) {
            const double per_group_s = static_cast<double>(gap) / speed / 1000.0;
            const auto n = std::max<std::size_t>(
                100, std::min<std::size_t>(groups, static_cast<std::size_t>(limit_s / per_group_s)));
            Rig rig;
            rig.start(ramp(n, gap), speed);
            while (!rig.finished()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::vector<Stamp> stamps = rig.sink->take();
            std::vector<Clock::time_point> at(n);
            std::vector<bool> seen(n, false);
            for (const auto& s : stamps) {
                if (s.mode != "playing" || s.index >= n || seen[s.index]) continue;
                at[s.index] = s.at;
                seen[s.index] = true;
            }
            std::vector<double> late;
            late.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                if (!seen[i]) continue;
                const auto due = at[0] + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(
                                             static_cast<double>(i) * static_cast<double>(gap) / speed));
                late.push_back(ms(at[i] - due));
            }
            fmt::print("{:>7} {:>6} {:>7} {:>9.3f} {:>9.3f} {:>9.3f} {:>9.3f} {:>10.1f}\n", gap, speed, late.size(),
                       percentile(late, 0.5), percentile(late, 0.99), *std::max_element(late.begin(), late.end()),
                       late.back(), ms(at[n - 1] - at[0]) / 1000.0);
            if (gap == 10 && speed == 1.0)
                wb::bench::print_no_peer("replay/lateness-p99-gap-10ms", percentile(late, 0.99), "ms");
        }
    }
}

void control_latency(std::size_t rounds) {
    Rig rig;
    rig.start(ramp(200'000, 1), 1.0);
    std::vector<double> seek, pause, resume;
    for (std::size_t r = 0; r < rounds; ++r) {
        const std::uint64_t target = 1000 + r * 500;
        const auto t0 = Clock::now();
        run_on(rig.io, [&]() -> Task<void> { co_await Replay::seek(*rig.host, target); });
        std::optional<Clock::time_point> hit;
        while (!(hit = rig.sink->first(target, t0))) std::this_thread::yield();
        seek.push_back(ms(*hit - t0));

        const auto p0 = Clock::now();
        run_on(rig.io, [&]() -> Task<void> { co_await Replay::pause(*rig.host); });
        pause.push_back(ms(Clock::now() - p0));
        // Let the player reach its hold before measuring the resume.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        rig.sink->take();
        const std::uint64_t held =
            run_on(rig.io, [&]() -> Task<std::uint64_t> { co_return (co_await Replay::state(*rig.host)).current_index; });
        const auto r0 = Clock::now();
        run_on(rig.io, [&]() -> Task<void> { co_await Replay::resume(*rig.host); });
        std::optional<Clock::time_point> next;
        while (!(next = rig.sink->first_playing_past(held, r0))) std::this_thread::yield();
        resume.push_back(ms(*next - r0));
        rig.sink->take();
    }
    fmt::print("\nControl latency over {} rounds (ms)\n", rounds);
    fmt::print("{:>8} {:>9} {:>9} {:>9}\n", "", "p50", "p99", "max");
    for (auto& [name, v] : {std::pair{"seek", &seek}, std::pair{"pause", &pause}, std::pair{"resume", &resume}}) {
        fmt::print("{:>8} {:>9.3f} {:>9.3f} {:>9.3f}\n", name, percentile(*v, 0.5), percentile(*v, 0.99),
                   *std::max_element(v->begin(), v->end()));
    }
    wb::bench::print_no_peer("replay/seek-p50", percentile(seek, 0.5), "ms");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t groups = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
    const double limit_s = argc > 2 ? std::strtod(argv[2], nullptr) : 1200.0;
    timing_table(groups, limit_s);
    control_latency(200);
    return 0;
}
