// Modbus TCP transactions per second on loopback, one request at a time, each reading 1 or 100
// holding registers:
//
//   our client        -> our simulator      (transactions, and a session's polls)
//   raw C loop        -> our simulator      (blocking send/recv of the same frames: the floor)
//   libmodbus client  -> our simulator
//   libmodbus client  -> libmodbus server   (the reference server)
//   our client        -> libmodbus server
//
// Our client runs on a TCP link wrapped in the reply deadline (1 s) as the host opens it, in two
// forms: bare transactions (request, reply, byte count checked, registers in host order: what
// libmodbus's read call does) and a session's polls, which also decode one variable covering the
// registers into its value. Our simulator serves on a thread of its own.
//
// Every figure is the median of five runs, the pairs taking turns, so that a change in the
// machine's load falls on all of them alike; the ratio of our client to the raw C loop is taken
// per run, side by side, before the median.
//
// Usage: wb_bench_modbus [seconds per run, default 1] [variant index] [registers]

#include "served_server.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/io/modbus/frames.hpp"
#include "wirebench/io/modbus/system.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

wb::VariableDef registers_variable(int count) {
    wb::VariableDef v;
    v.name = "regs";
    v.type_name = count == 1 ? "UInt16 LittleEndian" : "Bytes";
    v.size_in_bits = static_cast<std::uint32_t>(16 * count);
    v.parameters["ModbusArea"] = "HoldingRegister";
    v.parameters["ModbusAddress"] = "0";
    v.parameters["ModbusSlaveId"] = "1";
    return v;
}

// Our simulator, served on 127.0.0.1 by the shared helper.
wb::DeviceServerPtr our_simulator() {
    wb::IoConfig config;
    config.comm_type = wb::CommType::TcpServer;
    return *wb::io::modbus::modbus_system().create_server(config, wb::request_log_new());
}

// A TCP link to the port as the host opens it.
wb::Task<std::optional<wb::CommPtr>> connect(std::uint16_t port) {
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

// Transactions for `seconds`; per second, or nothing when one failed.
wb::Task<std::optional<double>> transaction_loop(std::uint16_t port, int registers, double seconds) {
    auto link = co_await connect(port);
    if (!link) co_return std::nullopt;
    wb::io::modbus::ModbusLink modbus(std::move(*link), wb::io::modbus::ModbusFraming::Mbap);
    const std::vector<std::uint8_t> request = {0, 0, 0, static_cast<std::uint8_t>(registers)};
    std::uint64_t done = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 100; ++i) {
            auto reply = co_await modbus.transaction(1, 3, request);
            if (!reply) co_return std::nullopt;
            auto values = wb::io::modbus::modbus_read_payload(*reply, wb::io::modbus::ModbusArea::HoldingRegister,
                                                          static_cast<std::uint16_t>(registers), false);
            if (!values) co_return std::nullopt;
            wb::io::modbus::modbus_swap_register_bytes(wb::io::modbus::ModbusArea::HoldingRegister, *values);
        }
        done += 100;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    co_return static_cast<double>(done) / elapsed;
}

// Polls for `seconds`; per second, or nothing when a poll failed.
wb::Task<std::optional<double>> poll_loop(std::uint16_t port, int registers, double seconds) {
    auto wrapped = co_await connect(port);
    if (!wrapped) co_return std::nullopt;
    wb::IoConfig config;
    config.comm_type = wb::CommType::TcpClient;
    config.variables.push_back(registers_variable(registers));
    auto opened = co_await wb::io::modbus::modbus_system().open_session(std::move(*wrapped), config);
    if (!opened) co_return std::nullopt;
    wb::IoSession& session = **opened;
    std::uint64_t done = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 100; ++i) {
            auto values = co_await session.poll();
            if (!values.at(0).ok) {
                fmt::print(stderr, "poll: {}\n", values.at(0).error);
                co_return std::nullopt;
            }
        }
        done += 100;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    co_return static_cast<double>(done) / elapsed;
}

std::optional<double> our_client(std::uint16_t port, int registers, double seconds, bool session) {
    asio::io_context io;
    std::optional<double> rate;
    asio::co_spawn(
        io,
        [&]() -> wb::Task<void> {
            if (session) {
                rate = co_await poll_loop(port, registers, seconds);
            } else {
                rate = co_await transaction_loop(port, registers, seconds);
            }
        },
        asio::detached);
    io.run();
    return rate;
}

// The floor: a blocking C client sending the same read requests and reading each whole reply.
std::optional<double> raw_c_client(std::uint16_t port, int registers, double seconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    const std::size_t reply_size = 9 + 2 * static_cast<std::size_t>(registers);
    std::vector<std::uint8_t> reply(reply_size);
    std::uint8_t request[12] = {0, 0, 0, 0, 0, 6, 1, 3, 0, 0, 0, static_cast<std::uint8_t>(registers)};
    std::uint16_t transaction = 0;
    std::uint64_t done = 0;
    bool ok = true;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        for (int i = 0; i < 100 && ok; ++i) {
            ++transaction;
            request[0] = static_cast<std::uint8_t>(transaction >> 8);
            request[1] = static_cast<std::uint8_t>(transaction);
            ok = ::send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
            std::size_t got = 0;
            while (ok && got < reply_size) {
                const ssize_t r = ::recv(fd, reply.data() + got, reply_size - got, 0);
                ok = r > 0;
                if (ok) got += static_cast<std::size_t>(r);
            }
            ok = ok && reply[0] == request[0] && reply[1] == request[1] && reply[7] == 3;
        }
        done += 100;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (ok && elapsed < seconds);
    ::close(fd);
    if (!ok) return std::nullopt;
    return static_cast<double>(done) / elapsed;
}

#ifdef WB_LIBMODBUS_PEER
// The libmodbus server as a child process, ended with the benchmark.
class LibmodbusServer {
public:
    LibmodbusServer() {
        dir_ = std::filesystem::temp_directory_path() / fmt::format("wb-modbus-bench-{}", ::getpid());
        std::filesystem::create_directories(dir_);
        const std::string port_file = (dir_ / "port").string();
        std::vector<std::string> argv = {WB_LIBMODBUS_PEER, "server", port_file};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            std::ifstream in(port_file);
            int port = 0;
            if (in >> port) {
                port_ = static_cast<std::uint16_t>(port);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    ~LibmodbusServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::uint16_t port() const { return port_; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

std::optional<double> libmodbus_client(std::uint16_t port, int registers, double seconds) {
    const std::string cmd = fmt::format("'{}' client {} {} {}", WB_LIBMODBUS_PEER, port, seconds, registers);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    double rate = 0;
    const bool read = std::fscanf(p, "%lf", &rate) == 1;
    ::pclose(p);
    if (!read) return std::nullopt;
    return rate;
}
#endif

std::string figure(std::optional<double> rate) { return rate ? fmt::format("{:>10.0f}", *rate) : "    failed"; }

std::optional<double> median(std::vector<std::optional<double>> runs) {
    std::vector<double> ok;
    for (auto r : runs)
        if (!r) return std::nullopt;
        else ok.push_back(*r);
    std::sort(ok.begin(), ok.end());
    return ok[ok.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Usage: wb_bench_modbus [seconds per run] [variant index] [registers]
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    constexpr int kRounds = 5;
    wb::bench::ServedServer ours(our_simulator(), 1, false);
    if (ours.port() == 0) {
        fmt::print(stderr, "our simulator could not listen\n");
        return 1;
    }
    using Measure = std::function<std::optional<double>(int)>;
    std::vector<std::pair<std::string, Measure>> pairs;
    pairs.reserve(7);
    pairs.emplace_back("our client       -> our simulator",
                       [&](int n) { return our_client(ours.port(), n, seconds, false); });
    pairs.emplace_back("  (session polls -> our simulator)",
                       [&](int n) { return our_client(ours.port(), n, seconds, true); });
    pairs.emplace_back("raw C loop       -> our simulator",
                       [&](int n) { return raw_c_client(ours.port(), n, seconds); });
#ifdef WB_LIBMODBUS_PEER
    LibmodbusServer reference;
    pairs.emplace_back("libmodbus client -> our simulator",
                       [&](int n) { return libmodbus_client(ours.port(), n, seconds); });
    pairs.emplace_back("libmodbus client -> libmodbus server",
                       [&](int n) { return libmodbus_client(reference.port(), n, seconds); });
    pairs.emplace_back("our client       -> libmodbus server",
                       [&](int n) { return our_client(reference.port(), n, seconds, false); });
    pairs.emplace_back("  (session polls -> libmodbus server)",
                       [&](int n) { return our_client(reference.port(), n, seconds, true); });
#endif
    // A variant alone (its index in the table above, one run; 1 register unless a third
    // argument gives the count): for profilers and strace.
    if (argc > 2) {
        const auto only = static_cast<std::size_t>(std::atoi(argv[2]));
        const int registers = argc > 3 ? std::atoi(argv[3]) : 1;
        if (only >= pairs.size() || registers < 1 || registers > 125) return 2;
        const auto rate = pairs[only].second(registers);
        fmt::print("{}: {:.0f} /s\n", pairs[only].first, rate.value_or(0));
        return rate ? 0 : 1;
    }
    fmt::print("Modbus TCP on loopback, one request at a time, transactions per second\n"
               "({} cores; median of {} runs of {} s each)\n",
               std::thread::hardware_concurrency(), kRounds, seconds);
    // runs[size][pair]
    const int sizes[] = {1, 100};
    std::vector<std::vector<std::vector<std::optional<double>>>> runs(2, std::vector<std::vector<std::optional<double>>>(pairs.size()));
    for (int round = 0; round < kRounds; ++round)
        for (int s = 0; s < 2; ++s)
            for (std::size_t p = 0; p < pairs.size(); ++p) runs[s][p].push_back(pairs[p].second(sizes[s]));
    fmt::print("{:<42}{:>12}{:>12}\n", "", "1 register", "100 regs");
    for (std::size_t p = 0; p < pairs.size(); ++p)
        fmt::print("{:<42}{:>12}{:>12}\n", pairs[p].first, figure(median(runs[0][p])), figure(median(runs[1][p])));
    // Our client against the raw C loop, both against our simulator, run by run.
    auto ratio = [&](int s, std::size_t ours_row) {
        std::vector<std::optional<double>> r;
        for (int round = 0; round < kRounds; ++round) {
            const auto& a = runs[s][ours_row][round];
            const auto& c = runs[s][2][round];
            r.push_back(a && c ? std::optional<double>(*a / *c) : std::nullopt);
        }
        auto m = median(r);
        return m ? fmt::format("{:>11.2f}x", *m) : std::string("      failed");
    };
    fmt::print("{:<42}{}{}\n", "our client / raw C loop (our simulator)", ratio(0, 0), ratio(1, 0));
    fmt::print("{:<42}{}{}\n", "session polls / raw C loop", ratio(0, 1), ratio(1, 1));
#ifndef WB_LIBMODBUS_PEER
    fmt::print("libmodbus was not found when this benchmark was built: no reference figures\n");
#endif
    return 0;
}
