#pragma once
// The ADS driver as the core's span poller sees it: index groups as keys, byte offsets, the
// handle group never merged.

#include "wirebench/core/varcontroller/drivers.hpp"
#include "wirebench/core/varcontroller/poller.hpp"
#include "wirebench/io/ads/ams.hpp"
#include "wirebench/io/ads/system.hpp"

#include <string>
#include <vector>

namespace wb::io::ads {

struct AdsDriver {
    using Key = std::uint32_t;
    using Error = AdsError;
    static constexpr ByteOrder kByteOrder = ByteOrder::LittleEndian;

    poller::SplitLimits limits(const Key& group) const { return poller::ads_limits(group); }
    std::string key_text(const Key& group) const { return poller::ads_key_text(group); }
    std::string error_text(const Error& e) const { return to_string(e); }
    // 0x745 and 0x746 are passing refusals, other codes final; a broken link, a lost or garbled
    // reply put the link in doubt.
    WriteFailure classify_write_error(std::vector<std::string> names, const Error& e) const;
};

using AdsPoller = poller::Poller<AdsDriver>;

AdsPoller ads_poller_new(const std::vector<AdsVariable>& addressed, std::vector<ValueUpdate> rejected);

}  // namespace wb::io::ads
