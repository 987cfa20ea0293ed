// MQTT broker figures, one run, our broker and mosquitto each in a process of its own on a
// loopback port, driven by the same libmosquitto clients in this program. Ours is served the way
// the program serves it: a host in that process runs a broker simulator connection (as the page
// starts one, on the program's pool of threads), so every client link goes through the host's
// accept loop and whatever the host wraps it in.
//
//   1->1       one publisher floods one subscriber, QoS 0, 64-byte payloads
//   fan-out    one publisher, 100 subscribers of the same topic
//   fan-in     100 publishers, one subscriber of all their topics
//   rtt        QoS 1 round trip (publish to a topic the client itself subscribes), p50/p99, by a
//              client with Nagle off and by an unmodified one (Nagle on): a broker that writes its
//              answers in a way such a client waits on a delayed ACK for shows it here
//   retained   SUBSCRIBE "#" over 10,000 retained topics: time until all have arrived
//
// For each: messages delivered per second, the broker's CPU (user+system over wall time) and
// peak RSS, and the messages lost (published but never delivered).
//
// Usage: wb_bench_mqtt_broker [--ours-at <port> <pid>] [messages per throughput scenario,
//                             default 200000] [scenario...]
//        (scenarios: 1->1 fan-out fan-in rtt-qos1 rtt-nagle retained; none: all)
//        --ours-at: ours is a broker already running in process <pid> on loopback port <port> (the
//        program itself, its broker simulator started from the page; bench/serving does that);
//        its CPU and RSS are then the whole program's, and it serves every scenario in turn.
//        wb_bench_mqtt_broker --serve-ours <fd>   (internal: the broker process)

#include "bench_host.hpp"
#include "ratio.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/runtime.hpp"
#include "wirebench/io/mqtt/system.hpp"
#include "wirebench/log/log_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <mosquitto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool port_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// ---- the broker process ----------------------------------------------------------------------

struct BrokerProcess {
    std::string name;
    pid_t pid = -1;
    bool owned = true;  // started here, so ended here
    std::uint16_t port = 0;
    std::filesystem::path dir;

    ~BrokerProcess() {
        if (owned && pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    // Seconds of CPU (user + system) the process used so far.
    double cpu_seconds() const {
        std::ifstream in(fmt::format("/proc/{}/stat", pid));
        std::string line;
        std::getline(in, line);
        const auto close = line.rfind(')');
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    // Peak resident set in MiB.
    double peak_rss_mib() const {
        std::ifstream in(fmt::format("/proc/{}/status", pid));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
        }
        return 0;
    }
};

std::unique_ptr<BrokerProcess> start_mosquitto() {
    auto b = std::make_unique<BrokerProcess>();
    b->name = "mosquitto";
    b->port = free_port();
    b->dir = std::filesystem::temp_directory_path() / fmt::format("wb-bench-mosq-{}", ::getpid());
    std::filesystem::create_directories(b->dir);
    const auto conf = b->dir / "mosquitto.conf";
    std::ofstream(conf) << "listener " << b->port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                        << "log_type none\nmax_queued_messages 0\n" << (::geteuid() == 0 ? "user root\n" : "");
    const std::string path = conf.string();
    char* argv[] = {const_cast<char*>("mosquitto"), const_cast<char*>("-c"), const_cast<char*>(path.c_str()), nullptr};
    if (::posix_spawnp(&b->pid, "mosquitto", nullptr, nullptr, argv, environ) != 0) return nullptr;
    const auto until = Clock::now() + 10s;
    while (!port_accepts(b->port) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return port_accepts(b->port) ? std::move(b) : nullptr;
}

std::unique_ptr<BrokerProcess> start_ours(const char* self) {
    int fds[2];
    if (::pipe(fds) != 0) return nullptr;
    auto b = std::make_unique<BrokerProcess>();
    b->name = "ours";
    const std::string fd = std::to_string(fds[1]);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--serve-ours"), const_cast<char*>(fd.c_str()), nullptr};
    if (::posix_spawn(&b->pid, self, nullptr, nullptr, argv, environ) != 0) return nullptr;
    ::close(fds[1]);
    std::uint16_t port = 0;
    if (::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(fds[0]);
    b->port = port;
    return port ? std::move(b) : nullptr;
}

// Our broker as the program runs it: a host's TcpServer connection of the MQTT driver with the
// driver's default settings and the page's default poll period, on an io_context run by as many
// threads as the program's runtime starts. The port the system chose is read from the
// connection's status, as the page shows it.
int serve_ours(int fd) {
    wb::host::Runtime runtime;
    const wb::IoSystem& mqtt = wb::io::mqtt::mqtt_system();
    auto host = wb::bench::make_bench_host(runtime.executor(), {&mqtt});
    const std::uint16_t port = boost::asio::co_spawn(
        runtime.executor(), wb::bench::serve_on_host(*host, wb::bench::simulator_config(mqtt, "broker")),
        boost::asio::use_future).get();
    if (port == 0) return 1;
    if (::write(fd, &port, sizeof port) != sizeof port) return 1;
    ::close(fd);
    for (;;) ::pause();
}

// ---- the load generator ----------------------------------------------------------------------

struct Client {
    mosquitto* m = nullptr;
    std::atomic<bool> connected{false};
    std::atomic<int> subacks{0};
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> published{0};
    // Round trips: the send time of the message in flight.
    std::mutex mutex;
    std::condition_variable cv;
    bool echoed = false;

    ~Client() {
        if (!m) return;
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
    }
};

void on_connect(mosquitto*, void* self, int rc) {
    if (rc == 0) static_cast<Client*>(self)->connected = true;
}
void on_subscribe(mosquitto*, void* self, int, int, const int*) { ++static_cast<Client*>(self)->subacks; }
void on_message(mosquitto*, void* self, const mosquitto_message*) {
    auto* c = static_cast<Client*>(self);
    c->received.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(c->mutex);
    c->echoed = true;
    c->cv.notify_one();
}
void on_publish(mosquitto*, void* self, int) { static_cast<Client*>(self)->published.fetch_add(1, std::memory_order_relaxed); }

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::unique_ptr<Client> connect_client(std::uint16_t port, const std::string& id, bool no_delay = true) {
    auto c = std::make_unique<Client>();
    c->m = mosquitto_new(id.c_str(), true, c.get());
    mosquitto_connect_callback_set(c->m, on_connect);
    mosquitto_subscribe_callback_set(c->m, on_subscribe);
    mosquitto_message_callback_set(c->m, on_message);
    mosquitto_publish_callback_set(c->m, on_publish);
    mosquitto_max_inflight_messages_set(c->m, 0);
    // The generator itself adds no Nagle delay to a round trip, unless it plays a client as
    // people run it.
    if (no_delay) mosquitto_int_option(c->m, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(c->m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return nullptr;
    mosquitto_loop_start(c->m);
    if (!wait_until([&] { return c->connected.load(); })) return nullptr;
    return c;
}

bool subscribe(Client& c, const char* filter, int qos) {
    const int before = c.subacks.load();
    mosquitto_subscribe(c.m, nullptr, filter, qos);
    return wait_until([&] { return c.subacks.load() > before; });
}

struct Figures {
    double rate = 0;  // messages delivered per second
    double cpu = 0;   // broker CPU, % of one core
    double rss = 0;   // broker peak RSS, MiB
    std::uint64_t lost = 0;
    std::string extra;
};

// Waits until `expected` deliveries arrived or nothing more came for 2 s; the figures over the
// time from `start` to the last delivery.
Figures settle(BrokerProcess& b, const std::vector<Client*>& receivers, std::uint64_t expected, Clock::time_point start,
               double cpu_before) {
    auto total = [&] {
        std::uint64_t n = 0;
        for (Client* r : receivers) n += r->received.load();
        return n;
    };
    std::uint64_t last = total();
    auto last_change = Clock::now();
    auto last_time = Clock::now();
    while (last < expected && Clock::now() - last_change < 2s) {
        std::this_thread::sleep_for(1ms);
        const std::uint64_t now = total();
        if (now != last) {
            last = now;
            last_change = last_time = Clock::now();
        }
    }
    const double secs = std::chrono::duration<double>(last_time - start).count();
    Figures f;
    f.rate = secs > 0 ? static_cast<double>(last) / secs : 0;
    f.cpu = secs > 0 ? 100.0 * (b.cpu_seconds() - cpu_before) / secs : 0;
    f.rss = b.peak_rss_mib();
    f.lost = expected - std::min(expected, last);
    return f;
}

std::vector<std::uint8_t> payload64() { return std::vector<std::uint8_t>(64, 'x'); }

Figures one_to_one(BrokerProcess& b, std::uint64_t n) {
    auto sub = connect_client(b.port, "sub");
    auto pub = connect_client(b.port, "pub");
    if (!sub || !pub || !subscribe(*sub, "b/1", 0)) return {};
    const auto p = payload64();
    const double cpu0 = b.cpu_seconds();
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < n; ++i) mosquitto_publish(pub->m, nullptr, "b/1", 64, p.data(), 0, false);
    return settle(b, {sub.get()}, n, start, cpu0);
}

Figures fan_out(BrokerProcess& b, std::uint64_t n) {
    std::vector<std::unique_ptr<Client>> subs;
    std::vector<Client*> receivers;
    for (int i = 0; i < 100; ++i) {
        subs.push_back(connect_client(b.port, fmt::format("fo{}", i)));
        if (!subs.back() || !subscribe(*subs.back(), "b/f", 0)) return {};
        receivers.push_back(subs.back().get());
    }
    auto pub = connect_client(b.port, "fopub");
    if (!pub) return {};
    const auto p = payload64();
    const std::uint64_t messages = n / 100;
    const double cpu0 = b.cpu_seconds();
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < messages; ++i) mosquitto_publish(pub->m, nullptr, "b/f", 64, p.data(), 0, false);
    return settle(b, receivers, messages * 100, start, cpu0);
}

Figures fan_in(BrokerProcess& b, std::uint64_t n) {
    auto sub = connect_client(b.port, "fisub");
    if (!sub || !subscribe(*sub, "b/i/#", 0)) return {};
    std::vector<std::unique_ptr<Client>> pubs;
    for (int i = 0; i < 100; ++i) {
        pubs.push_back(connect_client(b.port, fmt::format("fi{}", i)));
        if (!pubs.back()) return {};
    }
    const auto p = payload64();
    const std::uint64_t each = n / 100;
    const double cpu0 = b.cpu_seconds();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < each; ++i) {
                for (int k = t; k < 100; k += 4) {
                    const std::string topic = fmt::format("b/i/{}", k);
                    mosquitto_publish(pubs[static_cast<std::size_t>(k)]->m, nullptr, topic.c_str(), 64, p.data(), 0, false);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    return settle(b, {sub.get()}, each * 100, start, cpu0);
}

Figures round_trip(BrokerProcess& b, int rounds, bool no_delay) {
    auto c = connect_client(b.port, "rtt", no_delay);
    if (!c || !subscribe(*c, "b/rtt", 1)) return {};
    const auto p = payload64();
    std::vector<double> us;
    std::uint64_t lost = 0;
    const double cpu0 = b.cpu_seconds();
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        {
            std::lock_guard lock(c->mutex);
            c->echoed = false;
        }
        const auto t0 = Clock::now();
        mosquitto_publish(c->m, nullptr, "b/rtt", 64, p.data(), 1, false);
        std::unique_lock lock(c->mutex);
        if (!c->cv.wait_for(lock, 5s, [&] { return c->echoed; })) {
            ++lost;
            continue;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(us.begin(), us.end());
    Figures f;
    f.rate = static_cast<double>(us.size()) / secs;
    f.cpu = 100.0 * (b.cpu_seconds() - cpu0) / secs;
    f.rss = b.peak_rss_mib();
    f.lost = lost;
    if (!us.empty()) {
        f.extra = fmt::format("p50 {:.0f} us, p99 {:.0f} us", us[us.size() / 2],
                              us[std::min(us.size() - 1, us.size() * 99 / 100)]);
    }
    return f;
}

Figures retained(BrokerProcess& b) {
    constexpr int kTopics = 10'000;
    {
        auto pub = connect_client(b.port, "seed");
        if (!pub) return {};
        const auto p = payload64();
        for (int i = 0; i < kTopics; ++i) {
            const std::string topic = fmt::format("r/{}/{}", i / 100, i % 100);
            mosquitto_publish(pub->m, nullptr, topic.c_str(), 64, p.data(), 1, true);
        }
        if (!wait_until([&] { return pub->published.load() >= kTopics; }, 60s)) return {};
    }
    auto sub = connect_client(b.port, "all");
    if (!sub) return {};
    const double cpu0 = b.cpu_seconds();
    const auto start = Clock::now();
    mosquitto_subscribe(sub->m, nullptr, "#", 0);
    Figures f = settle(b, {sub.get()}, kTopics, start, cpu0);
    f.extra = fmt::format("all {} in {:.1f} ms", kTopics, f.rate > 0 ? 1000.0 * kTopics / f.rate : 0.0);
    return f;
}

void print(const std::string& broker, const std::string& scenario, const Figures& f) {
    std::printf("%-10s %-10s %12.0f msg/s  cpu %5.0f%%  rss %6.1f MiB  lost %8llu  %s\n", broker.c_str(),
                scenario.c_str(), f.rate, f.cpu, f.rss, static_cast<unsigned long long>(f.lost), f.extra.c_str());
    std::fflush(stdout);
}

}  // namespace

// A broker someone else started and ends.
std::unique_ptr<BrokerProcess> attach_ours(std::uint16_t port, pid_t pid) {
    auto b = std::make_unique<BrokerProcess>();
    b->name = "ours";
    b->port = port;
    b->pid = pid;
    b->owned = false;
    return port_accepts(port) ? std::move(b) : nullptr;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve-ours") return serve_ours(std::atoi(argv[2]));
    std::uint16_t ours_port = 0;
    pid_t ours_pid = -1;
    int first = 1;
    if (argc > 3 && std::string(argv[1]) == "--ours-at") {
        ours_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
        ours_pid = static_cast<pid_t>(std::atoi(argv[3]));
        first = 4;
    }
    const std::uint64_t n = argc > first ? std::strtoull(argv[first], nullptr, 10) : 200'000;
    std::vector<std::string> only;
    for (int i = first + 1; i < argc; ++i) only.emplace_back(argv[i]);
    mosquitto_lib_init();
    std::vector<std::pair<std::string, Figures>> results;
    for (const char* which : {"ours", "mosquitto"}) {
        // A fresh broker per scenario, so one's backlog never weighs on the next.
        auto run = [&](const std::string& scenario, const std::function<Figures(BrokerProcess&)>& body) {
            if (!only.empty() && std::ranges::find(only, scenario) == only.end()) return;
            auto b = std::string(which) != "ours" ? start_mosquitto()
                     : ours_port != 0             ? attach_ours(ours_port, ours_pid)
                                                  : start_ours(argv[0]);
            if (!b) {
                std::fprintf(stderr, "%s did not start\n", which);
                return;
            }
            const Figures f = body(*b);
            print(which, scenario, f);
            results.emplace_back(std::string(which) + " " + scenario, f);
        };
        run("1->1", [&](BrokerProcess& b) { return one_to_one(b, n); });
        run("fan-out", [&](BrokerProcess& b) { return fan_out(b, n); });
        run("fan-in", [&](BrokerProcess& b) { return fan_in(b, n); });
        run("rtt-qos1", [&](BrokerProcess& b) { return round_trip(b, 2000, true); });
        run("rtt-nagle", [&](BrokerProcess& b) { return round_trip(b, 2000, false); });
        run("retained", [&](BrokerProcess& b) { return retained(b); });
    }
    auto rate = [&](const std::string& key) {
        for (const auto& [k, f] : results)
            if (k == key) return f.rate;
        return 0.0;
    };
    for (const char* s : {"1->1", "fan-out", "fan-in"}) {
        const double m = rate(std::string("mosquitto ") + s);
        std::printf("ratio %-8s ours/mosquitto = %.2f\n", s, m > 0 ? rate(std::string("ours ") + s) / m : 0.0);
    }
    // A broker that did not start, or a scenario that did not settle, shows as "-".
    auto taken = [&](const std::string& key) {
        return rate(key) > 0 ? std::optional<double>(rate(key)) : std::nullopt;
    };
    for (const char* s : {"1->1", "fan-out", "fan-in", "rtt-qos1", "rtt-nagle", "retained"}) {
        const std::string scenario = std::string(s) == "1->1" ? "one-to-one" : s;
        const bool rtt = scenario.starts_with("rtt");
        wb::bench::print_ratio("mqtt_broker/" + scenario, taken(std::string("ours ") + s), "mosquitto",
                               taken(std::string("mosquitto ") + s), rtt ? "round-trips/s" : "msg/s",
                               wb::bench::Better::Higher);
    }
    mosquitto_lib_cleanup();
    return 0;
}
