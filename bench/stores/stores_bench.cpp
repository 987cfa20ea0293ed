// What opening and using the stores costs at sizes users reach.
//
//   wb_bench_stores [directory for the files, default: a fresh one under the system temp dir]
//                   [open | scopes: run only that part]
//
// 1. Opening: a connections directory of 1,000 record files of 1,000 variables each is opened
//    with ConnectionStore::open (files already in the page cache: the second of two opens is
//    timed). The figure is bytes of record text per second, beside the record kit's own parse
//    throughput over the same texts held in memory (Connection::from_json_text), which is the
//    ceiling of what an open can reach.
// 2. Snapshots and recordings: a connection scope whose file holds 1, 10 and 100 MB of snapshots
//    and recordings (half each). capture_snapshot (what snapshot_take runs) with 100 values, and
//    list_replays (what replay_list runs), each the median of five runs.

#include "wirebench/host/connections_store.hpp"
#include "wirebench/host/replay_store.hpp"
#include "wirebench/host/runtime_store.hpp"
#include "wirebench/host/snapshots.hpp"

#include "ratio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace wb;
using namespace wb::host;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 1000;
constexpr int kVariables = 1000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Connection make_record(int n) {
    Connection c;
    c.id = fmt::format("00000000-0000-4000-8000-{:012}", n);
    c.name = fmt::format("Line {} PLC", n);
    c.io_name = "Modbus";
    c.comm_type = CommType::TcpClient;
    c.connection = nlohmann::json{{"hostname", fmt::format("10.0.{}.{}", n / 250, n % 250)}, {"port", 502}};
    c.poll_period_ms = 500;
    c.settings = nlohmann::json{{"unitId", 1}, {"timeoutMs", 1000}};
    c.variables.reserve(kVariables);
    for (int i = 0; i < kVariables; ++i) {
        VariableDef v;
        v.name = fmt::format("Plant.Line{}.Station{}.Value{}", n % 10, i % 20, i);
        v.type_name = i % 3 == 0 ? "Single BigEndian" : "Int16 BigEndian";
        v.size_in_bits = i % 3 == 0 ? 32 : 16;
        v.write = i % 5 == 0;
        v.comment = i % 4 == 0 ? "from the loader" : "";
        v.parameters["area"] = "HoldingRegister";
        v.parameters["address"] = std::to_string(i * 2);
        c.variables.push_back(std::move(v));
    }
    c.created_at = 1700000000000;
    c.updated_at = 1700000000000 + static_cast<std::uint64_t>(n);
    return c;
}

void bench_open(const fs::path& root) {
    const fs::path dir = root / "connections";
    fs::create_directories(dir);
    std::vector<std::string> texts;
    texts.reserve(kFiles);
    std::uint64_t bytes = 0;
    for (int n = 0; n < kFiles; ++n) {
        const Connection c = make_record(n);
        texts.push_back(c.serialize_pretty());
        bytes += texts.back().size();
        std::ofstream(dir / (c.id + ".json"), std::ios::binary) << texts.back();
    }

    // The ceiling: the record kit over the same texts, no files.
    std::vector<double> parse_runs;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        std::size_t variables = 0;
        for (const std::string& t : texts) variables += Connection::from_json_text(t)->variables.size();
        parse_runs.push_back(seconds_since(start));
        if (variables != static_cast<std::size_t>(kFiles) * kVariables) std::abort();
    }
    texts.clear();
    texts.shrink_to_fit();

    std::vector<double> open_runs;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        auto store = ConnectionStore::open(dir, Registry{});
        open_runs.push_back(seconds_since(start));
        if (!store || (*store)->summaries().size() != kFiles) std::abort();
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    const double parse = median(parse_runs);
    const double open = median(open_runs);
    std::printf("open: %d files x %d variables, %.1f MB of record text\n", kFiles, kVariables, mb);
    std::printf("  record kit parse (memory) %8.3f s  %7.1f MB/s\n", parse, mb / parse);
    std::printf("  ConnectionStore::open     %8.3f s  %7.1f MB/s  (%.0f %% of the parse)\n", open, mb / open,
                100.0 * parse / open);
    // The parse of the same text in memory is the floor the store's open is measured against.
    wb::bench::print_ratio("stores/open-connections", open, "record kit parse alone", parse, "s", wb::bench::Better::Lower);
}

// Fills one scope with snapshots and recordings until its file reaches about `target` bytes.
void fill_scope(RuntimeStore& store, std::string_view scope, std::uint64_t target) {
    std::vector<SnapshotRecord> snapshots;
    std::vector<ReplayRecord> replays;
    // One snapshot of 1,000 values and one recording of 1,000 items are about 70 kB and 55 kB.
    std::uint64_t size = 0;
    for (int n = 0; size < target; ++n) {
        SnapshotRecord s;
        s.id = fmt::format("snap-{}", n);
        s.name = fmt::format("snapshot {}", n);
        s.taken_at_ms = 1700000000000 + n;
        ReplayRecord r;
        r.id = fmt::format("rec-{}", n);
        r.name = fmt::format("recording {}", n);
        r.created_at_ms = 1700000000000 + n;
        for (int i = 0; i < 1000; ++i) {
            s.values.push_back(SnapshotValue{fmt::format("Plant.Line1.Value{}", i), "Int16 BigEndian", i * n});
            ReplayItem item;
            item.t_ms = 1700000000000 + i * 100;
            item.key = fmt::format("Plant.Line1.Value{}", i % 50);
            item.value = i;
            r.items.push_back(std::move(item));
        }
        size += json::to_text(s, json::Style::Pretty).size() + json::to_text(r, json::Style::Pretty).size();
        snapshots.push_back(std::move(s));
        replays.push_back(std::move(r));
    }
    if (!save_snapshots(store, scope, snapshots) || !save_replays(store, scope, replays)) std::abort();
}

void bench_scopes(const fs::path& root) {
    std::printf("scope files (snapshots + recordings, half each):\n");
    double last_take_ms = 0;
    for (const std::uint64_t mb : {1, 10, 100}) {
        const fs::path dir = root / fmt::format("runtime-{}", mb);
        auto store = RuntimeStore::open(dir);
        if (!store) std::abort();
        const std::string scope = "00000000-0000-4000-8000-000000000001";
        fill_scope(**store, scope, mb * 1000 * 1000);
        const auto file_size = fs::file_size(dir / (scope + ".json"));

        std::vector<SnapshotValue> values;
        for (int i = 0; i < 100; ++i) values.push_back(SnapshotValue{fmt::format("Plant.Value{}", i), "Int16", i});
        std::vector<double> take, list;
        for (int run = 0; run < 5; ++run) {
            auto start = Clock::now();
            if (!capture_snapshot(**store, scope, values, "bench")) std::abort();
            take.push_back(seconds_since(start));
            start = Clock::now();
            if (list_replays(**store, scope).empty()) std::abort();
            list.push_back(seconds_since(start));
        }
        std::printf("  %6.1f MB file  snapshot_take %9.2f ms  replay_list %9.2f ms\n",
                    static_cast<double>(file_size) / 1e6, median(take) * 1e3, median(list) * 1e3);
        last_take_ms = median(take) * 1e3;
    }
    wb::bench::print_no_peer("stores/snapshot-take-largest-scope", last_take_ms, "ms");
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root;
    if (argc > 1 && argv[1][0] != '\0') {
        root = argv[1];
    } else {
        std::string pattern = (fs::temp_directory_path() / "wb-bench-stores-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return 1;
        root = pattern;
    }
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "open") bench_open(root);
    if (only.empty() || only == "scopes") bench_scopes(root);
    if (argc <= 1 || argv[1][0] == '\0') fs::remove_all(root);
    return 0;
}
