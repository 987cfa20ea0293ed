#pragma once
// The Modbus read planner: which requests a session sends. Variables are grouped per (slave,
// area) and cut into spans of the area's bytes, each span one read request (or, in write mode,
// one write request). Every span stays within what one request may carry: 125 registers or 2000
// bits to read, 123 registers or 1968 coils to write; a variable that cannot share a span is
// read alone, and one larger than a whole request is reported instead of read.
//
// Memory model: bit address a is byte a / 8, bit a % 8; register r is bytes 2r (its low byte) and
// 2r + 1, and a variable at register r with ModbusBit b starts at bit 16r + b.

#include "wirebench/core/varcontroller/poller.hpp"
#include "wirebench/io/modbus/system.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace wb::io::modbus {

// The group key of the poller: one memory area per (slave, area).
struct ModbusKey {
    std::uint8_t slave = 0;
    ModbusArea area = ModbusArea::HoldingRegister;
    friend bool operator==(const ModbusKey&, const ModbusKey&) = default;
};

using ModbusVariable = poller::PollVariable<ModbusKey>;

// The poller's view of one parsed address (slave 0 when the slave id is ignored).
ModbusVariable modbus_poll_variable(const ModbusVarAddr& addr, bool ignore_slave_id);

// Bytes one request carries: 250 to read (125 registers, 2000 bits), 246 to write (123
// registers, 1968 bits).
std::uint64_t modbus_max_span_length(poller::SpanPurpose purpose);

// Plans the spans of `vars` into `sink` (groups in first-seen order).
void modbus_plan(std::span<const ModbusVariable> vars, bool optimize_gaps, bool ignore_slave_id,
                 poller::SpanPurpose purpose, poller::SpanSink<ModbusKey>& sink);

// The planner on its own, for a list of parsed addresses.
struct ModbusPlan {
    std::vector<ModbusKey> keys;  // by KeyId of the spans
    poller::SplitResult split;
};
ModbusPlan modbus_plan_reads(std::span<const ModbusVarAddr> addresses, bool optimize_gaps, bool ignore_slave_id,
                             bool write_mode);

// One planned request, derived from a span.
struct ModbusRequest {
    ModbusKey key;
    std::uint16_t start = 0;     // coil, input or register number
    std::uint16_t quantity = 0;  // bits or registers
};
// Start and quantity of the request that covers a byte span of an area (bit areas in whole bytes).
ModbusRequest modbus_span_request(const ModbusKey& key, std::uint64_t start, std::uint64_t length);

}  // namespace wb::io::modbus

template <>
struct std::hash<wb::io::modbus::ModbusKey> {
    std::size_t operator()(const wb::io::modbus::ModbusKey& k) const noexcept {
        return std::size_t{k.slave} << 8 | static_cast<std::size_t>(k.area);
    }
};
