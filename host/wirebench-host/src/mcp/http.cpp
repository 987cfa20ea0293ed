// The endpoint's HTTP/1.1 server. Hand-written rather than a general parser: it needs to answer
// a few exact forms, and every size it reads is bounded before it allocates.

#include "mcp/http.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/host/mcp/rpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

namespace wb::host::mcp {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxLingerBytes = 256 * 1024;
constexpr auto kLinger = std::chrono::seconds(1);

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Decimal with at most one leading "+"; none for anything else (a sign alone, "-1", "12a", overflow).
std::optional<std::uint64_t> parse_length(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// A request's head as far as the endpoint reads it.
struct Head {
    std::string method;
    std::string path;
    std::uint64_t length = 0;
    bool bad_length = false;
    bool transfer_encoding = false;
    bool expect = false;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> content_type;
    std::optional<std::string> authorization;
};

void read_header(Head& head, std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto name = trim(line.substr(0, colon));
    const auto value = trim(line.substr(colon + 1));
    if (iequals_ascii(name, "content-length")) {
        auto n = parse_length(value);
        head.bad_length = !n;
        head.length = n.value_or(0);
    } else if (iequals_ascii(name, "transfer-encoding")) {
        head.transfer_encoding = true;
    } else if (iequals_ascii(name, "expect")) {
        head.expect = true;
    } else if (iequals_ascii(name, "host")) {
        head.host = std::string(value);
    } else if (iequals_ascii(name, "origin")) {
        head.origin = std::string(value);
    } else if (iequals_ascii(name, "content-type")) {
        head.content_type = std::string(value);
    } else if (iequals_ascii(name, "authorization")) {
        head.authorization = std::string(value);
    }
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool is_json_media_type(std::string_view value) {
    const auto semicolon = value.find(';');
    return iequals_ascii(trim(value.substr(0, semicolon)), "application/json");
}

// The names a loopback endpoint answers to; a DNS name that resolves here by rebinding is not one.
bool loopback_host(std::string_view host, std::uint16_t port) {
    const auto suffix = fmt::format(":{}", port);
    if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
    const auto name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || iequals_ascii(name, "localhost") || name == "[::1]";
}

enum class Refusal { None, Host, Origin, Token };

Refusal check_access(const Head& head, const HttpPolicy& policy) {
    if (policy.loopback && (!head.host || !loopback_host(*head.host, policy.port))) return Refusal::Host;
    if (head.origin) {
        const bool own = head.host && iequals_ascii(*head.origin, "http://" + *head.host) &&
                         (!policy.loopback || loopback_host(*head.host, policy.port));
        if (!own) return Refusal::Origin;
    }
    if (!policy.token.empty() && head.method != "OPTIONS") {
        constexpr std::string_view kBearer = "Bearer ";
        const std::string_view auth = head.authorization ? std::string_view(*head.authorization) : std::string_view();
        const bool ok = auth.size() > kBearer.size() && iequals_ascii(auth.substr(0, kBearer.size()), kBearer) &&
                        constant_time_equal(trim(auth.substr(kBearer.size())), policy.token);
        if (!ok) return Refusal::Token;
    }
    return Refusal::None;
}

class Connection {
public:
    Connection(tcp::socket socket, ConnectionContext context)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), context_(std::move(context)) {}

    Task<void> run() {
        boost::system::error_code ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
        try {
            co_await (serve() || watchdog());
        } catch (const std::exception&) {
            // A stop cancels both racers at once, which the race reports as several errors;
            // either way the connection is over.
        }
        if (closing_) {
            // Close gracefully: a peer still sending (an oversized body) would otherwise get a
            // reset that can destroy our answer before it reads it.
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
            co_await (drain() || linger());
        }
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    Task<void> drain() {
        std::array<char, 8192> chunk;
        for (std::size_t total = 0; total < kMaxLingerBytes;) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kTuple);
            if (ec || n == 0) co_return;
            total += n;
        }
    }

    Task<void> linger() {
        timer_.expires_after(kLinger);
        co_await timer_.async_wait(kTuple);
    }

    // Ends the race (and with it the connection) once a read or write has waited past its
    // deadline. A deadline earlier than the one the timer waits for wakes it (see set_deadline).
    Task<void> watchdog() {
        for (;;) {
            timer_.expires_at(std::min(deadline_, Clock::now() + context_.policy->idle));
            co_await timer_.async_wait(kTuple);
            if (deadline_ <= Clock::now()) co_return;
        }
    }

    // Appends what the peer sent next; false at the end of the stream or on an error.
    Task<bool> fill() {
        if (start_ > 0 && start_ == buffer_.size()) {
            buffer_.clear();
            start_ = 0;
        } else if (start_ > kMaxHead) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        std::array<char, 8192> chunk;
        set_deadline(request_started_ ? request_deadline_ : Clock::now() + context_.policy->idle);
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kTuple);
        deadline_ = Clock::time_point::max();
        if (ec || n == 0) co_return false;
        if (!request_started_) start_request();
        buffer_.append(chunk.data(), n);
        co_return true;
    }

    void set_deadline(Clock::time_point deadline) {
        deadline_ = deadline;
        if (deadline_ < timer_.expiry()) timer_.cancel();
    }

    // The first byte of a request is in: the rest must follow by one deadline from now. Until
    // it is whole the connection may give its slot up to a newcomer when it falls silent (one
    // that trickles a request in does); once let in it is busy until answered, then idle.
    void start_request() {
        request_started_ = true;
        request_deadline_ = Clock::now() + context_.policy->request_deadline;
        context_.slot->waiting();
    }

    // Between two requests: idle until the next one's first byte (which may be in already).
    void await_request() {
        request_started_ = false;
        if (start_ < buffer_.size()) start_request();
    }

    enum class LineResult { Line, End, TooLong };

    // The next line without its "\n". `limit` bounds the line, `budget` what is left of the head.
    Task<LineResult> line(std::string& out, std::size_t limit) {
        for (;;) {
            const auto nl = buffer_.find('\n', start_);
            if (nl != std::string::npos) {
                if (nl - start_ > limit) co_return LineResult::TooLong;
                out.assign(buffer_, start_, nl - start_);
                start_ = nl + 1;
                co_return LineResult::Line;
            }
            if (buffer_.size() - start_ > limit) co_return LineResult::TooLong;
            const bool more = co_await fill();
            if (!more) co_return LineResult::End;
        }
    }

    Task<bool> read_body(std::string& body, std::uint64_t length) {
        const auto n = static_cast<std::size_t>(length);
        body.reserve(n);
        const auto have = std::min(n, buffer_.size() - start_);
        body.assign(buffer_, start_, have);
        start_ += have;
        while (body.size() < n) {
            const bool more = co_await fill();
            if (!more) co_return false;
            const auto take = std::min(n - body.size(), buffer_.size() - start_);
            body.append(buffer_, start_, take);
            start_ += take;
        }
        co_return true;
    }

    // One response in one gathered write. False when the write failed.
    Task<bool> respond(int status, std::string_view body, bool close, std::string_view extra_headers = {}) {
        closing_ = close;
        const std::string_view type = status == 200 || status == 401 ? "application/json" : "text/plain";
        std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}{}Connection: {}\r\n\r\n",
                                       status, reason(status), type, body.size(), cors_headers_, extra_headers,
                                       close ? "close" : "keep-alive");
        std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body.data(), body.size())};
        co_return co_await write_by_deadline(parts);
    }

    Task<bool> preflight() {
        constexpr std::string_view kHeaders =
            "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type, Authorization, Mcp-Session-Id, Mcp-Protocol-Version\r\n";
        std::string head = fmt::format("HTTP/1.1 204 No Content\r\n{}{}Content-Length: 0\r\nConnection: keep-alive\r\n\r\n",
                                       cors_headers_, kHeaders);
        co_return co_await write_by_deadline(asio::buffer(head));
    }

    // A peer that stops reading must not hold a busy slot: an answer is written within the same
    // time a request may take to arrive.
    template <class Buffers>
    Task<bool> write_by_deadline(const Buffers& buffers) {
        set_deadline(Clock::now() + context_.policy->request_deadline);
        auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
        deadline_ = Clock::time_point::max();
        co_return !ec;
    }

    Task<void> serve() {
        std::string line_text;
        std::string body;
        for (;;) {
            await_request();
            // Request line.
            const LineResult first = co_await line(line_text, kMaxRequestLine);
            if (first == LineResult::End) co_return;
            if (first == LineResult::TooLong) {
                co_await respond(414, "request line too long", true);
                co_return;
            }
            if (!is_valid_utf8(line_text)) co_return;
            Head head;
            {
                std::string_view rest = trim(line_text);
                const auto sp = rest.find_first_of(" \t");
                head.method = std::string(rest.substr(0, sp));
                rest = sp == std::string_view::npos ? std::string_view() : trim(rest.substr(sp));
                head.path = std::string(rest.substr(0, rest.find_first_of(" \t")));
            }
            // Header lines.
            std::size_t head_bytes = line_text.size();
            for (;;) {
                const LineResult r = co_await line(line_text, kMaxHead - std::min(head_bytes, kMaxHead));
                if (r == LineResult::End) co_return;
                if (r == LineResult::TooLong) {
                    co_await respond(431, "request header fields too large", true);
                    co_return;
                }
                if (!is_valid_utf8(line_text)) co_return;
                head_bytes += line_text.size() + 1;
                const auto t = trim(line_text);
                if (t.empty()) break;
                read_header(head, t);
            }
            // Anything that leaves the body's end unknown closes the connection: reading on would
            // take body bytes for the next request.
            if (head.bad_length) {
                co_await respond(400, "bad Content-Length", true);
                co_return;
            }
            if (head.transfer_encoding) {
                co_await respond(411, "Transfer-Encoding is not supported; send the body with Content-Length", true);
                co_return;
            }
            if (head.expect) {
                co_await respond(417, "Expect is not supported; send the body with the request", true);
                co_return;
            }
            if (head.length > kMaxBody) {
                co_await respond(413, "payload too large", true);
                co_return;
            }
            body.clear();
            if (head.length > 0) {
                const bool whole = co_await read_body(body, head.length);
                if (!whole) co_return;
            }
            const bool more = co_await answer(head, std::move(body));
            if (!more) co_return;
            // Answered: the client keeps its place between requests for the idle grace.
            context_.slot->idle();
            body = std::string();
        }
    }

    // Routes one complete request; false when the connection must end.
    Task<bool> answer(const Head& head, std::string body) {
        const HttpPolicy& policy = *context_.policy;
        cors_headers_.clear();
        switch (check_access(head, policy)) {
            case Refusal::None: break;
            case Refusal::Host: co_return co_await respond(403, "forbidden: the Host header does not name this endpoint", false);
            case Refusal::Origin: co_return co_await respond(403, "forbidden: cross-origin request", false);
            case Refusal::Token: {
                const std::string error = json::dump(rpc_error_response(
                    nlohmann::json(), -32001, "unauthorized: send Authorization: Bearer <token> (see the MCP settings)"));
                co_return co_await respond(401, error, false, "WWW-Authenticate: Bearer\r\n");
            }
        }
        // A client let in keeps its slot while its request is served.
        context_.slot->busy();
        // Only the endpoint's own origin is ever named back to a browser.
        if (head.origin) cors_headers_ = fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", *head.origin);
        const std::string_view path = std::string_view(head.path).substr(0, head.path.find('?'));
        if (head.method == "OPTIONS") co_return co_await preflight();
        if (head.method == "POST" && path == "/mcp") {
            if (!head.content_type || !is_json_media_type(*head.content_type)) {
                co_return co_await respond(415, "unsupported media type: POST bodies must be application/json", false);
            }
            context_.clients->fetch_add(1);
            std::optional<std::string> reply;
            try {
                reply = co_await handle_mcp_body(context_.host, std::move(body));
            } catch (...) {
                context_.clients->fetch_sub(1);
                throw;
            }
            context_.clients->fetch_sub(1);
            if (!reply) co_return co_await respond(202, "", false);
            co_return co_await respond(200, *reply, false);
        }
        if (head.method == "GET" && path == "/mcp") co_return co_await respond(405, "method not allowed", false, "Allow: POST, OPTIONS\r\n");
        co_return co_await respond(404, "not found", false);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    ConnectionContext context_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point request_deadline_ = Clock::time_point::max();
    bool request_started_ = false;
    std::string buffer_;
    std::size_t start_ = 0;
    std::string cors_headers_;
    bool closing_ = false;
};

}  // namespace

Task<void> serve_mcp_connection(tcp::socket socket, ConnectionContext context) {
    Connection connection(std::move(socket), std::move(context));
    co_await connection.run();
}

}  // namespace wb::host::mcp
