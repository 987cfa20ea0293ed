/*
 * Turns a host and port into connected or listening TCP sockets, and reads port numbers out of
 * JSON settings. connect chains two steps: resolve yields a list of endpoints, and connect_first
 * tries them in order until one accepts. Name lookup blocks, so it runs on a worker that hands its
 * result back through a shared Lookup, while a literal address skips that path. Network failures
 * come back as connection_failed values, bad ports as invalid_setting.
 */
#include "wirebench/comm/tcp_socket.hpp"

#include "wirebench/core/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace wb::tcp_socket {

namespace asio = boost::asio;

namespace {

// The result of one name lookup, filled on a blocking worker and awaited by the connect.
struct Lookup {
    // Held by the worker while it fills error and endpoints, and by resolve while it takes them
    // out.
    std::mutex mutex;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code error;
    Notify done;
};

// Runs detached, so it owns its arguments: the shared Lookup stays alive even if the resolve
// waiting for it goes away first.
Task<void> look_up(std::shared_ptr<Lookup> lookup, std::string host, std::uint16_t port) {
    co_await run_blocking([&] {
        asio::io_context ctx;
        tcp::resolver resolver(ctx);
        boost::system::error_code ec;
        // No flags: every address the system knows, in its order.
        auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), ec);
        std::lock_guard lock(lookup->mutex);
        lookup->error = ec;
        for (const auto& r : results) lookup->endpoints.push_back(r.endpoint());
    });
    lookup->done.notify_one();
}

}  // namespace

Task<CommResult<std::vector<tcp::endpoint>>> resolve(std::string host, std::uint16_t port) {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
        std::vector<tcp::endpoint> one;
        one.emplace_back(literal, port);
        co_return one;
    }
    auto lookup = std::make_shared<Lookup>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, look_up(lookup, host, port), asio::detached);
    co_await lookup->done.wait();
    std::lock_guard lock(lookup->mutex);
    if (lookup->error) co_return fail(CommError::connection_failed(lookup->error.message()));
    if (lookup->endpoints.empty()) co_return fail(CommError::connection_failed("could not resolve to any address"));
    co_return std::move(lookup->endpoints);
}

Task<CommResult<tcp::socket>> connect_first(std::vector<tcp::endpoint> endpoints) {
    auto ex = co_await asio::this_coro::executor;
    // The answer for an empty list, since the loop then sets no other error.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& ep : endpoints) {
        // A new socket for each attempt: the failed one was opened for its endpoint's protocol,
        // and the next may be IPv6 instead of IPv4.
        tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return std::move(socket);
        // as_tuple turns a cancelled connect into an ordinary error code; without this check the
        // loop would carry on with the next endpoint.
        co_await throw_if_cancelled();
        last = ec;
    }
    co_return fail(CommError::connection_failed(last.message()));
}

Task<CommResult<tcp::socket>> connect(std::string host, std::uint16_t port) {
    auto endpoints = co_await resolve(std::move(host), port);
    if (!endpoints) co_return fail(std::move(endpoints.error()));
    co_return co_await connect_first(std::move(*endpoints));
}

// Each step runs only while ec is clear, so the first failure is the one reported. With port 0 the
// system picks a free port.
CommResult<tcp::acceptor> listen(const Executor& executor, std::uint16_t port) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    // Every IPv4 interface, whatever a connection's settings give as its hostname.
    tcp::endpoint where(asio::ip::address_v4::any(), port);
    acceptor.open(where.protocol(), ec);
    // Has to come before bind, so that a port with old connections still in TIME_WAIT can be bound
    // again.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(where, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (ec) return fail(CommError::connection_failed(ec.message()));
    return acceptor;
}

// The caller must pass an integer. Unsigned values are read first because 18446744073709551615
// would become -1 in the signed read and be reported as such.
CommResult<std::uint16_t> port_number(const nlohmann::json& integer) {
    if (integer.is_number_unsigned()) {
        auto u = integer.get<std::uint64_t>();
        if (u > 65535) return fail(CommError::invalid_setting(fmt::format("'port' out of range: {}", u)));
        return static_cast<std::uint16_t>(u);
    }
    auto i = integer.get<std::int64_t>();
    if (i < 0 || i > 65535) return fail(CommError::invalid_setting(fmt::format("'port' out of range: {}", i)));
    return static_cast<std::uint16_t>(i);
}

// A missing port, settings that are no object, the string "502" and the float 502.0 all give the
// same error; integers alone reach the range check.
CommResult<std::uint16_t> port_setting(const nlohmann::json& settings) {
    const nlohmann::json* v = nullptr;
    if (settings.is_object()) {
        auto it = settings.find("port");
        if (it != settings.end()) v = &*it;
    }
    if (!v || !v->is_number_integer()) return fail(CommError::invalid_setting("'port' is required"));
    return port_number(*v);
}

void send_without_delay(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

// If the peer is already gone, remote_endpoint returns a default endpoint, so the text shows the
// zero address and port 0 instead of an exception being thrown.
std::string peer_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    IpEndpoint ip;
    ip.address = peer.address();
    ip.port = peer.port();
    return to_string(Endpoint(ip));
}

}  // namespace wb::tcp_socket
