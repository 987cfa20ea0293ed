// The MCP endpoint under load on loopback: requests per second and p50/p99 latency of "ping",
// "tools/list" and a read_variable tool call over 1, 8 and 64 keep-alive connections, and the
// latency of search_memory over 1 MiB of memory. The server runs on its own runtime (4 threads),
// the clients on another (4 threads); each connection sends its next request when the answer
// to the previous one is in.
//
// Usage: wb_bench_mcp [seconds per run, default 2]

#include "wirebench/host/host.hpp"
#include "wirebench/host/testing/host_probe.hpp"
#include "wirebench/host/mcp/server.hpp"

#include "null_sink.hpp"
#include "ratio.hpp"
#include "runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <stdexcept>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace wb;
using namespace wb::host;

namespace {

using wb::bench::NullSink;
using wb::bench::Runtime;

// With this token a failed operation comes back as an error code at the front of a tuple instead
// of an exception, so client can say which step failed.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Task<void> wait_for_stop(std::shared_ptr<Notify> stop) { co_await stop->wait(); }

// Content-Length is taken from the body, so any body can be passed in. No Connection header is
// sent, since HTTP/1.1 keeps the connection open by default.
std::string post(std::uint16_t port, const std::string& body) {
    return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       port, body.size(), body);
}

// One keep-alive connection sending `request` until `until`, recording each round trip in µs.
Task<void> client(std::uint16_t port, std::string request, Clock::time_point until, std::vector<double>& latencies) {
    // The socket uses the executor the coroutine was spawned on, which keeps all client work on
    // the clients' runtime. latencies is a reference, so the caller must keep the vector alive
    // until the coroutine ends.
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    auto [ce] = co_await socket.async_connect(server, kTuple);
    if (ce) throw std::runtime_error("connect: " + ce.message());
    // Turns off Nagle's algorithm, which could hold back a small request and add its delay to the
    // latency.
    socket.set_option(tcp::no_delay(true));
    std::string buffer;
    std::array<char, 16384> chunk;
    // The deadline is checked only between requests. One that starts just before it is still
    // answered and counted, so a run can last a little longer than asked.
    while (Clock::now() < until) {
        const auto start = Clock::now();
        auto [we, wn] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
        if (we) throw std::runtime_error("write: " + we.message());
        for (;;) {
            // An answer can arrive in several pieces, so the buffer is searched again after every
            // read until the blank line that ends the headers is there.
            const auto end = buffer.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto cl = buffer.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", so the number is read from just behind
                // it.
                const std::size_t length = std::strtoul(buffer.c_str() + cl + 16, nullptr, 10);
                // The 4 is the blank line's "\r\n\r\n". With the headers ending at 120 and a
                // length of 50, the answer is whole at 174 bytes; until then the loop reads on.
                if (buffer.size() >= end + 4 + length) {
                    if (buffer.compare(0, 12, "HTTP/1.1 200") != 0) throw std::runtime_error("unexpected answer: " + buffer.substr(0, 40));
                    // Removes just this answer, so the next search starts at the beginning of the
                    // next one.
                    buffer.erase(0, end + 4 + length);
                    break;
                }
            }
            // A connection closed by the server shows up here as an error too, and ends the run
            // instead of looping on empty reads.
            auto [re, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
            if (re) throw std::runtime_error("read: " + re.message());
            buffer.append(chunk.data(), n);
        }
        // The time runs from before the write until the whole body is in, not just its first byte.
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

// Latencies are in microseconds; rps is the rate of all connections together.
struct Figures {
    double rps = 0;
    double p50 = 0;
    double p99 = 0;
};

Figures measure(Runtime& clients, std::uint16_t port, const std::string& body, int connections, double seconds) {
    const std::string request = post(port, body);
    // One vector per connection, so the clients record without a lock. It gets its full size here
    // and must not be resized while they hold references into it.
    std::vector<std::vector<double>> per(connections);
    const auto begin = Clock::now();
    // All connections share one deadline, set before any of them connects, so connecting uses up
    // part of the run.
    const auto until = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::future<void>> running;
    for (int i = 0; i < connections; ++i) {
        running.push_back(asio::co_spawn(clients.executor(), client(port, request, until, per[i]), asio::use_future));
    }
    // Waits for every client and rethrows here whatever one of them threw, so a failed request
    // ends the benchmark rather than thinning the figures.
    for (auto& f : running) f.get();
    // Taken after the last client is done, so requests that overran the deadline are matched by
    // the time they took.
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<double> all;
    for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.rps = static_cast<double>(all.size()) / elapsed;
    f.p50 = all[all.size() / 2];
    // With 200 samples the index is 198, the second largest; with a single sample it is 0.
    f.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    // Server and clients get separate threads, so client work never queues on the server's pool.
    Runtime server(4);
    Runtime clients(4);

    HostSetup setup;
    setup.executor = server.executor();
    setup.event_sink = std::make_shared<NullSink>();
    setup.registry = [] { return Registry{}; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-bench"));
    auto host = Host::create(std::move(setup));

    // A stand-in session: one variable with a value, and 1 MiB of memory for search_memory.
    server.run([host]() -> Task<void> {
        auto stop = std::make_shared<Notify>();
        std::function<Task<void>()> body = std::bind(wait_for_stop, stop);
        {
            // Each part of the host's state has its own mutex. The braces release each guard as
            // soon as its value is set, so no two of these locks are held together.
            auto g = co_await host::HostProbe::session(*host).mutex.lock();
            SessionHandle handle;
            handle.cancel = stop;
            handle.task = TaskHandle::spawn(host->executor(), std::move(body));
            host::HostProbe::session(*host).value = std::move(handle);
        }
        VariableDef speed;
        speed.name = "speed";
        speed.type_name = "Int32";
        speed.size_in_bits = 32;
        speed.write = true;
        {
            auto g = co_await host::HostProbe::variables(*host).mutex.lock();
            host::HostProbe::variables(*host).value = {speed};
        }
        ValueUpdate value;
        value.name = "speed";
        value.value = 1234;
        {
            auto g = co_await host::HostProbe::latest_values(*host).mutex.lock();
            host::HostProbe::latest_values(*host).value["speed"] = value;
        }
        MemoryArea area;
        area.key = "HoldingRegister";
        area.ok = true;
        MemoryBlock block;
        block.bytes.resize(1 << 20);
        // A xorshift generator with a fixed start, so every run searches the same bytes. The start
        // must not be zero, because shifts and xors would then yield zero forever.
        std::uint32_t x = 2463534242u;
        for (auto& b : block.bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Keeps only the low 8 bits of each 32-bit step.
            b = static_cast<std::uint8_t>(x);
        }
        area.blocks = {block};
        {
            auto g = co_await host::HostProbe::poll_view_areas(*host).mutex.lock();
            host::HostProbe::poll_view_areas(*host).value = {area};
        }
        auto g = co_await host::HostProbe::status(*host).mutex.lock();
        host::HostProbe::status(*host).value.state = LinkState::Connected;
    }());

    // Start the server without a runtime store: the lifecycle's start, not the stored settings.
    mcp::McpConfig config{true, 0, false};
    auto started = server.run(mcp::start_mcp_server(host, config));
    if (!started) {
        fmt::print(stderr, "{}\n", started.error());
        return 1;
    }
    // The port is asked of the running server, as the configuration doesn't name a fixed one.
    const std::uint16_t port = server.run(mcp::mcp_status(host)).port;

    // name labels the table row and goes into the reported figure's name; body is the JSON-RPC
    // request that post wraps.
    struct Case {
        const char* name;
        std::string body;
    };
    // The read_variable case asks for "speed", so it depends on the variable and value placed in
    // the host above.
    const Case cases[] = {
        {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
        {"tools/list", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
        {"read_variable", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read_variable","arguments":{"name":"speed"}}})"},
    };
    fmt::print("{:<16} {:>5} {:>12} {:>10} {:>10}\n", "request", "conns", "req/s", "p50 us", "p99 us");
    for (const auto& c : cases) {
        // The runs follow one another: three requests at three connection counts take about 18 s
        // at the default 2 s each.
        for (const int n : {1, 8, 64}) {
            const Figures f = measure(clients, port, c.body, n, seconds);
            fmt::print("{:<16} {:>5} {:>12.0f} {:>10.1f} {:>10.1f}\n", c.name, n, f.rps, f.p50, f.p99);
            if (n == 8) {
                std::string name = c.name;
                // The slash separates group and figure in the reported names, so "tools/list"
                // becomes "mcp/tools-list-8-connections".
                std::replace(name.begin(), name.end(), '/', '-');
                wb::bench::print_no_peer(fmt::format("mcp/{}-8-connections", name), f.rps, "req/s");
            }
        }
    }
    // A single connection means no search waits behind another, so the median is the time of one
    // search.
    const Figures search = measure(
        clients, port,
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_memory","arguments":{"query":"1234"}}})", 1,
        seconds);
    fmt::print("{:<16} {:>5} {:>12.1f} {:>10.1f} {:>10.1f}   (1 MiB of memory)\n", "search_memory", 1, search.rps, search.p50, search.p99);
    wb::bench::print_no_peer("mcp/search-memory-1mib", search.p50, "us");
    server.run(mcp::stop_mcp_server(host));
    return 0;
}
