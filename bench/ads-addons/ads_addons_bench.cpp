// ADS add-ons on loopback, one run of each:
//
//   .tpy parse        100,000 symbols from bytes in memory: time and peak memory
//   symbol upload     a 20 MB table read in chunks from a scripted peer and mapped: time and peak
//                     memory
//   polls per second  our session to our simulator over plain TCP, and over Secure ADS through
//                     the tests' Node TLS controller, which relays the tunnel's AMS to the same
//                     simulator (so the tunnel figure includes Node's relay)
//
// The two memory figures come from child processes of their own (peak resident set size).
//
// Usage: wb_bench_ads_addons [seconds per poll run, default 1]

#include "served_server.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/io/ads/ams.hpp"
#include "wirebench/io/ads/system.hpp"
#include "wirebench/loaders/ads/online.hpp"
#include "wirebench/loaders/ads/tpy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
// ru_maxrss is a high-water mark, in KiB on Linux, and does not fall when memory is freed. A step
// shows in it only as far as it goes past the earlier peak.
long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Runs `body` in a child process of its own, so that its peak memory is its own.
void in_child(const std::function<void()>& body) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// ---- .tpy ---------------------------------------------------------------------------------------

void tpy_parse_run() {
    std::string doc = "<?xml version=\"1.0\"?><PlcProjectInfo><Symbols>";
    for (int i = 0; i < 100000; ++i)
        doc += fmt::format("<Symbol><Name>MAIN.v{}</Name><Type>{}</Type><IGroup>16448</IGroup><IOffset>{}</IOffset>"
                           "<BitSize>16</BitSize><Comment>value {}</Comment></Symbol>",
                           i, i % 3 ? "INT" : "STRING(80)", i * 2, i);
    doc += "</Symbols></PlcProjectInfo>";
    // Taken with the text already built, so this peak contains it. The byte copy made for the
    // loader comes afterwards and counts towards the final peak.
    const long before = peak_rss_kib();
    wb::loaders::ads::AdsTpyLoader loader;
    (void)loader.set_bytes("big.tpy", std::vector<std::uint8_t>(doc.begin(), doc.end()));
    doc = std::string();
    const auto start = Clock::now();
    auto vars = loader.load_variables({"Inputs", "Outputs", "Other"});
    const double t = seconds_since(start);
    fmt::print(".tpy parse, 100000 symbols: {:.3f} s, {} variables, peak memory {:.1f} MiB ({:.1f} MiB before the parse)\n", t,
               vars ? vars->size() : 0, peak_rss_kib() / 1024.0, before / 1024.0);
}

// ---- symbol upload ------------------------------------------------------------------------------

struct Table {
    std::vector<std::uint8_t> bytes;
    // Position in bytes at which each record begins, in symbol order; serve_table uses it to turn
    // a symbol index into a position.
    std::vector<std::size_t> starts;
};

// Appends whole records until the target is reached, so the table can exceed it by less than one
// record.
Table big_table(std::size_t target) {
    Table t;
    std::uint32_t i = 0;
    while (t.bytes.size() < target) {
        const std::string name = fmt::format("MAIN.block{}.value{}", i / 100, i);
        const std::string type = i % 4 ? "DINT" : "ARRAY [0..9] OF INT";
        const std::string comment = fmt::format("comment of value {}", i);
        // The fixed part is six 32-bit and three 16-bit fields, 24 + 6 = 30 bytes, and each of the
        // three texts ends in a zero byte. For i = 0 the texts have 18, 19 and 18 characters, so
        // the record is 30 + 55 + 3 = 88 bytes long. The first field carries this length, so it
        // has to match what is written below.
        const std::size_t length = 30 + name.size() + type.size() + comment.size() + 3;
        wb::ByteWriter w(length);
        w.u32le(static_cast<std::uint32_t>(length)).u32le(0x4040).u32le(i * 4).u32le(4).u32le(3).u32le(8);
        w.u16le(static_cast<std::uint16_t>(name.size()))
            .u16le(static_cast<std::uint16_t>(type.size()))
            .u16le(static_cast<std::uint16_t>(comment.size()));
        w.text(name).u8(0).text(type).u8(0).text(comment).u8(0);
        const auto e = w.take();
        // Noted before the bytes go in, so it is the start of this record: 0, then 88, then 161.
        t.starts.push_back(t.bytes.size());
        t.bytes.insert(t.bytes.end(), e.begin(), e.end());
        ++i;
    }
    return t;
}

// Answers one connection: reads a length prefix, then the packet, and takes the first three 32-bit
// values of its data as group, offset and length. The first read or write that fails ends it. The
// table is only pointed to, so upload_run has to keep it alive for as long as the server runs.
wb::Task<void> serve_table(wb::CommPtr link, const Table* table) {
    for (;;) {
        std::array<std::uint8_t, wb::io::ads::kAmsTcpPrefixSize> prefix{};
        auto got = co_await wb::comm_read_exact(*link, prefix);
        if (!got || !*got) co_return;
        std::vector<std::uint8_t> packet(wb::io::ads::ams_prefix_length(prefix));
        auto body = co_await wb::comm_read_exact(*link, packet);
        if (!body || !*body) co_return;
        wb::ByteReader in(wb::io::ads::ams_packet_data(packet));
        const std::uint32_t group = in.u32le(), offset = in.u32le(), length = in.u32le();
        wb::ByteWriter reply;
        if (group == wb::loaders::ads::kAdsSymbolUploadInfo) {
            // Result 0, then 48 bytes of data: symbol count and table size, 4 bytes each, and 40
            // zeros.
            reply.u32le(0).u32le(48).u32le(static_cast<std::uint32_t>(table->starts.size()))
                .u32le(static_cast<std::uint32_t>(table->bytes.size()))
                .zeros(40);
        } else {
            // With the top bit set, the low 31 bits are a symbol index and not a byte offset:
            // 0x80000002 begins at starts[2], byte 161. Without it the reply begins at byte 0. The
            // length is clipped to what is left of the table and takes no account of records, so a
            // chunk can end in the middle of one.
            const std::size_t index = offset & 0x7FFFFFFFu;
            const std::size_t from = (offset & 0x80000000u) ? table->starts.at(index) : 0;
            const std::size_t n = std::min<std::size_t>(length, table->bytes.size() - from);
            reply.u32le(0).u32le(static_cast<std::uint32_t>(n)).bytes(std::span(table->bytes).subspan(from, n));
        }
        const std::vector<std::uint8_t> data = reply.take();
        auto sent = co_await link->write(wb::io::ads::ads_sim_build_response(packet, data, false));
        if (!sent) co_return;
    }
}

// The peer runs on a thread of this process and the client on the calling thread, each with its
// own io_context. The client's run() returns when the upload ends; the server's would not, because
// of its work guard and waiting accept, hence the stop and join. table is declared before io, so
// coroutines that still hold its address are destroyed first.
void upload_run() {
    const Table table = big_table(20u * 1000 * 1000);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    asio::co_spawn(
        io,
        [&]() -> wb::Task<void> {
            auto listener = co_await wb::CommTcpServerConnector::bind(0, wb::CommLog::make());
            // Set on both outcomes, because port.get() below blocks until it is.
            bound.set_value(listener ? (*listener)->port() : 0);
            if (!listener) co_return;
            for (;;) {
                auto client = co_await (*listener)->accept();
                if (!client) co_return;
                asio::co_spawn(co_await asio::this_coro::executor, serve_table(std::move(*client), &table), asio::detached);
            }
        },
        asio::detached);
    std::thread server([&] { io.run(); });
    const std::uint16_t p = port.get();
    const long before = peak_rss_kib();

    wb::loaders::ads::AdsOnlineLoader loader;
    (void)loader.set_settings({{"hostname", "127.0.0.1"},
                               {"port", p},
                               {"sourceAmsNetId", "10.0.0.2.1.1"},
                               {"targetAmsNetId", "5.12.34.56.1.1"},
                               {"timeoutMs", 5000}});
    asio::io_context client;
    // Stays empty if the coroutine ends before the emplace, which is reported apart from an error
    // the loader returns.
    std::optional<wb::LoaderValue<wb::LoadVariablesResult>> result;
    const auto start = Clock::now();
    asio::co_spawn(
        client,
        [&]() -> wb::Task<void> {
            std::vector<std::string> points = wb::loaders::ads::ads_symbol_points();
            wb::VarMachineDto machine;
            auto r = co_await loader.get_variables(std::move(machine), std::move(points));
            result.emplace(std::move(r));
        },
        asio::detached);
    client.run();
    const double t = seconds_since(start);
    io.stop();
    server.join();
    if (!result || !*result) {
        fmt::print("symbol upload failed: {}\n", result ? (*result).error() : "did not finish");
        return;
    }
    fmt::print("symbol upload, {:.1f} MB table, {} symbols: {:.3f} s upload and parse, {} variables, peak memory {:.1f} MiB "
               "({:.1f} MiB before the upload, table and peer)\n",
               table.bytes.size() / 1e6, table.starts.size(), t, (*result)->variables.size(), peak_rss_kib() / 1024.0,
               before / 1024.0);
}

// The Node controller, started with its standard output on a pipe; ended with the bench.
struct NodePeer {
    pid_t pid = -1;
    // Kept open as long as the peer runs: with the reading end closed, its later writes to
    // standard output would fail.
    FILE* out = nullptr;
    ~NodePeer() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out) std::fclose(out);
    }
};

// Starts the program in args and waits for its first line, such as "port 40123"; stoi reads the
// digits after the first five characters and stops at the newline. The process and pipe are stored
// in peer, so its destructor cleans up after a failed start too.
std::optional<std::uint16_t> start_node(NodePeer& peer, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    peer.pid = ::fork();
    if (peer.pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // Reached only if execvp fails. The child must leave here, as returning would run the rest
        // of the benchmark a second time. Its exit closes the pipe, so the parent's fgets gives
        // null.
        std::_Exit(127);
    }
    ::close(fds[1]);
    // The parent's copy of the writing end is closed first, as fgets would otherwise wait for ever
    // when the child ends without a line.
    peer.out = ::fdopen(fds[0], "r");
    char line[128];
    if (!peer.out || !std::fgets(line, sizeof line, peer.out)) return std::nullopt;
    const std::string text = line;
    if (!text.starts_with("port ")) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(text.substr(5)));
}

// ---- polls ---------------------------------------------------------------------------------------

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
    config.variables = variables(10);
    return *wb::io::ads::ads_system().create_server(config, wb::request_log_new());
}

// Serves both poll figures: the link is plain TCP either way, and Secure ADS is chosen only by the
// settings handed to open_session. The clock starts after the session is open, so connecting and
// opening are not in the rate.
wb::Task<std::optional<double>> poll_loop(std::uint16_t port, nlohmann::json settings, double seconds) {
    nlohmann::json transport = {{"hostname", "127.0.0.1"}, {"port", port}};
    auto connector = wb::tcp_client_factory().create_connector(transport, wb::CommLog::make());
    if (!connector) co_return std::nullopt;
    auto link = co_await (*connector)->connect();
    if (!link) co_return std::nullopt;
    wb::IoConfig config;
    config.comm_type = wb::CommType::TcpClient;
    config.settings = std::move(settings);
    config.connection = transport;
    config.variables = variables(10);
    auto opened = co_await wb::io::ads::ads_system().open_session(std::move(*link), config);
    if (!opened) {
        fmt::print(stderr, "connect: {}\n", to_string(opened.error()));
        co_return std::nullopt;
    }
    wb::IoSession& session = **opened;
    std::uint64_t done = 0;
    const auto start = Clock::now();
    do {
        for (int i = 0; i < 20; ++i) {
            auto values = co_await session.poll();
            if (!values.at(0).ok) {
                fmt::print(stderr, "poll: {}\n", values.at(0).error);
                co_return std::nullopt;
            }
        }
        done += 20;
    } while (seconds_since(start) < seconds);
    co_return static_cast<double>(done) / seconds_since(start);
}

std::optional<double> polls(std::uint16_t port, nlohmann::json settings, double seconds) {
    asio::io_context io;
    std::optional<double> rate;
    asio::co_spawn(
        io, [&]() -> wb::Task<void> { rate = co_await poll_loop(port, settings, seconds); }, asio::detached);
    io.run();
    return rate;
}

std::string rate_text(std::optional<double> r) { return r ? fmt::format("{:.0f} polls/s", *r) : std::string("failed"); }

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    in_child(tpy_parse_run);
    in_child(upload_run);

    wb::bench::ServedServer sim(our_simulator(), 2, false);
    const nlohmann::json plain = {{"sourceAmsNetId", "10.0.0.1.1.1"}, {"targetAmsNetId", "5.1.2.3.1.1"}};
    fmt::print("polls, 10 UInt16 variables, plain TCP: {}\n", rate_text(polls(sim.port(), plain, seconds)));

    // mkdtemp() writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/wb-ads-addons-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) return 1;
    const std::filesystem::path dir = made;
    const std::string cert = (dir / "plc.pem").string(), key = (dir / "plc-key.pem").string();
    // Makes a self-signed certificate, valid for two days, and a key without a passphrase, so
    // nothing has to be typed when the key is loaded.
    const std::string gen = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=plc -keyout {} -out {} >/dev/null 2>&1", key, cert);
    if (std::system(gen.c_str()) != 0) {
        fmt::print("polls over Secure ADS: openssl could not make a certificate\n");
        return 1;
    }
    // Declared after sim and so destroyed before it: the relay ends while its simulator still
    // exists.
    NodePeer node;
    const auto node_port = start_node(node, {"node", std::string(WB_ADS_PEERS_DIR) + "/secure_ads_peer.js", cert, key,
                                             "ok", std::to_string(sim.port())});
    if (!node_port) {
        fmt::print("polls over Secure ADS: the Node controller did not start\n");
        return 1;
    }
    // The state directory lies under dir, so remove_all clears it together with the certificate
    // and key.
    nlohmann::json secure = {{"sourceAmsNetId", "10.0.0.1.1.1"}, {"targetAmsNetId", "5.1.2.3.1.1"},
                             {"secureAds", true},                {"secureStateDir", (dir / "state").string()}};
    fmt::print("polls, 10 UInt16 variables, Secure ADS via Node relay: {}\n", rate_text(polls(*node_port, secure, seconds)));
    std::filesystem::remove_all(dir);
    return 0;
}
