#pragma once
// The Modbus IoSession: polls the planned read requests (pipelined on MBAP streams), writes
// variables and raw memory through the core's poller, and keeps the poller's statistics.

#include "modbus_poller.hpp"

#include "wirebench/core/io.hpp"
#include "wirebench/io/modbus/frames.hpp"

#include <cstddef>
#include <vector>

namespace wb::modbus {

// One write request for a span of an area: coils (function 15) or registers (function 16), the
// echo checked. Discrete inputs and input registers cannot be written and are refused unsent.
Task<ModbusResult<void>> modbus_write_multiple(ModbusLink& link, const ModbusKey& key, std::uint64_t start,
                                               std::span<const std::uint8_t> bytes);

// One read request for a span of an area; register bytes come back low byte first (image order).
Task<ModbusResult<std::vector<std::uint8_t>>> modbus_read_span(ModbusLink& link, const ModbusKey& key,
                                                               std::uint64_t start, std::uint64_t length);

class ModbusSession final : public IoSession {
public:
    // concurrent_requests: requests per batch, at least 1.
    ModbusSession(ModbusLink link, ModbusPoller poller, std::size_t concurrent_requests);

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    Task<std::vector<ValueUpdate>> poll() override;
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    bool is_connected() const override { return link_.is_connected(); }
    const SessionStats& stats() const override { return poller_.stats(); }
    void reset_stats() override { poller_.reset_stats(); }
    std::vector<PollRequestBlock> poll_blocks() const override { return poller_.poll_blocks_view(); }
    std::vector<MemoryArea> memory() const override { return poller_.memory_view(); }
    Task<SessionResult<void>> write_memory(std::uint64_t area_index, std::uint64_t offset,
                                           std::vector<std::uint8_t> bytes) override;

    const ModbusPoller& poller() const { return poller_; }
    const std::vector<ModbusRequest>& requests() const { return requests_; }
    std::size_t concurrent_requests() const { return concurrent_; }
    const ModbusLink& link() const { return link_; }

private:
    // The poller's device: span reads and writes over the link.
    struct SpanLink {
        ModbusLink& link;
        Task<ModbusResult<std::vector<std::uint8_t>>> read_span(const ModbusKey& key, std::uint64_t start,
                                                                std::uint64_t length) {
            return modbus_read_span(link, key, start, length);
        }
        Task<ModbusResult<void>> write_span(const ModbusKey& key, std::uint64_t start,
                                            std::span<const std::uint8_t> bytes) {
            return modbus_write_multiple(link, key, start, bytes);
        }
    };

    Task<void> read_batch_pipelined(std::size_t first, std::size_t count,
                                    std::vector<ModbusResult<std::vector<std::uint8_t>>>& out);

    ModbusLink link_;
    ModbusPoller poller_;
    std::vector<ModbusRequest> requests_;
    std::size_t concurrent_;
};

}  // namespace wb::modbus
