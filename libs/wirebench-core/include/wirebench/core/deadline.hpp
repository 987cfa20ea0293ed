#pragma once
// The Comm wrapper that gives every read a reply timeout.

#include "wirebench/core/comm.hpp"

#include <chrono>
#include <optional>

namespace wb {

// A point in time `timeout` from now (now itself for a timeout of zero or less), or none when
// that cannot be represented: a wait without end.
std::optional<std::chrono::steady_clock::time_point> deadline_after(Duration timeout);

// Reads race a timer of `timeout`. A reply that does not come in time fails the read with
// CommError::Timeout; unless keep_comm_on_timeout, the inner link is then closed and the
// wrapper stays expired (reads and writes fail at once, is_connected answers false).
// Writes have no deadline. The wrapper owns the inner link.
class DeadlineComm final : public Comm {
public:
    DeadlineComm(CommPtr inner, Duration timeout, bool keep_comm_on_timeout);

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override;
    bool is_connected() const override;
    CommAux* aux() override { return inner_->aux(); }
    void close() override { inner_->close(); }
    Task<void> discard_input() override;
    // Drops input until a quiet interval passes without data, or the drain has lasted `timeout`.
    Task<void> drain_input(Duration quiet) override;
    Task<void> shutdown() override;

    bool expired() const { return expired_; }
    std::uint64_t timeout_ms() const { return duration_ms_; }
    Comm& inner() { return *inner_; }

private:
    std::chrono::steady_clock::time_point created_;
    Duration timeout_;
    CommPtr inner_;
    bool keep_comm_on_timeout_;
    bool expired_ = false;
    std::uint64_t duration_ms_;
};

}  // namespace wb
