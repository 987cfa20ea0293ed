// One LAN-share peer from the accepted socket to its end, the accept loop, and the fan-out that
// turns each host event into one frame shared by every peer.

#include "share/ws_server.hpp"

#include "accept_support.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/host/rpc/router.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace wb::host::share {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::json;
using Frame = std::shared_ptr<const std::string>;

namespace {

constexpr std::size_t kSniffWindow = 4096;
constexpr std::size_t kHeadStart = 1024;
constexpr std::size_t kMaxHead = 8192;
constexpr auto kSniffRetry = std::chrono::milliseconds(10);
// A plain HTTP answer, head and body, must be done within this time.
constexpr auto kHttpTimeout = std::chrono::seconds(10);
constexpr std::string_view kLockedText = "too many failed attempts; the host must restart sharing";

}  // namespace

// ---- outgoing frames of one peer ----------------------------------------------------------------

// The frames waiting for one peer's socket. The fan-out and the peer's own answers fill it; the
// peer's writer empties it. Past kMaxPeerBacklog unsent bytes the peer is dropped, so a peer that
// stops reading costs a bounded amount of memory and never holds up anyone else.
class Outbox {
public:
    // Own frames (welcome, answers). False when the peer is gone.
    bool push(Frame frame) {
        bool ok = false;
        {
            std::lock_guard lock(mutex_);
            ok = append(queue_, std::move(frame));
        }
        wake_.notify_one();
        if (!ok) closed_wake_.notify_one();
        return ok;
    }
    // Host events; held back until release() while the welcome is being composed. True when
    // this frame overflowed the backlog and dropped the peer.
    bool push_event(Frame frame) {
        bool ok = false;
        bool was_closed = false;
        {
            std::lock_guard lock(mutex_);
            was_closed = closed_;
            ok = append(held_ ? held_queue_ : queue_, std::move(frame));
        }
        wake_.notify_one();
        if (!ok) closed_wake_.notify_one();
        return !ok && !was_closed;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
            for (auto& f : held_queue_) queue_.push_back(std::move(f));
            held_queue_.clear();
        }
        wake_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            queue_.clear();
            held_queue_.clear();
            bytes_ = 0;
        }
        wake_.notify_one();
        closed_wake_.notify_one();
    }
    // The next frame, or null once the peer is closed or dropped.
    Task<Frame> next() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return nullptr;
                if (!queue_.empty()) {
                    Frame f = std::move(queue_.front());
                    queue_.pop_front();
                    bytes_ -= f->size();
                    co_return f;
                }
            }
            co_await wake_.wait();
        }
    }
    // Completes once the peer is closed or dropped.
    Task<void> wait_closed() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return;
            }
            co_await closed_wake_.wait();
        }
    }

private:
    bool append(std::deque<Frame>& q, Frame frame) {
        if (closed_) return false;
        if (bytes_ + frame->size() > kMaxPeerBacklog) {
            closed_ = true;
            queue_.clear();
            held_queue_.clear();
            bytes_ = 0;
            return false;
        }
        bytes_ += frame->size();
        q.push_back(std::move(frame));
        return true;
    }

    mutable std::mutex mutex_;
    std::deque<Frame> queue_;
    std::deque<Frame> held_queue_;
    std::size_t bytes_ = 0;
    bool held_ = true;
    bool closed_ = false;
    Notify wake_;
    Notify closed_wake_;
};

// The welcomed peers of one server. Stopping it closes every outbox, also of peers that register
// afterwards, so a stop is never lost.
class PeerSet {
public:
    bool add(const std::shared_ptr<Outbox>& box) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        boxes_.insert(box);
        return true;
    }
    void remove(const std::shared_ptr<Outbox>& box) {
        std::lock_guard lock(mutex_);
        boxes_.erase(box);
    }
    // The number of peers this frame dropped for falling too far behind.
    std::size_t broadcast(const Frame& frame) {
        std::lock_guard lock(mutex_);
        std::size_t dropped = 0;
        for (const auto& box : boxes_) dropped += box->push_event(frame) ? 1 : 0;
        return dropped;
    }
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        for (const auto& box : boxes_) box->close();
        boxes_.clear();
    }

private:
    std::mutex mutex_;
    std::set<std::shared_ptr<Outbox>> boxes_;
    bool stopped_ = false;
};

namespace {

Frame make_frame(const Json& value) { return std::make_shared<const std::string>(json::dump(value)); }

// ---- plain HTTP -------------------------------------------------------------------------------

// Consumes the request head byte by byte up to and including "\r\n\r\n", the end of the stream
// or kMaxHead bytes. Fails only on a read error.
Task<boost::system::error_code> read_http_head(tcp::socket& socket) {
    std::string head;
    head.reserve(kHeadStart);
    char byte = 0;
    while (head.size() < kMaxHead) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) break;
        if (ec) co_return ec;
        if (n == 0) break;
        head.push_back(byte);
        if (head.ends_with("\r\n\r\n")) break;
    }
    co_return boost::system::error_code{};
}

Task<void> write_and_shut(tcp::socket& socket, std::string bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// `consume`: read the request head first. A client whose head never arrived is answered at once,
// since waiting for it again would only hold the connection.
Task<void> write_share_http_response(tcp::socket& socket, unsigned status, std::string_view body, bool consume) {
    if (consume) {
        const auto head = co_await read_http_head(socket);
        if (head) co_return;
    }
    co_await write_and_shut(socket,
                            fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
                                        "Connection: close\r\n\r\n{}",
                                        status, status == 404 ? "Not Found" : "OK", body.size(), body));
}

// The request target's path: the second word of the first line, cut at "?" or "#"; "/" without one.
std::string request_path(std::string_view head) {
    const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    if (words.size() < 2) return "/";
    const std::string_view target = words[1];
    return std::string(target.substr(0, target.find_first_of("?#")));
}

constexpr std::string_view kNotFoundAnswer =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";

// The whole answer to a plain HTTP request with this head.
std::string http_answer(const ShareContext& ctx, const std::string& head) {
    if (!ctx.config.serve_ui || !ctx.resolver) return std::string(kNotFoundAnswer);
    const std::string path = request_path(head);
    std::optional<ShareAsset> asset;
    if (path == kShareBridgePath) {
        const std::string_view script = share_bridge_script();
        asset = ShareAsset{std::vector<std::uint8_t>(script.begin(), script.end()), "text/javascript; charset=utf-8"};
    } else {
        asset = ctx.resolver(path);
    }
    if (!asset) return std::string(kNotFoundAnswer);
    std::string out = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
                                  "Connection: close\r\n\r\n",
                                  asset->content_type, asset->bytes.size());
    out.append(asset->bytes.begin(), asset->bytes.end());
    return out;
}

Task<void> serve_front_end(tcp::socket& socket, const ShareContext& ctx, const std::string& head) {
    if (!head.empty()) {
        const auto read = co_await read_http_head(socket);
        if (read) co_return;
    }
    co_await write_and_shut(socket, http_answer(ctx, head));
}

// Peeks at the request until its head is complete, the 4096-byte window is full, the peer
// closes or 5 s have passed. The socket keeps every byte for the handshake.
Task<std::string> sniff_head(tcp::socket& socket) {
    std::array<char, kSniffWindow> buffer{};
    const auto deadline = std::chrono::steady_clock::now() + kSniffTimeout;
    asio::steady_timer timer(socket.get_executor());
    for (;;) {
        timer.expires_at(deadline);
        auto readable = co_await (socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (readable.index() == 1) co_return std::string();
        auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer), tcp::socket::message_peek,
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return std::string();
        std::string head = to_valid_utf8(std::string_view(buffer.data(), n));
        if (head.find("\r\n\r\n") != std::string::npos || n >= kSniffWindow) co_return head;
        const auto retry = std::min(std::chrono::steady_clock::now() + kSniffRetry, deadline);
        if (retry >= deadline) co_return std::string();
        timer.expires_at(retry);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

bool asks_for_websocket(std::string head) {
    for (char& c : head) c = to_lower_ascii(c);
    return head.find("upgrade: websocket") != std::string::npos;
}

// ---- the WebSocket peer -----------------------------------------------------------------------

using WsStream = websocket::stream<beast::tcp_stream>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WssStream = websocket::stream<TlsStream>;

template <class Ws>
Task<boost::system::error_code> send_text(Ws& ws, const std::string& text) {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// One request frame to its response frame.
Task<Frame> answer_request(const ShareContext& ctx, std::string text) {
    auto parsed = json::parse(text);
    if (!parsed) {
        Json out = Json::object();
        out["id"] = nullptr;
        out["error"] = "parse error: " + parsed.error().text();
        co_return make_frame(out);
    }
    Json id;
    std::string method;
    Json params;
    if (parsed->is_object()) {
        if (auto it = parsed->find("id"); it != parsed->end()) id = *it;
        if (auto it = parsed->find("method"); it != parsed->end() && it->is_string()) method = it->get<std::string>();
        if (auto it = parsed->find("params"); it != parsed->end()) params = *it;
    }
    RpcCaller caller;
    caller.remote = true;
    caller.role = ctx.config.role;
    caller.allow_writes = ctx.config.allow_writes;
    RpcContext rpc = RpcContext::for_host(ctx.host, nullptr, caller);
    RpcResult result;
    std::exception_ptr failure;
    try {
        result = co_await dispatch_rpc(std::move(rpc), method, std::move(params));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancellation(failure)) std::rethrow_exception(failure);
        const auto what = exception_message(failure);
        result = std::unexpected(what ? fmt::format("internal error: {}", *what) : std::string("internal error"));
    }
    Json out = Json::object();
    out["id"] = std::move(id);
    if (result) {
        out["result"] = std::move(*result);
    } else if (is_unknown_method(result.error())) {
        out["error"] = fmt::format("unknown method: {}", method);
    } else {
        out["error"] = std::move(result.error());
    }
    co_return make_frame(out);
}

template <class Ws>
Task<void> peer_reader(Ws& ws, const ShareContext& ctx, std::shared_ptr<Outbox> box) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (!ws.got_text()) {
            buffer.consume(buffer.size());
            continue;
        }
        std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        // Requests of one peer run one at a time in arrival order. A request that fails in an
        // unforeseen way is answered with its reason (answer_request); it never ends the peer.
        Frame response = co_await answer_request(ctx, std::move(text));
        if (!box->push(std::move(response))) co_return;
    }
}

// Ends the reader and writer too, whether or not the WebSocket layer honours their cancellation.
template <class Ws>
void close_socket(Ws& ws) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
}

template <class Ws>
Task<void> peer_writer(Ws& ws, std::shared_ptr<Outbox> box) {
    for (;;) {
        const Frame frame = co_await box->next();
        if (!frame) break;
        const auto ec = co_await send_text(ws, *frame);
        if (ec) break;
    }
    close_socket(ws);
}

// A stopped share or a peer that fell too far behind: the socket is closed at once, which also
// ends a write that a peer that stopped reading holds up.
template <class Ws>
Task<void> peer_watch(Ws& ws, std::shared_ptr<Outbox> box) {
    co_await box->wait_closed();
    close_socket(ws);
}

struct ViewerCount {
    std::shared_ptr<std::atomic<std::uint32_t>> viewers;
    explicit ViewerCount(std::shared_ptr<std::atomic<std::uint32_t>> v) : viewers(std::move(v)) { viewers->fetch_add(1); }
    ~ViewerCount() { viewers->fetch_sub(1); }
    ViewerCount(const ViewerCount&) = delete;
    ViewerCount& operator=(const ViewerCount&) = delete;
};

struct Registration {
    std::shared_ptr<PeerSet> peers;
    std::shared_ptr<Outbox> box;
    ~Registration() { peers->remove(box); }
};

// The value of a header in a request head, without surrounding blanks; none when absent.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        const std::size_t start = pos + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals_ascii(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            return value;
        }
        pos = end;
    }
    return std::nullopt;
}

// A page of another site may not open a session with the share: the Origin, when the client sends
// one, must be this share's own (its scheme and the Host the client asked for).
bool origin_allowed(std::string_view head, bool tls) {
    const auto origin = header_value(head, "origin");
    if (!origin) return true;
    const auto host = header_value(head, "host");
    if (!host) return false;
    return iequals_ascii(*origin, fmt::format("{}://{}", tls ? "https" : "http", *host));
}

// From the hello to the end of a peer whose handshake is done.
template <class Ws>
Task<std::expected<void, std::string>> run_peer(Ws& ws, std::shared_ptr<const ShareContext> ctx, std::shared_ptr<PeerSet> peers,
                                                ConnectionSlots::Slot* slot) {
    auto& lowest = beast::get_lowest_layer(ws);
    // Hello.
    lowest.expires_after(kHelloTimeout);
    beast::flat_buffer buffer;
    auto [hello_ec, hello_n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (hello_ec == beast::error::timeout) co_return std::unexpected(std::string("timed out waiting for the hello frame"));
    if (hello_ec == websocket::error::closed || hello_ec == asio::error::eof) {
        co_return std::unexpected(std::string("peer closed before authenticating"));
    }
    if (hello_ec) co_return std::unexpected(hello_ec.message());
    if (!ws.got_text()) co_return std::unexpected(std::string("expected a text hello frame"));
    auto hello = json::parse(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    if (!hello) co_return std::unexpected(hello.error().text());
    std::string key;
    if (hello->is_object()) {
        if (auto it = hello->find("key"); it != hello->end() && it->is_string()) key = it->get<std::string>();
    }

    const HelloGate::Verdict verdict = ctx->gate->check(key, ctx->config.key, ctx->config.pin);
    if (verdict == HelloGate::Verdict::ShareLocked) {
        const Json locked = {{"error", kLockedText}};
        co_await send_text(ws, json::dump(locked));
        co_return std::unexpected(std::string("listener locked"));
    }
    if (verdict != HelloGate::Verdict::Welcome) {
        // The refusal that locks the share says so at once: the peer learns that further tries
        // are pointless until the host restarts sharing.
        const bool locked_now = verdict == HelloGate::Verdict::RefusedAndLocked;
        const Json refused = {{"error", locked_now ? kLockedText : std::string_view("bad key")}};
        co_await send_text(ws, json::dump(refused));
        co_return std::unexpected(std::string("bad key"));
    }
    if (slot) slot->busy();  // a welcomed peer keeps its place

    // Welcome. The peer joins the fan-out before the active connection id is read, so a change
    // of it in between arrives as an event after the welcome's own frame.
    auto box = std::make_shared<Outbox>();
    Json welcome = Json::object();
    welcome["hello"] = 1;
    welcome["role"] = ctx->config.role == ShareRole::Operator ? "operator" : "viewer";
    welcome["allowWrites"] = ctx->config.allow_writes;
    box->push(make_frame(welcome));
    if (!peers->add(box)) co_return std::expected<void, std::string>{};
    const Registration registration{peers, box};
    const std::optional<std::string> active = co_await ctx->host->active_connection();
    Json first = Json::object();
    first["event"] = "active-connection";
    first["payload"] = active ? Json(*active) : Json();
    box->push(make_frame(first));
    box->release();
    const ViewerCount counted(ctx->viewers);

    lowest.expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    co_await (peer_reader(ws, *ctx, box) || peer_writer(ws, box) || peer_watch(ws, box));
    co_return std::expected<void, std::string>{};
}


Task<std::expected<void, std::string>> serve_websocket(tcp::socket socket, const std::string& head,
                                                       std::shared_ptr<const ShareContext> ctx, std::shared_ptr<PeerSet> peers,
                                                       ConnectionSlots::Slot* slot) {
    // The head was only peeked, so the handshake below still reads the whole request; the Origin
    // is checked on the peeked copy, which must therefore be complete.
    if (head.find("\r\n\r\n") == std::string::npos || !origin_allowed(head, ctx->config.tls)) {
        co_await write_and_shut(socket, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
                                        "Connection: close\r\n\r\nforbidden");
        co_return std::unexpected(std::string("websocket upgrade failed: refused the request's origin or its size"));
    }
    WsStream ws(beast::tcp_stream(std::move(socket)));
    auto& lowest = beast::get_lowest_layer(ws);

    // Handshake.
    lowest.expires_after(kHandshakeTimeout);
    ws.read_message_max(kMaxShareMessage);
    auto [accept_ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return std::unexpected(fmt::format("websocket upgrade failed: {}", accept_ec.message()));
    co_return co_await run_peer(ws, std::move(ctx), std::move(peers), slot);
}
}  // namespace

std::string event_frame(const HostEvent& event) {
    std::string payload;
    try {
        payload = event.payload_text();
    } catch (...) {
        return {};
    }
    std::string out = "{\"event\":";
    out += json::dump(Json(std::string(event.name())));
    out += ",\"payload\":";
    out += payload;
    out += '}';
    return out;
}

namespace {

// Over TLS the request cannot be peeked: the head is read after the TLS handshake and every byte
// read is handed to the WebSocket handshake.
Task<std::expected<void, std::string>> serve_tls_connection(tcp::socket socket, std::shared_ptr<const ShareContext> ctx,
                                                            std::shared_ptr<PeerSet> peers, ConnectionSlots::Slot* slot) {
    TlsStream stream(beast::tcp_stream(std::move(socket)), *ctx->tls);
    beast::get_lowest_layer(stream).expires_after(kHandshakeTimeout);
    auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hs_ec) co_return std::unexpected(fmt::format("TLS handshake failed: {}", hs_ec.message()));

    std::string received;
    std::array<char, kSniffWindow> chunk{};
    beast::get_lowest_layer(stream).expires_after(kSniffTimeout);
    while (received.find("\r\n\r\n") == std::string::npos && received.size() < kMaxHead) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        received.append(chunk.data(), n);
        if (ec) break;
    }
    const std::string head = to_valid_utf8(std::string_view(received).substr(0, kSniffWindow));
    if (!asks_for_websocket(head)) {
        const std::string answer = http_answer(*ctx, head);
        beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
        co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
        co_return std::expected<void, std::string>{};
    }
    if (head.find("\r\n\r\n") == std::string::npos || !origin_allowed(head, true)) {
        const std::string_view refusal =
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforbidden";
        co_await asio::async_write(stream, asio::buffer(refusal), asio::as_tuple(asio::use_awaitable));
        co_return std::unexpected(std::string("websocket upgrade failed: refused the request's origin or its size"));
    }
    WssStream ws(std::move(stream));
    beast::get_lowest_layer(ws).expires_after(kHandshakeTimeout);
    ws.read_message_max(kMaxShareMessage);
    auto [accept_ec] = co_await ws.async_accept(asio::buffer(received), asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return std::unexpected(fmt::format("websocket upgrade failed: {}", accept_ec.message()));
    co_return co_await run_peer(ws, std::move(ctx), std::move(peers), slot);
}

Task<std::expected<void, std::string>> serve_share_connection(tcp::socket socket, std::shared_ptr<const ShareContext> ctx,
                                                              std::shared_ptr<PeerSet> peers, ConnectionSlots::Slot* slot) {
    if (ctx->tls) co_return co_await serve_tls_connection(std::move(socket), std::move(ctx), std::move(peers), slot);
    const std::string head = co_await sniff_head(socket);
    if (asks_for_websocket(head)) {
        co_return co_await serve_websocket(std::move(socket), head, std::move(ctx), std::move(peers), slot);
    }
    // Plain HTTP: bounded in time, so a client that sends half a request cannot hold the task.
    auto plain = [](tcp::socket& s, std::shared_ptr<const ShareContext> c, std::string h) -> Task<void> {
        if (!c->config.serve_ui || !c->resolver) {
            co_await write_share_http_response(s, 404, "not found", !h.empty());
        } else {
            co_await serve_front_end(s, *c, h);
        }
    };
    co_await run_with_timeout(plain(socket, ctx, head), kHttpTimeout);
    co_return std::expected<void, std::string>{};
}

// An event the share could not hand on is said so on standard error and counted, never lost
// without a trace: a viewer's picture is incomplete from then on.
void log_dropped(const ShareContext& ctx, std::uint64_t events, std::string_view why) {
    if (ctx.dropped_events) ctx.dropped_events->fetch_add(events);
    std::fprintf(stderr, "[wirebench] share: %s\n", std::string(why).c_str());
}

Task<void> fan_out(Broadcast<HostEvent>::Receiver events, std::shared_ptr<PeerSet> peers, std::shared_ptr<const ShareContext> ctx) {
    for (;;) {
        auto received = co_await events.recv();
        if (std::holds_alternative<Closed>(received)) co_return;
        if (const auto* lagged = std::get_if<Lagged>(&received)) {
            log_dropped(*ctx, lagged->missed,
                        fmt::format("dropped {} host events: the share fell behind the host's event bus", lagged->missed));
            continue;
        }
        const HostEvent& event = std::get<HostEvent>(received);
        const std::string text = event_frame(event);
        if (text.empty()) {
            log_dropped(*ctx, 1, fmt::format("dropped the event \"{}\": its payload could not be written", event.name()));
            continue;
        }
        // Written once, shared by every peer's queue.
        const std::size_t dropped = peers->broadcast(std::make_shared<const std::string>(text));
        if (dropped > 0) {
            log_dropped(*ctx, dropped,
                        fmt::format("dropped {} peer(s) with the event \"{}\": more than {} bytes were waiting for them",
                                    dropped, event.name(), kMaxPeerBacklog));
        }
    }
}

Task<void> fan_out_shared(std::shared_ptr<Broadcast<HostEvent>::Receiver> events, std::shared_ptr<PeerSet> peers,
                          std::shared_ptr<const ShareContext> ctx) {
    co_await fan_out(std::move(*events), std::move(peers), std::move(ctx));
}


}  // namespace

Task<void> share_accept_loop(std::shared_ptr<tcp::acceptor> listener, std::shared_ptr<const ShareContext> ctx,
                             std::shared_ptr<Notify> stop_signal, std::shared_ptr<std::atomic<bool>> stop_flag) {
    const Executor ex = ctx->host->executor();
    auto peers = std::make_shared<PeerSet>();
    auto connections = std::make_shared<ConnectionSet>();
    auto events = std::make_shared<Broadcast<HostEvent>::Receiver>(ctx->host->events.subscribe());
    std::function<Task<void>()> fan_body = std::bind(fan_out_shared, events, peers, ctx);
    // A silent client is answered after the sniffing time, so it takes a place while there is
    // room.
    auto slots = ConnectionSlots::create({ctx->host->limits.share_connections, ctx->host->limits.silent_grace,
                                          ctx->host->limits.idle_grace, SilentNewcomers::PlacedWhileRoom});
    TaskHandle fan = TaskHandle::spawn(ex, std::move(fan_body));

    auto next = tcp_accept_step(listener);
    std::function<Task<std::variant<tcp::socket, AcceptStep>>()> accept =
        [next, stop_flag]() -> Task<std::variant<tcp::socket, AcceptStep>> {
        if (stop_flag->load()) co_return AcceptStep::Closed;
        co_return co_await next();
    };
    std::function<void(tcp::socket, std::unique_ptr<ConnectionSlots::Slot>)> start =
        [ctx, peers, connections, ex](tcp::socket socket, std::unique_ptr<ConnectionSlots::Slot> taken) {
            std::shared_ptr<ConnectionSlots::Slot> slot = std::move(taken);
            auto shared_socket = std::make_shared<tcp::socket>(std::move(socket));
            std::function<Task<void>()> serve = [shared_socket, ctx, peers, slot]() -> Task<void> {
                co_await serve_share_connection(std::move(*shared_socket), ctx, peers, slot.get());
            };
            // A connection still short of its welcome gives its place up to a newcomer when all
            // are taken and it has been silent for the silent grace.
            connections->spawn_in(ex, *slot, std::move(serve));
        };
    co_await run_accept_loop<tcp::socket>(slots, stop_signal, std::move(accept), std::move(start));
    boost::system::error_code ignored;
    listener->close(ignored);
    // Stopping the share ends every peer: nobody keeps a way in after the user switched it off.
    peers->stop();
    co_await connections->end_all();
    co_await fan.abort_and_join();
}

}  // namespace wb::host::share
