#include "session/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace wb::host {

Task<bool> race_signal_void(Notify& signal, Task<void> op) {
    auto ex = co_await asio::this_coro::executor;
    auto [order, op_error, signal_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         asio::co_spawn(ex, signal.wait(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    // A wait that completed took the permit, even when the group had already asked it to stop:
    // the signal counts, or it would be lost.
    if (!signal_error) co_return true;
    if (op_error) std::rethrow_exception(op_error);
    co_return false;
}

}  // namespace wb::host
