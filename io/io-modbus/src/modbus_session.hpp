#pragma once
// The Modbus IoSession: polls the planned read requests (pipelined on MBAP streams), writes
// variables and raw memory through the core's poller, and keeps the poller's statistics.

#include "modbus_poller.hpp"

#include "wirebench/core/io.hpp"
#include "wirebench/core/varcontroller/span_session.hpp"
#include "wirebench/io/modbus/frames.hpp"

#include <cstddef>
#include <vector>

namespace wb::io::modbus {

// One write request for a span of an area: coils (function 15) or registers (function 16), the
// echo checked. Discrete inputs and input registers cannot be written and are refused unsent.
Task<ModbusResult<void>> modbus_write_multiple(ModbusLink& link, const ModbusKey& key, std::uint64_t start,
                                               std::span<const std::uint8_t> bytes);

// One read request for a span of an area; register bytes come back low byte first (image order).
Task<ModbusResult<std::vector<std::uint8_t>>> modbus_read_span(ModbusLink& link, const ModbusKey& key,
                                                               std::uint64_t start, std::uint64_t length);

class ModbusSession final : public poller::SpanSession<ModbusSession, ModbusDriver> {
public:
    // concurrent_requests: requests per batch, at least 1.
    ModbusSession(ModbusLink link, ModbusPoller poller, std::size_t concurrent_requests);

    // Pipelined on MBAP and UDP links when more than one request may be outstanding.
    Task<std::vector<ValueUpdate>> poll() override;
    bool is_connected() const override { return link_.is_connected(); }

    const std::vector<ModbusRequest>& requests() const { return requests_; }
    std::size_t concurrent_requests() const { return concurrent_; }
    const ModbusLink& link() const { return link_; }

private:
    friend poller::SpanSession<ModbusSession, ModbusDriver>;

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

    // Each write starts with every slave eligible again, as a poll does.
    SpanLink span_device() {
        link_.clear_skipped_slaves();
        return SpanLink{link_};
    }

    Task<void> read_batch_pipelined(std::size_t first, std::size_t count,
                                    std::vector<ModbusResult<std::vector<std::uint8_t>>>& out);

    ModbusLink link_;
    std::vector<ModbusRequest> requests_;
    std::size_t concurrent_;
};

}  // namespace wb::io::modbus
