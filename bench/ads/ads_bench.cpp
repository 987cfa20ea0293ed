// ADS on loopback, one run of each:
//
//   our session -> our simulator   polls per second for 1, 100 and 1000 UInt16 variables
//                                  (contiguous in one index group, so 1, 2 and 20 spans)
//   node-ads    -> our simulator   reads per second of one UINT by index group and offset
//   raw clients -> our simulator   requests per second with 1 and 8 clients at once, each a
//                                  blocking loop of 2-byte Reads (the simulator's own cost)
//
// Our session runs on a TCP link wrapped in the reply deadline (1 s) as the host opens it; the
// simulator serves on a thread of its own.
//
// Usage: wb_bench_ads [seconds per run, default 1]

#include "served_server.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/io/ads/ams.hpp"
#include "wirebench/io/ads/system.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Variable i sits at byte 2i of one index group, so 1000 variables fill bytes 0 to 1999 without a
// gap. The span counts depend on this, since only neighbouring variables can share a span.
std::vector<wb::VariableDef> variables(int count) {
    std::vector<wb::VariableDef> out;
    for (int i = 0; i < count; ++i) {
        wb::VariableDef v;
        v.name = fmt::format("v{}", i);
        v.type_name = "UInt16 LittleEndian";
        v.size_in_bits = 16;
        v.parameters["AdsIndexGroup"] = "16416";
        v.parameters["AdsIndexOffset"] = std::to_string(2 * i);
        out.push_back(std::move(v));
    }
    return out;
}

wb::DeviceServerPtr our_simulator() {
    wb::IoConfig config;
    config.comm_type = wb::CommType::TcpServer;
    // The largest count main polls, so the smaller counts ask for the first part of the same
    // variables.
    config.variables = variables(1000);
    return *wb::io::ads::ads_system().create_server(config, wb::request_log_new());
}

// Any failed step gives an empty result; only a failed poll is also printed. The clock starts once
// the session is open, so connecting is not part of the rate.
wb::Task<std::optional<double>> poll_loop(std::uint16_t port, int count, double seconds) {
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
    config.settings = {{"sourceAmsNetId", "10.0.0.1.1.1"}, {"targetAmsNetId", "5.1.2.3.1.1"}};
    config.variables = variables(count);
    auto opened = co_await wb::io::ads::ads_system().open_session(std::move(wrapped), config);
    if (!opened) co_return std::nullopt;
    wb::IoSession& session = **opened;
    std::uint64_t done = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // Batches of 20 keep clock reads rare. The last batch may pass the limit, and dividing by the
    // measured time allows for that.
    do {
        for (int i = 0; i < 20; ++i) {
            auto values = co_await session.poll();
            if (!values.at(0).ok) {
                fmt::print(stderr, "poll: {}\n", values.at(0).error);
                co_return std::nullopt;
            }
        }
        done += 20;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    co_return static_cast<double>(done) / elapsed;
}

std::optional<double> our_session(std::uint16_t port, int count, double seconds) {
    asio::io_context io;
    std::optional<double> rate;
    asio::co_spawn(
        io, [&]() -> wb::Task<void> { rate = co_await poll_loop(port, count, seconds); }, asio::detached);
    io.run();
    return rate;
}

// One blocking client: Reads of 2 bytes, one at a time; the number it made.
std::uint64_t raw_client(std::uint16_t port, const std::atomic<bool>& stop) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return 0;
    }
    wb::io::ads::AmsPeer peer;
    peer.target_port = 851;
    // Three little-endian 32-bit values: index group 0x4020 (16416, as in variables()), offset 0
    // and length 2, which is variable v0.
    const std::vector<std::uint8_t> data = {0x20, 0x40, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
    // The exact size of a reply to a 2-byte Read: 6 bytes of AMS/TCP header, 32 of AMS header,
    // then 4 of result, 4 of length and 2 of data, 48 in all. A larger size would stall the loop
    // below, and a smaller one would leave bytes to be taken for the next reply.
    std::vector<std::uint8_t> reply(6 + 32 + 10);
    std::uint64_t done = 0;
    // Checked only between exchanges, so a client still finishes the one it is in. Relaxed order
    // is enough because the flag guards no other data.
    while (!stop.load(std::memory_order_relaxed)) {
        ++peer.invoke_id;
        const auto frame = wb::io::ads::ads_build_request(peer, wb::io::ads::kAdsRead, data);
        if (::send(fd, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) break;
        std::size_t got = 0;
        while (got < reply.size()) {
            const ssize_t n = ::recv(fd, reply.data() + got, reply.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // The break above leaves only the inner loop; a short reply ends the outer one here,
        // before the request is counted.
        if (got < reply.size()) break;
        ++done;
    }
    ::close(fd);
    return done;
}

// std::launch::async is needed for real threads: a deferred task would first run at get(), after
// stop is set, and count nothing. The time is taken after all clients have ended, so requests
// finished after the flag are matched by their time. The lambdas refer to stop, which outlives
// them because each get() waits for its client.
double raw_clients(std::uint16_t port, int clients, double seconds) {
    std::atomic<bool> stop{false};
    std::vector<std::future<std::uint64_t>> counts;
    const auto start = Clock::now();
    for (int i = 0; i < clients; ++i)
        counts.push_back(std::async(std::launch::async, [&] { return raw_client(port, stop); }));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    std::uint64_t total = 0;
    for (auto& c : counts) total += c.get();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(total) / elapsed;
}

std::optional<double> node_ads(std::uint16_t port, double seconds) {
    const std::string command = fmt::format("env NODE_PATH={}/node_modules node {}/node_ads_peer.js {} bench {} 2>/dev/null",
                                            WB_NODE_DIR, WB_ADS_PEERS_DIR, port, seconds);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    ::pclose(pipe);
    // The last argument turns exceptions off, so empty or broken output, as when Node is missing,
    // becomes a discarded value and the figure shows n/a.
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.contains("reads")) return std::nullopt;
    // Divides by the time the script reports; the time around popen would include starting Node.
    return j["reads"].get<double>() / j["seconds"].get<double>();
}

std::string rate_text(std::optional<double> r) { return r ? fmt::format("{:.0f}", *r) : std::string("n/a"); }

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    wb::bench::ServedServer sim(our_simulator(), 4, false);
    if (sim.port() == 0) {
        fmt::print(stderr, "the simulator could not listen\n");
        return 1;
    }
    for (int count : {1, 100, 1000})
        fmt::print("our session, {:4} variables: {} polls/s\n", count, rate_text(our_session(sim.port(), count, seconds)));
    fmt::print("node-ads reads: {} reads/s\n", rate_text(node_ads(sim.port(), seconds)));
    for (int clients : {1, 8})
        fmt::print("simulator, {} client(s): {:.0f} requests/s\n", clients, raw_clients(sim.port(), clients, seconds));
    return 0;
}
