// The value-log commands against the live log: how long a live append stalls while the commands
// work on large files, and how long a scan of a large tree takes.
//
//   wb_bench_desktop_log
//
// An appender thread pushes one live entry per millisecond (the host's poll writes a batch per
// period of 10 ms or more) and times every push. Phases:
// 1. idle: appends alone, for a baseline;
// 2. the same file parsed on a thread of its own without the value log, to tell the machine's
//    own share of a stall (page faults, returning memory to the system) from the log's;
//    then log_add_file of that 100 MB log file in the program's own line format;
// 3. log_dump of a live log of 100 MB (the live log file filled first);
// 4. log_scan_paths over a generated tree of 100,000 files (1,000 folders), with log_get_sources
//    calls timed meanwhile to show the runtime stays responsive.
// Append stalls are given as median, 99th percentile and maximum.

#include "wirebench/desktop/capture.hpp"
#include "wirebench/desktop/dispatcher.hpp"
#include "wirebench/desktop/registry.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/log/log_store.hpp"
#include "wirebench/log/file_parser.hpp"

#include "null_sink.hpp"
#include "ratio.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace wb;
using namespace wb::desktop;
using Clock = std::chrono::steady_clock;

using wb::bench::NullSink;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Answer {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::string text;

    AnswerChannel channel() {
        AnswerChannel c;
        c.resolve = [this](std::string t) { finish(true, std::move(t)); };
        c.reject = [this](std::string t) { finish(false, std::move(t)); };
        return c;
    }
    void finish(bool good, std::string t) {
        std::lock_guard lock(m);
        done = true;
        ok = good;
        text = std::move(t);
        cv.notify_all();
    }
    bool finished() {
        std::lock_guard lock(m);
        return done;
    }
    void wait() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return done; });
    }
};

// Pushes one entry per millisecond and keeps the time each push took while recording is on.
class Appender {
public:
    explicit Appender(std::shared_ptr<log::LogStore> store) : store_(std::move(store)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Appender() {
        stop_ = true;
        thread_.join();
    }
    void start_recording() {
        std::lock_guard lock(m_);
        samples_.clear();
        recording_ = true;
    }
    std::vector<double> stop_recording() {
        std::lock_guard lock(m_);
        recording_ = false;
        return std::move(samples_);
    }

private:
    void run() {
        std::int64_t n = 0;
        auto next = Clock::now();
        while (!stop_) {
            log::LogEntry e;
            e.timestamp_ms = 1715932800000 + n;
            e.raw_text = fmt::format("08:00:00.000 IO-> Live.Counter: {} -> {}", n, n + 1);
            e.entry_type = log::LogEntryType::IoRead;
            e.variable = "Live.Counter";
            const auto start = Clock::now();
            store_->push(std::move(e));
            const double us = micros(Clock::now() - start);
            {
                std::lock_guard lock(m_);
                if (recording_) samples_.push_back(us);
            }
            ++n;
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    }

    std::shared_ptr<log::LogStore> store_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    bool recording_ = false;
    std::vector<double> samples_;
};

void print_stalls(std::string_view what, std::vector<double> us, double took_s) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    fmt::print("{:<34} {:6.2f} s  appends {:6}  median {:7.1f} us  p99 {:8.1f} us  max {:8.1f} us\n", what, took_s,
               us.size(), us[us.size() / 2], us[us.size() * 99 / 100], us.back());
}

// Runs one command while the appender records; prints the stalls.
Answer& timed_call(Dispatcher& d, Appender& appender, std::string_view label, std::string name, nlohmann::json args,
                   Answer& answer) {
    appender.start_recording();
    const auto start = Clock::now();
    d.dispatch(CommandCall{std::move(name), std::move(args), answer.channel()});
    answer.wait();
    const auto took = Clock::now() - start;
    print_stalls(label, appender.stop_recording(), seconds(took));
    if (!answer.ok) fmt::print("  failed: {}\n", answer.text);
    return answer;
}

}  // namespace

int main() {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> pool;
    for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });

    const auto dir = std::filesystem::temp_directory_path() / fmt::format("wb-bench-desktop-log-{}", ::getpid());
    std::filesystem::create_directories(dir / "live");
    host::HostSetup setup;
    setup.executor = io.get_executor();
    setup.event_sink = std::make_shared<NullSink>();
    setup.registry = [] { return build_registry(); };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in(dir / "live"));
    auto store = setup.app_log;
    auto state = std::make_shared<ManagedState>();
    state->host = host::Host::create(std::move(setup));
    state->capture = std::make_shared<CaptureSlot>();
    Dispatcher dispatcher(state, io.get_executor());

    // A 100 MB log file in the program's own line format.
    const auto big = dir / "big_2024_05_17.log";
    {
        std::ofstream out(big, std::ios::binary);
        std::string line;
        std::uint64_t bytes = 0;
        for (std::uint64_t i = 0; bytes < 100'000'000; ++i) {
            const unsigned ms = static_cast<unsigned>(i % 86'400'000);
            line = fmt::format("{:02}:{:02}:{:02}.{:03} IO-> Line{}.Station{}.Value: {} -> {}\n", ms / 3'600'000,
                               ms / 60'000 % 60, ms / 1000 % 60, ms % 1000, i % 7, i % 100, i, i + 1);
            out << line;
            bytes += line.size();
        }
    }

    Appender appender(store);
    {
        appender.start_recording();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        print_stalls("idle", appender.stop_recording(), 2.0);
    }
    {
        // The same file read and parsed on a thread of its own, without the value log at all:
        // what the machine itself costs the appender.
        appender.start_recording();
        const auto start = Clock::now();
        std::thread([&] { auto parsed = log::load_log_file(big.string(), 999); }).join();
        print_stalls("parse alone (no store), 100 MB", appender.stop_recording(), seconds(Clock::now() - start));
    }
    {
        Answer a;
        const auto start = Clock::now();
        timed_call(dispatcher, appender, "log_add_file, 100 MB", "log_add_file", {{"path", big.string()}}, a);
        wb::bench::print_no_peer("desktop_log/add-file-100mb", seconds(Clock::now() - start), "s");
        std::uint64_t entries = 0;
        for (const auto& s : store->sources()) entries = s.kind == "file" ? s.entry_count : entries;
        fmt::print("  loaded {} entries\n", entries);
    }
    {
        // Fill the live log file to 100 MB, then dump it.
        for (std::uint64_t i = 0; store->sink_info().bytes < 100'000'000; ++i) {
            log::LogEntry e;
            e.timestamp_ms = 1715932800000 + static_cast<std::int64_t>(i);
            e.raw_text = fmt::format("08:00:00.000 IO-> Fill.Station{}.Value: {} -> {}", i % 100, i, i + 1);
            e.entry_type = log::LogEntryType::IoRead;
            store->push(std::move(e));
        }
        Answer a;
        timed_call(dispatcher, appender, "log_dump, 100 MB live log", "log_dump", nlohmann::json::object(), a);
        fmt::print("  answer {} bytes\n", a.text.size());
    }
    std::filesystem::remove(big);

    // A tree of 100,000 files: 10 top folders of 100 folders of 100 files; a third are log files.
    const auto tree = dir / "tree";
    {
        const char* kinds[] = {".log", ".dat", ".bin"};
        for (int a = 0; a < 10; ++a) {
            for (int b = 0; b < 100; ++b) {
                const auto folder = tree / fmt::format("area{}", a) / fmt::format("cell{}", b);
                std::filesystem::create_directories(folder);
                for (int c = 0; c < 100; ++c) std::ofstream(folder / fmt::format("file{}{}", c, kinds[c % 3]));
            }
        }
    }
    {
        // Other commands keep answering while the scan runs on the worker pool.
        Answer scan;
        const auto start = Clock::now();
        nlohmann::json args = {{"paths", nlohmann::json::array({tree.string()})}};
        dispatcher.dispatch(CommandCall{"log_scan_paths", std::move(args), scan.channel()});
        std::vector<double> others;
        while (!scan.finished()) {
            Answer other;
            const auto t = Clock::now();
            dispatcher.dispatch(CommandCall{"log_get_sources", nlohmann::json::object(), other.channel()});
            other.wait();
            others.push_back(micros(Clock::now() - t));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double took = seconds(Clock::now() - start);
        std::sort(others.begin(), others.end());
        fmt::print("log_scan_paths, 100,000 files        {:6.2f} s  answer {} bytes{}\n", took, scan.text.size(),
                   scan.ok ? "" : " (failed: " + scan.text + ")");
        wb::bench::print_no_peer("desktop_log/scan-100000-files", took, "s");
        if (!others.empty()) {
            fmt::print("  log_get_sources meanwhile: {} calls, median {:.1f} us, max {:.1f} us\n", others.size(),
                       others[others.size() / 2], others.back());
        }
    }

    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
