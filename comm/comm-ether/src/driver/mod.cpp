/*
 * Picks between libpcap and AF_PACKET sockets and holds the filters and the wake-up mechanism used
 * with them. A FrameFilter can be applied to frame bytes by frame_matches or turned into a libpcap
 * expression, and a source MAC also into a socket filter program. open_driver settles the driver
 * kind, opens through open_raw_device and insists on Ethernet, while open_raw_device itself
 * accepts other link types. FrameWake lets another thread end a wait in wait_readable early.
 */
#include "drivers.hpp"

#include "wirebench/core/ether.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace wb::comm {

std::string_view driver_name(DriverKind kind) {
    switch (kind) {
    case DriverKind::Pcap: return "libpcap";
    case DriverKind::Packet: return "af_packet";
    default: return {};
    }
}

// ---------------------------------------------------------------------------------------------
// Filters

FrameFilter FrameFilter::source_mac(const MacAddress& m) {
    FrameFilter f;
    f.kind = Kind::SourceMac;
    f.mac = m;
    return f;
}

FrameFilter FrameFilter::destination_mac(const MacAddress& m) {
    FrameFilter f;
    f.kind = Kind::DestinationMac;
    f.mac = m;
    return f;
}

FrameFilter FrameFilter::type(std::uint16_t t) {
    FrameFilter f;
    f.kind = Kind::EtherType;
    f.ether_type = t;
    return f;
}

FrameFilter FrameFilter::any() { return FrameFilter(); }

// Each test first makes sure the frame reaches the bytes it compares, so a frame that is too short
// does not match. The type is read high byte first: 0x08 0x00 is 0x0800.
bool frame_matches(const FrameFilter& filter, std::span<const std::uint8_t> frame) {
    switch (filter.kind) {
    case FrameFilter::Kind::SourceMac:
        return frame.size() >= 12 && std::equal(filter.mac.begin(), filter.mac.end(), frame.begin() + 6);
    case FrameFilter::Kind::EtherType:
        return frame.size() >= 14 && ((frame[12] << 8) | frame[13]) == filter.ether_type;
    case FrameFilter::Kind::DestinationMac:
        return frame.size() >= 6 && std::equal(filter.mac.begin(), filter.mac.end(), frame.begin());
    case FrameFilter::Kind::Any: return true;
    }
    return false;
}

std::string pcap_filter_text(const FrameFilter& filter) {
    switch (filter.kind) {
    case FrameFilter::Kind::SourceMac: return "ether src " + format_mac(filter.mac);
    case FrameFilter::Kind::DestinationMac: return "ether dst " + format_mac(filter.mac);
    // The width of 6 counts the "0x", so 0x800 is written as 0x0800.
    case FrameFilter::Kind::EtherType: return fmt::format("ether proto {:#06x}", filter.ether_type);
    case FrameFilter::Kind::Any: return {};
    }
    return {};
}

// For 00:11:22:33:44:55, high is 0x0011 and low is 0x22334455, matching the network byte order in
// which the filter loads words. Jump counts are relative to the next instruction: a mismatch in
// p[1] skips 3 and lands on p[5], one in p[3] skips 1 and lands there too. Both matches lead to
// p[4].
std::array<BpfInstruction, 6> source_mac_program(const MacAddress& m) {
    std::uint32_t low = (std::uint32_t(m[2]) << 24) | (std::uint32_t(m[3]) << 16) | (std::uint32_t(m[4]) << 8) | m[5];
    std::uint32_t high = (std::uint32_t(m[0]) << 8) | m[1];
    std::array<BpfInstruction, 6> p;
    p[0] = BpfInstruction{0x20, 0, 0, 8};  // load the word at byte 8 (source MAC bytes 2..5)
    p[1] = BpfInstruction{0x15, 0, 3, low};
    p[2] = BpfInstruction{0x28, 0, 0, 6};  // load the half-word at byte 6 (source MAC bytes 0..1)
    p[3] = BpfInstruction{0x15, 0, 1, high};
    p[4] = BpfInstruction{0x06, 0, 0, 0x00040000};  // accept the whole frame
    p[5] = BpfInstruction{0x06, 0, 0, 0};           // drop
    return p;
}

// The braces belong to the result: "a{12}b" gives "{12}". The closing brace is sought after the
// opening one, so "}{" gives nothing.
std::optional<std::string> adapter_guid(std::string_view name) {
    auto open = name.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    auto close = name.find('}', open);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(name.substr(open, close - open + 1));
}

// ---------------------------------------------------------------------------------------------
// Waking a waiting driver

FrameWake::FrameWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The descriptor is negative when eventfd failed; waking and clearing then do nothing, and
// wait_readable polls without it.
FrameWake::~FrameWake() {
    if (fd_ >= 0) ::close(fd_);
}

// The eventfd counter stays above zero until it is read, so a wake sent before the driver starts
// to wait is not lost. Several wakes before that read merge into one.
void FrameWake::wake() {
    if (fd_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

// One read sets the counter back to zero; the descriptor is non-blocking, so this returns at once
// even with no wake pending.
void FrameWake::clear() {
    if (fd_ < 0) return;
    std::uint64_t count;
    (void)!::read(fd_, &count, sizeof count);
}

namespace driver {

bool wait_readable(int fd, FrameWake& wake, std::int32_t timeout_ms) {
    // Both results start at 0, so the wake entry can be tested below even when poll was given just
    // the first one.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    // A timeout of 0 or less waits until a frame comes or the driver is woken.
    int n = ::poll(fds, wake.fd() >= 0 ? 2 : 1, timeout_ms <= 0 ? -1 : timeout_ms);
    // A timeout, an interrupting signal and a failed poll all count as nothing to read.
    if (n <= 0) return false;
    if (fds[1].revents & POLLIN) wake.clear();
    // Errors and hang-ups count as readable, so the caller's next read meets the error instead of
    // waiting on. If a frame and a wake come together, the wake is consumed and the result is
    // still true.
    return (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

}  // namespace driver

// ---------------------------------------------------------------------------------------------
// Detection and opening

DriverKind detect_driver() {
    // Both answers are worked out once; concurrent first callers wait for them.
    static const DriverKind kind = [] {
        // libpcap comes first; packet sockets are tried when it cannot be loaded.
        if (driver::pcap_loadable()) return DriverKind::Pcap;
        if (driver::packet_sockets_allowed()) return DriverKind::Packet;
        return DriverKind::None;
    }();
    return kind;
}

bool driver_available() { return detect_driver() != DriverKind::None; }

std::expected<EtherDriverPtr, std::string> open_raw_device(DriverKind kind, const std::string& adapter,
                                                           const FrameFilter& filter, std::int32_t read_timeout_ms,
                                                           bool promiscuous) {
    switch (kind) {
    case DriverKind::Pcap:
        // Checked here as well because a caller may name libpcap without going through
        // detect_driver().
        if (!driver::pcap_loadable()) return std::unexpected(std::string("libpcap is not installed"));
        return driver::open_pcap(adapter, filter, read_timeout_ms, promiscuous);
    case DriverKind::Packet: return driver::open_packet(adapter, filter, read_timeout_ms, promiscuous);
    default: return std::unexpected(std::string("no packet driver selected"));
    }
}

std::expected<OpenedDriver, std::string> open_driver(const std::string& adapter, const FrameFilter& filter,
                                                     std::optional<DriverKind> kind) {
    DriverKind k = kind.value_or(detect_driver());
    if (k == DriverKind::None)
        return std::unexpected(
            std::string("no raw-Ethernet driver available (libpcap or AF_PACKET sockets with CAP_NET_RAW required)"));
    // A read timeout of 1 and no promiscuous mode. The timeout must stay positive, since
    // wait_readable takes 0 or less as no limit.
    auto opened = open_raw_device(k, adapter, filter, 1, false);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // Frames of another link layer (the "any" pseudo-device, tunnels) would be taken apart as if
    // they were Ethernet.
    if ((*opened)->link_type() != kLinkTypeEthernet)
        return std::unexpected(fmt::format("device '{}' does not carry Ethernet frames (link type {})", adapter,
                                           (*opened)->link_type()));
    OpenedDriver out;
    out.driver = std::move(*opened);
    out.kind = k;
    return out;
}

nlohmann::ordered_json to_json(const CaptureDevice& device) {
    nlohmann::ordered_json out;
    out["name"] = device.name;
    out["desc"] = device.desc ? nlohmann::ordered_json(*device.desc) : nlohmann::ordered_json(nullptr);
    return out;
}

// The list is also empty when libpcap is missing or its listing fails, so an empty result does not
// prove that there are no adapters.
std::vector<CaptureDevice> list_capture_devices(std::optional<DriverKind> kind) {
    switch (kind.value_or(detect_driver())) {
    case DriverKind::Pcap: return driver::pcap_loadable() ? driver::pcap_devices().value_or(std::vector<CaptureDevice>())
                                                           : std::vector<CaptureDevice>();
    case DriverKind::Packet: return driver::interface_devices();
    default: return {};
    }
}

}  // namespace wb::comm
