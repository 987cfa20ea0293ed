// OPC UA polls per second and the 99th percentile of one poll, for 10, 100, 1,000 and 5,000
// Int32 variables, under None, Basic256Sha256 and Aes256_Sha256_RsaPss SignAndEncrypt, against a
// node-opcua server on loopback (testenv/node/opcua_server.js); beside our session node-opcua's
// own client reading the same nodes of the same server back to back
// (testenv/node/opcua_bench_client.js). Also the time of one connect per policy (median of 5
// after a warm-up): ours from the TCP connect to the activated session, discovery included.
//
// Our session runs on a TCP link wrapped in the reply deadline, as the host opens it. The trust
// store and the client certificate live in a temporary data directory.
//
// Usage: wb_bench_opcua [seconds per run, default 2]

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/io/opcua/system.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Passed to posix_spawnp, so the node process inherits this process's environment, including the
// data directory set in main.
extern char** environ;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kNodeDir = WB_NODE_DIR;
// The last entry also sets how many nodes the server creates, so the largest size has to stay
// last.
const std::vector<int> kSizes{10, 100, 1000, 5000};

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed structure leaves the port at 0, which makes the kernel pick an unused one at
    // bind. getsockname then tells which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    // The port is stored in network byte order and is turned into the host's order for the command
    // line and the session's configuration.
    return ntohs(a.sin_port);
}

// The node-opcua server, running until this object goes (its standard input stays open).
class NodeServer {
public:
    // Starts the server and blocks until it prints its ready line or closes its output. Failures
    // do not throw: the URL stays empty, so the caller must check ready() before using the object.
    NodeServer(const std::string& policy, const std::string& mode, int nodes) : port_(free_port()) {
        // The first pipe feeds the child's standard input and the second carries its standard
        // output back. Index 0 is the reading end of each.
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        // The actions run in the child in the order added, so the pipe ends are copied onto
        // descriptors 0 and 1 first.
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // The child must not keep its own copy of the writing end, or its standard input would
        // never reach end of file when this process closes its side.
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args{"node", kNodeDir + "/opcua_server.js", std::to_string(port_), policy, mode,
                                      fmt::format("nodes={}", nodes)};
        // These pointers refer to the strings in args, which must stay alive and unchanged until
        // the spawn returns. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends were closed here just before, so this process sees end of file on the
        // output pipe if the server exits. The two remaining ends belong to this object until its
        // destructor.
        stdin_ = in[1];
        stdout_ = ::fdopen(out[0], "r");
        if (rc != 0) {
            // The value of the pid is not specified after a failed spawn, so it is reset to keep
            // the destructor from signalling some other process.
            pid_ = -1;
            return;
        }
        char line[8192];
        // Lines before the ready line are read and dropped. If the server ends without printing
        // it, fgets returns null and the URL stays empty.
        while (std::fgets(line, sizeof line, stdout_)) {
            if (std::string_view(line).starts_with("ready ")) {
                // Skips the six characters of "ready " and takes the text up to the next space as
                // the endpoint URL.
                std::string_view rest(line + 6);
                url_ = std::string(rest.substr(0, rest.find(' ')));
                return;
            }
        }
    }
    ~NodeServer() {
        // The guard matters because kill with -1 would signal every process this user may signal.
        // Waiting after the signal reaps the child, so one policy's server is gone before the next
        // one starts.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (stdin_ >= 0) ::close(stdin_);
        if (stdout_) std::fclose(stdout_);
    }
    // The object owns a process and two pipe ends. A copy would signal and close them a second
    // time.
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    bool ready() const { return !url_.empty(); }
    const std::string& url() const { return url_; }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
    std::string url_;
};

// Negative values mean that there is no measurement, and figure() prints them as a dash.
struct PollFigure {
    double per_second = -1;
    double p99_ms = -1;
};

// Uses the nearest rank on a sorted copy: for 150 polls, 0.99 x 150 = 148.5 rounds up to 149,
// which is index 148. With 10 polls the rank is 10, so the result is the slowest poll.
double p99(std::vector<double> ms) {
    if (ms.empty()) return -1;
    std::ranges::sort(ms);
    const auto at = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(ms.size()))) - 1;
    return ms[std::min(at, ms.size() - 1)];
}

// Five values give the one at index 2. For an even count it is the upper of the two middle values,
// and an empty list gives -1, the mark for no figure.
double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::ranges::sort(v);
    return v[v.size() / 2];
}

wb::IoConfig config_for(std::uint16_t port, const std::string& policy, int nodes) {
    wb::IoConfig config;
    config.comm_type = wb::CommType::TcpClient;
    config.connection = nlohmann::json{{"hostname", "127.0.0.1"}, {"port", port}};
    config.settings = nlohmann::json{{"securityPolicy", policy}, {"securityMode", "SignAndEncrypt"}};
    for (int i = 0; i < nodes; ++i) {
        wb::VariableDef v;
        v.name = fmt::format("v{}", i);
        // The names run from V0 to V(nodes - 1). As the server is started with the largest size, a
        // smaller run reads the first part of the same set.
        v.parameters["NodeId"] = fmt::format("ns=1;s=V{}", i);
        config.variables.push_back(std::move(v));
    }
    return config;
}

// Each step returns its error as a SessionError and skips the rest. The configuration is still
// needed to create the connector, so it is moved only in the last step, together with the wrapped
// link that the session takes over.
wb::Task<wb::SessionResult<wb::IoSessionPtr>> connect(wb::IoConfig config) {
    auto connector = wb::tcp_client_factory().create_connector(config.connection, wb::CommLog::make());
    if (!connector) co_return std::unexpected(wb::SessionError(connector.error()));
    auto link = co_await (*connector)->connect();
    if (!link) co_return std::unexpected(wb::SessionError(link.error()));
    wb::CommPtr wrapped = std::make_unique<wb::DeadlineComm>(std::move(*link), 5s, false);
    co_return co_await wb::io::opcua::opcua_system().open_session(std::move(wrapped), std::move(config));
}

// Runs one coroutine to its end on an io_context of its own and hands back its result, so that
// plain functions can call the asynchronous ones. It blocks the calling thread until no work is
// left.
template <class T>
T run(wb::Task<T> task) {
    asio::io_context io;
    std::optional<T> out;
    // An exception rethrown in this handler leaves through io.run(), so the optional is read below
    // only after a value was stored.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out = std::move(value);
    });
    io.run();
    return std::move(*out);
}

// Median of 5 connects after a warm-up, each session dropped in order before the next.
double our_connect_ms(std::uint16_t port, const std::string& policy) {
    // The inputs are parameters and not captures, so they are copied into the coroutine's frame
    // and do not depend on the lambda object staying alive.
    return run([](std::uint16_t port, std::string policy) -> wb::Task<double> {
        std::vector<double> ms;
        // Six rounds are run and round 0 is not recorded, which leaves five times for the median.
        for (int i = 0; i < 6; ++i) {
            const auto start = Clock::now();
            auto session = co_await connect(config_for(port, policy, 1));
            if (!session) {
                std::fprintf(stderr, "connect %s: %s\n", policy.c_str(), wb::to_string(session.error()).c_str());
                co_return -1.0;
            }
            // The time is taken before the close, so ending the session is not counted.
            if (i > 0) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            // The close is awaited inside the round, so the next connect does not overlap with the
            // end of this session.
            co_await (*session)->close();
        }
        co_return median(ms);
    }(port, policy));
}

PollFigure our_polls(std::uint16_t port, const std::string& policy, int nodes, std::chrono::duration<double> length) {
    return run([](std::uint16_t port, std::string policy, int nodes,
                  std::chrono::duration<double> length) -> wb::Task<PollFigure> {
        auto session = co_await connect(config_for(port, policy, nodes));
        if (!session) {
            std::fprintf(stderr, "connect %s: %s\n", policy.c_str(), wb::to_string(session.error()).c_str());
            co_return PollFigure{};
        }
        // This poll is outside the timing. It proves that the nodes can be read and takes any cost
        // of the first poll out of the figures.
        auto first = co_await (*session)->poll();
        // One bad value or a wrong number of values rejects the whole run, and the table then
        // shows dashes instead of a rate for reads that did not work.
        const auto bad = std::ranges::count_if(first, [](const wb::ValueUpdate& u) { return !u.ok; });
        if (bad > 0 || first.size() != static_cast<std::size_t>(nodes)) {
            std::fprintf(stderr, "%s, %d nodes: %zd bad values (%s)\n", policy.c_str(), nodes, bad,
                         bad > 0 ? std::ranges::find_if(first, [](const auto& u) { return !u.ok; })->error.c_str() : "");
            co_return PollFigure{};
        }
        std::vector<double> latencies;
        const auto start = Clock::now();
        // The length is tested between polls, so the last poll can end after it. The rate is
        // therefore taken over the time measured below: 500 polls in 2.5 s give 200 per second.
        while (Clock::now() - start < length) {
            const auto t = Clock::now();
            auto values = co_await (*session)->poll();
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        co_await (*session)->close();
        co_return PollFigure{static_cast<double>(latencies.size()) / seconds, p99(latencies)};
    }(port, policy, nodes, length));
}

// The polls are keyed by node count. A size the client did not report has no entry, and main fills
// in an empty figure for it.
struct NodeClientFigures {
    double connect_ms = -1;
    std::map<int, PollFigure> polls;
};

// node-opcua's client on the same server: its JSON lines read back.
NodeClientFigures node_client(const std::string& url, const std::string& policy, const std::string& mode,
                              double seconds) {
    std::string cmd = fmt::format("node '{}/opcua_bench_client.js' '{}' '{}' '{}' {}", kNodeDir, url, policy, mode,
                                  seconds);
    // The sizes follow the seconds as separate arguments, so the client measures the same ones as
    // our session, in the same order.
    for (int n : kSizes) cmd += fmt::format(" {}", n);
    cmd += " 2>/dev/null";
    NodeClientFigures out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        // With exceptions turned off, a line that is not JSON gives a discarded value. That is not
        // an object, so the next test skips it.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        // The connect time and the poll figures are looked for separately, so they may arrive on
        // different lines and in any order.
        if (j.contains("connect_ms")) out.connect_ms = j["connect_ms"].get<double>();
        if (j.contains("nodes"))
            out.polls[j["nodes"].get<int>()] = PollFigure{j["per_second"].get<double>(), j["p99_ms"].get<double>()};
    }
    ::pclose(p);
    return out;
}

// The format is a parameter, which fmt cannot check at compile time, hence the runtime wrapper.
// With "{:.2f} ms", 12.346 becomes "12.35 ms".
std::string figure(double v, const char* format = "{:.0f}") {
    return v < 0 ? std::string("-") : fmt::format(fmt::runtime(format), v);
}

}  // namespace

int main(int argc, char** argv) {
    // An argument that is missing, not a number or not above zero falls back to two seconds.
    const double seconds = argc > 1 && std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 2.0;
    const std::chrono::duration<double> length(seconds);
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal. The directory is put in the environment before the first server
    // or session starts.
    char data_dir[] = "/tmp/wb-opcua-bench-XXXXXX";
    if (!::mkdtemp(data_dir)) return 1;
    ::setenv("WIREBENCH_DATA_DIR", data_dir, 1);

    struct Policy {
        std::string name, mode;
    };
    std::printf("%-22s %6s %14s %10s %16s %12s\n", "policy", "nodes", "ours polls/s", "ours p99", "node-opcua polls/s",
                "node-opcua p99");
    std::vector<std::string> connects;
    for (const auto& policy : {Policy{"None", "None"}, Policy{"Basic256Sha256", "SignAndEncrypt"},
                               Policy{"Aes256_Sha256_RsaPss", "SignAndEncrypt"}}) {
        // The server lives for one pass of the loop. Its destructor stops it at the end, so each
        // policy is measured against a fresh process.
        NodeServer server(policy.name, policy.mode, kSizes.back());
        if (!server.ready()) {
            std::fprintf(stderr, "node-opcua server (%s) did not start: run scripts/deps\n", policy.name.c_str());
            return 1;
        }
        // The measurements follow one another: our connects, our polls at each size, then the
        // node-opcua client. None of them competes with another for the server.
        const double ours_connect = our_connect_ms(server.port(), policy.name);
        std::map<int, PollFigure> ours;
        for (int n : kSizes) ours[n] = our_polls(server.port(), policy.name, n, length);
        const NodeClientFigures theirs = node_client(server.url(), policy.name, policy.mode, seconds);
        for (int n : kSizes) {
            const PollFigure o = ours[n];
            const PollFigure t = theirs.polls.contains(n) ? theirs.polls.at(n) : PollFigure{};
            std::printf("%-22s %6d %14s %10s %16s %12s\n", policy.name.c_str(), n, figure(o.per_second).c_str(),
                        figure(o.p99_ms, "{:.2f} ms").c_str(), figure(t.per_second).c_str(),
                        figure(t.p99_ms, "{:.2f} ms").c_str());
        }
        // The connect rows are kept until the loop is over, so the poll table is printed without
        // interruption.
        connects.push_back(fmt::format("{:<22} {:>14} {:>16}", policy.name, figure(ours_connect, "{:.1f} ms"),
                                       figure(theirs.connect_ms, "{:.1f} ms")));
    }
    std::printf("\n%-22s %14s %16s\n", "connect (median of 5)", "ours", "node-opcua");
    for (const auto& c : connects) std::printf("%s\n", c.c_str());
    std::filesystem::remove_all(data_dir);
    return 0;
}
