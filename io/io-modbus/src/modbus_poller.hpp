#pragma once
// The Modbus driver as the core's span poller sees it: its keys, request sizes, register
// alignment, its own planner, error texts and the classes of failed writes.

#include "modbus_split.hpp"

#include "wirebench/core/varcontroller/poller.hpp"
#include "wirebench/io/modbus/frames.hpp"

#include <string>
#include <vector>

namespace wb::io::modbus {

struct ModbusDriver {
    using Key = ModbusKey;
    using Error = ModbusError;
    static constexpr ByteOrder kByteOrder = ByteOrder::LittleEndian;

    bool optimize_gaps = true;
    bool ignore_slave_id = false;

    poller::SplitLimits limits(const Key&) const { return {}; }  // the planner has its own
    poller::SpanRange finish_span(const Key& key, poller::SpanRange range) const;
    std::uint64_t max_span_length(const Key&, poller::SpanPurpose purpose) const {
        return modbus_max_span_length(purpose);
    }
    std::string key_text(const Key& key) const;
    std::string error_text(const Error& e) const { return to_string(e); }
    WriteFailure classify_write_error(std::vector<std::string> names, const Error& e) const;
    void plan_spans(std::span<const ModbusVariable> vars, poller::SpanPurpose purpose,
                    poller::SpanSink<Key>& sink) const {
        modbus_plan(vars, optimize_gaps, ignore_slave_id, purpose, sink);
    }
};

using ModbusPoller = poller::Poller<ModbusDriver>;

// The poller over the parsed addresses, its read spans planned; `rejected` are the rows of the
// variables whose addresses did not parse.
ModbusPoller modbus_poller_new(const std::vector<ModbusVarAddr>& addresses, bool optimize_gaps, bool ignore_slave_id,
                               std::vector<ValueUpdate> rejected);

// One request per read span, in span order.
std::vector<ModbusRequest> modbus_plan_requests(const ModbusPoller& poller);

// What a failed write means for its retries: transport, closed link and protocol faults put the
// link in doubt; exceptions 5 and 6, lost replies, timeouts and garbled replies are worth another
// attempt; other exceptions and plain refusals are final.
WriteFailure modbus_write_outcome(std::vector<std::string> names, const ModbusError& e);

}  // namespace wb::io::modbus
