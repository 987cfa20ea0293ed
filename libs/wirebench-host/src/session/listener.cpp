/*
 * Opens the acceptor for one of two server transports and hides its concrete type behind Listener.
 * open_listener picks the connector from the type code, awaits its bind and hands the result to
 * wrap, which passes an error on or puts the bound connector into a ListenerOf. From then on
 * accept and port go straight through to that connector.
 */
#include "session/listener.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/ws.hpp"

namespace wb::host {

namespace {

// Both acceptors have the same shape; only their types differ.
template <class Connector>
class ListenerOf final : public Listener {
public:
    explicit ListenerOf(std::unique_ptr<Connector> inner) : inner_(std::move(inner)) {}
    Task<CommResult<CommPtr>> accept() override { return inner_->accept(); }
    std::uint16_t port() const override { return inner_->port(); }

private:
    std::unique_ptr<Connector> inner_;
};

template <class Connector>
CommResult<std::unique_ptr<Listener>> wrap(CommResult<std::unique_ptr<Connector>> bound) {
    if (!bound) return fail(bound.error());
    std::unique_ptr<Listener> listener = std::make_unique<ListenerOf<Connector>>(std::move(*bound));
    return listener;
}

}  // namespace

bool listener_available(std::uint8_t comm_type) {
    // The same two codes that open_listener accepts; a further transport has to be added in both
    // places.
    return comm_type == code_of(CommType::TcpServer) || comm_type == code_of(CommType::WsServer);
}

Task<CommResult<std::unique_ptr<Listener>>> open_listener(std::uint8_t comm_type, nlohmann::json connection,
                                                          std::uint16_t port, CommLogPtr notes) {
    if (comm_type == code_of(CommType::WsServer)) {
        auto bound = co_await CommWsServerConnector::bind(std::move(connection), port, std::move(notes));
        co_return wrap(std::move(bound));
    }
    if (comm_type != code_of(CommType::TcpServer)) co_return fail(CommError::other("not a server transport"));
    auto bound = co_await CommTcpServerConnector::bind(port, std::move(notes));
    co_return wrap(std::move(bound));
}

}  // namespace wb::host
