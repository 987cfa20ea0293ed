// MQTT client figures, one run:
//
//   ingest   messages per second our session takes in from mosquitto (1,000 topics, one variable
//            each, small JSON payloads, QoS 0), beside a libmosquitto subscriber that parses each
//            payload with the same JSON reader and keeps the value per topic;
//   routing  ns per topic_matches, and per values_for_publish with 10, 100 and 1,000 bindings
//            (exact topics through the index, and wildcard filters through the scan).
//
// The broker is a mosquitto of our own on a free loopback port; a publisher thread floods it
// with pre-encoded PUBLISH packets once the subscriber's SUBACK is in. Each ingest figure is the
// median of three runs, the two subscribers taking turns.
//
// Usage: wb_bench_mqtt_client [messages per run, default 200000] [ours]

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/json/read.hpp"
#include "wirebench/io/mqtt/mqtt_browse.hpp"
#include "wirebench/io/mqtt/mqtt_packet.hpp"
#include "wirebench/io/mqtt/mqtt_session.hpp"
#include "wirebench/io/mqtt/system.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Times topic routing on its own, then starts a broker as a child process and measures how fast
// two subscribers take in the same packet buffer. Both go through rate(), which drives the
// subscriber on the calling thread and watches a message counter while publish() sends from a
// second thread. A subscriber has to be subscribed before that thread starts, because QoS 0
// messages sent earlier would not reach it. The packets are encoded once and only read by the
// runs, so encoding stays out of the figures.
extern char** environ;

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace wb;
using namespace wb::io::mqtt;

namespace {

// The flood wraps its topics at this count and both subscribers subscribe to this many, so the two
// sides must agree or some messages would match no subscription.
constexpr int kTopics = 1000;

// Publisher, subscriptions and routing bindings all build their names here. topic_of(7) gives
// "bench/t/7", three levels, which the routing filter "bench/+/7" also matches.
std::string topic_of(int i) { return fmt::format("bench/t/{}", i); }

// Binds to port 0 so that the kernel picks a port, then reads the choice back with getsockname.
// The socket is closed again so that the broker can bind the number itself.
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

// Returns a connected socket that the caller must close, or -1 if nothing accepts. start_mosquitto
// uses that -1 as its "not up yet" signal.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the buffer, so the loop goes on from the offset reached. MSG_NOSIGNAL
// makes a closed peer an error return; otherwise SIGPIPE would end the process.
bool send_all(int fd, const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
        const auto n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Owns the child process and its configuration file. The destructor waits for the child after
// signalling it, so no zombie is left and the file goes only once the broker has ended.
struct Mosquitto {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::filesystem::path conf;
    ~Mosquitto() {
        // The guard matters: with the initial -1, kill would signal every process this user may
        // signal.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove(conf);
    }
};

// Fills in port, conf and pid as it goes, so the destructor cleans up after a false return too.
// True means the broker has accepted a TCP connection.
bool start_mosquitto(Mosquitto& m) {
    m.port = free_port();
    m.conf = std::filesystem::temp_directory_path() / fmt::format("wb-bench-mosquitto-{}.conf", ::getpid());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the broker is spawned. A queue limit of 0 means unlimited to mosquitto. Started as root it
    // would switch to another user unless told "user root".
    std::ofstream(m.conf) << "listener " << m.port << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
                          << "log_type error\nmax_queued_messages 0\n"
                          << (::geteuid() == 0 ? "user root\n" : "");
    const std::string conf = m.conf.string();
    char arg0[] = "mosquitto";
    char arg1[] = "-c";
    // argv takes pointers to mutable chars, hence the arrays and this copy, which needs its own
    // terminator.
    std::vector<char> arg2(conf.begin(), conf.end());
    arg2.push_back('\0');
    char* argv[] = {arg0, arg1, arg2.data(), nullptr};
    if (::posix_spawnp(&m.pid, "mosquitto", nullptr, nullptr, argv, environ) != 0) return false;
    // Up to 500 attempts with 10 ms pauses, so the broker gets about five seconds to start
    // listening.
    for (int i = 0; i < 500; ++i) {
        const int fd = connect_loopback(m.port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// All PUBLISH packets of one run, back to back: topic i % 1000, payload {"v":i}.
Bytes flood(int messages) {
    Bytes out;
    for (int i = 0; i < messages; ++i) {
        // Doubled braces are fmt's escape for a literal one: i = 5 gives {"v":5}.
        const std::string payload = fmt::format("{{\"v\":{}}}", i);
        const MqttPacket p = Publish{topic_of(i % kTopics), Bytes(payload.begin(), payload.end()), std::nullopt, false, false, 0};
        // Must be the version publish() announces in its CONNECT, since a version 5 PUBLISH is
        // laid out differently.
        const auto b = MqttPacket::encode(p, MqttVersion::V3_1_1);
        out.insert(out.end(), b->begin(), b->end());
    }
    return out;
}

// Connects as a plain client and sends the whole flood.
void publish(std::uint16_t port, const Bytes& packets) {
    const int fd = connect_loopback(port);
    Connect c;
    c.client_id = "bench-pub";
    c.keep_alive = 60;
    const auto connect = MqttPacket::encode(c, MqttVersion::V3_1_1);
    send_all(fd, *connect);
    // A 3.1.1 CONNACK is exactly four bytes; MSG_WAITALL holds the flood back until all of them
    // are in.
    std::uint8_t connack[4];
    (void)::recv(fd, connack, sizeof connack, MSG_WAITALL);
    send_all(fd, packets);
    const Bytes disconnect{0xE0, 0};
    send_all(fd, disconnect);
    ::shutdown(fd, SHUT_WR);
    std::uint8_t sink[64];
    // Reads until the broker closes its end, so that closing our socket cannot cut off packets
    // still on the way.
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
    ::close(fd);
}

// Messages per second from the first message to the last one counted; stops at `messages` or
// after a second without any.
template <class Count>
double rate(Count count, int messages, const std::function<void()>& step) {
    // The clock starts on entry, so the wait for the first message counts towards the time.
    const auto start = Clock::now();
    auto last_change = start;
    std::uint64_t seen = 0;
    while (seen < static_cast<std::uint64_t>(messages)) {
        step();
        const std::uint64_t now_seen = count();
        if (now_seen != seen) {
            seen = now_seen;
            last_change = Clock::now();
        } else if (Clock::now() - last_change > std::chrono::seconds(1)) {
            break;
        }
    }
    // Measured to the last change of the counter, not to now: if the flow stops early, the idle
    // second before giving up does not lower the rate.
    const double secs = std::chrono::duration<double>(last_change - start).count();
    if (seen < static_cast<std::uint64_t>(messages)) fmt::print(stderr, "  (only {} of {} messages arrived)\n", seen, messages);
    return static_cast<double>(seen) / secs;
}

// The link the host opens (the TCP client transport), then the session.
Task<SessionResult<IoSessionPtr>> open_ours(std::uint16_t port, IoConfig cfg) {
    const nlohmann::json settings{{"hostname", "127.0.0.1"}, {"port", port}};
    auto connector = tcp_client_factory().create_connector(settings, nullptr);
    // Connector and connect errors are both wrapped as SessionError, so the caller handles one
    // error type.
    if (!connector) co_return fail(SessionError(connector.error()));
    auto link = co_await (*connector)->connect();
    if (!link) co_return fail(SessionError(link.error()));
    co_return co_await mqtt_system().open_session(std::move(*link), std::move(cfg));
}

double ours(std::uint16_t port, const Bytes& packets, int messages) {
    asio::io_context io;
    IoConfig cfg;
    for (int i = 0; i < kTopics; ++i) {
        VariableDef v;
        v.name = fmt::format("v{}", i);
        v.type_name = "Int32";
        // Variable v7 listens on bench/t/7 and takes the member "v" of its payload, the one
        // flood() writes.
        v.parameters = {{"Topic", topic_of(i)}, {"Path", "v"}};
        cfg.variables.push_back(std::move(v));
    }
    cfg.settings = nlohmann::json{{"clientId", "bench-ours"}};
    cfg.comm_type = CommType::TcpClient;
    // Nothing runs until io.run() below; that returns once the open has finished and no work is
    // left, so get() does not block.
    auto opened = asio::co_spawn(io, open_ours(port, std::move(cfg)), asio::use_future);
    io.run();
    auto session = opened.get();
    if (!session) {
        fmt::print(stderr, "open failed: {}\n", to_string(session.error()));
        return 0;
    }
    io.restart();
    // Started only after the open succeeded. It holds references to port and packets, so it is
    // joined before this function returns.
    std::thread pub([&] { publish(port, packets); });
    IoSession& s = **session;
    const double r = rate([&] { return s.stats().messages; }, messages, [&] {
        // Runs until the poll is done: the session's read timer may stay armed past it.
        auto f = asio::co_spawn(io, s.poll(), asio::use_future);
        // A context that ran out of work stays stopped, and run_one() would then return at once
        // without running the poll, leaving the loop below spinning.
        io.restart();
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
        (void)f.get();
    });
    pub.join();
    return r;
}

// Handed to the libmosquitto callbacks as their user pointer. They run inside mosquitto_loop, on
// the thread that calls it.
struct MosqState {
    std::unordered_map<std::string, nlohmann::json> values;
    std::atomic<std::uint64_t> messages{0};
    std::atomic<bool> subscribed{false};
};

double reference(std::uint16_t port, const Bytes& packets, int messages) {
    MosqState st;
    // Every topic gets its entry up front, so the message callback only looks up and assigns and
    // never grows the map.
    for (int i = 0; i < kTopics; ++i) st.values.emplace(topic_of(i), nullptr);
    mosquitto* m = mosquitto_new("bench-ref", true, &st);
    mosquitto_subscribe_callback_set(m, [](mosquitto*, void* obj, int, int, const int*) {
        static_cast<MosqState*>(obj)->subscribed = true;
    });
    mosquitto_message_callback_set(m, [](mosquitto*, void* obj, const mosquitto_message* msg) {
        auto* st = static_cast<MosqState*>(obj);
        auto it = st->values.find(msg->topic);
        if (it != st->values.end()) {
            auto doc = json::parse(std::string_view(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen)));
            if (doc && doc->is_object()) {
                auto v = doc->find("v");
                // The value is copied into the map because the payload belongs to libmosquitto and
                // is gone after the callback.
                it->second = v != doc->end() ? *v : nlohmann::json(nullptr);
            }
        }
        // Counts arrivals, including payloads that fail to parse, because rate() waits for a
        // number of messages.
        ++st->messages;
    });
    mosquitto_connect(m, "127.0.0.1", port, 60);
    std::vector<std::string> topics;
    for (int i = 0; i < kTopics; ++i) topics.push_back(topic_of(i));
    // The pointers refer into the strings of topics, so that vector must be complete before they
    // are taken and stay unchanged until the subscribe call.
    std::vector<char*> ptrs;
    for (auto& t : topics) ptrs.push_back(t.data());
    mosquitto_subscribe_multiple(m, nullptr, kTopics, ptrs.data(), 0, 0, nullptr);
    while (!st.subscribed) mosquitto_loop(m, 100, 1);
    std::thread pub([&] { publish(port, packets); });
    // The loop call waits at most 100 ms for traffic, so rate() gets to check its one-second limit
    // even when nothing arrives.
    const double r = rate([&] { return st.messages.load(); }, messages, [&] { mosquitto_loop(m, 100, 1); });
    pub.join();
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
    return r;
}

// Sorts its own copy, so the caller's run order stays. Needs at least one value; of three it
// returns index 1, the middle one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F>
double ns_per(F&& f, int iterations) {
    // The figure includes the loop and the call of f. 2,000,000 iterations in 0.1 s give 50 ns;
    // iterations must be above zero.
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) f(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

void routing_figures() {
    // Writes to a volatile must happen, which keeps the compiler from dropping the calls whose
    // result is otherwise unused.
    volatile bool sink = false;
    const double tm_exact = ns_per([&](int) { sink = topic_matches("plant/line1/cell4/temp", "plant/line1/cell4/temp"); }, 2'000'000);
    const double tm_wild = ns_per([&](int) { sink = topic_matches("plant/+/cell4/#", "plant/line1/cell4/temp/raw"); }, 2'000'000);
    fmt::print("topic_matches: {:.1f} ns (4 exact levels), {:.1f} ns (+ and #)\n", tm_exact, tm_wild);
    const std::string payload_text = R"({"v":21.5})";
    const Bytes payload(payload_text.begin(), payload_text.end());
    for (int n : {10, 100, 1000}) {
        for (bool wildcard : {false, true}) {
            std::vector<TopicBinding> bindings;
            for (int i = 0; i < n; ++i) {
                TopicBinding b;
                b.name = fmt::format("v{}", i);
                // Either way exactly one binding matches each topic, so the two variants differ in
                // how it is found, not in how many values come out.
                b.topic = wildcard ? fmt::format("bench/+/{}", i) : topic_of(i);
                b.path = "v";
                b.type_name = "Double";
                bindings.push_back(std::move(b));
            }
            const TopicIndex index(std::move(bindings));
            // Built beforehand, like the index, so that string formatting is not timed.
            std::vector<std::string> topics;
            for (int i = 0; i < n; ++i) topics.push_back(topic_of(i));
            std::vector<std::pair<std::string, nlohmann::json>> out;
            const double ns = ns_per(
                [&](int i) {
                    // Keeps the vector's capacity, so later calls reuse it; without the clear,
                    // results would pile up over 200,000 calls.
                    out.clear();
                    // Cycles through all bindings: with n = 10, call 23 uses topic 3.
                    values_for_publish(index, PayloadFormat::Json, topics[static_cast<std::size_t>(i % n)], payload, out);
                },
                200'000);
            fmt::print("values_for_publish, {:>4} {} bindings: {:.0f} ns\n", n, wildcard ? "wildcard" : "exact   ", ns);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 200'000;
    // Runs before the broker exists, so the two do not compete for the processor.
    if (!(argc > 2 && std::string_view(argv[2]) == "ours")) routing_figures();
    // Lives until main returns, so its destructor stops the broker on the failure path as well.
    Mosquitto broker;
    if (!start_mosquitto(broker)) {
        fmt::print(stderr, "mosquitto did not start\n");
        return 1;
    }
    const Bytes packets = flood(messages);
    std::vector<double> our_rates, ref_rates, ratios;
    for (int run = 0; run < 3; ++run) {
        const double o = ours(broker.port, packets, messages);
        // "ours" as a second argument leaves the reference out (for a profiler).
        const double r = argc > 2 && std::string_view(argv[2]) == "ours" ? o : reference(broker.port, packets, messages);
        our_rates.push_back(o);
        ref_rates.push_back(r);
        // Taken per run, so the printed median ratio can differ from the ratio of the medians:
        // rates 100, 200, 300 against 100, 100, 300 give ratios 1, 2, 1 and a median of 1, while
        // the medians give 200 / 100 = 2.
        ratios.push_back(o / r);
    }
    fmt::print("ingest, {} messages on {} topics: ours {:.0f} msg/s, libmosquitto {:.0f} msg/s, ratio {:.2f}\n", messages,
               kTopics, median(our_rates), median(ref_rates), median(ratios));
    return 0;
}
