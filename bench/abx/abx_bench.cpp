// PCCC polls per second of an AbxSession against our simulator:
//
//   CSP on loopback TCP, 1 span and 20 spans per poll, beside a bare blocking C loop that sends
//   the same CSP requests over the same kind of socket to the same simulator and reads each whole
//   reply (the floor);
//   DF1 over a socat pty pair (115200 baud set, though a pty does not pace bytes), 1 span per poll:
//   each poll is one request frame, the simulator's ACK and reply frame, and our ACK.
//
// The session runs on a link wrapped in the reply deadline (1 s) as the host opens it; the
// simulator serves on a thread of its own. Every figure is the median of five runs, the rows
// taking turns; the ratio to the floor is taken per run before the median.
//
// Usage: wb_bench_abx [seconds per run, default 1] [row: 0 session, 1 raw C loop; 1 span, one run]

#include "wirebench/comm/serial.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/io/abx/codec.hpp"
#include "wirebench/io/abx/system.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Measures how many polls a session completes per second and sets the CSP figures beside a plain
// blocking socket loop. Each simulator object owns an io_context and a thread and reports a port
// through a promise; main builds one for TCP and, when socat gives a pty pair, one for the serial
// line. A session run then gets a fresh io_context on the calling thread, connects, opens the
// session and polls in batches until the time is up. Failures travel upwards as empty optionals,
// so one failed run marks its row as failed and does not lower the figure.
extern char** environ;

namespace asio = boost::asio;
namespace abx = wb::io::abx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One short per data-table file N10, N11, ...: a span each.
wb::IoConfig spans_config(int spans, wb::CommType type) {
    // Variable 0 is N10:0 and variable 19 is N29:0. The simulator is built with 20 of them, so a
    // client config of 1 or 20 spans asks only for addresses it holds.
    wb::IoConfig config;
    config.comm_type = type;
    for (int i = 0; i < spans; ++i) {
        wb::VariableDef v;
        v.name = fmt::format("n{}", i);
        v.type_name = "short";
        v.size_in_bits = 16;
        v.parameters["AbxAddress"] = fmt::format("N{}:0", 10 + i);
        config.variables.push_back(std::move(v));
    }
    return config;
}

// Our simulator on a thread of its own: a TCP listener on 127.0.0.1, or one serial line.
class OurSimulator {
public:
    // Returns only when the port is known. The coroutine is queued first, runs once the thread
    // enters io_.run(), and fulfils the promise that port.get() waits for. The promise is a local
    // here, so the coroutine must set it once on every path and leave the pointer alone
    // afterwards; a path that skipped it would hang the constructor.
    explicit OurSimulator(std::optional<std::string> serial_port = std::nullopt) : work_(asio::make_work_guard(io_)) {
        server_ = *abx::abx_system().create_server(
            spans_config(20, serial_port ? wb::CommType::Serial : wb::CommType::TcpServer), wb::request_log_new());
        std::promise<std::uint16_t> ready;
        auto port = ready.get_future();
        if (serial_port) {
            asio::co_spawn(io_, serve_line(server_, *serial_port, &ready), asio::detached);
        } else {
            asio::co_spawn(io_, accept_loop(server_, &ready), asio::detached);
        }
        // The work guard keeps run() from returning when no operation is pending, for instance
        // after serve_line gives up, so the thread lives until the destructor stops it.
        thread_ = std::thread([this] { io_.run(); });
        port_ = port.get();
    }
    // stop() makes run() return despite the work guard and a waiting accept. The join must follow,
    // since destroying a joinable std::thread terminates the program.
    ~OurSimulator() {
        io_.stop();
        thread_.join();
    }
    // The TCP port (1 for a serial line that opened), 0 on failure.
    std::uint16_t port() const { return port_; }

private:
    static wb::Task<void> accept_loop(wb::DeviceServerPtr server, std::promise<std::uint16_t>* ready) {
        auto listener = co_await wb::CommTcpServerConnector::bind(0, wb::CommLog::make());
        if (!listener) {
            ready->set_value(0);
            co_return;
        }
        ready->set_value((*listener)->port());
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto client = co_await (*listener)->accept();
            if (!client) co_return;
            // Each client is a coroutine of its own on the same executor, so the loop goes
            // straight back to accept() while the connections share one thread.
            asio::co_spawn(ex, server->serve(std::move(*client), false), asio::detached);
        }
    }

    // Serves one opened line and then ends, as there are no further clients to accept. The value 1
    // only says that the line opened.
    static wb::Task<void> serve_line(wb::DeviceServerPtr server, std::string port, std::promise<std::uint16_t>* ready) {
        const auto& factory = wb::comm::serial_factory();
        nlohmann::json settings = factory.default_settings("ABx");
        settings["port"] = port;
        settings["baudRate"] = 115200;
        auto connector = factory.create_connector(settings, wb::CommLog::make());
        if (!connector) {
            ready->set_value(0);
            co_return;
        }
        auto line = co_await (*connector)->connect();
        if (!line) {
            ready->set_value(0);
            co_return;
        }
        ready->set_value(1);
        co_await server->serve(std::move(*line), false);
    }

    // Declaration order matters: work_ is built from io_, and destruction runs in reverse, so io_,
    // which frees the coroutines still suspended on it, goes last.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    wb::DeviceServerPtr server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// Two pseudo-terminals joined by socat, ended with the benchmark.
class PtyPair {
public:
    PtyPair() {
        dir_ = std::filesystem::temp_directory_path() / fmt::format("wb-abx-bench-{}", ::getpid());
        std::filesystem::create_directories(dir_);
        a_ = (dir_ / "a").string();
        b_ = (dir_ / "b").string();
        std::vector<std::string> argv = {"socat", fmt::format("pty,raw,echo=0,link={}", a_),
                                         fmt::format("pty,raw,echo=0,link={}", b_)};
        // The pointers refer into the strings of argv, which must stay unchanged until the spawn;
        // the list needs a closing null pointer.
        std::vector<char*> args;
        for (auto& s : argv) args.push_back(s.data());
        args.push_back(nullptr);
        // posix_spawnp returns an error number on failure. Setting pid_ to -1 skips the wait below
        // and tells the destructor that there is no child.
        if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
        // socat makes its links some time after the spawn, so look every 10 ms, at most 500 times
        // or about 5 s. Running out is not reported here; callers have to ask ready().
        for (int i = 0; i < 500 && pid_ > 0 && !ready(); ++i) std::this_thread::sleep_for(10ms);
    }
    ~PtyPair() {
        // The guard matters because kill() with a pid of -1 would signal every process the user
        // may signal. Waiting for socat to end comes before its links are removed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ready() const { return std::filesystem::exists(a_) && std::filesystem::exists(b_); }
    const std::string& a() const { return a_; }
    const std::string& b() const { return b_; }

private:
    std::filesystem::path dir_;
    std::string a_, b_;
    pid_t pid_ = -1;
};

wb::Task<std::optional<wb::CommPtr>> connect_tcp(std::uint16_t port) {
    nlohmann::json settings = nlohmann::json::object();
    settings["hostname"] = "127.0.0.1";
    settings["port"] = port;
    auto connector = wb::tcp_client_factory().create_connector(settings, wb::CommLog::make());
    if (!connector) co_return std::nullopt;
    auto link = co_await (*connector)->connect();
    if (!link) co_return std::nullopt;
    wb::CommPtr wrapped = std::make_unique<wb::DeadlineComm>(std::move(*link), wb::Duration(1s), false);
    co_return std::move(wrapped);
}

// The port name is taken by value so that the coroutine frame holds its own copy across
// suspensions.
wb::Task<std::optional<wb::CommPtr>> connect_serial(std::string port) {
    const auto& factory = wb::comm::serial_factory();
    nlohmann::json settings = factory.default_settings("ABx");
    settings["port"] = port;
    settings["baudRate"] = 115200;
    auto connector = factory.create_connector(settings, wb::CommLog::make());
    if (!connector) co_return std::nullopt;
    auto link = co_await (*connector)->connect();
    if (!link) co_return std::nullopt;
    wb::CommPtr wrapped = std::make_unique<wb::DeadlineComm>(std::move(*link), wb::Duration(1s), true);
    co_return std::move(wrapped);
}

// Polls for `seconds` over `link`; per second, or nothing when a poll failed.
wb::Task<std::optional<double>> poll_loop(wb::CommPtr link, wb::IoConfig config, double seconds) {
    auto opened = co_await abx::abx_system().open_session(std::move(link), config);
    if (!opened) {
        fmt::print(stderr, "open: {}\n", to_string(opened.error()));
        co_return std::nullopt;
    }
    wb::IoSession& session = **opened;
    std::uint64_t done = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    // The clock is read once per 20 polls to keep its cost out of the figure. The last batch may
    // pass the limit, but the division uses the time really taken: 2020 polls in 1.01 s give 2000
    // per second.
    do {
        for (int i = 0; i < 20; ++i) {
            auto values = co_await session.poll();
            for (const auto& v : values) {
                if (v.ok) continue;
                fmt::print(stderr, "poll: {}\n", v.error);
                co_return std::nullopt;
            }
        }
        done += 20;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    co_return static_cast<double>(done) / elapsed;
}

std::optional<double> session_polls(std::function<wb::Task<std::optional<wb::CommPtr>>()> connect, int spans,
                                    wb::CommType type, double seconds) {
    // There is no work guard here, so run() returns by itself once the coroutine has finished, and
    // rate can then be read without a lock. Capturing locals by reference works because they
    // outlive run().
    asio::io_context io;
    std::optional<double> rate;
    asio::co_spawn(
        io,
        [&]() -> wb::Task<void> {
            auto link = co_await connect();
            if (!link) co_return;
            wb::IoConfig config = spans_config(spans, type);
            rate = co_await poll_loop(std::move(*link), std::move(config), seconds);
        },
        asio::detached);
    io.run();
    return rate;
}

// The floor: a blocking C client registering, then sending the same CSP requests one at a time
// and reading each whole reply; `spans` exchanges make one poll.
std::optional<double> raw_c_polls(std::uint16_t port, int spans, double seconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    // TCP may deliver a reply in pieces, hence the loop of recv calls. A short send, an error or a
    // closed connection counts as failure; the reply's contents are not looked at. MSG_NOSIGNAL
    // turns a write to a closed connection into an error where SIGPIPE would end the benchmark.
    auto exchange = [fd](const std::vector<std::uint8_t>& request, std::size_t reply_size) {
        std::vector<std::uint8_t> reply(reply_size);
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        std::size_t got = 0;
        while (got < reply_size) {
            const ssize_t r = ::recv(fd, reply.data() + got, reply_size - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    };
    // The registration reply is thrown away, so the requests below use the constant kCspSimSession
    // as their session.
    bool ok = exchange(abx::csp_register_request(), abx::kCspHeaderSize);
    // Built once, before the clock starts, so encoding is not part of the floor. Request i reads 2
    // bytes from file 10 + i, the same addresses spans_config gives.
    std::vector<std::vector<std::uint8_t>> requests;
    for (int i = 0; i < spans; ++i) {
        const auto tns = static_cast<std::uint16_t>(i + 1);
        requests.push_back(abx::csp_pccc_request(
            abx::kCspSimSession, tns,
            abx::pccc_read_command(abx::PlcFamily::Slc500, tns, abx::AbxFileType::N,
                                   static_cast<std::uint16_t>(10 + i), 0, 2)));
    }
    // Must equal the reply length for a 2-byte read. A larger value would leave recv waiting for
    // bytes that never come, and a smaller one would leave a tail to be counted into the next
    // reply.
    const std::size_t reply_size = abx::kCspHeaderSize + 4 + 4 + 2;
    std::uint64_t done = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 20 && ok; ++i)
            for (const auto& r : requests) ok = ok && exchange(r, reply_size);
        done += 20;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (ok && elapsed < seconds);
    ::close(fd);
    if (!ok) return std::nullopt;
    return static_cast<double>(done) / elapsed;
}

std::string figure(std::optional<double> rate) { return rate ? fmt::format("{:>10.0f}", *rate) : "    failed"; }

// Needs at least one run, and a single failed run empties the result. For five runs the index is 5
// / 2 = 2, the middle of the sorted list; for an even number it would be the upper of the two
// middle values.
std::optional<double> median(std::vector<std::optional<double>> runs) {
    std::vector<double> ok;
    for (auto r : runs) {
        if (!r) return std::nullopt;
        ok.push_back(*r);
    }
    std::sort(ok.begin(), ok.end());
    return ok[ok.size() / 2];
}

// Pairs the runs by round, so both lists must be equally long. The order of steps changes the
// result: 80, 50, 60 against 100, 100, 50 gives 0.8, 0.5, 1.2 and so 0.80x, while the medians 60
// and 100 would give 0.60x.
std::string ratio(const std::vector<std::optional<double>>& ours, const std::vector<std::optional<double>>& floor) {
    std::vector<std::optional<double>> r;
    for (std::size_t i = 0; i < ours.size(); ++i)
        r.push_back(ours[i] && floor[i] ? std::optional<double>(*ours[i] / *floor[i]) : std::nullopt);
    auto m = median(r);
    return m ? fmt::format("{:>11.2f}x", *m) : std::string("      failed");
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    constexpr int kRounds = 5;
    OurSimulator tcp;
    if (tcp.port() == 0) {
        fmt::print(stderr, "our simulator could not listen\n");
        return 1;
    }
    const std::uint16_t port = tcp.port();
    auto tcp_link = [port] { return connect_tcp(port); };

    PtyPair pty;
    // Declared after pty so that it is destroyed first: the simulator lets go of its line before
    // socat is ended.
    std::optional<OurSimulator> serial;
    if (pty.ready()) serial.emplace(pty.b());
    const bool have_pty = serial && serial->port() != 0;
    const std::string client_end = pty.a();
    auto serial_link = [client_end] { return connect_serial(client_end); };

    // A row alone (one span, one run): for profilers and strace.
    if (argc > 2) {
        const int only = std::atoi(argv[2]);
        if (only != 0 && only != 1) return 2;
        const auto rate = only == 0 ? session_polls(tcp_link, 1, wb::CommType::TcpClient, seconds)
                                    : raw_c_polls(port, 1, seconds);
        fmt::print("{}: {:.0f} /s\n", only == 0 ? "AbxSession" : "raw C loop", rate.value_or(0));
        return rate ? 0 : 1;
    }
    // runs[row][round]
    std::vector<std::vector<std::optional<double>>> runs(5);
    // Each round runs every row once, so slow drift of the machine touches all rows alike, and a
    // session row runs right before the floor row it is divided by. At one second per run this
    // takes about 25 s, or 20 s without the pty pair.
    for (int round = 0; round < kRounds; ++round) {
        runs[0].push_back(session_polls(tcp_link, 1, wb::CommType::TcpClient, seconds));
        runs[1].push_back(raw_c_polls(port, 1, seconds));
        runs[2].push_back(session_polls(tcp_link, 20, wb::CommType::TcpClient, seconds));
        runs[3].push_back(raw_c_polls(port, 20, seconds));
        // Without a pair the row is filled with empty values, and the report below skips it.
        runs[4].push_back(have_pty ? session_polls(serial_link, 1, wb::CommType::Serial, seconds) : std::nullopt);
    }
    fmt::print("ABx (PCCC) polls per second against our simulator, one request at a time\n"
               "({} cores; median of {} runs of {} s each)\n",
               std::thread::hardware_concurrency(), kRounds, seconds);
    fmt::print("{:<46}{:>12}\n", "CSP, loopback TCP, 1 span:  AbxSession", figure(median(runs[0])));
    fmt::print("{:<46}{:>12}\n", "                            raw C loop", figure(median(runs[1])));
    fmt::print("{:<46}{:>12}\n", "                            session / floor", ratio(runs[0], runs[1]));
    fmt::print("{:<46}{:>12}\n", "CSP, loopback TCP, 20 spans: AbxSession", figure(median(runs[2])));
    fmt::print("{:<46}{:>12}\n", "                            raw C loop", figure(median(runs[3])));
    fmt::print("{:<46}{:>12}\n", "                            session / floor", ratio(runs[2], runs[3]));
    if (have_pty) {
        const auto df1 = median(runs[4]);
        fmt::print("{:<46}{:>12}\n", "DF1, socat pty pair, 1 span: polls", figure(df1));
        fmt::print("{:<46}{:>12}\n", "                            frames (2 per poll)",
                   figure(df1 ? std::optional<double>(*df1 * 2) : std::nullopt));
    } else {
        fmt::print("DF1: no socat pty pair on this machine\n");
    }
    return 0;
}
