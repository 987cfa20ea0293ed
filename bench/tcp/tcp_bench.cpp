// Small request/response round trips per second: a client sends 16 bytes, the peer echoes them,
// the client reads all 16 back. Measured over loopback TCP through our links (TcpComm on both
// ends, alone and with the client's wrapped in DeadlineComm as sessions use it), over raw Asio
// sockets doing the same exchange (the reference), over plain blocking sockets (a raw C loop,
// the peer on a thread of its own), and over the in-process virtual link.
//
// Usage: wb_bench_tcp [round trips per run, default 50000] [variant]
// With a variant (raw, raw-timer, comm, comm-deadline, c, virtual) only that one runs, once: for
// profilers and instruction counts, which need one variant per process.

#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/deadline.hpp"

#include "ratio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMessage = 16;
using Message = std::array<std::uint8_t, kMessage>;
using Clock = std::chrono::steady_clock;

// ---- our links --------------------------------------------------------------------------------

wb::Task<void> echo_comm(wb::CommPtr link) {
    Message buf{};
    for (;;) {
        // Waits for a whole message before answering, so a message that arrives in pieces is still
        // echoed as one write.
        auto full = co_await wb::comm_read_exact(*link, buf);
        // An error and a false result both end the echo. This is how the coroutine finishes once
        // the client has closed its end.
        if (!full || !*full) co_return;
        auto sent = co_await link->write(buf);
        if (!sent) co_return;
    }
}

// One message is in flight at a time: the next is sent only after the echo of the last has been
// checked. The rate therefore measures latency, not bandwidth.
wb::Task<void> client_comm(wb::Comm& link, int round_trips) {
    Message out{};
    Message in{};
    for (int i = 0; i < round_trips; ++i) {
        // Changes the message from one round to the next, so that a stale reply fails the
        // comparison below. The value wraps: round 256 sends 0 again.
        out[0] = static_cast<std::uint8_t>(i);
        auto sent = co_await link.write(out);
        if (!sent) throw std::runtime_error(wb::to_string(sent.error()));
        auto full = co_await wb::comm_read_exact(link, in);
        if (!full || !*full || in != out) throw std::runtime_error("echo lost");
    }
}

// Both ends run on the caller's executor, so one thread does the work of client and echo alike.
// The rate covers only the second client_comm call; setting up and closing the link stay outside
// the clock.
wb::Task<double> run_wirebench_tcp(int round_trips, bool deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto bound = co_await wb::CommTcpServerConnector::bind(0, wb::CommLog::make());
    if (!bound) throw std::runtime_error(wb::to_string(bound.error()));
    auto& server = *bound;
    nlohmann::json settings = nlohmann::json::object();
    settings["hostname"] = "127.0.0.1";
    settings["port"] = server->port();
    auto connector = wb::tcp_client_factory().create_connector(settings, wb::CommLog::make());
    // Connecting before accepting works within one coroutine because the kernel completes a
    // connection to a listening socket and queues it until it is accepted.
    auto link = co_await (*connector)->connect();
    if (!link) throw std::runtime_error(wb::to_string(link.error()));
    auto served = co_await server->accept();
    if (!served) throw std::runtime_error("accept failed");
    // The echo owns its end of the link and nobody awaits it; it lives until a read or write on
    // that link fails.
    asio::co_spawn(ex, echo_comm(std::move(*served)), asio::detached);
    wb::CommPtr client = std::move(*link);
    // The wrapper takes over the link and is itself used as a Comm, so the measured loop is the
    // same code with and without the deadline.
    if (deadline) client = std::make_unique<wb::DeadlineComm>(std::move(client), 1s, false);
    co_await client_comm(*client, 1000);  // warm up
    auto start = Clock::now();
    co_await client_comm(*client, round_trips);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Ends the echo's pending read. Without it the echo would keep the io_context busy and run()
    // in measure() would not return.
    client->close();
    co_return round_trips / secs;
}

// The same exchange without a socket. The client is wrapped in DeadlineComm here too, so the
// figure belongs beside the comm-deadline variant, not the bare one.
wb::Task<double> run_virtual(int round_trips) {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = wb::virtual_pair();
    asio::co_spawn(ex, echo_comm(std::move(b)), asio::detached);
    wb::DeadlineComm client(std::move(a), 1s, false);
    co_await client_comm(client, 1000);
    auto start = Clock::now();
    co_await client_comm(client, round_trips);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // As over TCP, the echo has to end before measure() can return.
    client.close();
    co_return round_trips / secs;
}

// ---- raw Asio reference ----------------------------------------------------------------------

asio::awaitable<void> echo_raw(tcp::socket socket) {
    Message buf{};
    for (;;) {
        // as_tuple hands the error back as a value, so the client's closing is an ordinary way out
        // of the loop and not an exception.
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
    }
}

// With `deadline`, every read races a one-second Asio timer, as a reply deadline does.
asio::awaitable<void> client_raw(tcp::socket& socket, int round_trips, bool deadline) {
    Message out{};
    Message in{};
    // One timer serves the whole run; only its expiry is set anew in each round.
    asio::steady_timer timer(socket.get_executor());
    for (int i = 0; i < round_trips; ++i) {
        out[0] = static_cast<std::uint8_t>(i);
        co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
        if (deadline) {
            timer.expires_after(1s);
            // A deferred operation does not start here. The read and the wait are only described,
            // and the group below launches both.
            auto read = asio::async_read(socket, asio::buffer(in), asio::deferred);
            auto wait = timer.async_wait(asio::deferred);
            // wait_for_one cancels the loser as soon as one operation finishes, but the group
            // completes only when both have. The buffer and the timer are therefore free again for
            // the next round.
            auto [order, rec, rn, tec] = co_await asio::experimental::make_parallel_group(std::move(read), std::move(wait))
                                              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            // order[0] is the index of the operation that finished first: 0 for the read, 1 for
            // the timer. A read that came first may still have failed, hence the check of rec. The
            // timer's own error is ignored, since being cancelled is its normal end.
            if (order[0] != 0 || rec) throw std::runtime_error("no reply");
        } else {
            co_await asio::async_read(socket, asio::buffer(in), asio::use_awaitable);
        }
        if (in != out) throw std::runtime_error("echo lost");
    }
}

// Follows the same steps as run_wirebench_tcp, warm-up included, so that the two rates differ by
// the link code and not by the method.
asio::awaitable<double> run_raw(int round_trips, bool deadline) {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port; local_endpoint() below tells the client which
    // one.
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    auto served = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(ex, echo_raw(std::move(served)), asio::detached);
    co_await client_raw(client, 1000, deadline);
    auto start = Clock::now();
    co_await client_raw(client, round_trips, deadline);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Gives the echo its end of stream, after the clock has been read.
    client.close();
    co_return round_trips / secs;
}

// ---- raw C loop: blocking send/recv ----------------------------------------------------------

bool exchange_all(int fd, std::uint8_t* data, std::size_t n, bool sending) {
    // A stream socket may move fewer bytes than asked for. If recv delivers 10 of 16, done becomes
    // 10 and the next call asks for the remaining 6 at data + 10.
    std::size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE
        // would end the process by default.
        const ssize_t r = sending ? ::send(fd, data + done, n - done, MSG_NOSIGNAL) : ::recv(fd, data + done, n - done, 0);
        // For recv, 0 is the orderly end of the stream and a negative result an error; both stop
        // the exchange.
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

double run_raw_c(int round_trips) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0 when it is bound, so the system picks one. getsockname then
    // writes the real port back into addr, which the client's connect uses.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("raw C: cannot listen");
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("raw C: cannot connect");
    // The connection already waits in the listener's queue, so this returns at once, and the
    // listener is not needed after it.
    const int served = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    // The blocking calls need a second thread: the client waits in recv while the echo does its
    // part. The thread owns the served descriptor and closes it when the loop ends.
    std::thread echo([served] {
        Message buf{};
        // Both halves of the echo stand in the condition, so the body is empty; the first failed
        // read or write ends the loop.
        while (exchange_all(served, buf.data(), buf.size(), false) && exchange_all(served, buf.data(), buf.size(), true)) {
        }
        ::close(served);
    });
    auto loop = [client](int n) {
        Message out{};
        Message in{};
        for (int i = 0; i < n; ++i) {
            out[0] = static_cast<std::uint8_t>(i);
            if (!exchange_all(client, out.data(), out.size(), true) || !exchange_all(client, in.data(), in.size(), false) ||
                in != out)
                throw std::runtime_error("raw C: echo lost");
        }
    };
    // Warm-up of the same length as in the other variants.
    loop(1000);
    auto start = Clock::now();
    loop(round_trips);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    // The shutdown above wakes the echo from its blocking recv, so that this join can finish.
    echo.join();
    return round_trips / secs;
}

template <class Make>
double measure(Make make) {
    // Each measurement gets a fresh io_context, so nothing left over from one variant can weigh on
    // the next. The argument 1 tells Asio to expect a single thread.
    asio::io_context io(1);
    double rate = 0;
    std::exception_ptr error;
    // make() is called before run() starts. The lambdas passed in are not coroutines themselves:
    // they call one that takes its parameters by value, so its frame holds all it needs.
    asio::co_spawn(io, make(), [&](std::exception_ptr e, double r) {
        error = e;
        rate = r;
    });
    // Returns only when no work is left, which includes the detached echo and not just the
    // measured coroutine.
    io.run();
    // The exception is carried out of the completion handler and thrown here, in the caller's
    // context.
    if (error) std::rethrow_exception(error);
    return rate;
}

// Takes a copy, so sorting leaves the caller's runs in order. Seven values give index 3, the
// middle one; an even count would give the upper of the two middle values. The vector must not be
// empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// The load of a shared machine drifts: each run measures every variant back to back, and the
// ratios are taken per run before the median.
int main(int argc, char** argv) {
    int round_trips = argc > 1 ? std::atoi(argv[1]) : 50000;
    // A named variant prints its rate alone and leaves before the repeated runs and the RATIO
    // lines.
    if (argc > 2) {
        const std::string_view variant = argv[2];
        double rate = 0;
        if (variant == "raw") rate = measure([&] { return run_raw(round_trips, false); });
        else if (variant == "raw-timer") rate = measure([&] { return run_raw(round_trips, true); });
        else if (variant == "comm") rate = measure([&] { return run_wirebench_tcp(round_trips, false); });
        else if (variant == "comm-deadline") rate = measure([&] { return run_wirebench_tcp(round_trips, true); });
        else if (variant == "c") rate = run_raw_c(round_trips);
        else if (variant == "virtual") rate = measure([&] { return run_virtual(round_trips); });
        else {
            fmt::print(stderr, "unknown variant {}\n", variant);
            return 2;
        }
        fmt::print("{} {:.0f} /s\n", variant, rate);
        return 0;
    }
    constexpr int kRuns = 7;
    // Here ours is TcpComm inside DeadlineComm and bare is TcpComm alone; raw is the reference the
    // ratios start from.
    std::vector<double> raw, raw_timed, ours, bare, raw_c, virt;
    std::vector<double> timed_ratio, ours_ratio, bare_ratio, c_ratio, deadline_ratio;
    for (int i = 0; i < kRuns; ++i) {
        raw.push_back(measure([&] { return run_raw(round_trips, false); }));
        raw_timed.push_back(measure([&] { return run_raw(round_trips, true); }));
        ours.push_back(measure([&] { return run_wirebench_tcp(round_trips, true); }));
        bare.push_back(measure([&] { return run_wirebench_tcp(round_trips, false); }));
        raw_c.push_back(run_raw_c(round_trips));
        virt.push_back(measure([&] { return run_virtual(round_trips); }));
        // back() is the figure just taken, so each ratio pairs measurements of the same run. The
        // value is reference over variant: 100000 against 80000 gives 1.25, and above 1 the
        // variant is slower.
        timed_ratio.push_back(raw.back() / raw_timed.back());
        ours_ratio.push_back(raw.back() / ours.back());
        bare_ratio.push_back(raw.back() / bare.back());
        c_ratio.push_back(raw.back() / raw_c.back());
        // Sets the bare link against the wrapped one, which isolates what DeadlineComm adds.
        deadline_ratio.push_back(bare.back() / ours.back());
    }
    fmt::print("{}-byte round trips, one thread, median of {} runs of {} ({} cores)\n", kMessage, kRuns, round_trips,
               std::thread::hardware_concurrency());
    fmt::print("  raw Asio TCP (reference)       {:>10.0f} /s\n", median(raw));
    // The rate and the ratio are separate medians and may come from different runs, so the printed
    // ratio need not equal the quotient of the printed rates.
    fmt::print("  raw C loop, blocking sockets   {:>10.0f} /s   reference / this = {:.2f}x\n", median(raw_c),
               median(c_ratio));
    fmt::print("  raw Asio TCP + timer per read  {:>10.0f} /s   reference / this = {:.2f}x\n", median(raw_timed),
               median(timed_ratio));
    fmt::print("  TcpComm alone                  {:>10.0f} /s   reference / this = {:.2f}x\n", median(bare),
               median(bare_ratio));
    fmt::print("  TcpComm + DeadlineComm         {:>10.0f} /s   reference / this = {:.2f}x   alone / this = {:.2f}x\n",
               median(ours), median(ours_ratio), median(deadline_ratio));
    fmt::print("  virtual_pair + DeadlineComm    {:>10.0f} /s\n", median(virt));
    // The per-run ratios above are reference / ours; the lines take ours / reference (an odd
    // number of runs, so the median turns over with them).
    wb::bench::print_ratio("tcp/round-trips-deadline", median(ours), "raw Asio TCP", median(raw), "round-trips/s",
                           1.0 / median(ours_ratio));
    // Passing a number as the last argument picks the overload that takes the ratio as given. A
    // median of 1.25 from above is printed as 0.800.
    wb::bench::print_ratio("tcp/round-trips-bare", median(bare), "raw Asio TCP", median(raw), "round-trips/s",
                           1.0 / median(bare_ratio));
    return 0;
}
