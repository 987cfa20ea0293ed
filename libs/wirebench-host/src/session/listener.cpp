#include "session/listener.hpp"

#include "wirebench/comm/tcp.hpp"

namespace wb::host {

namespace {

class TcpListener final : public Listener {
public:
    explicit TcpListener(std::unique_ptr<CommTcpServerConnector> inner) : inner_(std::move(inner)) {}
    Task<CommResult<CommPtr>> accept() override { return inner_->accept(); }
    std::uint16_t port() const override { return inner_->port(); }

private:
    std::unique_ptr<CommTcpServerConnector> inner_;
};

}  // namespace

bool listener_available(std::uint8_t comm_type) { return comm_type == code_of(CommType::TcpServer); }

Task<CommResult<std::unique_ptr<Listener>>> open_listener(std::uint8_t comm_type, nlohmann::json connection,
                                                          std::uint16_t port, CommLogPtr notes) {
    (void)connection;
    if (comm_type != code_of(CommType::TcpServer)) {
        co_return fail(CommError::other("this build has no WebSocket server transport"));
    }
    auto bound = co_await CommTcpServerConnector::bind(port, std::move(notes));
    if (!bound) co_return fail(bound.error());
    std::unique_ptr<Listener> listener = std::make_unique<TcpListener>(std::move(*bound));
    co_return listener;
}

}  // namespace wb::host
