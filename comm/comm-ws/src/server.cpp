/*
 * Listens for WebSocket clients and hands out those whose TLS and WebSocket handshakes have
 * succeeded. accept() takes connections off the listen queue and starts a task for each; the task
 * puts its finished link in a shared queue and wakes accept(), which returns it. New connections
 * are therefore taken only while someone awaits accept(). The shared state has its own reference
 * count, because a handshake task may outlive the listener.
 */
#include "wirebench/comm/ws.hpp"

#include "inner.hpp"
#include "raw_stream.hpp"

#include "wirebench/comm/tcp_socket.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/tls/settings.hpp"
#include "wirebench/tls/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <functional>
#include <variant>
#include <mutex>
#include <vector>

namespace wb {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

// Clients taken from the listen queue and not yet handed out (in their handshakes or done): more
// wait in the system's listen queue.
constexpr std::size_t kMaxTakenClients = 64;

// A client that finished its handshakes.
struct Ready {
    CommPtr link;
    std::string peer;
};

// What the listener and the clients' handshake tasks share.
struct Shared {
    // Guards ready, in_handshake and closed.
    std::mutex mutex;
    std::deque<Ready> ready;
    std::size_t in_handshake = 0;
    bool closed = false;  // the listener is gone: finished clients are dropped
    Notify changed;       // a client finished its handshakes, or failed them
};

Task<std::expected<CommPtr, std::string>> handshakes(std::shared_ptr<tcp::socket> holder, tls::ServerConfigPtr tls,
                                                     CommLogPtr log) {
    // The socket is moved out of the holder, so a holder serves for one call only.
    tcp::socket socket = std::move(*holder);
    tcp_socket::send_without_delay(socket);
    // A null config means plain ws. With one, the TLS handshake has to succeed before the
    // WebSocket request is read through it.
    if (!tls) co_return co_await ws_detail::server_handshake(ws_detail::make_tcp_stream(std::move(socket)), log);
    auto stream = co_await tls::TlsStream::accept(std::move(socket), tls);
    if (!stream) co_return std::unexpected("TLS: " + tls::tls_link_error_text(stream.error()));
    co_return co_await ws_detail::server_handshake(ws_detail::make_tls_stream(std::move(*stream)), log);
}

// One client's handshakes, in a task of its own so that a slow client holds up nobody else.
Task<void> serve_handshakes(std::shared_ptr<Shared> shared, std::shared_ptr<tcp::socket> holder,
                            tls::ServerConfigPtr tls, CommLogPtr log, std::string peer,
                            std::chrono::steady_clock::time_point deadline) {
    // Counted out however the task ends, cancellation included.
    struct Ended {
        Shared& s;
        ~Ended() {
            {
                // The lock is released before the notification, so a woken accept() does not run
                // into it.
                std::lock_guard lock(s.mutex);
                --s.in_handshake;
            }
            s.changed.notify_one();
        }
    } ended{*shared};

    // The time is counted from when the client was taken, not from when this task first runs. A
    // task that starts after its deadline would get a negative time, which is raised to zero.
    auto left = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
    if (left < Duration::zero()) left = Duration::zero();
    auto done = co_await with_timeout(handshakes(std::move(holder), std::move(tls), log), left);
    if (!done) {
        comm_log(log, CommLogLevel::Refused,
                 fmt::format("WebSocket client {} dropped: no handshake within {} s", peer, kWsHandshakeTimeout.count()));
        co_return;
    }
    // The outer result tells whether the time ran out, the inner one whether the handshakes
    // succeeded.
    if (!*done) {
        comm_log(log, CommLogLevel::Refused, fmt::format("WebSocket client {} refused: {}", peer, done->error()));
        co_return;
    }
    Ready r;
    r.link = std::move(**done);
    r.peer = std::move(peer);
    // Declared after `ended`, this lock is released before Ended's destructor locks the same
    // mutex; the other order would deadlock. The link is also queued before the count drops, so
    // the client is visible to next() throughout. After close of the listener, r is simply
    // destroyed, once the lock is gone.
    std::lock_guard lock(shared->mutex);
    if (!shared->closed) shared->ready.push_back(std::move(r));
}

}  // namespace

struct CommWsServerConnector::Impl {
    Impl(tcp::acceptor a, CommLogPtr l, tls::ServerConfigPtr t)
        : acceptor(std::move(a)), log(std::move(l)), tls(std::move(t)), shared(std::make_shared<Shared>()) {}

    // Setting closed before the tasks are cancelled keeps a task that is just finishing from
    // queueing a link nobody would collect. The queued links are swapped out so that they are
    // destroyed outside the lock.
    ~Impl() {
        std::deque<Ready> dropped;
        {
            std::lock_guard lock(shared->mutex);
            shared->closed = true;
            dropped.swap(shared->ready);
        }
        for (auto& t : tasks) t.cancel();
    }

    // Takes a client off the listen queue and starts its handshakes.
    void start(tcp::socket socket, const Executor& ex) {
        // Drops the handles of finished tasks, which would otherwise pile up over the listener's
        // life.
        std::erase_if(tasks, [](const TaskHandle& t) { return t.finished(); });
        // Read before the socket is moved away, as the text is still needed for log lines after
        // the connection has failed.
        std::string peer = tcp_socket::peer_text(socket);
        auto deadline = std::chrono::steady_clock::now() + kWsHandshakeTimeout;
        // std::function needs a copyable callable and a socket can only be moved, so the lambda
        // captures a shared pointer to it.
        auto holder = std::make_shared<tcp::socket>(std::move(socket));
        {
            std::lock_guard lock(shared->mutex);
            // Counted before the task is spawned, since the task may run on another thread and
            // count itself out at once.
            ++shared->in_handshake;
        }
        std::function<Task<void>()> body = [s = shared, holder, t = tls, l = log, peer, deadline] {
            return serve_handshakes(s, holder, t, l, peer, deadline);
        };
        tasks.push_back(TaskHandle::spawn(ex, std::move(body)));
    }

    // A client ready to be handed out, else how many clients are taken.
    std::variant<Ready, std::size_t> next() {
        std::lock_guard lock(shared->mutex);
        // With nothing ready, the clients in their handshakes are all that are taken, so this
        // count alone can be held against the limit.
        if (shared->ready.empty()) return shared->in_handshake;
        Ready r = std::move(shared->ready.front());
        // Clients leave in the order they finished their handshakes, not the order they connected.
        shared->ready.pop_front();
        return r;
    }

    tcp::acceptor acceptor;
    CommLogPtr log;
    tls::ServerConfigPtr tls;
    std::shared_ptr<Shared> shared;
    std::vector<TaskHandle> tasks;
    // Only a flag, as a link's close: the acceptor may be busy in another thread's accept.
    std::atomic<bool> open{true};
};

nlohmann::json CommWsServerFactory::default_settings(std::string_view) const {
    nlohmann::json out = nlohmann::json::object();
    out["hostname"] = "0.0.0.0";
    out["port"] = 502;
    return out;
}

CommResult<CommConnectorPtr> CommWsServerFactory::create_connector(const nlohmann::json&, CommLogPtr log) const {
    log.reset();
    return fail(CommError::other("WsServer has no client connector; it is opened with listen"));
}

Task<CommResult<CommListenerPtr>> CommWsServerFactory::listen(nlohmann::json settings, CommLogPtr log) const {
    auto port = tcp_socket::port_setting(settings);
    if (!port) co_return fail(std::move(port.error()));
    auto bound = co_await CommWsServerConnector::bind(std::move(settings), *port, std::move(log));
    if (!bound) co_return fail(std::move(bound.error()));
    co_return CommListenerPtr(std::move(*bound));
}

const CommWsServerFactory& ws_server_factory() {
    static const CommWsServerFactory factory;
    return factory;
}

CommWsServerConnector::CommWsServerConnector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
CommWsServerConnector::~CommWsServerConnector() = default;

Task<CommResult<std::unique_ptr<CommWsServerConnector>>> CommWsServerConnector::bind(nlohmann::json settings,
                                                                                    std::uint16_t port,
                                                                                    CommLogPtr log) {
    tls::ServerConfigPtr config;
    const bool use_tls = setting_bool(settings, "tls").value_or(false);
    // The TLS setup comes before the port is opened, so bad TLS settings fail without a listening
    // socket. Without TLS, config stays null, which handshakes() takes as plain ws.
    if (use_tls) {
        // Reading the files, or making the identity the first time, blocks.
        auto server = co_await run_blocking([&] { return tls::server_tls_from_settings(settings); });
        if (!server) co_return fail(CommError::invalid_setting("TLS: " + tls::tls_link_error_text(server.error())));
        comm_log(log, CommLogLevel::Info,
                 fmt::format("WebSocket Server TLS certificate fingerprint {}", server->fingerprint));
        config = server->config;
    }

    const Executor ex = co_await asio::this_coro::executor;
    auto acceptor = tcp_socket::listen(ex, port);
    if (!acceptor) co_return fail(std::move(acceptor.error()));

    comm_log(log, CommLogLevel::Info, fmt::format("WebSocket Server listening on :{}{}", port, use_tls ? " (wss)" : ""));
    auto impl = std::make_unique<Impl>(std::move(*acceptor), std::move(log), std::move(config));
    co_return std::make_unique<CommWsServerConnector>(std::move(impl));
}

Task<CommResult<CommPtr>> CommWsServerConnector::accept() {
    Impl& im = *impl_;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // Clients still in their handshakes are dropped with the listener.
        if (!im.open.load()) co_return fail(CommError::io("listener closed"));
        auto next = im.next();
        if (auto* ready = std::get_if<Ready>(&next)) {
            comm_log(im.log, CommLogLevel::Info, fmt::format("WebSocket client connected: {}", ready->peer));
            co_return std::move(ready->link);
        }
        // With 63 clients in handshakes one more is taken; at 64 accept() only waits for one of
        // them to end, then looks again.
        if (std::get<std::size_t>(next) >= kMaxTakenClients) {
            co_await im.shared->changed.wait();
            continue;
        }
        // A new client, or one that finished its handshakes, whichever comes first. A cancelled
        // accept leaves the connection in the listen queue.
        auto [order, accept_ec, socket, wait_error] =
            co_await asio::experimental::make_parallel_group(
                im.acceptor.async_accept(asio::deferred),
                asio::co_spawn(ex, im.shared->changed.wait(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)wait_error;
        // Looked at before the order of completion: a connection accepted just as a handshake
        // finished must still be started, or it would be lost.
        if (!accept_ec) {
            im.start(std::move(socket), ex);
            continue;
        }
        co_await throw_if_cancelled();
        // If the accept did not finish first, its error only reflects being cancelled by the
        // group, and the loop goes back to collect the finished client.
        if (order[0] == 0 && accept_ec != asio::error::operation_aborted)
            co_return fail(CommError::io(accept_ec.message()));
    }
}

// accept() reads this flag at the top of each pass; the acceptor itself goes with Impl.
void CommWsServerConnector::close() { impl_->open.store(false); }

std::uint16_t CommWsServerConnector::port() const {
    boost::system::error_code ec;
    // On an error the endpoint is a default one, so the result is 0.
    return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace wb
