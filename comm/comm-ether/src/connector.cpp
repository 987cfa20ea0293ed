/*
 * Builds raw Ethernet links from settings and moves frames between an adapter and the link's
 * queues. connect() and open_datagram() each describe a link in a CaptureThreadConfig; open_link
 * then opens the driver on a blocking worker and starts capture_loop. That loop alternates one
 * receive with emptying the send queue, and converts between frames and messages with
 * frame_to_message and message_to_frame. It runs until the link is closed, the owner leaves, the
 * reader falls too far behind or the driver fails, then sets thread_ended so that waiting
 * coroutines give up.
 */
#include "link.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/ether.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <functional>

namespace wb::comm {

// ---------------------------------------------------------------------------------------------
// Framing

std::optional<EtherMessage> frame_to_message(std::span<const std::uint8_t> frame,
                                             std::optional<std::uint16_t> ether_type) {
    // The header is 14 bytes: destination MAC, source MAC and a two-byte type or length. The
    // message keeps the source (bytes 6 to 11), which a datagram reader receives as the sender's
    // address.
    if (frame.size() < 14) return std::nullopt;
    EtherMessage m;
    std::copy(frame.begin() + 6, frame.begin() + 12, m.mac.begin());
    auto body = frame.subspan(14);
    if (!ether_type) {
        // Without a type the field is an 802.3 length, high byte first: 0x00 0x05 means 5, so a
        // 46-byte body is cut to 5 bytes and its padding goes. Values above the limit, as
        // EtherTypes are, and lengths beyond the body are turned away. With a type no length is
        // known, and any padding stays in the payload.
        std::size_t length = (std::size_t(frame[12]) << 8) | frame[13];
        if (length > kMax8023Length || length > body.size()) return std::nullopt;
        body = body.first(length);
    }
    m.payload.assign(body.begin(), body.end());
    return m;
}

// An empty result means the size fits; exactly kMax8023Length still passes. The same limit holds
// for links with and without a type.
std::optional<CommError> payload_too_large(std::size_t size) {
    if (size <= kMax8023Length) return std::nullopt;
    return CommError::io(fmt::format("{} bytes do not fit in one Ethernet frame (at most {} bytes of payload)",
                                     size, kMax8023Length));
}

std::vector<std::uint8_t> message_to_frame(const MacAddress& destination, const MacAddress& source,
                                           std::span<const std::uint8_t> payload,
                                           std::optional<std::uint16_t> ether_type) {
    std::vector<std::uint8_t> frame;
    if (ether_type) {
        ByteWriter w(14 + payload.size());
        w.bytes(destination).bytes(source).u16be(*ether_type).bytes(payload);
        frame = w.take();
    } else {
        frame = ether_frame(destination, source, payload);
    }
    // Short frames are filled up with zeros behind the payload. A receiver that goes by the length
    // field removes them; one that goes by type sees them as data.
    if (frame.size() < kMinFrameSize) frame.resize(kMinFrameSize, 0);
    return frame;
}

// ---------------------------------------------------------------------------------------------
// The shared state and the capture thread

EtherLink::~EtherLink() {
    // Owners join before they let go; this only guards against a thread left running.
    if (thread.joinable()) {
        // The capture thread holds a share of the link too, so the last share may go on that very
        // thread. It cannot join itself, and destroying a joinable std::thread ends the process,
        // so it is detached.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else stop_and_join();
    }
}

// The flag is set before the wake-up, so the turn that the wake causes sees it. Calling this twice
// does no harm, since a joined thread is no longer joinable.
void EtherLink::stop_and_join() {
    {
        std::lock_guard lock(mutex);
        owner_gone = true;
    }
    if (wake) wake->wake();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

// Does not wait for the thread, which sees the flag at the top of its next turn; the wake shortens
// the time until then.
void EtherLink::close() {
    open.store(false);
    if (wake) wake->wake();
}

namespace {

void capture_loop(std::shared_ptr<EtherLink> link, EtherDriverPtr driver, CaptureThreadConfig cfg) {
    std::vector<std::uint8_t> buf(65535, 0);
    const MacAddress source = driver->source_mac(cfg.local_mac);
    // A stream link uses length framing in both directions; just a datagram link may carry a type.
    const auto receive_type = cfg.datagram ? cfg.ether_type : std::nullopt;
    // Swapped with the link's send queue on every turn; kept, so a turn allocates no queue.
    std::deque<EtherMessage> outgoing;

    while (link->open.load()) {
        // Also returns without a frame, on a timeout or a wake-up, which is how the send queue
        // gets its turn on a quiet network.
        auto got = driver->recv_frame(buf);
        if (!got) {
            comm_log(cfg.log, CommLogLevel::Error, got.error());
            link->open.store(false);
            break;
        }
        if (*got) {
            auto frame = std::span<const std::uint8_t>(buf).first((*got)->len);
            std::optional<EtherMessage> message;
            // The filter is applied here as well, so a frame the driver passes up in spite of it
            // is skipped, as is one that frame_to_message cannot use.
            if (frame.size() >= 14 && frame_matches(cfg.filter, frame)) message = frame_to_message(frame, receive_type);
            if (message) {
                bool queued = false;
                {
                    std::lock_guard lock(link->mutex);
                    // A reader that fell this far behind, or went away, ends the link rather
                    // than make the driver wait.
                    if (!link->owner_gone && link->rx.size() < link->rx_capacity) {
                        link->rx.push_back(std::move(*message));
                        queued = true;
                    }
                }
                // With the capacity of 64 set by connect(), the 65th unread message ends the link.
                // The 64 already queued can still be taken, because thread_ended is reported after
                // the queue is empty.
                if (!queued) {
                    link->open.store(false);
                    break;
                }
                link->rx_ready.notify_one();
            }
        }

        // What was queued before the owner went is still sent.
        bool owner_gone = false;
        {
            // Flag and queue are read under one lock, so a message queued before owner_gone was
            // set is part of this last batch. Swapping keeps the lock short and lets the sending
            // below run without it.
            std::lock_guard lock(link->mutex);
            owner_gone = link->owner_gone;
            outgoing.swap(link->tx);
        }
        // The swap has emptied the queue, so a waiting sender can go on while this batch is still
        // being sent.
        if (!outgoing.empty()) link->tx_space.notify_one();
        bool failed = false;
        for (const auto& m : outgoing) {
            const auto& destination = cfg.datagram ? m.mac : cfg.peer_mac;
            auto frame = message_to_frame(destination, source, m.payload, cfg.datagram ? cfg.ether_type : std::nullopt);
            auto sent = driver->send_frame(frame);
            if (!sent) {
                comm_log(cfg.log, CommLogLevel::Error, sent.error());
                // The first failed send ends the link; the rest of the batch is not sent.
                failed = true;
                break;
            }
        }
        // Must be empty before the next swap, or messages already sent would return to the send
        // queue.
        outgoing.clear();
        if (failed || owner_gone) {
            link->open.store(false);
            break;
        }
    }

    // The driver goes before thread_ended is set, so whoever sees the end finds it already let go.
    driver.reset();
    {
        std::lock_guard lock(link->mutex);
        // Has to be set before the notifications: a waiter that woke earlier would find an empty
        // queue and no end, and wait again.
        link->thread_ended = true;
    }
    // Every waiter learns that the thread is gone; the permits catch the ones about to wait.
    link->rx_ready.notify_all();
    link->rx_ready.notify_one();
    link->tx_space.notify_all();
    link->tx_space.notify_one();
    comm_log(cfg.log, CommLogLevel::Info,
             cfg.datagram ? fmt::format("Raw Ethernet datagram capture stopped on '{}'", cfg.adapter)
                          : fmt::format("Raw Ethernet capture stopped on '{}'", cfg.adapter));
}

}  // namespace

void start_capture_thread(const std::shared_ptr<EtherLink>& link, EtherDriverPtr driver, CaptureThreadConfig config) {
    // Taken before the driver moves into the thread. The thread's own share of the link keeps the
    // queues alive until capture_loop returns.
    link->wake = driver->waker();
    link->thread = std::thread(capture_loop, link, std::move(driver), std::move(config));
}

// ---------------------------------------------------------------------------------------------
// Factory and connector

const CommEtherFactory& ether_factory() {
    static const CommEtherFactory factory;
    return factory;
}

// "ether_type" is left out on purpose of the defaults' shape: without it create_connector builds a
// connector that uses length framing. An all-zero "local_mac" counts as not set when open_datagram
// picks its filter.
nlohmann::json CommEtherFactory::default_settings(std::string_view) const {
    nlohmann::json out = nlohmann::json::object();
    out["network_device"] = "";
    out["mac"] = "00:00:00:00:00:00";
    out["local_mac"] = "00:00:00:00:00:00";
    return out;
}

// Accepts decimal or 0x-prefixed hexadecimal: "0x0800" and "2048" both give 2048. One plus sign
// may follow the prefix, not precede it: "+0x10" is read as decimal and fails at the x.
std::optional<std::uint16_t> parse_ether_type(std::string_view text) {
    auto text_s = trim_unicode_space(text);
    std::string_view t = text_s;
    int base = 10;
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        t.remove_prefix(2);
        base = 16;
    }
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.front() == '+' || t.front() == '-') return std::nullopt;
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, base);
    // Refuses values above 65535 and text with anything after the number, since parsing must end
    // exactly at the end of the text.
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return value;
}

CommResult<CommConnectorPtr> CommEtherFactory::create_connector(const nlohmann::json& settings, CommLogPtr log) const {
    // The settings are checked in order and the first bad one decides the error. Nothing is opened
    // here; the adapter is touched in connect() or open_datagram().
    auto device = setting_required_str(settings, "network_device");
    if (!device) return fail(device.error());
    auto mac_text = setting_required_str(settings, "mac");
    if (!mac_text) return fail(mac_text.error());
    auto peer = parse_mac(*mac_text);
    if (!peer) return fail(peer.error());
    auto local_text = setting_required_str(settings, "local_mac");
    if (!local_text) return fail(local_text.error());
    auto local = parse_mac(*local_text);
    if (!local) return fail(local.error());
    std::optional<std::uint16_t> ether_type;
    if (auto t = setting_str(settings, "ether_type")) ether_type = parse_ether_type(*t);
    return std::make_unique<CommEtherConnector>(std::move(*device), std::move(log), ether_type, *local, *peer);
}

CommEtherConnector::CommEtherConnector(std::string network_device, CommLogPtr log,
                                       std::optional<std::uint16_t> ether_type, const MacAddress& local_mac,
                                       const MacAddress& peer_mac)
    : device_(std::move(network_device)),
      log_(std::move(log)),
      ether_type_(ether_type),
      local_mac_(local_mac),
      peer_mac_(peer_mac) {}

namespace {

struct OpenedLink {
    std::shared_ptr<EtherLink> link;
    DriverKind kind = DriverKind::None;
};

// Runs on a blocking worker: opens the driver and starts the capture thread.
std::expected<OpenedLink, std::string> open_link(CaptureThreadConfig config, std::optional<DriverKind> kind,
                                                 std::size_t rx_capacity, std::size_t tx_capacity) {
    // A std::thread that cannot start throws; the catch turns this into error text, so the
    // awaiting coroutine gets a failed result instead of an exception.
    try {
        auto opened = open_driver(config.adapter, config.filter, kind);
        if (!opened) return std::unexpected(std::move(opened.error()));
        OpenedLink out;
        out.link = std::make_shared<EtherLink>(rx_capacity, tx_capacity);
        // Passed back because the driver may have been detected rather than chosen, and the caller
        // logs which one it is.
        out.kind = opened->kind;
        start_capture_thread(out.link, std::move(opened->driver), std::move(config));
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

Task<CommResult<CommPtr>> CommEtherConnector::connect() {
    CaptureThreadConfig config;
    config.adapter = device_;
    // A stream has one partner, so frames from other senders are filtered out.
    config.filter = FrameFilter::source_mac(peer_mac_);
    config.log = log_;
    config.local_mac = local_mac_;
    config.peer_mac = peer_mac_;
    auto kind = driver_;
    // The job holds copies and not the connector, so it does not depend on the connector's
    // lifetime. The link gets room for 64 received and 16 outgoing messages.
    std::function<std::expected<OpenedLink, std::string>()> job = [config, kind] {
        return open_link(config, kind, 64, 16);
    };
    auto opened = co_await run_blocking(std::move(job));
    if (!opened) co_return fail(CommError::connection_failed(opened.error()));
    comm_log(log_, CommLogLevel::Info,
             fmt::format("Raw Ethernet ({}) open on '{}' ← {}", driver_name(opened->kind), device_,
                         format_mac(peer_mac_)));
    co_return CommPtr(std::make_unique<EtherComm>(std::move(opened->link)));
}

Task<CommResult<DatagramPtr>> CommEtherConnector::open_datagram() {
    static constexpr MacAddress kZeroMac{};
    CaptureThreadConfig config;
    config.adapter = device_;
    // A type takes precedence over the local MAC: with both set, frames of that type match
    // whatever their destination. A local MAC alone matches exactly, so broadcast frames do not
    // pass. With neither, all frames pass the filter, but frame_to_message still drops those
    // without a valid length.
    config.filter = ether_type_              ? FrameFilter::type(*ether_type_)
                    : local_mac_ != kZeroMac ? FrameFilter::destination_mac(local_mac_)
                                             : FrameFilter::any();
    config.log = log_;
    config.local_mac = local_mac_;
    config.datagram = true;
    config.ether_type = ether_type_;
    auto kind = driver_;
    std::function<std::expected<OpenedLink, std::string>()> job = [config, kind] {
        // Larger queues than a stream's: 256 received and 64 outgoing messages.
        return open_link(config, kind, 256, 64);
    };
    auto opened = co_await run_blocking(std::move(job));
    if (!opened) co_return fail(CommError::connection_failed(opened.error()));
    comm_log(log_, CommLogLevel::Info,
             fmt::format("Raw Ethernet ({}) datagram open on '{}'", driver_name(opened->kind), device_));
    co_return DatagramPtr(std::make_unique<EtherDatagram>(std::move(opened->link), local_mac_));
}

}  // namespace wb::comm
