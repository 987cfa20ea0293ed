#include "tcp_comm.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace wb::tcp_detail {

namespace asio = boost::asio;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

TcpComm::TcpComm(tcp::socket socket, CommLogPtr log)
    : stream_(std::make_shared<Stream>(std::move(socket))),
      open_(std::make_shared<std::atomic<bool>>(true)),
      log_(std::move(log)) {}

CommError TcpComm::failed(const boost::system::error_code& ec) { return link_failure(log_, *open_, ec.message()); }

Task<CommResult<std::size_t>> TcpComm::read(std::span<std::uint8_t> buf) {
    if (!open_->load()) co_return 0;
    // Uncontended (the usual case) the lock is taken without a wait.
    auto guard = stream_->lock.try_lock();
    if (!guard) guard.emplace(co_await stream_->lock.lock());
    // Bytes that arrived stay in the socket until this read takes them, so a read abandoned by
    // a deadline loses nothing.
    auto [ec, n] = co_await stream_->socket.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
    if (!ec) co_return n;
    if (ec == asio::error::eof) {
        open_->store(false);
        co_return 0;
    }
    // A race that takes cancellations as values gets one here rather than an exception.
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancelled_as_value(cancel.cancelled())) co_return fail(link_cancelled());
    co_await throw_if_cancelled();
    co_return fail(failed(ec));
}

Task<CommResult<void>> TcpComm::write(std::span<const std::uint8_t> bytes) {
    if (!open_->load()) co_return fail(link_closed());
    // Uncontended (the usual case) the lock is taken without a wait.
    auto guard = stream_->lock.try_lock();
    if (!guard) guard.emplace(co_await stream_->lock.lock());
    auto [ec, n] = co_await asio::async_write(stream_->socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (!ec) co_return CommResult<void>{};
    co_await throw_if_cancelled();
    co_return fail(failed(ec));
}

}  // namespace wb::tcp_detail
