#include "tcp_comm.hpp"

#include "wirebench/comm/tcp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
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
      log_(std::move(log)) {}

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
    co_await throw_if_cancelled();
    co_return fail(failed(ec));
}

Task<CommResult<void>> TcpComm::write(std::span<const std::uint8_t> bytes) {
    if (!open_->load()) co_return fail(link_closed());
    // Uncontended (the usual case) the lock is taken without a wait.
    auto guard = stream_->lock.try_lock();
    if (!guard) guard.emplace(co_await stream_->lock.lock());
    auto [ec, n] = co_await asio::async_write(stream_->socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (!ec) {
        if (quick_ack_) arm_quick_ack(stream_->socket);
        co_return CommResult<void>{};
    }
    co_await throw_if_cancelled();
    co_return fail(failed(ec));
}

}  // namespace wb::tcp_detail

namespace wb {

bool tcp_set_quick_ack(Comm& link) {
    auto* tcp_link = dynamic_cast<tcp_detail::TcpComm*>(&link);
    if (!tcp_link) return false;
    tcp_link->set_quick_ack();
    return true;
}

}  // namespace wb
