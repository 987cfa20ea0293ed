#pragma once
// The connected TCP stream as a Comm, shared by the client and the server connectors.

#include "wirebench/comm/tcp_socket.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/comm.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <memory>

namespace wb::tcp_detail {

using tcp_socket::tcp;

// Its own CommAux, so that tcp_set_quick_ack finds it through any wrapper that hands aux() on.
class TcpComm final : public Comm, public CommAux {
public:
    TcpComm(tcp::socket socket, CommLogPtr log);

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override;
    bool is_connected() const override { return open_->load(); }
    void close() override { open_->store(false); }
    CommAux* aux() override { return this; }

    // See tcp_set_quick_ack; before the link's first read or write.
    void set_quick_ack();
    // See tcp_descriptor.
    int descriptor() { return stream_->socket.native_handle(); }

private:
    // The socket and the lock held for the whole of each read or write.
    struct Stream {
        explicit Stream(tcp::socket s) : socket(std::move(s)) {}
        AsyncMutex lock;
        tcp::socket socket;
    };

    // Reports an I/O failure the three ways at once: log, closed flag, error value.
    CommError failed(const boost::system::error_code& ec);

    std::shared_ptr<Stream> stream_;
    std::shared_ptr<std::atomic<bool>> open_;
    CommLogPtr log_;
    bool quick_ack_ = false;
};

// Connects to the first of the endpoints, in order, that accepts (shared with the other
// transports over TCP).
using tcp_socket::connect_first;

}  // namespace wb::tcp_detail
