// The read time a user sees on the Statistics card when one host's Modbus client connection polls
// another host's Modbus simulator connection over loopback, both started the way the page starts
// them (Host::connect): the client reads two spans (a holding register and a coil), which a
// connection with default settings sends as two pipelined requests in one write. Measured with
// the client connection's signal program writing the register every cycle and without it. The
// figure is the session's read-time average in milliseconds (the card's "avg").
//
// Usage: wb_bench_modbus_host [seconds per run, default 10]

#include "bench_host.hpp"
#include "ratio.hpp"

#include "wirebench/host/host.hpp"
#include "wirebench/io/modbus/system.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace wb;
using namespace wb::host;
using namespace std::chrono_literals;

HostPtr make_host(Executor ex) { return bench::make_bench_host(std::move(ex), {&io::modbus::modbus_system()}); }

VariableDef modbus_variable(std::string name, std::string type, std::uint32_t bits, std::string area) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    v.parameters["ModbusArea"] = std::move(area);
    v.parameters["ModbusAddress"] = "0";
    return v;
}

PollConfig modbus_config(std::string id, CommType type, nlohmann::json connection) {
    PollConfig c;
    c.id = std::move(id);
    c.io_name = "Modbus";
    c.comm_type = type;
    c.connection = std::move(connection);
    c.poll_period_ms = 100;
    c.settings = {{"optimizeGaps", true}, {"concurrentRequests", 8}, {"ignoreSlaveId", false}, {"timeoutMs", 1000}};
    c.variables = {modbus_variable("setpoint", "Int16 BigEndian", 16, "HoldingRegister"),
                   modbus_variable("pump", "Bool", 1, "Coil")};
    return c;
}

// A sine on the register, so that the client writes it every cycle.
SignalProgram register_program() {
    SignalProgram p;
    p.channels.resize(1);
    p.channels[0].variable = "setpoint";
    p.channels[0].output = Output::integer_output();
    p.channels[0].segments.resize(1);
    p.channels[0].segments[0].wave = Waveform::Sine;
    p.channels[0].segments[0].amplitude = 1000;
    p.channels[0].segments[0].length = 1e9;
    return p;
}

Task<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

// The client's read-time average (ms) and the number of reads after `seconds` of polling.
std::optional<std::pair<double, std::uint64_t>> measure(Executor ex, bool program, int seconds) {
    return boost::asio::co_spawn(
               ex,
               [=]() -> Task<std::optional<std::pair<double, std::uint64_t>>> {
                   auto device = make_host(ex);
                   auto client = make_host(ex);
                   PollConfig served = modbus_config("plc-sim", CommType::TcpServer, {{"hostname", "0.0.0.0"}, {"port", 0}});
                   const std::uint16_t port = co_await bench::serve_on_host(*device, served);
                   if (port == 0) co_return std::nullopt;
                   PollConfig polled = modbus_config("plc", CommType::TcpClient, {{"hostname", "127.0.0.1"}, {"port", port}});
                   if (program) polled.signal_gen = register_program();
                   auto polling = co_await client->connect(polled);
                   if (!polling) co_return std::nullopt;
                   co_await sleep_for(1s);
                   co_await client->zero_stats();
                   co_await sleep_for(std::chrono::milliseconds(1000 * seconds));
                   const ConnectionStats stats = co_await client->connection_stats();
                   co_await client->stop_session();
                   co_await device->stop_session();
                   co_return std::make_pair(stats.read_time.avg, stats.read_time.count);
               },
               boost::asio::use_future)
        .get();
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    fmt::print("{:<44} {:>12} {:>8}\n", "client polling the simulator, read avg", "ms", "reads");
    std::vector<std::string> lines;
    for (const bool program : {true, false}) {
        const auto f = measure(io.get_executor(), program, seconds);
        const char* what = program ? "client writes the register every cycle" : "client only reads";
        if (f)
            fmt::print("{:<44} {:>12.3f} {:>8}\n", what, f->first, f->second);
        else
            fmt::print("{:<44} {:>12} {:>8}\n", what, "failed", "");
        lines.push_back(bench::no_peer_line(program ? "modbus-host/read-avg-with-signal-program" : "modbus-host/read-avg",
                                            f ? std::optional<double>(f->first) : std::nullopt, "ms"));
    }
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    for (const auto& line : lines) fmt::print("{}\n", line);
    return 0;
}
