#pragma once
// The ADS IoSession: reads the planned spans one request after the other, writes through the
// core's poller and releases its symbol handles when closed.

#include "ads_poller.hpp"

#include "wirebench/core/io.hpp"

#include <cstdint>
#include <vector>

namespace wb::ads {

class AdsSession final : public IoSession {
public:
    // `handles`: the symbol handles resolved at connect time, released by close().
    AdsSession(CommPtr link, AmsPeer peer, AdsPoller poller, std::vector<std::uint32_t> handles);
    // The value sources the host takes once (the NC emulation's "nc-axes").
    void set_value_sources(std::vector<ValueSourcePtr> sources) { sources_ = std::move(sources); }
    std::vector<ValueSourcePtr> take_value_sources() override { return std::move(sources_); }

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    Task<std::vector<ValueUpdate>> poll() override;
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    bool is_connected() const override { return link_->is_connected(); }
    const SessionStats& stats() const override { return poller_.stats(); }
    void reset_stats() override { poller_.reset_stats(); }
    std::vector<PollRequestBlock> poll_blocks() const override { return poller_.poll_blocks_view(); }
    std::vector<MemoryArea> memory() const override { return poller_.memory_view(); }
    Task<SessionResult<void>> write_memory(std::uint64_t area_index, std::uint64_t offset,
                                           std::vector<std::uint8_t> bytes) override;
    // Writes every resolved handle to 0xF006, stopping at the first failure of the link.
    Task<void> close() override;

    const AdsPoller& poller() const { return poller_; }
    const AmsPeer& peer() const { return peer_; }

private:
    // The poller's device: span reads and writes over the link.
    struct SpanLink {
        AmsPeer& peer;
        Comm& link;
        Task<AdsResult<std::vector<std::uint8_t>>> read_span(const std::uint32_t& group, std::uint64_t start,
                                                             std::uint64_t length);
        Task<AdsResult<void>> write_span(const std::uint32_t& group, std::uint64_t start,
                                         std::span<const std::uint8_t> bytes);
    };

    CommPtr link_;
    AmsPeer peer_;
    AdsPoller poller_;
    std::vector<std::uint32_t> handles_;
    std::vector<ValueSourcePtr> sources_;
};

// The connect steps over a link: settings, symbol handles, then the session.
Task<SessionResult<IoSessionPtr>> ads_connect(CommPtr link, const IoConfig& config);

}  // namespace wb::ads
