// Throughput of the live log's file sink and latency of queries and tables over a full store.
//
//   wb_bench_valuelog [appends]
//
// Prints appended entries per second through the file sink (the log file is made in a fresh
// folder under the temporary directory and removed afterwards), then the latency of query and
// table calls over a store holding 50,000 entries: median and worst of 30 calls, and the first.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "wirebench/log/date_util.hpp"
#include "wirebench/log/log_store.hpp"

#include "ratio.hpp"

namespace {

using wb::log::LogEntry;
using wb::log::LogEntryType;
using wb::log::LogQuery;
using wb::log::LogStore;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kStart = 1797321757123;  // 2026-12-15 08:02:37.123 UTC

const char* const kNames[] = {"Motor.Speed", "Motor.Current", "Tank.Level",  "Valve.Open",
                              "Pump.Pressure", "Conveyor.Run", "Heater.Temp", "Door.Closed"};

// Entries the way the host makes them: a read change with its line text, now and then a write
// or a status line, ten to a millisecond.
std::vector<LogEntry> make_templates(std::size_t n) {
    std::vector<LogEntry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t ts = kStart + static_cast<std::int64_t>(i / 10);
        const std::string time = wb::log::format_time_of_day(ts);
        const std::string name = kNames[i % std::size(kNames)];
        LogEntry e;
        e.timestamp_ms = ts;
        if (i % 50 == 49) {
            e = wb::log::system_entry(ts, "Connected to plc-line-3:502 (Modbus TCP)");
        } else {
            const std::string before = std::to_string(i % 1000);
            const std::string after = std::to_string((i + 1) % 1000);
            const bool write = i % 17 == 0;
            e.raw_text = fmt::format("{} {} {}: {} -> {}", time, write ? "IO<-" : "IO->", name, before, after);
            e.entry_type = write ? LogEntryType::IoWrite : LogEntryType::IoRead;
            e.variable = name;
            e.before_value = before;
            e.after_value = after;
        }
        out.push_back(std::move(e));
    }
    return out;
}

std::filesystem::path make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wb-bench-valuelog-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return tmpl;
}

void bench_appends(std::size_t count) {
    const auto templates = make_templates(4096);
    const auto dir = make_temp_dir();
    {
        LogStore store = LogStore::open_in(dir);
        if (!store.sink_info().persistent) {
            std::puts("could not create a log file; file sink not measured");
            return;
        }
        // Warm up the queue to its full size first, so the run measures the steady state
        // (dropping the oldest entry on every push).
        for (std::size_t i = 0; i < LogStore::kMaxEntries; ++i) store.push(templates[i % templates.size()]);
        const auto t0 = Clock::now();
        for (std::size_t i = 0; i < count; ++i) store.push(templates[i % templates.size()]);
        store.flush_file();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto bytes = store.sink_info().bytes;
        fmt::print("file sink: {} entries in {:.3f} s = {:.0f} entries/s ({:.1f} MB/s of log lines, {:.0f} ns/entry)\n",
                   count, secs, count / secs, bytes / secs / 1e6, secs * 1e9 / count);
        wb::bench::print_no_peer("valuelog/file-sink-appends", count / secs, "entries/s");
    }
    std::filesystem::remove_all(dir);
}

// The first call of a kind is shown apart: in a fresh process its result lands on memory the
// process has never touched, and on a virtual machine every such page fault is expensive.
void report(const char* what, const std::function<std::size_t()>& op) {
    constexpr int kRuns = 31;
    std::vector<double> ms;
    std::size_t got = 0;
    for (int i = 0; i < kRuns; ++i) {
        const auto t0 = Clock::now();
        got = op();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double first = ms.front();
    std::vector<double> warm(ms.begin() + 1, ms.end());
    std::sort(warm.begin(), warm.end());
    fmt::print("  {:<52} median {:7.3f} ms  max {:7.3f} ms  first {:7.3f} ms  ({} results)\n", what,
               warm[warm.size() / 2], warm.back(), first, got);
}

void bench_queries() {
    const auto templates = make_templates(LogStore::kMaxEntries);
    LogStore store = LogStore::open_in("/nonexistent-wirebench-bench-dir");  // lines to the ring
    for (const auto& e : templates) store.push(e);
    store.set_variable_ignored(1, "Door.Closed", true);
    fmt::print("queries over {} entries:\n", store.sources()[0].entry_count);

    const auto query = [&](auto fill) {
        LogQuery q;
        fill(q);
        return [&store, q] { return store.query(1, q).size(); };
    };
    report("query, no filter (all entries copied)", query([](LogQuery&) {}));
    report("query, limit 200", query([](LogQuery& q) { q.limit = 200; }));
    report("query, variable", query([](LogQuery& q) { q.variable = "Tank.Level"; }));
    report("query, types ioWrite, limit 200",
           query([](LogQuery& q) { q.types = std::vector{LogEntryType::IoWrite}; q.limit = 200; }));
    report("query, textContains \"MOTOR\" (in 25%)", query([](LogQuery& q) { q.text_contains = "MOTOR"; }));
    report("query, textContains \"motor.speed: 12 -> 13\" (rare)",
           query([](LogQuery& q) { q.text_contains = "motor.speed: 12 -> 13"; }));
    report("query, textContains \"absent\" (no match)", query([](LogQuery& q) { q.text_contains = "absent"; }));
    report("query, textContains \"\xC3\x9C" "berlast\" (non-ASCII, no match)",
           query([](LogQuery& q) { q.text_contains = "\xC3\x9C" "berlast"; }));
    report("query, textContains \"motor\", limit 200, offset 1000",
           query([](LogQuery& q) { q.text_contains = "motor"; q.limit = 200; q.offset = 1000; }));

    const std::vector<wb::log::TableRequest> two = {{1, "Motor.Speed", "Speed"}, {1, "Tank.Level", "Level"}};
    const std::vector<wb::log::TableRequest> all = {{1, std::nullopt, "All"}};
    report("table, two variables", [&] { return store.table(two, std::nullopt).rows.size(); });
    report("table, every variable in one column", [&] { return store.table(all, std::nullopt).rows.size(); });
    report("table, every variable, limit 500", [&] { return store.table(all, 500).rows.size(); });
    report("value_at_time", [&] {
        return store.value_at_time(1, "Motor.Speed", kStart + 2500).has_value() ? 1u : 0u;
    });
    report("export", [&] { return store.export_text(1).size(); });
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t appends = argc > 1 ? std::stoul(argv[1]) : 3'000'000;
    fmt::print("hardware threads: {}\n", std::thread::hardware_concurrency());
    bench_appends(appends);
    bench_queries();
    return 0;
}
