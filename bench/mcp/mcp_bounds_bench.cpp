// The MCP endpoint's bounds, measured: the process's CPU while a local peer floods the endpoint
// with silent connections under a descriptor limit (and whether a store write still succeeds),
// and one body of many "tools/list" entries (answer size, time, resident memory).
//
// Usage: wb_bench_mcp_bounds [descriptor limit, default 256] [flooding sockets, default 356]

#include "wirebench/host/host.hpp"
#include "wirebench/host/mcp/rpc.hpp"
#include "wirebench/host/mcp/server.hpp"
#include "wirebench/host/runtime_store.hpp"

#include "null_sink.hpp"
#include "process.hpp"
#include "ratio.hpp"
#include "runtime.hpp"

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace wb;
using namespace wb::host;
using wb::bench::cpu_seconds;
using wb::bench::memory_line;
using wb::bench::NullSink;
using wb::bench::Runtime;

// Two measurements share one host: first the flood under the lowered limit, then the large bodies
// with the limit raised again. The second must not start until the first has been undone.
int main(int argc, char** argv) {
    const rlim_t limit = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int sockets = argc > 2 ? std::atoi(argv[2]) : 356;
    // The process id keeps the directories of runs going on at the same time apart.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("wb-mcp-bounds-{}", ::getpid());
    std::filesystem::create_directories(dir);

    Runtime server(4);
    HostSetup setup;
    setup.executor = server.executor();
    setup.event_sink = std::make_shared<NullSink>();
    setup.registry = [] { return Registry{}; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-bench"));
    auto store = RuntimeStore::open(dir / "runtime");
    if (store) setup.runtime_store = *store;
    auto host = Host::create(std::move(setup));

    mcp::McpConfig config;
    config.enabled = true;
    config.port = 0;
    auto started = server.run(mcp::set_mcp_config(host, config));
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    // Port 0 lets the system pick a free port, so the real one has to be read back before the
    // flood can aim at it.
    const std::uint16_t port = server.run(mcp::mcp_status(host)).port;

    // The child has to start under the old limit, because it inherits the limit in force at that
    // moment.
    const pid_t child = bench::flood_silent_connections(port, sockets);
    rlimit lowered{};
    ::getrlimit(RLIMIT_NOFILE, &lowered);
    // The hard limit is left as it was read; that is what allows the soft limit to be raised again
    // after the flood.
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // CPU seconds per second of measured time: 0.5 s used over 5 s gives 0.1, printed as 10 %.
    const double cpu = (cpu_seconds() - cpu0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Written while the flood and the lowered limit are still in place; after stop_child the
    // result would say nothing about scarce descriptors.
    auto written = host->runtime_store->set(kAppScope, "bench_probe", nlohmann::json(1));
    std::printf("limit %lu, %d silent sockets: CPU %.1f %% of one core; store write: %s\n", static_cast<unsigned long>(limit),
                sockets, cpu * 100, written ? "ok" : to_string(written.error()).c_str());
    bench::print_no_peer("mcp_bounds/cpu-under-flood", cpu * 100, "%cpu");
    // Ends the flood first, so its connections don't weigh on the timings below.
    bench::stop_child(child);
    // Goes up to the hard limit, which may be higher than the soft limit the process started with.
    lowered.rlim_cur = lowered.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lowered);

    std::string body = "[";
    // The doubled braces are fmt's escape for literal ones. The first entry gets no comma, so the
    // text stays a valid JSON array with ids 0 to 9999.
    for (int i = 0; i < 10000; ++i) body += fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", i ? "," : "", i);
    body += "]";
    for (const std::size_t entries : {std::size_t{10000}, std::size_t{64}}) {
        // The body is put together before the clock starts, so only its handling is timed.
        std::string one = body;
        if (entries == 64) {
            one = "[";
            for (int i = 0; i < 64; ++i) one += fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", i ? "," : "", i);
            one += "]";
        }
        const auto b0 = std::chrono::steady_clock::now();
        // Hands the body straight to the handler, without a socket or HTTP, so the time is that of
        // processing the batch.
        auto answer = server.run(mcp::handle_mcp_body(host, one));
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - b0).count();
        // If no answer comes back, the size is printed as 0.
        std::printf("%zu tools/list entries (%.2f MB body): answer %zu bytes in %.3f s; %s\n", entries, one.size() / 1e6,
                    answer ? answer->size() : 0, took, memory_line().c_str());
        if (entries == 10000) bench::print_no_peer("mcp_bounds/tools-list-10000-entries", took, "s");
    }
    // Stopped before the directory is removed, since the host's store lives in it.
    server.run(mcp::stop_mcp_server(host));
    std::filesystem::remove_all(dir);
    return 0;
}
