#pragma once
// MAC address texts and IEEE 802.3 frames.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb {

// "00-1A-2b-3C-4d-5E" or "00:1a:2b:3c:4d:5e"; CommError::InvalidSetting otherwise.
CommResult<MacAddress> parse_mac(std::string_view text);
// Six groups of two lower-case hex digits joined by ":".
std::string format_mac(const MacAddress& mac);
// destination, source, the payload length as a big-endian 802.3 length field, the payload;
// no padding.
std::vector<std::uint8_t> ether_frame(const MacAddress& dst, const MacAddress& src,
                                      std::span<const std::uint8_t> payload);

}  // namespace wb
