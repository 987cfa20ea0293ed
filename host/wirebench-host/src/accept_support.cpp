#include "accept_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wb::host {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

Task<bool> pause_unless_stopped(Notify& stop_signal, std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || stop_signal.wait());
    co_return woke.index() == 0;
}

}  // namespace wb::host
