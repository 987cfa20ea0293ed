/*
 * Serves the front end to a web browser over HTTP on the loopback address and carries commands,
 * answers and events over a WebSocket. BrowserShell::run owns the io_context and blocks in it; the
 * accept loop starts one coroutine per connection, which answers page requests or turns into a
 * socket session after an upgrade. Both paths first check the Origin header and an access token
 * made for the run. Session state belongs to the serving thread, so answers and events from other
 * threads are posted to it through State::post. The mutex guards only the context's lifetime and
 * the serving flag.
 */
#include "shell/browser_shell.hpp"

#include "shell/bridge_scripts.hpp"
#include "shell/page_bridge.hpp"
#include "wirebench/core/random.hpp"
#include "wirebench/host/accept_loop.hpp"
#include "wirebench/host/server_bounds.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <variant>

namespace wb::desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kSocketPath = "/__wirebench/ws";
constexpr std::string_view kCookieName = "wirebench_token";
// A page message may carry a whole imported connection or recording.
constexpr std::size_t kMaxPageMessageBytes = 64u * 1024 * 1024;
// Requests are plain GETs; anything larger is no page of ours.
constexpr std::size_t kMaxRequestBodyBytes = 64u * 1024;
// Set anew before each request is read and before each response is written, so it limits a single
// step and not the whole connection.
constexpr auto kHttpTimeout = std::chrono::seconds(60);

bool same_text(std::string_view a, std::string_view b) {
    // The comparison takes as long for every wrong token of the right length.
    if (a.size() != b.size()) return false;
    // Collects the differing bits of all positions; it ends at zero only if no position differed.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Both views point into the request's target and must not outlive the request.
struct Target {
    std::string_view path;
    std::string_view query;
};

Target split_target(std::string_view target) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    // The '?' belongs to neither part: "/index.html?token=ab" splits into "/index.html" and
    // "token=ab".
    return {target.substr(0, q), target.substr(q + 1)};
}

// The value of one key of a list like "a=1&b=2" (separator '&') or "a=1; b=2" (separator ';').
std::optional<std::string_view> find_pair(std::string_view list, char separator, std::string_view key) {
    while (!list.empty()) {
        const auto end = list.find(separator);
        // Without another separator, end is npos and the item is the whole rest; the next line
        // then empties the list, which ends the loop.
        std::string_view item = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        const auto eq = item.find('=');
        // The first match wins, and only the first '=' splits, so "a=b=c" yields "b=c" for "a".
        // Values come back undecoded, which suits the token because it consists of hex digits.
        if (eq != std::string_view::npos && item.substr(0, eq) == key) return item.substr(eq + 1);
    }
    return std::nullopt;
}

}  // namespace

std::string new_access_token() {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes);
    std::string out;
    // Padding to two digits keeps the length fixed: 7 becomes "07", and 16 bytes give 32
    // characters that need no escaping in a URL or a cookie.
    for (const std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

struct WsSession;

// Shared by the shell, the connection coroutines and the posted functions, so it can outlive the
// shell object. Work queued in io holds this state while the state owns io; run breaks that circle
// by moving io out and destroying it at the end.
struct BrowserShell::State {
    BrowserShellOptions options;
    CommandHandler handler;
    AssetLookup assets;
    std::string token;
    std::vector<std::string> origins;  // the origins our own page has
    std::string url;
    std::set<std::shared_ptr<WsSession>> sessions;  // touched on the serving thread only
    EmitFailures failures;
    std::atomic<std::uint64_t> dropped_pages{0};
    std::shared_ptr<wb::host::ConnectionSlots> slots;

    std::mutex io_mutex;                    // guards io against stop and teardown
    std::unique_ptr<asio::io_context> io;  // null before run() and after it ended
    // True from just before the URL is announced until the context has stopped. Events emitted
    // during setup are therefore dropped.
    bool serving = false;

    // Runs fn on the serving thread; dropped when the shell does not serve.
    template <class F>
    bool post(F fn) {
        std::lock_guard lock(io_mutex);
        if (!io || !serving) return false;
        // Only queues fn and never calls it here, so fn may itself use post without meeting the
        // lock held above.
        asio::post(*io, std::move(fn));
        return true;
    }
};

// One page's socket with its outgoing messages. It must be held by a shared_ptr before send is
// called, because the writer coroutine takes a share of its own.
struct WsSession : std::enable_shared_from_this<WsSession> {
    WsSession(beast::tcp_stream stream, std::size_t max_queued) : ws(std::move(stream)), max_queued(max_queued) {}

    websocket::stream<beast::tcp_stream> ws;
    std::size_t max_queued;
    std::deque<std::string> queue;
    bool writing = false;
    bool closed = false;

    // On the serving thread only. Events are dropped for a page that stopped reading; an answer
    // it does not read ends its socket (the page reconnects and asks again).
    void send(std::string text, bool is_event, BrowserShell::State& st) {
        if (closed) {
            if (is_event) st.failures.record("the page's connection is closed");
            return;
        }
        // The message being written has already left the queue, so with a limit of 2 one may be in
        // flight and two waiting before the next is refused.
        if (queue.size() >= max_queued) {
            if (is_event) {
                st.failures.record("the page is not reading its connection");
                return;
            }
            drop(st);
            return;
        }
        queue.push_back(std::move(text));
        // A WebSocket stream allows one write at a time. A running write_queue picks up the new
        // message itself; a second one would overlap its write.
        if (writing) return;
        writing = true;
        asio::co_spawn(ws.get_executor(), write_queue(shared_from_this()), asio::detached);
    }

    // Leaves the session in st.sessions. Closing the socket makes the pending read fail, and
    // serve_socket then removes the entry.
    void drop(BrowserShell::State& st) {
        closed = true;
        queue.clear();
        st.dropped_pages.fetch_add(1);
        std::fprintf(stderr, "[wirebench] dropped a page's socket: more than %zu answers were waiting for it\n", max_queued);
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }

    static Task<void> write_queue(std::shared_ptr<WsSession> self) {
        while (!self->queue.empty()) {
            // Moved into a local because the buffer passed to async_write only refers to the text,
            // which must live until the write completes.
            const std::string message = std::move(self->queue.front());
            self->queue.pop_front();
            self->ws.text(true);
            auto [ec, n] = co_await self->ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                // Later sends now stop at the closed test instead of filling a queue that nobody
                // empties.
                self->closed = true;
                self->queue.clear();
                break;
            }
        }
        // Nothing suspends between finding the queue empty and this line, so on the single serving
        // thread no send can slip in between and leave its message stranded.
        self->writing = false;
    }
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response plain_response(const Request& req, http::status status, std::string_view text) {
    Response res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::string(text);
    res.prepare_payload();
    return res;
}

// A missing Origin passes for plain requests, which browsers often send without one, but not for
// an upgrade. A present one must equal an entry of st.origins exactly, port included.
bool origin_allowed(const BrowserShell::State& st, const Request& req, bool required) {
    const auto it = req.find(http::field::origin);
    if (it == req.end()) return !required;
    for (const auto& origin : st.origins) {
        if (it->value() == origin) return true;
    }
    return false;
}

enum class TokenSource { None, Query, Cookie };

TokenSource token_source(const BrowserShell::State& st, const Request& req) {
    const Target target = split_target(std::string_view(req.target().data(), req.target().size()));
    // The query is tried before the cookie because respond sets the cookie only for a token that
    // came in the URL.
    if (const auto q = find_pair(target.query, '&', "token"); q && same_text(*q, st.token)) return TokenSource::Query;
    // Cookies may arrive in several header fields; fields of the same name are stored side by
    // side, so the walk ends at the first other name.
    for (auto it = req.find(http::field::cookie); it != req.end() && it->name() == http::field::cookie; ++it) {
        const std::string_view cookies(it->value().data(), it->value().size());
        if (const auto c = find_pair(cookies, ';', kCookieName); c && same_text(*c, st.token)) {
            return TokenSource::Cookie;
        }
    }
    return TokenSource::None;
}

Response respond(const BrowserShell::State& st, const Request& req, TokenSource source) {
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
        return plain_response(req, http::status::method_not_allowed, "method not allowed");
    }
    std::string_view path = split_target(std::string_view(req.target().data(), req.target().size())).path;
    if (path == "/") path = "/index.html";

    std::string body;
    std::string_view content_type;
    if (path == kBridgeScriptPath) {
        body = std::string(browser_bridge_script());
        content_type = kBridgeContentType;
    } else {
        // An unset lookup function is treated like a missing asset.
        auto asset = st.assets ? st.assets(path) : std::nullopt;
        if (!asset) return plain_response(req, http::status::not_found, "not found");
        body.assign(asset->bytes.begin(), asset->bytes.end());
        content_type = asset->content_type;
    }

    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("Content-Security-Policy", kContentSecurityPolicy);
    res.set("X-Content-Type-Options", "nosniff");
    // The token is in the page's URL: no other site may learn it from a Referer header.
    res.set("Referrer-Policy", "no-referrer");
    if (source == TokenSource::Query) {
        // Later requests of the page (its scripts, styles, the socket) carry the token as a cookie.
        res.set(http::field::set_cookie,
                fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookieName, st.token));
    }
    res.keep_alive(req.keep_alive());
    // Read before the body is moved away.
    const std::size_t size = body.size();
    if (req.method() == http::verb::get) res.body() = std::move(body);
    res.prepare_payload();
    // A HEAD response has an empty body, for which prepare_payload works out a length of zero;
    // this restores the length a GET would report.
    if (req.method() == http::verb::head) res.content_length(size);
    return res;
}

Task<void> serve_socket(std::shared_ptr<BrowserShell::State> st, beast::tcp_stream stream, Request req) {
    auto session = std::make_shared<WsSession>(std::move(stream), st->options.max_queued_messages);
    // The WebSocket layer brings its own timeouts, set on the next line. The deadline left over
    // from the HTTP request would otherwise cut off a healthy session.
    beast::get_lowest_layer(session->ws).expires_never();
    session->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    session->ws.read_message_max(kMaxPageMessageBytes);
    auto [accept_ec] = co_await session->ws.async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return;
    // Added only after the handshake, so that emit never writes to a stream that is not open yet.
    st->sessions.insert(session);

    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await session->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (!session->ws.got_text()) {
            // Reads append to the buffer, so a skipped binary message must be removed too or it
            // would run into the next one.
            buffer.consume(buffer.size());
            continue;
        }
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        // A command may answer long after its page has gone; the weak pointer lets the session end
        // and the late answer disappear.
        std::weak_ptr<WsSession> weak = session;
        auto reply = [st, weak](std::string answer) {
            // The reply may be called from a command's own thread, while queue and flags belong to
            // the serving thread.
            st->post([st, weak, answer = std::move(answer)]() mutable {
                if (auto s = weak.lock()) s->send(std::move(answer), false, *st);
            });
        };
        handle_page_message(st->handler, text, std::move(reply));
    }
    // A writer may still hold the session after it leaves the set, so the flag is what stops
    // further sends.
    session->closed = true;
    st->sessions.erase(session);
}

Task<void> serve_connection(std::shared_ptr<BrowserShell::State> st, tcp::socket socket,
                            std::unique_ptr<wb::host::ConnectionSlots::Slot> slot) {
    beast::tcp_stream stream(std::move(socket));
    // Everything runs on the serving thread, the eviction too: the socket may be closed directly.
    slot->set_evictor([&stream] {
        beast::error_code ignored;
        stream.socket().close(ignored);
    });
    // Lives outside the loop because a read may take in the start of the following request, which
    // the next round needs.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles one message, so each round needs a new one.
        http::request_parser<http::string_body> parser;
        parser.body_limit(kMaxRequestBodyBytes);
        stream.expires_after(kHttpTimeout);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        Request req = parser.release();

        const bool upgrade = websocket::is_upgrade(req);
        const TokenSource source = token_source(*st, req);
        // A peer that showed the token keeps its place while it is served; one that never did
        // gives it up to a newcomer when every place is taken and it falls silent.
        if (source != TokenSource::None) slot->busy();
        std::optional<Response> refusal;
        // Token and origin come first: an upgrade lacking either gets 403 whatever its path, and
        // the path is compared only afterwards.
        if (!origin_allowed(*st, req, upgrade) || source == TokenSource::None) {
            refusal = plain_response(req, http::status::forbidden, "forbidden");
        } else if (upgrade && split_target(std::string_view(req.target().data(), req.target().size())).path !=
                                  kSocketPath) {
            refusal = plain_response(req, http::status::not_found, "not found");
        }
        if (upgrade && !refusal) {
            // The stream moves into the session, so this coroutine must not touch it again and
            // returns without the shutdown below.
            co_await serve_socket(st, std::move(stream), std::move(req));
            co_return;
        }

        Response res = refusal ? std::move(*refusal) : respond(*st, req, source);
        // A refused upgrade closes the connection even if the client asked to keep it.
        const bool keep_alive = res.keep_alive() && !upgrade;
        stream.expires_after(kHttpTimeout);
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !keep_alive) break;
        // Answered and kept alive: it keeps its place for the idle grace.
        slot->idle();
    }
    beast::error_code ignored;
    // Ends the sending side so the peer sees the end of the data; the socket may be closed
    // already, hence the ignored error.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> accept_loop(std::shared_ptr<BrowserShell::State> st, std::shared_ptr<tcp::acceptor> acceptor) {
    std::function<void(tcp::socket, std::unique_ptr<wb::host::ConnectionSlots::Slot>)> start =
        [st, ex = acceptor->get_executor()](tcp::socket socket, std::unique_ptr<wb::host::ConnectionSlots::Slot> slot) {
            // Each connection is its own detached coroutine, so a slow one does not hold up
            // accepting.
            asio::co_spawn(ex, serve_connection(st, std::move(socket), std::move(slot)), asio::detached);
        };
    // The shell stops by stopping its context: no stop signal of its own.
    co_await wb::host::run_accept_loop<tcp::socket>(st->slots, nullptr, wb::host::tcp_accept_step(acceptor),
                                                    std::move(start));
}

}  // namespace

BrowserShell::BrowserShell(BrowserShellOptions options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
}

BrowserShell::~BrowserShell() { stop(); }

// Blocks the calling thread until stop or a signal ends the context. An error comes back only for
// a failed setup or listen; a normal stop returns an empty success.
std::expected<void, std::string> BrowserShell::run(ShellConfig config) {
    auto st = state_;
    {
        std::lock_guard lock(st->io_mutex);
        // Created before setup runs, so a stop called from there already reaches the context, and
        // run() below then returns at once.
        st->io = std::make_unique<asio::io_context>(1);
    }
    st->assets = std::move(config.assets);
    if (config.setup) {
        auto handler = config.setup(*this);
        if (!handler) {
            std::lock_guard lock(st->io_mutex);
            st->io.reset();
            return std::unexpected(handler.error());
        }
        st->handler = std::move(*handler);
    }

    auto acceptor = std::make_shared<tcp::acceptor>(*st->io);
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), st->options.port);
    acceptor->open(endpoint.protocol(), ec);
    // Each step runs only while ec is clear, so the first failure is the one reported.
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::lock_guard lock(st->io_mutex);
        st->io.reset();
        return std::unexpected(fmt::format("could not listen on 127.0.0.1:{}: {}", st->options.port, ec.message()));
    }
    // Asked back from the socket because port 0 lets the system choose one; the origins and the
    // URL need the real number.
    const auto port = acceptor->local_endpoint().port();
    // A new token per run makes the URLs and cookies of an earlier run invalid.
    st->token = new_access_token();
    // A silent client gets nothing from the page but the close at the request timeout: it waits
    // outside the places for its first bytes.
    st->slots = wb::host::ConnectionSlots::create({st->options.max_connections, st->options.silent_grace,
                                                   st->options.idle_grace, wb::host::SilentNewcomers::WaitOutside});
    // Origins are compared as text, so a page opened through localhost needs an entry of its own.
    st->origins = {fmt::format("http://127.0.0.1:{}", port), fmt::format("http://localhost:{}", port)};
    st->url = fmt::format("http://127.0.0.1:{}/?token={}", port, st->token);

    auto signals = std::make_unique<asio::signal_set>(*st->io, SIGINT, SIGTERM);
    signals->async_wait([st](const boost::system::error_code& e, int) {
        if (!e) st->io->stop();
    });
    // Only queued; nothing is accepted until run() below.
    asio::co_spawn(*st->io, accept_loop(st, acceptor), asio::detached);
    {
        std::lock_guard lock(st->io_mutex);
        st->serving = true;
    }
    if (st->options.on_listening) {
        st->options.on_listening(st->url);
    } else {
        std::printf("WireBench is serving at %s\n", st->url.c_str());
        std::fflush(stdout);
    }

    st->io->run();

    // Goes before the context it is registered with. A cancelled wait reports an error, which its
    // handler ignores.
    signals.reset();
    std::unique_ptr<asio::io_context> io;
    {
        std::lock_guard lock(st->io_mutex);
        st->serving = false;
        // Taken out under the lock, so a concurrent emit or stop finds null instead of a context
        // being destroyed.
        io = std::move(st->io);
    }
    beast::error_code ignored;
    acceptor->close(ignored);
    for (const auto& session : st->sessions) {
        session->closed = true;
        beast::get_lowest_layer(session->ws).socket().close(ignored);
    }
    st->sessions.clear();
    // The accept loop goes with the context below, never reaching its own end: its wake-ups
    // must not be posted to a context that is gone.
    st->slots->on_change(nullptr);
    acceptor.reset();
    // Destroying the context destroys the suspended connection tasks with their sockets.
    io.reset();
    return {};
}

void BrowserShell::emit(std::string_view event, std::string_view payload_json) {
    auto st = state_;
    // The message is built before posting, so the caller's views need not outlive this call. If
    // the shell is not serving, the event is dropped without being counted as a failure.
    st->post([st, message = event_message(event, payload_json)] {
        for (const auto& session : st->sessions) session->send(message, true, *st);
    });
}

// May be called from another thread and more than once. It only requests the end; run does the
// teardown, and before or after a run this does nothing.
void BrowserShell::stop() {
    std::lock_guard lock(state_->io_mutex);
    if (state_->io) state_->io->stop();
}

std::uint64_t BrowserShell::emit_failures() const { return state_->failures.total(); }

// Counts sockets closed over unread answers, not pages that simply left.
std::uint64_t BrowserShell::dropped_pages() const { return state_->dropped_pages.load(); }

}  // namespace wb::desktop
