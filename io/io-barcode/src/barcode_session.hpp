#pragma once
// The Barcode session: collects the scanner's codes (bytes read as ISO-8859-1, each code ended
// by CR or LF) and shows them in the connection's variables.

#include "targets.hpp"
#include "wirebench/core/event_poll.hpp"
#include "wirebench/core/io.hpp"

#include <array>
#include <string>
#include <vector>

namespace wb::io::barcode {

// A code longer than this (in bytes of its UTF-8 text) is dropped whole: a scanner that never
// ends its line cannot make the session hold its text without bound.
inline constexpr std::size_t kMaxCodeBytes = 4096;

// Cuts codes out of the scanner's bytes.
class CodeCutter {
public:
    explicit CodeCutter(std::size_t max_code_bytes = kMaxCodeBytes) : max_(max_code_bytes) {}
    // The codes these bytes completed, in order; empty codes (CR LF, blank lines) are skipped.
    std::vector<std::string> push(std::span<const std::uint8_t> bytes);
    const std::string& partial() const { return partial_; }

private:
    std::string partial_;  // UTF-8 text since the last CR or LF
    bool dropping_ = false;  // the rest of an over-long code is still to come
    std::size_t max_;
};

class BarcodeSession final : public IoSession {
public:
    static constexpr std::size_t kReadSize = 256;

    BarcodeSession(CommPtr link, std::vector<BarcodeTarget> targets);

    CycleMode cycle_mode() const override { return CycleMode::EventDriven; }
    // Match targets read false unless their code arrives in this poll.
    Task<std::vector<ValueUpdate>> poll() override;
    // Refuses every name with "a barcode scanner cannot be written to".
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    bool is_connected() const override { return link_->is_connected(); }
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = SessionStats{}; }

    // The reader of the event loop: waits at most `wait` (zero: no read) for bytes.
    Task<SessionResult<EventBatch>> read_batch(Duration wait);

private:
    CommPtr link_;
    std::vector<BarcodeTarget> targets_;
    CodeCutter cutter_;
    EventStore store_ = event_store_new();
    EventPollLimits limits_;
    SessionStats stats_;
    std::array<std::uint8_t, kReadSize> read_buf_{};
};

}  // namespace wb::io::barcode
