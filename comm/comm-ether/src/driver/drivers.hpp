#pragma once
// The two packet drivers behind ether_driver.hpp.

#include "wirebench/comm/ether_driver.hpp"

#include <optional>
#include <string>
#include <vector>

namespace wb::comm::driver {

// libpcap: loaded with dlopen on the first call; true when every function it needs was found.
bool pcap_loadable();
std::expected<EtherDriverPtr, std::string> open_pcap(const std::string& adapter, const FrameFilter& filter,
                                                     std::int32_t read_timeout_ms, bool promiscuous);
// The adapter the user meant among libpcap's: the exact name, else the only one whose "{...}"
// part equals the given name's in any letter case.
std::optional<std::string> choose_adapter_name(const std::vector<std::string>& names, const std::string& wanted);
// libpcap's adapter list; nullopt when the list call fails.
std::optional<std::vector<CaptureDevice>> pcap_devices();

// AF_PACKET: true when this process may open packet sockets.
bool packet_sockets_allowed();
std::expected<EtherDriverPtr, std::string> open_packet(const std::string& adapter, const FrameFilter& filter,
                                                       std::int32_t read_timeout_ms, bool promiscuous);
// The system's network interfaces, first occurrence of each name, in the system's order.
std::vector<CaptureDevice> interface_devices();

// Waits until `fd` is readable, the wake handle fires or the timeout passes. True when `fd` is
// readable; a wake is consumed.
bool wait_readable(int fd, FrameWake& wake, std::int32_t timeout_ms);

}  // namespace wb::comm::driver
