#include "shell/browser_shell.hpp"
#include "shell_test_support.hpp"
#include "wirebench/testing/peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "wirebench/testing/temp_dir.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

namespace wb::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A browser shell serving the test page on a thread of its own.
class RunningBrowserShell {
public:
    explicit RunningBrowserShell(CommandHandler handler, BrowserShellOptions options = {}) {
        std::promise<std::string> listening;
        auto url = listening.get_future();
        options.on_listening = [&listening](const std::string& u) { listening.set_value(u); };
        shell = std::make_shared<BrowserShell>(options);
        thread_ = std::thread([this, handler] {
            ShellConfig config;
            config.assets = test::test_assets();
            config.setup = [handler](WindowShell&) -> std::expected<CommandHandler, std::string> { return handler; };
            result_ = shell->run(std::move(config));
        });
        this->url = url.get();
        const auto colon = this->url.find(':', 7);
        port = static_cast<std::uint16_t>(std::stoi(this->url.substr(colon + 1)));
        token = this->url.substr(this->url.find("token=") + 6);
    }
    ~RunningBrowserShell() {
        shell->stop();
        thread_.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

    std::shared_ptr<BrowserShell> shell;
    std::string url;
    std::string token;
    std::uint16_t port = 0;

private:
    std::thread thread_;
    std::expected<void, std::string> result_;
};

struct Reply {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    std::string set_cookie;
    std::string csp;
};

Reply http_get(std::uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [k, v] : headers) req.set(k, v);
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return Reply{res.result_int(), res.body(), std::string(res[http::field::content_type]),
                 std::string(res[http::field::set_cookie]), std::string(res["Content-Security-Policy"])};
}

TEST(ShellBrowser, RequestsNeedTheTokenAndOurOrigin) {
    test::PageReports reports;
    RunningBrowserShell running(reports.handler());
    const std::string good = "/?token=" + running.token;
    struct Case {
        std::string target;
        std::map<std::string, std::string> headers;
        unsigned status;
    };
    const Case cases[] = {
        {"/", {}, 403},
        {"/index.html", {}, 403},
        {"/?token=" + std::string(running.token.size(), '0'), {}, 403},
        {"/?token=" + running.token.substr(1), {}, 403},
        {good, {{"Origin", "http://evil.example"}}, 403},
        {good, {{"Origin", "http://127.0.0.1:1"}}, 403},
        {good, {}, 200},
        {good, {{"Origin", running.origin()}}, 200},
        {"/app.js", {{"Cookie", "other=1; wirebench_token=" + running.token}}, 200},
        {"/app.js", {{"Cookie", "wirebench_token=nope"}}, 403},
        {"/missing.js?token=" + running.token, {}, 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http_get(running.port, c.target, c.headers).status, c.status) << c.target;
    }

    const Reply page = http_get(running.port, good);
    EXPECT_NE(page.body.find("WireBench test page"), std::string::npos);
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.set_cookie, "wirebench_token=" + running.token + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_NE(page.csp.find("script-src 'self' 'wasm-unsafe-eval'"), std::string::npos);

    const Reply bridge = http_get(running.port, "/__wirebench/bridge.js?token=" + running.token);
    EXPECT_EQ(bridge.status, 200u);
    EXPECT_NE(bridge.body.find("install(\"browser\""), std::string::npos);
}

using WsClient = websocket::stream<tcp::socket>;

std::unique_ptr<WsClient> open_socket(asio::io_context& io, const RunningBrowserShell& running, const std::string& target,
                                      const std::string& origin) {
    auto ws = std::make_unique<WsClient>(io);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), running.port));
    ws->set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    ws->handshake("127.0.0.1:" + std::to_string(running.port), target);
    return ws;
}

std::string read_text(WsClient& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
}

TEST(ShellBrowser, SocketCarriesCallsAnswersAndEvents) {
    test::PageReports reports;
    RunningBrowserShell running(reports.handler());
    asio::io_context io;
    const std::string target = "/__wirebench/ws?token=" + running.token;

    // Refused: no token, a foreign origin, no origin at all.
    for (const auto& [t, origin] : std::vector<std::pair<std::string, std::string>>{
             {"/__wirebench/ws", running.origin()},
             {target, "http://evil.example"},
             {target, ""},
         }) {
        EXPECT_THROW(open_socket(io, running, t, origin), boost::system::system_error) << t << " " << origin;
    }

    auto ws = open_socket(io, running, target, running.origin());
    ws->write(asio::buffer(std::string(R"({"id":1,"cmd":"echo","args":{"a":1}})")));
    EXPECT_EQ(read_text(*ws), R"({"id":1,"ok":true,"value":{"a":1}})");
    ws->write(asio::buffer(std::string(R"({"id":2,"cmd":"nope","args":{}})")));
    EXPECT_EQ(read_text(*ws), R"({"id":2,"ok":false,"error":"Command nope not found"})");

    // A second page gets the same events; events keep their order.
    auto second = open_socket(io, running, target, running.origin());
    second->write(asio::buffer(std::string(R"({"id":1,"cmd":"fail"})")));
    EXPECT_EQ(read_text(*second), R"({"id":1,"ok":false,"error":"it failed"})");
    for (int i = 0; i < 50; ++i) running.shell->emit("values", "[" + std::to_string(i) + "]");
    for (auto* client : {ws.get(), second.get()}) {
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(read_text(*client), R"({"event":"values","payload":[)" + std::to_string(i) + "]}");
        }
    }
    EXPECT_EQ(running.shell->emit_failures(), 0u);
}

TEST(ShellBrowser, ChromiumUsesTheBridge) {
    std::string why;
    if (!test::chromium_ready(why)) WB_MISSING_PEER(why);
    test::PageReports reports;
    std::shared_ptr<BrowserShell> shell_ref;
    std::mutex shell_mutex;
    RunningBrowserShell running(reports.handler([&](const nlohmann::json& report) {
        if (report.value("step", "") != "listening") return;
        std::lock_guard lock(shell_mutex);
        shell_ref->emit("values", R"([{"name":"x","value":1.5,"ok":true,"error":""}])");
    }));
    {
        std::lock_guard lock(shell_mutex);
        shell_ref = running.shell;
    }
    const auto result = test::run_browser_check(running.url, "fixture");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["kind"], "browser");
    EXPECT_EQ((*result)["echo"], nlohmann::json::parse(R"({"a":[1,"x"]})"));
    EXPECT_EQ((*result)["rejected"], "Command no_such_command not found");
    EXPECT_EQ((*result)["values"], nlohmann::json::parse(R"([{"name":"x","value":1.5,"ok":true,"error":""}])"));
    EXPECT_EQ((*result)["refusedStatus"], 403);
}

// ---- bounds under a hostile local peer --------------------------------------------------------

// Answers "save" by writing a small file, as a store write does: it needs a free descriptor.
CommandHandler saving_handler(std::filesystem::path file) {
    return [file](CommandCall call) {
        if (call.name != "save") return false;
        std::FILE* f = std::fopen(file.c_str(), "w");
        if (!f) {
            call.answer.reject(std::strerror(errno));
            return true;
        }
        std::fputs("{}", f);
        std::fclose(f);
        call.answer.resolve("true");
        return true;
    };
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator{}));
}

// A plain socket connected to the shell that never sends anything.
int silent_socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The sockets among `fds` the shell has closed, waiting up to 30 s for at least `want` of them.
std::size_t wait_closed(const std::vector<int>& fds, std::size_t want) {
    std::vector<bool> closed(fds.size(), false);
    std::size_t count = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count < want && std::chrono::steady_clock::now() < give_up) {
        std::vector<pollfd> polls;
        for (const int fd : fds) polls.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
        ::poll(polls.data(), polls.size(), 100);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (closed[i] || polls[i].revents == 0) continue;
            char byte = 0;
            if (::recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
                closed[i] = true;
                ++count;
            }
        }
    }
    return count;
}

TEST(ShellBrowser, WithDescriptorsScarceTheCapKeepsThePageAnsweringAndStoresWriting) {
    wb::testing::TempDir dir;
    BrowserShellOptions options;
    options.max_connections = 8;
    RunningBrowserShell running(saving_handler(dir / "connection.json"), options);
    asio::io_context io;
    auto ws = open_socket(io, running, "/__wirebench/ws?token=" + running.token, running.origin());

    // Room for the flood's own ends, the shell's capped share and a few more, not for the shell
    // to take every flooding connection as well.
    constexpr std::size_t kFlood = 24;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = open_descriptors() + kFlood + options.max_connections + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    std::vector<int> flood;
    for (std::size_t i = 0; i < kFlood; ++i) {
        const int fd = silent_socket(running.port);
        ASSERT_GE(fd, 0) << i;
        flood.push_back(fd);
    }
    // The page's socket holds one place; the flood shares the other seven, the rest wait in the
    // backlog and each takes the place of one silent past the grace, which is then closed.
    EXPECT_EQ(wait_closed(flood, kFlood - 7), kFlood - 7);

    ws->write(asio::buffer(std::string(R"({"id":1,"cmd":"save","args":{}})")));
    EXPECT_EQ(read_text(*ws), R"({"id":1,"ok":true,"value":true})");
    // A page loaded now is served too: it takes the place of a flooding connection.
    EXPECT_EQ(http_get(running.port, "/?token=" + running.token).status, 200u);
    ws->write(asio::buffer(std::string(R"({"id":2,"cmd":"save","args":{}})")));
    EXPECT_EQ(read_text(*ws), R"({"id":2,"ok":true,"value":true})");

    for (const int fd : flood) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// The answers of GETs sent over `clients` connections at once, counted by status.
std::map<unsigned, int> burst_of_gets(std::uint16_t port, const std::string& target, int clients) {
    std::mutex mutex;
    std::map<unsigned, int> statuses;
    std::latch go(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            go.arrive_and_wait();
            unsigned status = 0;  // closed without an answer
            try {
                status = http_get(port, target).status;
            } catch (const std::exception&) {
            }
            std::lock_guard lock(mutex);
            ++statuses[status];
        });
    }
    for (auto& t : threads) t.join();
    return statuses;
}

TEST(ShellBrowser, ABurstOfPageRequestsBeyondTheCapIsServedInTurn) {
    test::PageReports reports;
    BrowserShellOptions options;
    options.max_connections = 8;
    RunningBrowserShell running(reports.handler(), options);
    constexpr int kClients = 100;
    const auto statuses = burst_of_gets(running.port, "/?token=" + running.token, kClients);
    EXPECT_EQ(statuses, (std::map<unsigned, int>{{200u, kClients}}));
}

// ---- crowds at the cap: a silent flood, a burst of keep-alive pages, both at once -----------------

// How long a page request beside a crowd may wait: far longer than a shell that lets it in at
// once needs, far shorter than letting a flood of 200 in at 8 places per 3 s took.
constexpr auto kCrowdLimit = std::chrono::seconds(20);

// Reads from `fd` until the bytes hold `marker` (true), the shell closes or the limit passes.
bool read_until(int fd, std::string_view marker, std::string& got) {
    const auto deadline = std::chrono::steady_clock::now() + kCrowdLimit;
    while (got.find(marker) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Asks for the page with the token on `fd` (HTTP/1.1, so the connection stays open) and waits
// for the whole answer.
bool get_page(const RunningBrowserShell& running, int fd) {
    const std::string get = fmt::format("GET /?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", running.token, running.port);
    std::string got;
    return ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size()) &&
           read_until(fd, "WireBench test page", got);
}

// The page on a connection of its own, kept open after the answer: its descriptor, or -1 when
// no whole answer came.
int page_kept_alive(const RunningBrowserShell& running) {
    const int fd = silent_socket(running.port);
    if (fd >= 0 && !get_page(running, fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(ShellBrowser, PagesAreServedBehindASilentFloodAndInAKeepAliveBurstBeyondTheCap) {
    struct Case {
        const char* what;
        std::size_t flood;
        int pages;
    };
    const Case cases[] = {
        {"one page behind a flood 25 times the cap", 200, 1},
        {"a burst of keep-alive pages five times the cap", 0, 40},
        {"that burst behind the flood", 200, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::PageReports reports;
        BrowserShellOptions options;
        options.max_connections = 8;
        options.idle_grace = std::chrono::milliseconds(200);
        RunningBrowserShell running(reports.handler(), options);
        std::vector<int> flood;
        for (std::size_t i = 0; i < c.flood; ++i) flood.push_back(silent_socket(running.port));
        EXPECT_EQ(std::count(flood.begin(), flood.end(), -1), 0);

        // Every page keeps its connection until the whole burst was answered or gave up.
        std::latch go(c.pages), done(c.pages);
        std::atomic<int> served{0};
        std::vector<std::thread> pages;
        for (int i = 0; i < c.pages; ++i) {
            pages.emplace_back([&] {
                go.arrive_and_wait();
                const int fd = page_kept_alive(running);
                if (fd >= 0) served.fetch_add(1);
                done.arrive_and_wait();
                if (fd >= 0) ::close(fd);
            });
        }
        for (auto& t : pages) t.join();
        EXPECT_EQ(served.load(), c.pages);
        for (const int fd : flood) ::close(fd);
    }
}

TEST(ShellBrowser, AtTheCapThePageIdleLongestGivesItsPlaceToANewcomer) {
    test::PageReports reports;
    BrowserShellOptions options;
    options.max_connections = 4;
    RunningBrowserShell running(reports.handler(), options);
    // Four pages answered in turn keep their connections open and idle; answered further apart
    // than the system's clock tick, which of them idled longest is certain.
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        idle.push_back(page_kept_alive(running));
        ASSERT_GE(idle.back(), 0) << i;
    }
    // The newcomer is answered once the first of them has idled past the idle grace, and that
    // one is closed; the other three keep their places.
    const int newcomer = page_kept_alive(running);
    EXPECT_GE(newcomer, 0);
    EXPECT_EQ(wait_closed({idle.front()}, 1), 1u);
    for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(get_page(running, idle[i])) << i;
    for (const int fd : idle) ::close(fd);
    if (newcomer >= 0) ::close(newcomer);
}

TEST(ShellBrowser, APageThatStopsReadingItsAnswersLosesItsSocket) {
    test::PageReports reports;
    BrowserShellOptions options;
    options.max_queued_messages = 4;
    RunningBrowserShell running(reports.handler(), options);
    asio::io_context io;
    // A small receive window, so that the answers pile up on the shell's side.
    WsClient ws(io);
    ws.next_layer().open(tcp::v4());
    ws.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), running.port));
    const std::string origin = running.origin();
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    ws.handshake("127.0.0.1:" + std::to_string(running.port), "/__wirebench/ws?token=" + running.token);

    const std::string big(64 * 1024, 'x');
    for (int i = 0; i < 256 && running.shell->dropped_pages() == 0; ++i) {
        boost::system::error_code ec;
        ws.write(asio::buffer(fmt::format(R"({{"id":{},"cmd":"echo","args":{{"text":"{}"}}}})", i, big)), ec);
        if (ec) break;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running.shell->dropped_pages() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(running.shell->dropped_pages(), 1u);
    EXPECT_EQ(running.shell->emit_failures(), 0u) << "no event was dropped";

    // Another page is served as before.
    auto fresh = open_socket(io, running, "/__wirebench/ws?token=" + running.token, running.origin());
    fresh->write(asio::buffer(std::string(R"({"id":1,"cmd":"echo","args":{"a":1}})")));
    EXPECT_EQ(read_text(*fresh), R"({"id":1,"ok":true,"value":{"a":1}})");
}

}  // namespace
}  // namespace wb::desktop
