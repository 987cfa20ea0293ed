// The WebSocket link over Boost.Beast.
//
// Beast's read operation cannot be cancelled without failing the whole WebSocket stream, yet a
// reply deadline abandons reads all the time and the link must stay usable and lose nothing.
// So Beast's operations are never cancelled: each runs as a task of its own on the link's strand
// and deposits its result, and the caller only waits for that deposit. Beast reads the
// connection through `Pipe`, whose reads are gated: they touch the socket only while a caller is
// waiting for a message. When the caller gives up, the gate closes, the socket read under way is
// cancelled (which takes nothing from the socket or the TLS session) and the Beast read parks
// until the next caller comes. Writes meanwhile go out normally; a write whose caller gave up
// still finishes, so no half message is ever left on the wire.

#include "inner.hpp"

#include "wirebench/core/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace wb::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Writes larger than this go out from the caller's buffers as they are; smaller pieces are
// gathered first so that a frame header and its payload leave in one piece (one TLS record).
constexpr std::size_t kGatherLimit = 64 * 1024;

IoResult aborted() {
    IoResult r;
    r.ec = asio::error::operation_aborted;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Pipe: the Asio stream that Beast reads and writes.

struct PipeState {
    explicit PipeState(std::unique_ptr<RawStream> r) : raw(std::move(r)), strand(asio::make_strand(raw->get_executor())) {}

    std::unique_ptr<RawStream> raw;
    Executor strand;
    // The rest is used on the strand only.
    bool gated = false;        // after the handshake: reads wait for the gate
    bool gate_open = false;    // a caller waits for a message
    bool stopped = false;      // the link is gone
    bool raw_reading = false;  // a read of the raw stream is under way
    Notify gate_changed;
    asio::cancellation_signal cancel_read;
    std::vector<std::uint8_t> gathered;  // one write at a time: Beast serialises its writes
};

Task<IoResult> pipe_read(std::shared_ptr<PipeState> st, asio::mutable_buffer b) {
    std::span<std::uint8_t> into(static_cast<std::uint8_t*>(b.data()), b.size());
    if (into.empty()) {
        IoResult nothing;
        co_return nothing;
    }
    // The handshakes read straight through; the caller's cancellation reaches the socket.
    if (!st->gated) co_return co_await st->raw->read_some(into);
    for (;;) {
        while (!st->stopped && !st->gate_open) co_await st->gate_changed.wait();
        if (st->stopped) co_return aborted();
        st->raw_reading = true;
        auto bound = asio::bind_cancellation_slot(st->cancel_read.slot(), kTuple);
        auto [error, got] = co_await asio::co_spawn(st->strand, st->raw->read_some(into), bound);
        st->raw_reading = false;
        if (error && !is_cancellation(error)) {
            IoResult failed;
            failed.ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
            co_return failed;
        }
        const bool cancelled = error || got.ec == asio::error::operation_aborted;
        if (!cancelled) co_return got;
        if (st->stopped) co_return aborted();
        // The waiting caller left: nothing was taken, so park until the next one comes.
    }
}

Task<IoResult> pipe_write(std::shared_ptr<PipeState> st, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        IoResult nothing;
        co_return nothing;
    }
    // A cancellation that falls between two pieces of a Beast write would be lost; the stopped
    // flag catches the next piece.
    if (st->stopped) co_return aborted();
    co_return co_await st->raw->write_some(bytes);
}

// Runs `op` and completes `handler` with its result the way an Asio operation does. `op` runs on
// the handler's own executor, so the handler's cancellation reaches it without crossing
// executors (Asio's co_spawn forwards a cancellation to another executor unsafely).
template <class Handler>
void launch(const Executor& fallback, Task<IoResult> op, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Executor ex = asio::get_associated_executor(handler, fallback);
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto done = [handler = std::move(handler), work](std::exception_ptr e, IoResult r) mutable {
        if (e) {
            r.count = 0;
            r.ec = is_cancellation(e) ? ErrorCode(asio::error::operation_aborted)
                                      : boost::system::errc::make_error_code(boost::system::errc::io_error);
        }
        asio::dispatch(work, [handler = std::move(handler), r]() mutable { std::move(handler)(r.ec, r.count); });
    };
    asio::co_spawn(ex, std::move(op), asio::bind_cancellation_slot(slot, std::move(done)));
}

class Pipe {
public:
    using executor_type = Executor;

    explicit Pipe(std::shared_ptr<PipeState> st) : st_(std::move(st)) {}

    executor_type get_executor() const noexcept { return st_->strand; }
    PipeState& state() const { return *st_; }

    template <class MutableBuffers, class ReadHandler>
    auto async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            if (asio::mutable_buffer(*it).size() > 0) {
                first = *it;
                break;
            }
        }
        return asio::async_initiate<ReadHandler, void(ErrorCode, std::size_t)>(
            [](auto h, std::shared_ptr<PipeState> st, asio::mutable_buffer b) {
                Executor strand = st->strand;
                launch(strand, pipe_read(std::move(st), b), std::move(h));
            },
            handler, st_, first);
    }

    template <class ConstBuffers, class WriteHandler>
    auto async_write_some(const ConstBuffers& buffers, WriteHandler&& handler) {
        std::span<const std::uint8_t> bytes = gather(buffers);
        return asio::async_initiate<WriteHandler, void(ErrorCode, std::size_t)>(
            [](auto h, std::shared_ptr<PipeState> st, std::span<const std::uint8_t> b) {
                Executor strand = st->strand;
                launch(strand, pipe_write(std::move(st), b), std::move(h));
            },
            handler, st_, bytes);
    }

private:
    template <class ConstBuffers>
    std::span<const std::uint8_t> gather(const ConstBuffers& buffers) {
        auto it = asio::buffer_sequence_begin(buffers);
        auto end = asio::buffer_sequence_end(buffers);
        while (it != end && asio::const_buffer(*it).size() == 0) ++it;
        if (it == end) return {};
        asio::const_buffer first = *it;
        auto next = it;
        ++next;
        if (next == end || first.size() >= kGatherLimit)
            return {static_cast<const std::uint8_t*>(first.data()), first.size()};
        auto& out = st_->gathered;
        out.clear();
        for (; it != end && out.size() < kGatherLimit; ++it) {
            asio::const_buffer b = *it;
            std::size_t take = std::min(b.size(), kGatherLimit - out.size());
            auto p = static_cast<const std::uint8_t*>(b.data());
            out.insert(out.end(), p, p + take);
        }
        return out;
    }

    std::shared_ptr<PipeState> st_;
};

// Beast closes a connection through these after the close handshake. The peer learns that
// nothing more comes; the connection itself goes when the link is destroyed.
template <class TeardownHandler>
void async_teardown(beast::role_type, Pipe& pipe, TeardownHandler&& handler) {
    pipe.state().raw->shutdown_send();
    asio::post(pipe.get_executor(), beast::bind_front_handler(std::forward<TeardownHandler>(handler), ErrorCode{}));
}

// Beast ends a connection through this on its own timeouts, which are not used here.
void beast_close_socket(Pipe& pipe) { pipe.state().raw->close(); }

// ---------------------------------------------------------------------------------------------
// Descriptions of failures.

bool is_beast_error(const ErrorCode& ec) {
    static const auto& ws_category = make_error_code(websocket::error::closed).category();
    static const auto& http_category = make_error_code(http::error::end_of_stream).category();
    static const auto& beast_category = make_error_code(beast::error::timeout).category();
    return ec.category() == ws_category || ec.category() == http_category || ec.category() == beast_category;
}

bool is_end_of_stream(const ErrorCode& ec) {
    return ec == asio::error::eof || ec == http::error::end_of_stream || ec == http::error::partial_message;
}

bool is_binary_byte(std::uint8_t b) { return (b < 0x20 && b != '\r' && b != '\n' && b != '\t') || b == 0x7f; }

// A server that answered the opening request with something else than 101.
std::string http_refusal(unsigned status, std::string_view reason) {
    return fmt::format("HTTP error: {} {}", status, reason);
}

// The text of a failure of the open link.
std::string link_failure_text(const ErrorCode& ec, const RawStream& raw) {
    if (is_end_of_stream(ec)) return "WebSocket protocol error: Connection reset without closing handshake";
    if (is_beast_error(ec)) return "WebSocket protocol error: " + ec.message();
    return "IO error: " + raw.describe(ec);
}

// A failure of an opening handshake.
std::string handshake_failure(const ErrorCode& ec, const RawStream& raw) {
    if (is_end_of_stream(ec)) return "WebSocket protocol error: Handshake not finished: the connection was closed";
    if (is_beast_error(ec)) return "WebSocket protocol error: Handshake failed: " + ec.message();
    return "IO error: " + raw.describe(ec);
}

// ---------------------------------------------------------------------------------------------
// The link.

// What one Beast read deposited.
struct Arrival {
    ErrorCode ec;
    std::size_t count = 0;
    bool message_done = false;
};

// The link's shared state. Beast's stream is used on the strand only: its reads and writes run
// there as tasks of their own, and the caller waits for their results.
struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(std::shared_ptr<PipeState> p) : pipe(p), ws(Pipe(p)) {}

    std::shared_ptr<PipeState> pipe;
    websocket::stream<Pipe> ws;
    AsyncMutex lock;  // held for the whole of a read or a write

    // Payload bytes received but not yet delivered.
    std::mutex pending_mutex;
    std::vector<std::uint8_t> pending;
    std::size_t pending_at = 0;

    // The Beast read and its result, shared between the strand and the reading caller.
    std::mutex state_mutex;
    bool reading = false;  // a Beast read is under way (possibly parked at the gate)
    std::optional<Arrival> arrival;
    Notify arrived;
    std::vector<std::uint8_t> chunk;  // written by the Beast read while `reading`
    bool message_has_bytes = false;   // readers only: the current message delivered bytes

    std::size_t take_pending(std::span<std::uint8_t> buf) {
        std::lock_guard guard(pending_mutex);
        std::size_t n = std::min(buf.size(), pending.size() - pending_at);
        if (n == 0) return 0;
        std::memcpy(buf.data(), pending.data() + pending_at, n);
        pending_at += n;
        if (pending_at == pending.size()) {
            pending.clear();
            pending_at = 0;
        }
        return n;
    }

    void keep_pending(std::span<const std::uint8_t> rest) {
        if (rest.empty()) return;
        std::lock_guard guard(pending_mutex);
        pending.insert(pending.end(), rest.begin(), rest.end());
    }

    // Starts a Beast read unless one is under way or its result waits.
    void ensure_read();

    std::optional<Arrival> take_arrival() {
        std::lock_guard guard(state_mutex);
        return std::exchange(arrival, std::nullopt);
    }

    bool has_arrival() {
        std::lock_guard guard(state_mutex);
        return arrival.has_value();
    }

    // Runs a Beast operation as a task on the strand, where stop() can end it.
    void spawn(Task<void> task) {
        asio::post(pipe->strand, [self = shared_from_this(), task = std::move(task)]() mutable {
            if (self->pipe->stopped) return;
            std::erase_if(self->tasks, [](const auto& w) { return w.expired(); });
            auto signal = std::make_shared<asio::cancellation_signal>();
            self->tasks.push_back(signal);
            auto slot = signal->slot();
            asio::co_spawn(self->pipe->strand, std::move(task),
                           asio::bind_cancellation_slot(slot, [signal](std::exception_ptr) {}));
        });
    }

    // On the strand, when the link is destroyed: ends every Beast operation and the connection,
    // also where the peer stopped reading and a write would wait for ever.
    void stop() {
        pipe->stopped = true;
        pipe->gate_changed.notify_one();
        if (pipe->raw_reading) pipe->cancel_read.emit(asio::cancellation_type::terminal);
        for (auto& w : tasks) {
            if (auto signal = w.lock()) signal->emit(asio::cancellation_type::terminal);
        }
        pipe->raw->close();
    }

    std::vector<std::weak_ptr<asio::cancellation_signal>> tasks;  // strand only
};

Task<void> background_read(std::shared_ptr<Conn> c) {
    auto [ec, n] = co_await c->ws.async_read_some(asio::buffer(c->chunk), kTuple);
    Arrival got;
    got.ec = ec;
    got.count = n;
    got.message_done = !ec && c->ws.is_message_done();
    {
        std::lock_guard guard(c->state_mutex);
        c->reading = false;
        c->arrival = got;
    }
    c->arrived.notify_one();
}

void Conn::ensure_read() {
    std::lock_guard guard(state_mutex);
    if (reading || arrival) return;
    reading = true;
    spawn(background_read(shared_from_this()));
}

// Opens the gate while a caller waits for a message; closing it cancels the socket read under
// way. Both happen on the strand, in the order the callers asked.
class GateOpen {
public:
    explicit GateOpen(std::shared_ptr<PipeState> p) : p_(std::move(p)) {
        asio::post(p_->strand, [p = p_] {
            p->gate_open = true;
            p->gate_changed.notify_one();
        });
    }
    ~GateOpen() {
        asio::post(p_->strand, [p = p_] {
            p->gate_open = false;
            if (p->raw_reading) p->cancel_read.emit(asio::cancellation_type::terminal);
        });
    }
    GateOpen(const GateOpen&) = delete;
    GateOpen& operator=(const GateOpen&) = delete;

private:
    std::shared_ptr<PipeState> p_;
};

// One write, run on the strand; it finishes even when its caller stops waiting.
struct WriteJob {
    std::vector<std::uint8_t> bytes;
    std::mutex mutex;
    std::optional<ErrorCode> result;
    Notify done;
};

Task<void> write_message(std::shared_ptr<Conn> c, std::shared_ptr<WriteJob> job) {
    auto [ec, n] = co_await c->ws.async_write(asio::buffer(job->bytes), kTuple);
    {
        std::lock_guard guard(job->mutex);
        job->result = ec;
    }
    job->done.notify_one();
}

class WsComm final : public Comm {
public:
    WsComm(std::shared_ptr<Conn> conn, CommLogPtr log)
        : conn_(std::move(conn)), open_(std::make_shared<std::atomic<bool>>(true)), log_(std::move(log)) {}

    ~WsComm() override {
        // A parked read holds the connection; stopping it on the strand lets everything go.
        auto conn = conn_;
        asio::post(conn->pipe->strand, [conn] { conn->stop(); });
    }

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        if (!open_->load() || buf.empty()) co_return 0;
        // Bytes left over from a message never wait for the stream.
        if (std::size_t n = conn_->take_pending(buf)) co_return n;
        auto guard = conn_->lock.try_lock();
        if (!guard) guard.emplace(co_await conn_->lock.lock());
        if (!open_->load()) co_return 0;
        if (std::size_t n = conn_->take_pending(buf)) co_return n;
        for (;;) {
            {
                GateOpen gate(conn_->pipe);
                conn_->ensure_read();
                while (!conn_->has_arrival()) co_await conn_->arrived.wait();
            }
            // A caller that is being cancelled leaves the arrival for the next read.
            co_await throw_if_cancelled();
            Arrival got = *conn_->take_arrival();
            if (got.ec == websocket::error::closed) {
                open_->store(false);
                co_return 0;
            }
            if (got.ec) co_return fail(link_failure(log_, *open_, link_failure_text(got.ec, *conn_->pipe->raw)));
            if (got.count == 0) {
                const bool empty_message = got.message_done && !conn_->message_has_bytes;
                if (got.message_done) conn_->message_has_bytes = false;
                if (empty_message) co_return 0;
                continue;
            }
            conn_->message_has_bytes = !got.message_done;
            std::size_t n = std::min(buf.size(), got.count);
            std::memcpy(buf.data(), conn_->chunk.data(), n);
            conn_->keep_pending(std::span<const std::uint8_t>(conn_->chunk.data() + n, got.count - n));
            co_return n;
        }
    }

    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        if (!open_->load()) co_return fail(link_closed());
        auto guard = conn_->lock.try_lock();
        if (!guard) guard.emplace(co_await conn_->lock.lock());
        if (!open_->load()) co_return fail(link_closed());
        auto job = std::make_shared<WriteJob>();
        job->bytes.assign(bytes.begin(), bytes.end());
        conn_->spawn(write_message(conn_, job));
        std::optional<ErrorCode> result;
        for (;;) {
            {
                std::lock_guard lock(job->mutex);
                result = job->result;
            }
            if (result) break;
            co_await job->done.wait();
        }
        if (!*result) co_return CommResult<void>{};
        co_await throw_if_cancelled();
        co_return fail(link_failure(log_, *open_, link_failure_text(*result, *conn_->pipe->raw)));
    }

    bool is_connected() const override { return open_->load(); }
    void close() override { open_->store(false); }

private:
    std::shared_ptr<Conn> conn_;
    std::shared_ptr<std::atomic<bool>> open_;
    CommLogPtr log_;
};

CommPtr make_link(std::shared_ptr<Conn> conn, CommLogPtr log) {
    conn->pipe->gated = true;
    conn->ws.binary(true);
    conn->ws.auto_fragment(false);
    conn->ws.write_buffer_bytes(16 * 1024);
    conn->chunk.resize(kReadChunk);
    return std::make_unique<WsComm>(std::move(conn), std::move(log));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handshakes.

Task<std::expected<CommPtr, std::string>> client_handshake(std::unique_ptr<RawStream> raw, ClientRequest request,
                                                          CommLogPtr log) {
    auto pipe = std::make_shared<PipeState>(std::move(raw));
    auto conn = std::make_shared<Conn>(pipe);
    std::optional<std::string> asked = request.subprotocol;
    auto decorate = [asked](websocket::request_type& req) {
        if (asked) req.set(http::field::sec_websocket_protocol, *asked);
    };
    conn->ws.set_option(websocket::stream_base::decorator(std::move(decorate)));

    websocket::response_type res;
    auto [ec] = co_await conn->ws.async_handshake(res, request.host, request.target, kTuple);
    if (ec) {
        co_await throw_if_cancelled();
        if (ec == websocket::error::upgrade_declined)
            co_return std::unexpected(http_refusal(res.result_int(), res.reason()));
        co_return std::unexpected(handshake_failure(ec, *pipe->raw));
    }
    std::optional<std::string> answered;
    if (auto it = res.find(http::field::sec_websocket_protocol); it != res.end()) answered = std::string(it->value());
    if (auto bad = subprotocol_failure(asked, answered)) co_return std::unexpected(std::move(*bad));
    co_return make_link(std::move(conn), std::move(log));
}

Task<std::expected<CommPtr, std::string>> server_handshake(std::unique_ptr<RawStream> raw, CommLogPtr log) {
    auto pipe = std::make_shared<PipeState>(std::move(raw));
    auto conn = std::make_shared<Conn>(pipe);

    // The request is read here first, to see the offered subprotocols before Beast answers.
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeader));
    std::string head;
    std::size_t parsed = 0;
    std::array<std::uint8_t, 2048> piece{};
    while (!parser.is_header_done()) {
        auto got = co_await pipe->raw->read_some(piece);
        if (got.ec) {
            co_await throw_if_cancelled();
            co_return std::unexpected(handshake_failure(got.ec, *pipe->raw));
        }
        // A request head is text: a TLS hello or other binary is refused at once instead of being
        // waited on until the head is complete.
        auto arrived = std::span<const std::uint8_t>(piece.data(), got.count);
        if (std::any_of(arrived.begin(), arrived.end(), is_binary_byte))
            co_return std::unexpected(std::string("WebSocket protocol error: Handshake failed: the request is not HTTP"));
        head.append(reinterpret_cast<const char*>(piece.data()), got.count);
        ErrorCode pec;
        parsed += parser.put(asio::buffer(head.data() + parsed, head.size() - parsed), pec);
        if (pec && pec != http::error::need_more) co_return std::unexpected(handshake_failure(pec, *pipe->raw));
    }
    if (parsed != head.size() || !parser.is_done())
        co_return std::unexpected(
            std::string("WebSocket protocol error: Handshake failed: data after the request"));

    std::optional<std::string> echo;
    const auto& req = parser.get();
    if (auto it = req.find(http::field::sec_websocket_protocol); it != req.end()) echo = echo_subprotocol(it->value());
    auto decorate = [echo](websocket::response_type& res) {
        if (echo) res.set(http::field::sec_websocket_protocol, *echo);
    };
    conn->ws.set_option(websocket::stream_base::decorator(std::move(decorate)));

    auto [ec] = co_await conn->ws.async_accept(req, kTuple);
    if (ec) {
        co_await throw_if_cancelled();
        co_return std::unexpected(handshake_failure(ec, *pipe->raw));
    }
    co_return make_link(std::move(conn), std::move(log));
}

}  // namespace wb::ws_detail
