#pragma once
// What a raw-Ethernet link or datagram endpoint shares with its capture thread, and the framing
// both use.

#include "wirebench/comm/ether.hpp"
#include "wirebench/core/async.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace wb::comm {

// One payload with the station it came from or goes to.
struct EtherMessage {
    MacAddress mac{};
    std::vector<std::uint8_t> payload;
};

inline constexpr std::size_t kMinFrameSize = 60;  // shorter frames are padded with zeros
inline constexpr std::size_t kMax8023Length = 1500;

// A payload goes out as exactly one frame: neither framing marks a frame as part of a longer
// message, so a peer could not join pieces, and a payload above 1500 bytes would not fit the
// adapter (nor the 802.3 length field). Refused before queueing, so the link stays usable; none
// when the payload fits.
std::optional<CommError> payload_too_large(std::size_t size);

// The payload of a received frame. With an EtherType: everything after the 14-byte header.
// Without: the IEEE 802.3 length field says how much of the rest is payload (the rest is
// padding); a frame whose field is no length (above 1500) or longer than the frame is not ours.
std::optional<EtherMessage> frame_to_message(std::span<const std::uint8_t> frame,
                                             std::optional<std::uint16_t> ether_type);

// destination, source, the EtherType or the 802.3 length, payload, zeros up to 60 bytes.
std::vector<std::uint8_t> message_to_frame(const MacAddress& destination, const MacAddress& source,
                                           std::span<const std::uint8_t> payload,
                                           std::optional<std::uint16_t> ether_type);

struct EtherLink {
    EtherLink(std::size_t rx_capacity_, std::size_t tx_capacity_)
        : rx_capacity(rx_capacity_), tx_capacity(tx_capacity_) {}
    ~EtherLink();

    // Marks the owner gone, wakes the thread and waits for it to end.
    void stop_and_join();
    // Clears the open flag; the thread notices at once.
    void close();

    const std::size_t rx_capacity;
    const std::size_t tx_capacity;
    std::atomic<bool> open{true};

    std::mutex mutex;  // guards the queues and the two flags below
    std::deque<EtherMessage> rx;
    std::deque<EtherMessage> tx;
    bool thread_ended = false;
    bool owner_gone = false;

    Notify rx_ready;  // something was queued for the reader, or the thread ended
    Notify tx_space;  // the send queue was emptied, or the thread ended
    std::shared_ptr<FrameWake> wake;
    std::thread thread;

    // Owner side: the stream link holds `io` for a whole read or write; the datagram endpoint
    // holds it only while queueing a send.
    AsyncMutex io;
    std::deque<std::uint8_t> pending;  // the unread rest of a payload (stream link)
};

struct CaptureThreadConfig {
    std::string adapter;
    FrameFilter filter;
    CommLogPtr log;
    MacAddress local_mac{};
    bool datagram = false;
    MacAddress peer_mac{};                    // the stream link's peer
    std::optional<std::uint16_t> ether_type;  // a datagram endpoint's Ethernet II type
};

// Starts the thread that owns `driver` and serves `link` until the link closes, its owner goes,
// a queue overflows or the driver fails.
void start_capture_thread(const std::shared_ptr<EtherLink>& link, EtherDriverPtr driver, CaptureThreadConfig config);

}  // namespace wb::comm
