// The AF_PACKET driver: a raw packet socket bound to one interface, used when libpcap is absent.
// Like the packet driver it stands in for, it always puts the adapter in promiscuous mode and
// installs a kernel filter only for source-address selection; the other selections happen in
// user space.
#include "drivers.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace wb::comm::driver {

namespace {

// Turns one network interface into a frame source and sink through a raw AF_PACKET socket.
// open_packet builds the socket in a fixed order (create idle, check the hardware type, attach the
// filter, bind, go promiscuous) and passes it to PacketDriver, which owns it from then on. A read
// polls the socket, waits on it together with the shared wake object if nothing was queued, then
// polls once more. Failures travel back as text inside std::expected, while a quiet adapter is an
// empty optional.
std::string system_text(int error) { return std::system_category().message(error); }

// Owns the descriptor it is given and closes it on destruction, so nobody else may close it after
// construction. The wake object is shared, so a holder of waker() can outlive the driver.
class PacketDriver final : public EtherDriver {
public:
    PacketDriver(int fd, std::uint32_t link_type, std::int32_t read_timeout_ms)
        : fd_(fd), link_type_(link_type), timeout_ms_(read_timeout_ms), wake_(std::make_shared<FrameWake>()) {}
    ~PacketDriver() override { ::close(fd_); }

    std::expected<std::optional<ReceivedFrame>, std::string> recv_frame(std::span<std::uint8_t> buf) override {
        // A read into zero bytes would still take a frame off the socket and lose it, so an empty
        // buffer is refused first.
        if (buf.empty()) return std::unexpected(std::string("buffer too small"));
        auto first = receive(buf);
        if (!first || *first) return first;
        // A false result becomes an empty optional, not an error, so callers must be ready to call
        // again.
        if (!wait_readable(fd_, *wake_, timeout_ms_)) return std::optional<ReceivedFrame>();
        return receive(buf);
    }

    std::expected<void, std::string> send_frame(std::span<const std::uint8_t> frame) override {
        if (frame.empty()) return std::unexpected(std::string("empty frame"));
        ssize_t n;
        do {
            // The frame must already hold its link-layer header, because SOCK_RAW adds none; the
            // earlier bind picks the interface.
            n = ::send(fd_, frame.data(), frame.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(fmt::format("send failed: {}", system_text(errno)));
        if (static_cast<std::size_t>(n) != frame.size())
            return std::unexpected(fmt::format("send failed: written {} of {}", n, frame.size()));
        return {};
    }

    std::uint32_t link_type() const override { return link_type_; }
    std::shared_ptr<FrameWake> waker() const override { return wake_; }

private:
    // One frame if one is waiting; MSG_TRUNC reports the real length of a frame longer than the
    // buffer, which is then cut to the buffer.
    std::expected<std::optional<ReceivedFrame>, std::string> receive(std::span<std::uint8_t> buf) {
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timeval))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n;
        do {
            // The socket itself is in blocking mode, so MSG_DONTWAIT is what keeps this call from
            // hanging past the timeout or a wake.
            n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_TRUNC);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<ReceivedFrame>();
            return std::unexpected(fmt::format("receive failed: {}", system_text(errno)));
        }
        ReceivedFrame f;
        // With MSG_TRUNC, n can exceed the buffer: a 114-byte frame read into 20 bytes gives n =
        // 114 and len = 20.
        f.len = std::min(static_cast<std::size_t>(n), buf.size());
        timeval tv{};
        bool stamped = false;
        for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP) {
                std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
                stamped = true;
            }
        }
        // Without a kernel stamp the time of reading is used, which is why open_packet can ignore
        // a failed SO_TIMESTAMP.
        if (!stamped) ::gettimeofday(&tv, nullptr);
        f.ts_sec = static_cast<std::uint32_t>(tv.tv_sec);
        f.ts_usec = static_cast<std::uint32_t>(tv.tv_usec);
        return f;
    }

    int fd_;
    std::uint32_t link_type_;
    std::int32_t timeout_ms_;
    std::shared_ptr<FrameWake> wake_;
};

// The pcap link type of an interface's hardware type; nullopt for kinds we do not take apart.
std::optional<std::uint32_t> link_type_of(unsigned short hardware) {
    switch (hardware) {
    case ARPHRD_ETHER:
    case ARPHRD_LOOPBACK:  // carries Ethernet headers with zero addresses
        return kLinkTypeEthernet;
    case ARPHRD_NONE:  // tunnels: bare IP packets
        return 101;
    default: return std::nullopt;
    }
}

}  // namespace

// Tests for the right to open packet sockets by opening one and closing it again. Protocol 0 keeps
// it from receiving anything, and any failure counts as no.
bool packet_sockets_allowed() {
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::expected<EtherDriverPtr, std::string> open_packet(const std::string& adapter, const FrameFilter& filter,
                                                       std::int32_t read_timeout_ms, bool) {
    // IFNAMSIZ is 16 and counts the terminator: 15 characters pass and 16 are refused, which
    // leaves the zero byte the copy into ifr_name depends on.
    if (adapter.empty() || adapter.size() >= IFNAMSIZ) return std::unexpected(fmt::format("device '{}' not found", adapter));
    unsigned index = ::if_nametoindex(adapter.c_str());
    if (index == 0) return std::unexpected(fmt::format("device '{}' not found", adapter));

    // Protocol 0 receives nothing until the bind below, so no frame slips past the filter.
    int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(fmt::format("packet socket: {}", system_text(errno)));
    // Callers format errno into the text before this runs, so the close cannot overwrite the error
    // being reported.
    auto fail_closed = [fd](std::string text) {
        ::close(fd);
        return std::unexpected(std::move(text));
    };

    ifreq ifr{};
    std::memcpy(ifr.ifr_name, adapter.c_str(), adapter.size());
    if (::ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) return fail_closed(fmt::format("device '{}': {}", adapter, system_text(errno)));
    auto link = link_type_of(ifr.ifr_hwaddr.sa_family);
    if (!link)
        return fail_closed(
            fmt::format("device '{}' has an unsupported hardware type ({})", adapter, ifr.ifr_hwaddr.sa_family));

    if (filter.kind == FrameFilter::Kind::SourceMac) {
        auto program = source_mac_program(filter.mac);
        // Six slots, so source_mac_program must not return more instructions than that. The kernel
        // copies the program, so the local array may go away afterwards.
        sock_filter code[6];
        for (std::size_t i = 0; i < program.size(); ++i)
            code[i] = sock_filter{program[i].code, program[i].jt, program[i].jf, program[i].k};
        sock_fprog prog{static_cast<unsigned short>(program.size()), code};
        if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
            return fail_closed(fmt::format("set BPF: {}", system_text(errno)));
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);

    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = static_cast<int>(index);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail_closed(fmt::format("bind to '{}': {}", adapter, system_text(errno)));

    // The membership belongs to the socket, so closing the descriptor also drops this request for
    // promiscuous mode; the destructor needs no extra step.
    packet_mreq promisc{};
    promisc.mr_ifindex = static_cast<int>(index);
    promisc.mr_type = PACKET_MR_PROMISC;
    if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promisc, sizeof promisc) != 0)
        return fail_closed(fmt::format("set packet filter: {}", system_text(errno)));

    return std::make_unique<PacketDriver>(fd, *link, read_timeout_ms);
}

// getifaddrs can give several entries for one interface, such as one per address; the first is
// kept and later ones are skipped. A failed call gives an empty list.
std::vector<CaptureDevice> interface_devices() {
    std::vector<CaptureDevice> out;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return out;
    for (auto* a = all; a; a = a->ifa_next) {
        if (!a->ifa_name || !*a->ifa_name) continue;
        std::string name = a->ifa_name;
        if (std::any_of(out.begin(), out.end(), [&](const CaptureDevice& d) { return d.name == name; })) continue;
        CaptureDevice dev;
        dev.name = std::move(name);
        out.push_back(std::move(dev));
    }
    ::freeifaddrs(all);
    return out;
}

}  // namespace wb::comm::driver
