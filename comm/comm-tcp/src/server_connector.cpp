/*
 * Listens on a TCP port and hands out each accepted client as a TcpComm. The factory's listen()
 * checks the port setting and leaves the rest to bind(), which opens the acceptor; accept() then
 * yields one link per call. close() and accept() meet only in an atomic flag, tested both before
 * and after the wait for a client.
 */
#include "wirebench/comm/tcp.hpp"

#include "tcp_comm.hpp"

#include "wirebench/comm/tcp_socket.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace wb {

namespace asio = boost::asio;
using tcp_detail::tcp;

// Kept out of the public header so that its users need no Asio headers.
struct CommTcpServerConnector::Impl {
    Impl(tcp::acceptor a, CommLogPtr l) : acceptor(std::move(a)), log(std::move(l)) {}
    tcp::acceptor acceptor;
    CommLogPtr log;
    // Only a flag, as a link's close: the acceptor may be busy in another thread's accept.
    std::atomic<bool> open{true};
};

nlohmann::json CommTcpServerFactory::default_settings(std::string_view io_type) const {
    nlohmann::json out = nlohmann::json::object();
    out["hostname"] = "0.0.0.0";
    out["port"] = (io_type == "Siemens S7" || io_type == "Siemens S7 Plus") ? 102 : 502;
    return out;
}

CommResult<CommConnectorPtr> CommTcpServerFactory::create_connector(const nlohmann::json&, CommLogPtr log) const {
    log.reset();
    return fail(CommError::other("TcpServer has no client connector; it is opened with listen"));
}

Task<CommResult<CommListenerPtr>> CommTcpServerFactory::listen(nlohmann::json settings, CommLogPtr log) const {
    auto port = tcp_socket::port_setting(settings);
    if (!port) co_return fail(std::move(port.error()));
    auto bound = co_await CommTcpServerConnector::bind(*port, std::move(log));
    if (!bound) co_return fail(std::move(bound.error()));
    co_return CommListenerPtr(std::move(*bound));
}

const CommTcpServerFactory& tcp_server_factory() {
    static const CommTcpServerFactory factory;
    return factory;
}

CommTcpServerConnector::CommTcpServerConnector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete; the header only declares it, and unique_ptr could not
// delete it there.
CommTcpServerConnector::~CommTcpServerConnector() = default;

Task<CommResult<std::unique_ptr<CommTcpServerConnector>>> CommTcpServerConnector::bind(std::uint16_t port,
                                                                                      CommLogPtr log) {
    // The acceptor runs on the executor of the coroutine that awaits bind().
    const Executor ex = co_await asio::this_coro::executor;
    auto acceptor = tcp_socket::listen(ex, port);
    if (!acceptor) co_return fail(std::move(acceptor.error()));
    boost::system::error_code ec;
    // Asked of the socket, since a requested port 0 has become a real one by now. The error_code
    // form gives port 0 on failure instead of throwing.
    auto bound = acceptor->local_endpoint(ec).port();
    comm_log(log, CommLogLevel::Info, fmt::format("TCP Server listening on :{}", bound));
    auto impl = std::make_unique<Impl>(std::move(*acceptor), std::move(log));
    co_return std::make_unique<CommTcpServerConnector>(std::move(impl));
}

Task<CommResult<CommPtr>> CommTcpServerConnector::accept() {
    if (!impl_->open.load()) co_return fail(CommError::io("listener closed"));
    auto [ec, socket] = co_await impl_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // A client that arrived after close is not handed out; it goes with the socket.
    if (!ec && !impl_->open.load()) co_return fail(CommError::io("listener closed"));
    // A cancelled wait also ends with an error code, so cancellation is rethrown first and not
    // reported as an Io failure. The flag stays set after other errors, so accept() can be called
    // again.
    if (ec) {
        co_await throw_if_cancelled();
        co_return fail(CommError::io(ec.message()));
    }
    // The peer is read before the socket is moved into the link below.
    comm_log(impl_->log, CommLogLevel::Info, fmt::format("TCP Client connected: {}", tcp_socket::peer_text(socket)));
    co_return std::make_unique<tcp_detail::TcpComm>(std::move(socket), impl_->log);
}

// An accept() already waiting is not woken; it sees the flag once its wait ends.
void CommTcpServerConnector::close() { impl_->open.store(false); }

// Still answers after close(), which leaves the acceptor open.
std::uint16_t CommTcpServerConnector::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace wb
