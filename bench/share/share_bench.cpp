// The LAN share under load on loopback: publish-to-frame latency (p50/p99) of "values" events
// with 10 and 1,000 updates at a 20 ms cycle, for 1, 10 and 50 peers; then the same with 10
// peers beside one that stops reading, to show that such a peer neither slows the host's publish
// nor the other peers (it is dropped once 8 MiB wait for it). The share runs on its own runtime
// (4 threads), the peers on another (4 threads).
//
// Usage: wb_bench_share [seconds per run, default 4]

#include "wirebench/host/host.hpp"
#include "wirebench/host/share/server.hpp"

#include "null_sink.hpp"
#include "ratio.hpp"
#include "runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace wb;
using namespace wb::host;

namespace {

using wb::bench::NullSink;
using wb::bench::Runtime;

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so a peer can treat a closed connection as a normal end.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kCycle = std::chrono::milliseconds(20);

// Publisher and peers share this process and its steady clock, so a stamp written by one can be
// subtracted from a time read by the other.
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Latencies from all peers of one run, in milliseconds. Peers run on several threads, so both
// adding and reading need the mutex.
struct Samples {
    std::mutex mutex;
    std::vector<double> ms;
    void add(double v) {
        std::lock_guard lock(mutex);
        ms.push_back(v);
    }
};

// Sorts its own copy, so the caller's order is kept. The index is p times the count, rounded down
// and capped at the last element: for 5 samples and p = 0.5 it is 2, the middle one. No samples
// give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The publish time the first update ("t") of a values frame carries, found without parsing the
// whole frame.
std::int64_t stamp_of(std::string_view frame) {
    // Returns -1 when the text is absent, which lets the caller skip other kinds of frames. The
    // match depends on the exact spelling and key order of the JSON, without spaces.
    const auto at = frame.find("{\"name\":\"t\",\"value\":");
    if (at == std::string_view::npos) return -1;
    std::int64_t v = 0;
    // The searched text is 20 characters long, so the digits start right behind it. Reading stops
    // at the first other character: "value":1234, gives 1234.
    for (std::size_t i = at + 20; i < frame.size() && frame[i] >= '0' && frame[i] <= '9'; ++i) v = v * 10 + (frame[i] - '0');
    return v;
}

// One reading peer: connects, upgrades to WebSocket, sends the key, takes the two opening frames,
// reports ready, and then records a latency for each stamped frame until a read fails or stop is
// seen.
Task<void> peer(std::uint16_t port, std::shared_ptr<Samples> samples, std::shared_ptr<std::atomic<int>> ready,
                std::shared_ptr<std::atomic<bool>> stop) {
    websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
    auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), kTuple);
    if (cec) throw std::runtime_error("connect: " + cec.message());
    // A message above this size would fail the read and end the peer, so the limit leaves ample
    // room for frames of 1,000 updates.
    ws.read_message_max(64 * 1024 * 1024);
    auto [hec] = co_await ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/", kTuple);
    if (hec) throw std::runtime_error("handshake: " + hec.message());
    const std::string hello = R"({"key":"bench-key"})";
    co_await ws.async_write(asio::buffer(hello), kTuple);
    beast::flat_buffer buffer;
    for (int i = 0; i < 2; ++i) {  // the welcome and the active connection
        co_await ws.async_read(buffer, kTuple);
        buffer.consume(buffer.size());
    }
    // Counted only after the opening frames are consumed, because run starts publishing as soon as
    // all peers are ready.
    ready->fetch_add(1);
    // The flag is looked at only between frames. A peer waiting in a read notices it after the
    // next frame, or leaves when the connection ends.
    while (!stop->load()) {
        auto [ec, n] = co_await ws.async_read(buffer, kTuple);
        if (ec) break;
        // Taken before the frame is searched, so the cost of finding the stamp is not part of the
        // latency.
        const auto received = now_ns();
        const std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
        const auto stamp = stamp_of(frame);
        if (stamp > 0) samples->add(static_cast<double>(received - stamp) / 1e6);
        buffer.consume(buffer.size());
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
}

// A peer that greets the share and never reads again.
std::unique_ptr<tcp::socket> silent_peer(asio::io_context& io, std::uint16_t port) {
    auto socket = std::make_unique<tcp::socket>(io);
    socket->open(tcp::v4());
    // Set before connecting, so that the small window applies from the start and unread data soon
    // piles up on the share's side.
    socket->set_option(asio::socket_base::receive_buffer_size(4096));
    socket->connect({asio::ip::make_address_v4("127.0.0.1"), port});
    const std::string upgrade = fmt::format(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        port);
    asio::write(*socket, asio::buffer(upgrade));
    const std::string hello = R"({"key":"bench-key"})";
    // A WebSocket header written by hand: 0x81 is a final text frame, and the second byte is the
    // mask bit plus the length, here 0x80 | 19 = 0x93. Four mask bytes follow, as client frames
    // must be masked. This short form holds only for payloads below 126 bytes.
    std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | hello.size()), 0, 0, 0, 0};
    frame += hello;
    asio::write(*socket, asio::buffer(frame));
    return socket;
}

// p50 and p99 are latencies in milliseconds, publish_p99_us is in microseconds, and frames is the
// total over all reading peers.
struct RunResult {
    double p50 = 0, p99 = 0, publish_p99_us = 0;
    std::size_t frames = 0;
    std::uint32_t viewers_after = 0;
};

// Does one measurement: starts the peers, waits until all are ready, publishes one event per cycle
// from the calling thread, then gathers the figures. It expects a freshly started share on the
// given port.
RunResult run(Runtime& server, Runtime& clients, HostPtr host, std::uint16_t port, int peers, int updates, double seconds,
              bool with_silent) {
    auto samples = std::make_shared<Samples>();
    auto ready = std::make_shared<std::atomic<int>>(0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    for (int i = 0; i < peers; ++i) asio::co_spawn(clients.io(), peer(port, samples, ready, stop), asio::detached);
    // Never run, since the silent peer uses only blocking calls. It is declared before the socket
    // so that it outlives it.
    asio::io_context silent_io;
    std::unique_ptr<tcp::socket> silent;
    // Not part of the ready count, because this peer never reads and so could not report.
    if (with_silent) silent = silent_peer(silent_io, port);
    while (ready->load() < peers) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::vector<ValueUpdate> base;
    // The stamp carrier comes first and counts as an update: 1,000 updates are "t" and 999
    // variables.
    base.push_back(ValueUpdate{"t", 0, true, ""});
    for (int i = 1; i < updates; ++i) base.push_back(ValueUpdate{fmt::format("var{:04}", i), 1000.0 + i * 0.25, true, ""});
    std::vector<double> publish_us;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    auto next = Clock::now();
    while (Clock::now() < end) {
        auto updates_now = base;
        // Stamped before the event is built and published, so the latency covers the whole way
        // from here to the peer's read. The copy of the base list above is left out.
        updates_now[0].value = now_ns();
        HostEvent e;
        e.value = HostEvent::Values{std::move(updates_now)};
        const auto t0 = Clock::now();
        host->publish_event(std::move(e));
        publish_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // Steps from the planned time, not from now, so a slow publish shortens the next sleep and
        // the rate holds. In 4 seconds this gives about 200 events.
        next += kCycle;
        std::this_thread::sleep_until(next);
    }
    // Ten cycles of grace for frames still on their way, so late ones are counted too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RunResult r;
    {
        std::lock_guard lock(samples->mutex);
        r.frames = samples->ms.size();
        r.p50 = percentile(samples->ms, 0.50);
        r.p99 = percentile(samples->ms, 0.99);
    }
    r.publish_p99_us = percentile(publish_us, 0.99);
    // Asked before stop is set, while the reading peers are still connected; later the count would
    // fall as they leave. The host is passed as a parameter, so the coroutine holds its own
    // pointer.
    r.viewers_after = server.run([](HostPtr h) -> Task<std::uint32_t> { co_return (co_await share::lan_share_status(h)).viewers; }(host));
    stop->store(true);
    // Restarting the share ends the peers of this run.
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
    Runtime server(4);
    Runtime clients(4);
    HostSetup setup;
    setup.executor = server.executor();
    setup.event_sink = std::make_shared<NullSink>();
    setup.registry = [] { return Registry{}; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-bench"));
    auto host = Host::create(std::move(setup));

    share::LanShareConfig config;
    config.enabled = true;
    config.port = 0;
    config.key = "bench-key";
    // Starts the share anew and returns its port. With port 0 in the config the system picks one,
    // so the real number has to be asked for after the start.
    auto restart = [&]() -> std::uint16_t {
        auto started = server.run(share::start_share_server(host, config, {}));
        if (!started) throw std::runtime_error(started.error());
        return server.run(share::lan_share_status(host)).port;
    };

    std::printf("values events every 20 ms, %.1f s per run; latency from publish to the frame read by a peer\n", seconds);
    std::printf("%-8s %-6s %10s %10s %10s %14s\n", "updates", "peers", "frames", "p50 ms", "p99 ms", "publish p99 us");
    for (int updates : {10, 1000}) {
        for (int peers : {1, 10, 50}) {
            // The restart in the argument list finishes before run begins, so each run has a new
            // share without peers of the previous one. With 10 peers and 4 seconds, about 2,000
            // frames are expected.
            const auto r = run(server, clients, host, restart(), peers, updates, seconds, false);
            std::printf("%-8d %-6d %10zu %10.3f %10.3f %14.1f\n", updates, peers, r.frames, r.p50, r.p99, r.publish_p99_us);
            if (updates == 1000 && peers == 50) wb::bench::print_no_peer("share/p99-1000-updates-50-peers", r.p99, "ms");
            std::fflush(stdout);
        }
    }
    std::printf("\nwith one more peer that stops reading (1000 updates, 10 reading peers):\n");
    const auto base = run(server, clients, host, restart(), 10, 1000, seconds, false);
    // Three times as long, by default 12 seconds or about 600 events, to give the backlog of the
    // stalled peer time to grow to the limit.
    const auto slow = run(server, clients, host, restart(), 10, 1000, seconds * 3, true);
    std::printf("%-22s %10s %10s %14s %14s\n", "", "p50 ms", "p99 ms", "publish p99 us", "viewers after");
    std::printf("%-22s %10.3f %10.3f %14.1f %14u\n", "10 peers", base.p50, base.p99, base.publish_p99_us, base.viewers_after);
    std::printf("%-22s %10.3f %10.3f %14.1f %14u\n", "10 peers + 1 stalled", slow.p50, slow.p99, slow.publish_p99_us,
                slow.viewers_after);
    // The same run without the stalled peer is what it is measured against: near 1 means that
    // peer costs the others nothing.
    wb::bench::print_ratio("share/p99-beside-a-stalled-peer", slow.p99, "without the stalled peer", base.p99, "ms",
                           wb::bench::Better::Lower);
    // Stops the share while both runtimes still exist, since stopping is itself a task on the
    // server runtime.
    server.run(share::stop_share_server(host));
    return 0;
}
