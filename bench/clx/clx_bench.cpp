// CLX poll cycles per second on loopback against our simulator: our session with 10, 100 and
// 1000 DINT tags, reads batched into Multiple Service Packets and one by one, with the requests
// each cycle took; beside it npm ethernet-ip's tag-group read of the same 100 tags.
//
// The simulator listens on port 44818 (the only port ethernet-ip dials) and serves on a thread
// of its own; our session runs connected, on a TCP link wrapped in the reply deadline (1 s) as
// the host opens it.
//
// Usage: wb_bench_clx [seconds per run, default 1]

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/io/clx/system.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kPort = 44818;

std::vector<wb::VariableDef> tags(int n) {
    std::vector<wb::VariableDef> vars;
    for (int i = 0; i < n; ++i) {
        wb::VariableDef v;
        v.name = fmt::format("b{}", i);
        v.type_name = "Int32 LittleEndian";
        v.size_in_bits = 32;
        v.parameters["ClxPath"] = fmt::format("Bench{}", i);
        vars.push_back(std::move(v));
    }
    return vars;
}

// Our simulator with the 1000 tags, serving every client on a thread of its own.
class OurSimulator {
public:
    OurSimulator() : work_(asio::make_work_guard(io_)) {
        wb::IoConfig config;
        config.comm_type = wb::CommType::TcpServer;
        config.variables = tags(1000);
        server_ = *wb::io::clx::clx_system().create_server(config, log_);
        std::promise<bool> bound;
        auto done = bound.get_future();
        asio::co_spawn(io_, serve_all(std::move(bound)), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        ok_ = done.get();
    }
    ~OurSimulator() {
        io_.stop();
        thread_.join();
    }
    bool ok() const { return ok_; }
    std::uint64_t requests() const { return log_->requests.load(); }

private:
    wb::Task<void> serve_all(std::promise<bool> bound) {
        auto listener = co_await wb::CommTcpServerConnector::bind(kPort, wb::CommLog::make());
        bound.set_value(listener.has_value());
        if (!listener) co_return;
        for (;;) {
            auto client = co_await (*listener)->accept();
            if (!client) co_return;
            asio::co_spawn(io_, server_->serve(std::move(*client), false), asio::detached);
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    wb::RequestLogPtr log_ = wb::request_log_new();
    wb::DeviceServerPtr server_;
    std::thread thread_;
    bool ok_ = false;
};

struct Figure {
    double cycles_per_second = 0;
    double requests_per_cycle = 0;
};

Figure our_session(OurSimulator& sim, int n, bool batch, std::chrono::duration<double> length) {
    asio::io_context io;
    Figure out;
    auto run = [&]() -> wb::Task<void> {
        nlohmann::json conn = nlohmann::json::object();
        conn["hostname"] = "127.0.0.1";
        conn["port"] = kPort;
        auto connector = wb::tcp_client_factory().create_connector(conn, wb::CommLog::make());
        if (!connector) co_return;
        auto link = co_await (*connector)->connect();
        if (!link) co_return;
        wb::CommPtr wrapped = std::make_unique<wb::DeadlineComm>(std::move(*link), 1s, false);
        wb::IoConfig config;
        config.comm_type = wb::CommType::TcpClient;
        config.variables = tags(n);
        config.settings["batch"] = batch;
        auto session = co_await wb::io::clx::clx_system().open_session(std::move(wrapped), config);
        if (!session) {
            std::fprintf(stderr, "open: %s\n", wb::to_string(session.error()).c_str());
            co_return;
        }
        auto first = co_await (*session)->poll();
        for (const auto& v : first)
            if (!v.ok) std::fprintf(stderr, "%s: %s\n", v.name.c_str(), v.error.c_str());
        const std::uint64_t before = sim.requests();
        const auto start = Clock::now();
        std::uint64_t cycles = 0;
        while (Clock::now() - start < length) {
            auto values = co_await (*session)->poll();
            ++cycles;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        out.cycles_per_second = static_cast<double>(cycles) / seconds;
        out.requests_per_cycle = static_cast<double>(sim.requests() - before) / static_cast<double>(cycles);
        co_await (*session)->close();
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    return out;
}

// ethernet-ip's tag-group reads of Bench0..Bench<n-1> per second, or a negative number when it
// could not run.
double ethernet_ip_group(int n, int rounds) {
    const std::string cmd = fmt::format("NODE_PATH='{}/node_modules' node '{}' 127.0.0.1 bench {} {} 2>&1", WB_NODE_DIR,
                                        WB_CLX_PEER, n, rounds);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    ::pclose(p);
    const auto at = text.find("\"per_second\":");
    if (at == std::string::npos) {
        std::fprintf(stderr, "ethernet-ip: %s", text.c_str());
        return -1;
    }
    return std::stod(text.substr(at + 13));
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::chrono::duration<double> length(seconds > 0 ? seconds : 1.0);
    OurSimulator sim;
    if (!sim.ok()) {
        std::fprintf(stderr, "cannot listen on port %u\n", kPort);
        return 1;
    }
    std::printf("%-34s %14s %18s\n", "client", "cycles/s", "requests/cycle");
    for (int n : {10, 100, 1000}) {
        for (bool batch : {true, false}) {
            const Figure f = our_session(sim, n, batch, length);
            std::printf("%-34s %14.0f %18.1f\n", fmt::format("our session, {} tags, batch {}", n, batch ? "on" : "off").c_str(),
                        f.cycles_per_second, f.requests_per_cycle);
        }
    }
    const int rounds = std::max(1, static_cast<int>(200 * seconds));
    const std::uint64_t before = sim.requests();
    const double group = ethernet_ip_group(100, rounds);
    // Its connect reads the identity once; every round and the warm-up read are tag-group reads.
    const double per_round = static_cast<double>(sim.requests() - before - 1) / (rounds + 1);
    if (group < 0) {
        std::printf("%-34s %14s\n", "ethernet-ip tag group, 100 tags", "(not run)");
    } else {
        std::printf("%-34s %14.0f %18.1f\n", "ethernet-ip tag group, 100 tags", group, per_round);
    }
    return 0;
}
