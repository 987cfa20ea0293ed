#pragma once
// The ADS IoSession: reads the planned spans one request after the other, writes through the
// core's poller and releases its symbol handles when closed.

#include "ads_poller.hpp"

#include "wirebench/core/io.hpp"
#include "wirebench/core/varcontroller/span_session.hpp"

#include <cstdint>
#include <vector>

namespace wb::io::ads {

class AdsSession final : public poller::SpanSession<AdsSession, AdsDriver> {
public:
    // `handles`: the symbol handles resolved at connect time, released by close().
    AdsSession(CommPtr link, AmsPeer peer, AdsPoller poller, std::vector<std::uint32_t> handles);
    // The value sources the host takes once (the NC emulation's "nc-axes").
    void set_value_sources(std::vector<ValueSourcePtr> sources) { sources_ = std::move(sources); }
    std::vector<ValueSourcePtr> take_value_sources() override { return std::move(sources_); }

    bool is_connected() const override { return link_->is_connected(); }
    // Writes every resolved handle to 0xF006, stopping at the first failure of the link.
    Task<void> close() override;

    const AmsPeer& peer() const { return peer_; }

private:
    friend poller::SpanSession<AdsSession, AdsDriver>;

    // The poller's device: span reads and writes over the link.
    struct SpanLink {
        AmsPeer& peer;
        Comm& link;
        Task<AdsResult<std::vector<std::uint8_t>>> read_span(const std::uint32_t& group, std::uint64_t start,
                                                             std::uint64_t length);
        Task<AdsResult<void>> write_span(const std::uint32_t& group, std::uint64_t start,
                                         std::span<const std::uint8_t> bytes);
    };
    SpanLink span_device() { return SpanLink{peer_, *link_}; }

    CommPtr link_;
    AmsPeer peer_;
    std::vector<std::uint32_t> handles_;
    std::vector<ValueSourcePtr> sources_;
};

// The connect steps over a link: settings, symbol handles, then the session.
Task<SessionResult<IoSessionPtr>> ads_connect(CommPtr link, const IoConfig& config);

}  // namespace wb::io::ads
