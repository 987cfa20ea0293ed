#include "tcp_comm.hpp"

#include "wirebench/comm/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace wb::tcp_detail {

namespace asio = boost::asio;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void arm_quick_ack(tcp::socket& socket) {
#ifdef TCP_QUICKACK
    const int one = 1;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
    (void)socket;
#endif
}
}  // namespace

TcpComm::TcpComm(tcp::socket socket, CommLogPtr log)
    : stream_(std::make_shared<Stream>(std::move(socket))),
      open_(std::make_shared<std::atomic<bool>>(true)),
      log_(std::move(log)) {
    // Our own sends below must never block the thread: one the kernel cannot take at once
    // answers would_block and the rest goes the asynchronous way. This is the descriptor's
    // non-blocking flag, which Asio sets anyway on the first asynchronous operation, not a socket
    // option: nothing changes on the wire.
    boost::system::error_code ignored;
    stream_->socket.non_blocking(true, ignored);
    // Every frame leaves with its write, client and server side alike.
    tcp_socket::send_without_delay(stream_->socket);
}

CommError TcpComm::failed(const boost::system::error_code& ec) { return link_failure(log_, *open_, ec.message()); }

void TcpComm::set_quick_ack() {
    quick_ack_ = true;
    arm_quick_ack(stream_->socket);
}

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

// A request the kernel takes at once (the usual case) is sent inline. Handed to Asio, a send that
// succeeds at once still completes through the scheduler, and on the way the scheduler makes an
// extra pass over the reactor (an epoll_wait that finds nothing): a system call on every poll.
// What the kernel cannot take yet goes out with an asynchronous write.
//
// The read keeps Asio's order (a receive, then a wait for readiness when nothing was there). A
// read that waits for readiness first costs an epoll_ctl instead of the failing receive, and on
// a socket whose connect registered it for writability that epoll_ctl reports the socket
// writable: one more epoll_wait per reply than now.
Task<CommResult<void>> TcpComm::write(std::span<const std::uint8_t> bytes) {
    if (!open_->load()) co_return fail(link_closed());
    // Uncontended (the usual case) the lock is taken without a wait.
    auto guard = stream_->lock.try_lock();
    if (!guard) guard.emplace(co_await stream_->lock.lock());
    auto& socket = stream_->socket;
    boost::system::error_code ec;
    std::size_t sent = 0;
    // A write asked to stop before it began sends nothing: it goes the asynchronous way, which
    // refuses at once.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (socket.non_blocking() && state.cancelled() == asio::cancellation_type::none) {
        while (sent < bytes.size() && !ec) sent += socket.send(asio::buffer(bytes.data() + sent, bytes.size() - sent), 0, ec);
        if (ec == asio::error::would_block) ec = {};
    }
    if (!ec && sent < bytes.size()) {
        auto [async_ec, n] =
            co_await asio::async_write(socket, asio::buffer(bytes.data() + sent, bytes.size() - sent), kTuple);
        ec = async_ec;
    }
    if (!ec) {
        if (quick_ack_) arm_quick_ack(socket);
        co_return CommResult<void>{};
    }
    co_await throw_if_cancelled();
    co_return fail(failed(ec));
}

}  // namespace wb::tcp_detail

namespace wb {

bool tcp_set_quick_ack(Comm& link) {
    // Through the wrappers (the host's idle rule, a reply deadline) to the TCP link below them.
    auto* tcp_link = dynamic_cast<tcp_detail::TcpComm*>(link.aux());
    if (!tcp_link) return false;
    tcp_link->set_quick_ack();
    return true;
}

std::optional<int> tcp_descriptor(Comm& link) {
    auto* tcp_link = dynamic_cast<tcp_detail::TcpComm*>(link.aux());
    if (!tcp_link) return std::nullopt;
    return tcp_link->descriptor();
}

}  // namespace wb
