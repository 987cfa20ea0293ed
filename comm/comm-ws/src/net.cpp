/*
 * Turns a host and port into a connected TCP socket by building a list of endpoints and trying
 * them in turn until one accepts. The blocking lookup runs in a detached task that shares
 * ownership of its result with the awaiting caller, so either of them may end first.
 */
#include "net.hpp"

#include "wirebench/core/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace wb::ws_detail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The result of one name lookup, filled on a blocking worker and awaited here.
struct Lookup {
    std::mutex mutex;
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code error;
    Notify done;
};

Task<void> look_up(std::shared_ptr<Lookup> lookup, std::string host, std::uint16_t port) {
    // The lambda may capture by reference because lookup, host and port are by-value parameters in
    // this coroutine's own frame.
    co_await run_blocking([&] {
        asio::io_context ctx;
        tcp::resolver resolver(ctx);
        boost::system::error_code ec;
        auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), ec);
        std::lock_guard lock(lookup->mutex);
        lookup->error = ec;
        for (const auto& r : results) lookup->endpoints.push_back(r.endpoint());
    });
    lookup->done.notify_one();
}

// The lookup runs in a task of its own so that an abandoned connect does not wait for a slow
// resolver.
Task<std::expected<std::vector<tcp::endpoint>, std::string>> addresses(const std::string& host, std::uint16_t port) {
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
    if (lookup->error) co_return std::unexpected(lookup->error.message());
    if (lookup->endpoints.empty()) co_return std::unexpected(std::string("could not resolve to any address"));
    co_return std::move(lookup->endpoints);
}

}  // namespace

Task<std::expected<tcp::socket, std::string>> tcp_connect(std::string host, std::uint16_t port) {
    auto endpoints = co_await addresses(host, port);
    if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
    auto ex = co_await asio::this_coro::executor;
    // Only a starting value: a successful addresses() yields at least one endpoint, so a failed
    // attempt replaces it.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& ep : *endpoints) {
        tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return std::move(socket);
        // With as_tuple a cancelled connect comes back as an error code, just like a refused one,
        // so cancellation is checked before the next address is tried.
        co_await throw_if_cancelled();
        last = ec;
    }
    co_return std::unexpected(last.message());
}

}  // namespace wb::ws_detail
