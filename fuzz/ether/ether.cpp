// The raw-Ethernet frame filter and payload framing over arbitrary frames.
//
// - frame_matches never reads past the frame and agrees with the bytes it names.
// - frame_to_message takes a payload that lies inside the frame, and a payload framed by
//   message_to_frame reads back unchanged (with or without an EtherType).
//
// Input: filter kind, MAC, EtherType choice; then the frame.
#include "fuzz.hpp"

#include "link.hpp"
#include "wirebench/comm/ether_driver.hpp"

#include <algorithm>

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    using namespace wb;
    using namespace wb::comm;
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8();
    MacAddress mac{};
    const auto mac_bytes = in.take(6);
    std::copy(mac_bytes.begin(), mac_bytes.end(), mac.begin());
    const std::uint16_t type_value = in.u16();
    const auto frame = in.rest();

    FrameFilter filter;
    switch (mode % 4) {
    case 0: filter = FrameFilter::source_mac(mac); break;
    case 1: filter = FrameFilter::destination_mac(mac); break;
    case 2: filter = FrameFilter::type(type_value); break;
    default: filter = FrameFilter::any(); break;
    }
    const bool matches = frame_matches(filter, frame);
    bool expected = true;
    switch (filter.kind) {
    case FrameFilter::Kind::SourceMac:
        expected = frame.size() >= 12 && std::equal(mac.begin(), mac.end(), frame.begin() + 6);
        break;
    case FrameFilter::Kind::DestinationMac:
        expected = frame.size() >= 6 && std::equal(mac.begin(), mac.end(), frame.begin());
        break;
    case FrameFilter::Kind::EtherType:
        expected = frame.size() >= 14 && ((frame[12] << 8) | frame[13]) == type_value;
        break;
    case FrameFilter::Kind::Any: break;
    }
    fuzz::check(matches == expected, "the frame filter disagrees with the frame's bytes");
    (void)pcap_filter_text(filter);

    const std::optional<std::uint16_t> ether_type =
        (mode & 4) != 0 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(type_value | 0x0600)) : std::nullopt;
    if (auto message = frame_to_message(frame, ether_type)) {
        fuzz::check(message->payload.size() + 14 <= frame.size(), "a payload longer than its frame");
    }

    // What we send reads back as sent. An 802.3 frame carries at most 1500 bytes.
    auto payload = frame.first(std::min<std::size_t>(frame.size(), ether_type ? 4096 : kMax8023Length));
    const auto sent = message_to_frame(mac, mac, payload, ether_type);
    fuzz::check(sent.size() >= kMinFrameSize, "a frame shorter than the minimum");
    auto back = frame_to_message(sent, ether_type);
    fuzz::check(back.has_value(), "a frame we framed is not ours");
    if (ether_type) {
        // Padding of short frames cannot be told from the payload without a length field.
        fuzz::check(std::equal(payload.begin(), payload.end(), back->payload.begin(),
                               back->payload.begin() + std::min(payload.size(), back->payload.size())) &&
                        back->payload.size() >= payload.size(),
                    "a framed payload reads back different");
    } else {
        fuzz::check(std::equal(payload.begin(), payload.end(), back->payload.begin(), back->payload.end()),
                    "a framed payload reads back different");
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
