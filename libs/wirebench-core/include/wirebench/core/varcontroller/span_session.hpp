#pragma once
// The IoSession of a driver whose variables are spans planned by the poller: polls read every
// span through the driver's device and decode the variables, writes go through the poller, and
// the statistics, poll view and memory image are the poller's. A driver session derives from
// SpanSession<Self, Driver> and gives what differs:
//
//   bool is_connected() const override;      // its link's state
//   Device span_device();                    // a short-lived device with read_span/write_span
//                                            // (see poller.hpp), made for each operation
//
// and may override poll() (batched reads, a step before each poll) or close().

#include "wirebench/core/io.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/core/varcontroller/poller.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace wb::poller {

template <class Self, PollDriver D>
class SpanSession : public IoSession {
public:
    explicit SpanSession(Poller<D> poller) : poller_(std::move(poller)) {}

    CycleMode cycle_mode() const override { return CycleMode::Polled; }

    // Every span once, in span order, then the variables decoded from them; the poll's time and
    // whether every value came back good go to the statistics.
    Task<std::vector<ValueUpdate>> poll() override {
        const auto started = std::chrono::steady_clock::now();
        auto device = self().span_device();
        auto results = co_await poller_.read_spans(device);
        co_return finish_poll(results, started);
    }

    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override {
        auto device = self().span_device();
        co_return co_await poller_.write_values_by_name(device, std::move(writes));
    }

    Task<SessionResult<void>> write_memory(std::uint64_t area_index, std::uint64_t offset,
                                           std::vector<std::uint8_t> bytes) override {
        auto device = self().span_device();
        co_return co_await poller_.write_memory_span(device, area_index, offset, std::move(bytes));
    }

    const SessionStats& stats() const override { return poller_.stats(); }
    void reset_stats() override { poller_.reset_stats(); }
    std::vector<PollRequestBlock> poll_blocks() const override { return poller_.poll_blocks_view(); }
    std::vector<MemoryArea> memory() const override { return poller_.memory_view(); }

    const Poller<D>& poller() const { return poller_; }

protected:
    // The end of every poll, also of a session that reads its spans its own way: the variables
    // decoded from the spans read, and the poll's time since `started` and whether every value
    // came back good recorded in the statistics.
    std::vector<ValueUpdate> finish_poll(std::span<const SpanResult> results,
                                         std::chrono::steady_clock::time_point started) {
        auto values = poller_.decode_spans(results);
        const bool good = std::all_of(values.begin(), values.end(), [](const ValueUpdate& v) { return v.ok; });
        kpi_record_read(poller_.stats(), elapsed_ms(started), good);
        return values;
    }

    Poller<D> poller_;

private:
    Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace wb::poller
