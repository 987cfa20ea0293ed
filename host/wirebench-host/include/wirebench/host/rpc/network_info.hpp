#pragma once
// What the machine looks like on the network: its host name and every interface with its
// unicast addresses, the network each address lies in and whether the interface is up. Read
// afresh on every call; never fails (an unreadable interface list gives no interfaces).

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wb::host {

struct IpEntry {
    std::string address;                   // dotted decimal, or the compressed IPv6 form
    std::string cidr;                      // address "/" prefix length
    std::optional<std::string> netmask;    // IPv4 only
    std::optional<std::string> network;    // IPv4 only: address AND netmask
    std::optional<std::string> broadcast;  // IPv4 only, when the interface has one
    friend bool operator==(const IpEntry&, const IpEntry&) = default;
};

struct NetworkInterface {
    std::string name;
    std::vector<IpEntry> entries;  // in the order the system lists them; never empty
    bool is_loopback = false;      // of the first listed address
    bool is_up = false;            // of the first listed address's interface
    friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

struct NetworkInfo {
    std::string hostname;
    std::vector<NetworkInterface> interfaces;  // loopback interfaces first, then by name (bytes)

    // {"hostname", "interfaces": [{"name", "entries": [{"address", "cidr", "netmask", "network",
    // "broadcast"}], "isLoopback", "isUp"}]}; absent values as null.
    nlohmann::json serialize() const;
};

// One usable unicast address as the system lists it.
struct PlatformAddress {
    std::string interface_name;
    bool ipv6 = false;
    std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
    unsigned prefix_length = 0;              // 0..32 or 0..128; IPv4 0: no on-link prefix
    // IPv4: the broadcast address the system gives for it, if any. Without one the broadcast is
    // the address with every host bit set, unless the link is point to point.
    std::optional<std::array<std::uint8_t, 4>> broadcast;
    bool point_to_point = false;
    bool interface_up = false;
};

// The machine's name: COMPUTERNAME when set (and valid UTF-8), else HOSTNAME, else the system's
// host name, else "(unknown)".
std::string network_host_name();

// The usable unicast addresses of the calling thread's network namespace, in the system's order:
// from rtnetlink, leaving out addresses whose duplicate-address detection is not done (tentative,
// failed) and deprecated ones. Empty when the list cannot be read.
std::vector<PlatformAddress> read_platform_addresses();

// Groups the addresses by interface name (the first address of a name sets its flags) and
// sorts the interfaces.
NetworkInfo build_network_info(std::string hostname, const std::vector<PlatformAddress>& addresses);

// network_host_name() and build_network_info over read_platform_addresses().
NetworkInfo collect_network_info();

}  // namespace wb::host
