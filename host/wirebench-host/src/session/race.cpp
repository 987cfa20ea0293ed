#include "session/race.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace wb::host {

Task<bool> race_signal_void(Notify& signal, Task<void> op) {
    auto ex = co_await asio::this_coro::executor;
    // The wait is an Asio operation of its own: the wait the race cancels completes with an error
    // code, no coroutine frame behind it and nothing thrown.
    auto [order, ended, signal_ec] =
        co_await asio::experimental::make_parallel_group(launch(ex, std::move(op))(asio::deferred),
                                                         signal.async_wait(ex, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    // A wait that completed took the permit, even when the group had already asked it to stop:
    // the signal counts, or it would be lost.
    if (!signal_ec) co_return true;
    if (ended.error) std::rethrow_exception(ended.error);
    co_return false;
}

}  // namespace wb::host
