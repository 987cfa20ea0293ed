#pragma once
// The raw-Ethernet transport: payloads exchanged directly in Ethernet frames on one adapter,
// without IP. Payloads are framed the IEEE 802.3 way (the payload length in the type field) and
// padded to the 60-byte minimum; a datagram endpoint may use Ethernet II with a configured
// EtherType instead.
//
//   - EtherComm: a byte stream with one peer station (frames from its MAC only);
//   - EtherDatagram: (MAC, payload) pairs with any station.
//
// Each open link or endpoint owns a capture thread that owns the packet driver and moves frames
// between the driver and two bounded queues; the asynchronous operations only touch the queues.

#include "wirebench/comm/ether_driver.hpp"
#include "wirebench/core/comm.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wb::comm {

class CommEtherFactory final : public CommFactory {
public:
    CommType comm_type() const override { return CommType::RawEther; }
    std::string_view view_id() const override { return "comm.ether"; }
    bool is_server() const override { return false; }
    // network_device "", mac and local_mac "00:00:00:00:00:00", whatever the protocol.
    nlohmann::json default_settings(std::string_view io_type) const override;
    // `network_device` (any text), `mac` and `local_mac` (required MAC texts), `ether_type`
    // (optional, see parse_ether_type). Errors are the accessors' and the MAC parser's.
    CommResult<CommConnectorPtr> create_connector(const nlohmann::json& settings, CommLogPtr log) const override;
};

// The raw-Ethernet factory the registry lists (one per process).
const CommEtherFactory& ether_factory();

// "0x88B8", "0X88b8" or "35000" (blanks around allowed) -> 0x88B8; anything that does not read
// as an unsigned 16-bit number gives none.
std::optional<std::uint16_t> parse_ether_type(std::string_view text);

class CommEtherConnector final : public CommConnector {
public:
    CommEtherConnector(std::string network_device, CommLogPtr log, std::optional<std::uint16_t> ether_type,
                       const MacAddress& local_mac, const MacAddress& peer_mac);

    const std::string& network_device() const { return device_; }
    std::optional<std::uint16_t> ether_type() const { return ether_type_; }
    const MacAddress& local_mac() const { return local_mac_; }
    const MacAddress& peer_mac() const { return peer_mac_; }

    // Chooses the packet driver instead of detecting it.
    void use_driver(DriverKind kind) { driver_ = kind; }

    // Opens the driver with a filter on the peer's source MAC and starts the capture thread;
    // CommError::ConnectionFailed with the driver's text otherwise.
    Task<CommResult<CommPtr>> connect() override;
    // Selects frames of the EtherType when one is set, else frames to the local MAC when it is
    // not all zero, else every frame.
    Task<CommResult<DatagramPtr>> open_datagram() override;

private:
    std::string device_;
    CommLogPtr log_;
    std::optional<std::uint16_t> ether_type_;
    MacAddress local_mac_;
    MacAddress peer_mac_;
    std::optional<DriverKind> driver_;
};

struct EtherLink;  // the queues and capture thread shared by a link and its thread

// The stream link. Reads and writes hold one asynchronous mutex for their whole duration. A read
// takes one received payload (the frame's padding removed by its length field), keeping what
// does not fit the buffer for the next reads; a read abandoned by its caller takes nothing. A
// write succeeds once the payload is queued for sending (at most 16 wait); a payload above 1500
// bytes fails at once with CommError::Io and leaves the link open. Once the capture
// thread has ended (driver error, 64 unread payloads, close) reads give 0 and writes fail with
// "Ethernet capture thread stopped".
class EtherComm final : public Comm {
public:
    explicit EtherComm(std::shared_ptr<EtherLink> link);
    ~EtherComm() override;  // stops and joins the capture thread

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override;
    bool is_connected() const override;
    void close() override;

private:
    std::shared_ptr<EtherLink> link_;
};

// The datagram endpoint; sends and receives may overlap. A payload longer than the receive
// buffer is cut to it. Only MAC endpoints are accepted; a payload above 1500 bytes is refused at
// once (CommError::Io) and the endpoint stays open.
class EtherDatagram final : public Datagram {
public:
    EtherDatagram(std::shared_ptr<EtherLink> link, const MacAddress& local_mac);
    ~EtherDatagram() override;

    Task<CommResult<std::optional<Received>>> recv_from(std::span<std::uint8_t> buf, Duration timeout) override;
    Task<CommResult<void>> send_to(std::span<const std::uint8_t> bytes, const Endpoint& to) override;
    // The configured local MAC.
    Endpoint local_endpoint() const override { return local_mac_; }
    bool is_connected() const override;
    void close() override;

private:
    std::shared_ptr<EtherLink> link_;
    MacAddress local_mac_;
};

}  // namespace wb::comm
