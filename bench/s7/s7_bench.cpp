// S7 cycle times on loopback: one cycle reads 1, 10 or 100 spans (4 bytes of DB1..DBn each, one
// Read Var job per span, one after another), for these pairs:
//
//   our client    -> our simulator
//   our client    -> node-snap7 S7Server
//   snap7 client  -> our simulator
//   snap7 client  -> node-snap7 S7Server
//
// Our client is a session's poll over a TCP link wrapped in the reply deadline (1 s), as the host
// opens it; it also decodes each span's variable. Our simulator is a host's TcpServer connection
// of the S7 driver at its default settings, started as the page starts one, on as many threads as
// the program's runtime starts.
// Figures are the cycle time's median and 99th percentile in milliseconds.
//
// Usage: wb_bench_s7 [cycles for 1 span, default 3000]

#include "bench_host.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/host/runtime.hpp"
#include "wirebench/io/siemens/system.hpp"

#include "ratio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double p50 = 0;
    double p99 = 0;
};

Figures percentiles(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
    return {at(0.5), at(0.99)};
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Our simulator as the program runs it; its port, or 0 when it did not start.
std::uint16_t start_our_simulator(wb::host::Host& host, const wb::Executor& ex) {
    const auto config = wb::bench::simulator_config(wb::io::siemens::siemens_system(), "s7-sim");
    return asio::co_spawn(ex, wb::bench::serve_on_host(host, config), asio::use_future).get();
}

std::string node_env() {
    return fmt::format("WB_NODE_MODULES='{}/node_modules'", WB_NODE_DIR);
}

bool snap7_available() {
    return std::filesystem::exists(std::filesystem::path(WB_NODE_DIR) / "node_modules/node-snap7/build/Release/node_snap7.node");
}

// node-snap7's S7Server on a port of its own, stopped with the object.
class Snap7Server {
public:
    Snap7Server() : port_(free_port()) {
        const std::string cmd = fmt::format("{} exec node '{}' server {} </dev/null", node_env(), WB_S7_BENCH_PEER, port_);
        pipe_ = ::popen(cmd.c_str(), "r");
        char line[128] = {};
        if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr && std::string(line).rfind("ready ", 0) == 0)
            pid_ = std::atoi(line + 6);
    }
    ~Snap7Server() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        if (pipe_ != nullptr) ::pclose(pipe_);
    }
    bool ready() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    FILE* pipe_ = nullptr;
    int pid_ = 0;
};

std::optional<Figures> snap7_client(std::uint16_t port, int spans, int cycles) {
    const std::string cmd = fmt::format("{} node '{}' client {} {} {}", node_env(), WB_S7_BENCH_PEER, port, spans, cycles);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    char line[128] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    Figures f;
    if (!got || std::sscanf(line, "%lf %lf", &f.p50, &f.p99) != 2) return std::nullopt;
    return f;
}

wb::Task<std::optional<Figures>> poll_cycles(std::uint16_t port, int spans, int cycles) {
    nlohmann::json settings = nlohmann::json::object();
    settings["hostname"] = "127.0.0.1";
    settings["port"] = port;
    auto connector = wb::tcp_client_factory().create_connector(settings, wb::CommLog::make());
    if (!connector) co_return std::nullopt;
    auto link = co_await (*connector)->connect();
    if (!link) co_return std::nullopt;
    wb::CommPtr wrapped = std::make_unique<wb::DeadlineComm>(std::move(*link), wb::Duration(1s), false);
    wb::IoConfig config;
    config.comm_type = wb::CommType::TcpClient;
    for (int db = 1; db <= spans; ++db) {
        wb::VariableDef v;
        v.name = fmt::format("db{}", db);
        v.type_name = "Int32 BigEndian";
        v.size_in_bits = 32;
        v.parameters["SiemensDataType"] = "DataBlock";
        v.parameters["SiemensDb"] = std::to_string(db);
        v.parameters["SiemensAddress"] = "0";
        config.variables.push_back(std::move(v));
    }
    auto opened = co_await wb::io::siemens::siemens_system().open_session(std::move(wrapped), config);
    if (!opened) {
        fmt::print(stderr, "open: {}\n", wb::to_string(opened.error()));
        co_return std::nullopt;
    }
    wb::IoSession& session = **opened;
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(cycles));
    for (int c = 0; c < cycles + 20; ++c) {
        const auto start = Clock::now();
        auto values = co_await session.poll();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!values.at(0).ok) {
            fmt::print(stderr, "poll: {}\n", values.at(0).error);
            co_return std::nullopt;
        }
        if (c >= 20) times.push_back(ms);
    }
    co_return percentiles(std::move(times));
}

std::optional<Figures> our_client(std::uint16_t port, int spans, int cycles) {
    asio::io_context io;
    std::optional<Figures> out;
    asio::co_spawn(io, [&]() -> wb::Task<void> { out = co_await poll_cycles(port, spans, cycles); }, asio::detached);
    io.run();
    return out;
}

void row(const char* pair, int spans, const std::optional<Figures>& f) {
    if (f)
        fmt::print("{:<30} {:>5} {:>10.3f} {:>10.3f}\n", pair, spans, f->p50, f->p99);
    else
        fmt::print("{:<30} {:>5} {:>10} {:>10}\n", pair, spans, "failed", "");
}

}  // namespace

int main(int argc, char** argv) {
    const int base = argc > 1 ? std::max(100, std::atoi(argv[1])) : 3000;
    ::signal(SIGPIPE, SIG_IGN);
    wb::host::Runtime runtime;
    auto host = wb::bench::make_bench_host(runtime.executor(), {&wb::io::siemens::siemens_system()});
    const std::uint16_t our_port = start_our_simulator(*host, runtime.executor());
    if (our_port == 0) {
        fmt::print("our simulator did not start\n");
        return 1;
    }
    std::optional<Snap7Server> theirs;
    if (snap7_available()) theirs.emplace();
    const bool snap7 = theirs && theirs->ready();
    if (!snap7) fmt::print("node-snap7 not available (run scripts/deps): its rows are skipped\n");
    fmt::print("{:<30} {:>5} {:>10} {:>10}\n", "cycle time (ms)", "spans", "p50", "p99");
    std::vector<std::string> lines;
    for (int spans : {1, 10, 100}) {
        const int cycles = std::max(100, base / spans * (spans == 1 ? 1 : 2));
        const auto ours_ours = our_client(our_port, spans, cycles);
        row("our client -> our simulator", spans, ours_ours);
        std::optional<Figures> ours_theirs, theirs_ours, theirs_theirs;
        if (snap7) {
            ours_theirs = our_client(theirs->port(), spans, cycles);
            row("our client -> snap7 server", spans, ours_theirs);
            theirs_ours = snap7_client(our_port, spans, cycles);
            row("snap7 client -> our simulator", spans, theirs_ours);
            theirs_theirs = snap7_client(theirs->port(), spans, cycles);
            row("snap7 client -> snap7 server", spans, theirs_theirs);
        }
        // Each of ours beside snap7's in the same place: the client against snap7's server, the
        // simulator under snap7's client.
        auto p50 = [](const std::optional<Figures>& f) { return f ? std::optional<double>(f->p50) : std::nullopt; };
        lines.push_back(wb::bench::ratio_line(fmt::format("s7/client-{}-spans", spans), p50(ours_theirs), "node-snap7 client",
                                              p50(theirs_theirs), "ms", wb::bench::Better::Lower));
        lines.push_back(wb::bench::ratio_line(fmt::format("s7/simulator-{}-spans", spans), p50(theirs_ours),
                                              "node-snap7 server", p50(theirs_theirs), "ms", wb::bench::Better::Lower));
    }
    asio::co_spawn(runtime.executor(), host->stop_session(), asio::use_future).get();
    for (const auto& line : lines) fmt::print("{}\n", line);
    return 0;
}
