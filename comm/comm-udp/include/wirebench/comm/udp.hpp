#pragma once
// The UDP transport. One connector, made from the settings `hostname` and `port`, opens either a
// connected link (UdpComm: each write is one datagram to the peer, each read takes one datagram)
// or an unconnected endpoint (UdpDatagram: every send names its destination, every receive
// reports its sender). Both sockets are IPv4, bound to 0.0.0.0 on a port the system chooses.

#include "wirebench/core/comm.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace wb::comm {

class CommUdpFactory final : public CommFactory {
public:
    CommType comm_type() const override { return CommType::Udp; }
    std::string_view view_id() const override { return "comm.udp"; }
    bool is_server() const override { return false; }
    // hostname "127.0.0.1"; port 48898 for "ADS", 3001 for "Barcode", 502 for anything else.
    nlohmann::json default_settings(std::string_view io_type) const override;
    // `hostname` (any text, kept unchanged) and `port` (0 to 65535); CommError::InvalidSetting
    // otherwise.
    CommResult<CommConnectorPtr> create_connector(const nlohmann::json& settings, CommLogPtr log) const override;
};

// The UDP factory the registry lists (one per process).
const CommUdpFactory& udp_factory();

class CommUdpConnector final : public CommConnector {
public:
    CommUdpConnector(std::string host, std::uint16_t port, CommLogPtr log);

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

    // A new socket fixed to the first resolved address the system accepts (nothing is sent);
    // CommError::ConnectionFailed when the name does not resolve or no address is accepted.
    Task<CommResult<CommPtr>> connect() override;
    // A new broadcast-enabled socket; the host name and port only label the log note.
    Task<CommResult<DatagramPtr>> open_datagram() override;

private:
    std::string host_;
    std::uint16_t port_;
    CommLogPtr log_;
};

// The connected link. Reads and writes hold one asynchronous mutex for their whole duration.
// A closed link reads 0 and refuses writes with "link closed". The first I/O failure closes it; writing an
// empty buffer sends an empty datagram and closes it too; an empty datagram reads as 0 and leaves
// it open.
class UdpComm final : public Comm {
public:
    struct Socket;  // the socket behind its mutex (defined with the connector)
    UdpComm(std::shared_ptr<Socket> socket, CommLogPtr log);
    ~UdpComm() override;

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override;
    bool is_connected() const override { return open_->load(); }
    void close() override { open_->store(false); }

private:
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<std::atomic<bool>> open_;
    CommLogPtr log_;
};

// The unconnected endpoint; sends and receives may overlap. A closed endpoint fails both with
// "socket closed". A datagram longer than the receive buffer is dropped and reported as an error
// ("Message too long") without closing the endpoint; any other I/O failure closes it.
}  // namespace wb::comm

namespace wb {
class ReplyTimer;
}

namespace wb::comm {

class UdpDatagram final : public Datagram {
public:
    struct Socket;
    UdpDatagram(std::shared_ptr<Socket> socket, CommLogPtr log);
    ~UdpDatagram() override;

    Task<CommResult<std::optional<Received>>> recv_from(std::span<std::uint8_t> buf, Duration timeout) override;
    // Only IpEndpoint destinations: CommError::Other "UDP datagram requires an IP endpoint".
    Task<CommResult<void>> send_to(std::span<const std::uint8_t> bytes, const Endpoint& to) override;
    // The socket's own address; 0.0.0.0 port 0 when the system cannot tell.
    Endpoint local_endpoint() const override;
    bool is_connected() const override { return open_->load(); }
    void close() override { open_->store(false); }

private:
    std::shared_ptr<Socket> socket_;
    std::shared_ptr<std::atomic<bool>> open_;
    CommLogPtr log_;
    // The receive deadline of request/reply exchanges, without a timer arm per datagram.
    std::unique_ptr<ReplyTimer> replies_;
};

}  // namespace wb::comm
