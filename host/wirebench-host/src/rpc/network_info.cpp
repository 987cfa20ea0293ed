/*
 * Reports the host name and the IP addresses of a Linux machine as JSON. Two rtnetlink dumps over
 * one socket supply the data: the links first, since address messages carry only an interface
 * index, then the addresses, which are joined to their links by that index. The raw addresses are
 * then grouped by interface and turned into texts such as netmask and network. Reading and
 * building are separate steps, so the building needs no system calls. If either dump fails, the
 * address list is empty and the host name is still reported.
 */
#include "wirebench/host/rpc/network_info.hpp"

#include "wirebench/core/utf8.hpp"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

namespace wb::host {

namespace {

// ---------------------------------------------------------------------------------------------
// rtnetlink

// Dumps larger than this many messages are cut off: the kernel is trusted, but a runaway dump
// must not grow memory without bound.
constexpr std::size_t kMaxDumpMessages = 200000;

// NLMSG_OK without its comparison of a signed and an unsigned length.
bool message_fits(const nlmsghdr* nh, int len) {
    // The order matters: `nlmsg_len` may be read only once the remaining bytes are known to hold a
    // header. Requiring a full header length also makes each step move forward. The remaining
    // length is signed because stepping rounds up to four bytes: a last message of 17 bytes takes
    // 20 and leaves -3, which fails the first test.
    return len >= static_cast<int>(sizeof(nlmsghdr)) && nh->nlmsg_len >= sizeof(nlmsghdr) &&
           nh->nlmsg_len <= static_cast<unsigned>(len);
}

// Owns the descriptor and closes it on destruction. Copying is deleted, as two owners would close
// the same descriptor. Check `ok()` before calling `dump`.
class NetlinkSocket {
public:
    // `SOCK_CLOEXEC` keeps the descriptor from leaking into programs this process starts.
    NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    bool ok() const { return fd_ >= 0; }

    // Sends one dump request of `type` with the family header and calls `on_message` for every
    // answer message. False when the dump could not be read whole.
    template <class Header, class F>
    bool dump(std::uint16_t type, const Header& header, F&& on_message) {
        struct {
            nlmsghdr nh;
            Header body;
        } req{};
        // Covers the 16-byte message header plus the body: 32 bytes for a link request with
        // `ifinfomsg`, 24 for an address request with `ifaddrmsg`.
        req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(Header));
        req.nh.nlmsg_type = type;
        req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // Each dump gets a new number, 1 for the first and 2 for the second, so that late answers
        // to an earlier request can be told apart.
        req.nh.nlmsg_seq = ++seq_;
        req.body = header;
        // The port id stays zero, which addresses the message to the kernel.
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(fd_, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
            return false;
        }
        std::vector<char> buf(64 * 1024);
        std::size_t messages = 0;
        for (;;) {
            // `MSG_TRUNC` makes `recv` return the real size of the datagram even if it did not
            // fit, which is what lets the check below notice a cut-off answer.
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
            if (n < 0) {
                // A signal interrupted the wait before data came; the dump itself is still intact,
                // so read again.
                if (errno == EINTR) continue;
                return false;
            }
            if (static_cast<std::size_t>(n) > buf.size()) return false;  // truncated
            int len = static_cast<int>(n);
            for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); message_fits(nh, len); nh = NLMSG_NEXT(nh, len)) {
                if (nh->nlmsg_seq != seq_) continue;
                // A dump usually spans several datagrams, so only this message ends it
                // successfully; running out of messages in the buffer just leads to the next
                // `recv`.
                if (nh->nlmsg_type == NLMSG_DONE) return true;
                if (nh->nlmsg_type == NLMSG_ERROR) return false;
                // Counts over all datagrams of the dump, not per buffer. Messages already handed
                // to `on_message` are not taken back, so a caller must discard its partial result
                // on false.
                if (++messages > kMaxDumpMessages) return false;
                on_message(nh);
            }
        }
    }

private:
    int fd_;
    std::uint32_t seq_ = 0;
};

// What the address dump needs to know about an interface; `read_links` files it under the
// interface index.
struct LinkInfo {
    std::string name;
    bool up = false;
    bool point_to_point = false;
};

bool link_is_up(std::uint32_t flags, std::optional<std::uint8_t> operstate) {
    // An empty optional never equals a value, so a link without a reported state falls through to
    // the flags. A state that is known but not up, such as dormant, gives false whatever the flags
    // say.
    if (operstate == IF_OPER_UP) return true;
    // Drivers that do not track their carrier (loopback, dummy) report "unknown": such a link is
    // up when it is administratively up and running.
    if (!operstate || *operstate == IF_OPER_UNKNOWN) return (flags & IFF_UP) && (flags & IFF_RUNNING);
    return false;
}

// Returns the links by interface index. When `ok` comes back false, the map may hold just part of
// them and must not be used.
std::unordered_map<int, LinkInfo> read_links(NetlinkSocket& sock, bool& ok) {
    std::unordered_map<int, LinkInfo> links;
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    ok = sock.dump(RTM_GETLINK, header, [&](nlmsghdr* nh) {
        // The length test guards the cast below: a message too short for the fixed body is
        // skipped.
        if (nh->nlmsg_type != RTM_NEWLINK || nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
        auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(nh));
        LinkInfo info;
        std::optional<std::uint8_t> operstate;
        int len = static_cast<int>(IFLA_PAYLOAD(nh));
        for (auto* rta = IFLA_RTA(ifi); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            const auto payload = RTA_PAYLOAD(rta);
            if (rta->rta_type == IFLA_IFNAME && payload > 0) {
                const char* p = static_cast<const char*>(RTA_DATA(rta));
                // Stops at the terminating zero or at the end of the attribute, whichever comes
                // first, so a name without a terminator is not read past its payload.
                info.name.assign(p, strnlen(p, payload));
            } else if (rta->rta_type == IFLA_OPERSTATE && payload >= 1) {
                operstate = *static_cast<const std::uint8_t*>(RTA_DATA(rta));
            }
        }
        info.up = link_is_up(ifi->ifi_flags, operstate);
        info.point_to_point = (ifi->ifi_flags & IFF_POINTOPOINT) != 0;
        links[ifi->ifi_index] = std::move(info);
    });
    return links;
}

// ---------------------------------------------------------------------------------------------
// Texts

std::string ipv4_text(const std::uint8_t* b) {
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, b, buf, sizeof buf);
    return buf;
}

std::string ipv6_text(const std::uint8_t* b) {
    char buf[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, b, buf, sizeof buf);
    return buf;
}

// Puts the first byte highest, independent of the machine's byte order, so that a prefix mask can
// be applied to the number. `store_be32` is the inverse.
std::uint32_t load_be32(const std::uint8_t* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::array<std::uint8_t, 4> store_be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Builds the texts for one address. IPv6 gets only address and CIDR; its netmask, network and
// broadcast stay empty and are serialized as null.
IpEntry make_entry(const PlatformAddress& a) {
    IpEntry e;
    if (a.ipv6) {
        const unsigned prefix = std::min(a.prefix_length, 128u);
        e.address = ipv6_text(a.address.data());
        e.cidr = e.address + "/" + std::to_string(prefix);
        return e;
    }
    const unsigned prefix = std::min(a.prefix_length, 32u);
    const std::uint32_t addr = load_be32(a.address.data());
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. The clamp
    // above keeps the shift from going negative.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    e.address = ipv4_text(a.address.data());
    e.cidr = e.address + "/" + std::to_string(prefix);
    e.netmask = ipv4_text(store_be32(mask).data());
    // With prefix 26 the last mask byte is 192, so a last address byte of 77 gives 64 for the
    // network, and 127 for the computed broadcast.
    e.network = ipv4_text(store_be32(addr & mask).data());
    // A broadcast address reported by the kernel wins over a computed one. Without it, none is
    // given for prefix 0 or a point-to-point link. For prefix 32 the computed value equals the
    // address itself.
    if (a.broadcast) {
        e.broadcast = ipv4_text(a.broadcast->data());
    } else if (prefix > 0 && !a.point_to_point) {
        e.broadcast = ipv4_text(store_be32(addr | ~mask).data());
    }
    return e;
}

// IPv4 reserves the whole block starting with 127 for loopback, while IPv6 has a single address,
// so that one is compared in full.
bool is_loopback_address(const PlatformAddress& a) {
    if (!a.ipv6) return a.address[0] == 127;
    static constexpr std::array<std::uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.address == kLoopback6;
}

// Treats a variable with invalid UTF-8 as if it were unset, so the caller moves on to its next
// source.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

}  // namespace

std::vector<PlatformAddress> read_platform_addresses() {
    std::vector<PlatformAddress> out;
    NetlinkSocket sock;
    if (!sock.ok()) return out;
    bool ok = false;
    // Has to run before the address dump, whose callback looks up names and flags in this map.
    // Both dumps share the socket and are told apart by sequence number.
    const auto links = read_links(sock, ok);
    if (!ok) return out;
    ifaddrmsg header{};
    header.ifa_family = AF_UNSPEC;
    ok = sock.dump(RTM_GETADDR, header, [&](nlmsghdr* nh) {
        if (nh->nlmsg_type != RTM_NEWADDR || nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
        auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(nh));
        if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
        const bool v6 = ifa->ifa_family == AF_INET6;
        const std::size_t width = v6 ? 16 : 4;
        // The field in the header holds only 8 bits. If the kernel also sends the 32-bit
        // `IFA_FLAGS` attribute, that replaces this value in the loop below.
        std::uint32_t flags = ifa->ifa_flags;
        const void* local = nullptr;
        const void* address = nullptr;
        const void* broadcast = nullptr;
        int len = static_cast<int>(IFA_PAYLOAD(nh));
        for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            const auto payload = RTA_PAYLOAD(rta);
            switch (rta->rta_type) {
            case IFA_LOCAL:
                // The size test guards the fixed-width copy further down; an attribute that is too
                // short counts as absent.
                if (payload >= width) local = RTA_DATA(rta);
                break;
            case IFA_ADDRESS:
                if (payload >= width) address = RTA_DATA(rta);
                break;
            case IFA_BROADCAST:
                if (payload >= 4) broadcast = RTA_DATA(rta);
                break;
            case IFA_FLAGS:
                if (payload >= sizeof(std::uint32_t)) std::memcpy(&flags, RTA_DATA(rta), sizeof flags);
                break;
            default: break;
            }
        }
        // Only addresses in the preferred state: duplicate-address detection finished and
        // passed, and not deprecated.
        if (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED)) return;
        // An interface that appeared after the link dump has no entry, so its addresses are left
        // out.
        auto link = links.find(static_cast<int>(ifa->ifa_index));
        if (link == links.end() || link->second.name.empty()) return;
        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on a point-to-point
        // link and the only one for most IPv6 addresses.
        const void* own = local ? local : address;
        if (!own) return;
        PlatformAddress a;
        a.interface_name = link->second.name;
        a.ipv6 = v6;
        // Copies 4 bytes for IPv4 and 16 for IPv6, which `make_entry` reads back according to
        // `ipv6`.
        std::memcpy(a.address.data(), own, width);
        a.prefix_length = ifa->ifa_prefixlen;
        // Differing local and peer addresses also mark a point-to-point link, even if the
        // interface flag is not set.
        a.point_to_point = link->second.point_to_point || (local && address && std::memcmp(local, address, width) != 0);
        if (!v6 && broadcast) {
            std::array<std::uint8_t, 4> b{};
            std::memcpy(b.data(), broadcast, 4);
            a.broadcast = b;
        }
        a.interface_up = link->second.up;
        out.push_back(std::move(a));
    });
    // A partial list would look like a complete one, so a failed dump yields nothing.
    if (!ok) out.clear();
    return out;
}

std::string network_host_name() {
    if (auto v = env_text("COMPUTERNAME")) return *v;
    if (auto v = env_text("HOSTNAME")) return *v;
    // On Linux HOSTNAME is a shell variable that is rarely exported: ask the system.
    char buf[256] = {};
    // Passing one byte less than the zeroed buffer keeps the last byte zero, so the text is
    // terminated even if the system cuts the name short.
    if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0' && is_valid_utf8(buf)) return buf;
    return "(unknown)";
}

// Groups addresses by interface. The map orders interfaces by name and the sort then moves
// loopback ones to the front: `eth0`, `lo`, `wlan0` becomes `lo`, `eth0`, `wlan0`.
NetworkInfo build_network_info(std::string hostname, const std::vector<PlatformAddress>& addresses) {
    std::map<std::string, NetworkInterface> by_name;
    for (const PlatformAddress& a : addresses) {
        auto [it, fresh] = by_name.try_emplace(a.interface_name);
        NetworkInterface& iface = it->second;
        // The first address seen for an interface decides its loopback and up flags; later ones
        // only add entries. The map key stays the raw name, so cleaning up the text cannot merge
        // two interfaces.
        if (fresh) {
            iface.name = to_valid_utf8(a.interface_name);
            iface.is_loopback = is_loopback_address(a);
            iface.is_up = a.interface_up;
        }
        iface.entries.push_back(make_entry(a));
    }
    NetworkInfo info;
    info.hostname = std::move(hostname);
    for (auto& [name, iface] : by_name) info.interfaces.push_back(std::move(iface));
    // The sort must be stable to keep the name order within the loopback and the other interfaces.
    std::stable_sort(info.interfaces.begin(), info.interfaces.end(),
                     [](const NetworkInterface& a, const NetworkInterface& b) { return a.is_loopback > b.is_loopback; });
    return info;
}

NetworkInfo collect_network_info() { return build_network_info(network_host_name(), read_platform_addresses()); }

nlohmann::json NetworkInfo::serialize() const {
    // An absent text is written as an explicit null, so each entry has all five keys.
    auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(nullptr); };
    nlohmann::json list = nlohmann::json::array();
    for (const auto& iface : interfaces) {
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& e : iface.entries) {
            entries.push_back({{"address", e.address},
                               {"cidr", e.cidr},
                               {"netmask", opt(e.netmask)},
                               {"network", opt(e.network)},
                               {"broadcast", opt(e.broadcast)}});
        }
        list.push_back({{"name", iface.name},
                        {"entries", std::move(entries)},
                        {"isLoopback", iface.is_loopback},
                        {"isUp", iface.is_up}});
    }
    return {{"hostname", hostname}, {"interfaces", std::move(list)}};
}

}  // namespace wb::host
