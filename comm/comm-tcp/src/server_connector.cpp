#include "wirebench/comm/tcp.hpp"

#include "tcp_comm.hpp"

#include "wirebench/comm/tcp_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace wb {

namespace asio = boost::asio;
using tcp_detail::tcp;

struct CommTcpServerConnector::Impl {
    Impl(tcp::acceptor a, CommLogPtr l) : acceptor(std::move(a)), log(std::move(l)) {}
    tcp::acceptor acceptor;
    CommLogPtr log;
};

nlohmann::json CommTcpServerFactory::default_settings(std::string_view io_type) const {
    nlohmann::json out = nlohmann::json::object();
    out["hostname"] = "0.0.0.0";
    out["port"] = (io_type == "Siemens S7" || io_type == "Siemens S7 Plus") ? 102 : 502;
    return out;
}

CommResult<CommConnectorPtr> CommTcpServerFactory::create_connector(const nlohmann::json&, CommLogPtr log) const {
    log.reset();
    return fail(CommError::other("TcpServer uses CommTcpServerConnector directly, not create_connector"));
}

const CommTcpServerFactory& tcp_server_factory() {
    static const CommTcpServerFactory factory;
    return factory;
}

CommTcpServerConnector::CommTcpServerConnector(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CommTcpServerConnector::~CommTcpServerConnector() = default;

Task<CommResult<std::unique_ptr<CommTcpServerConnector>>> CommTcpServerConnector::bind(std::uint16_t port,
                                                                                      CommLogPtr log) {
    const Executor ex = co_await asio::this_coro::executor;
    auto acceptor = tcp_socket::listen(ex, port);
    if (!acceptor) co_return fail(std::move(acceptor.error()));
    boost::system::error_code ec;
    auto bound = acceptor->local_endpoint(ec).port();
    comm_log(log, CommLogLevel::Info, fmt::format("TCP Server listening on :{}", bound));
    auto impl = std::make_unique<Impl>(std::move(*acceptor), std::move(log));
    co_return std::make_unique<CommTcpServerConnector>(std::move(impl));
}

Task<CommResult<CommPtr>> CommTcpServerConnector::accept() {
    auto [ec, socket] = co_await impl_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_await throw_if_cancelled();
        co_return fail(CommError::io(ec.message()));
    }
    comm_log(impl_->log, CommLogLevel::Info, fmt::format("TCP Client connected: {}", tcp_socket::peer_text(socket)));
    co_return std::make_unique<tcp_detail::TcpComm>(std::move(socket), impl_->log);
}

std::uint16_t CommTcpServerConnector::port() const {
    boost::system::error_code ec;
    return impl_->acceptor.local_endpoint(ec).port();
}

}  // namespace wb
