#pragma once
// The ABx driver as the core's span poller sees it: spans per data-table file, aligned to whole
// elements and at most 240 bytes, error texts and the classes of failed writes. Shared by the
// client session and the simulator.

#include "wirebench/core/varcontroller/drivers.hpp"
#include "wirebench/core/varcontroller/poller.hpp"
#include "wirebench/io/abx/address.hpp"
#include "wirebench/io/abx/codec.hpp"

#include <string>
#include <vector>

namespace wb::io::abx {

struct AbxKey {
    AbxFileType file_type = AbxFileType::N;
    std::uint16_t file_number = 0;
    friend bool operator==(const AbxKey&, const AbxKey&) = default;
};

// What a failed span write means for its retries: link faults end the cycle, busy statuses,
// timeouts and drained line errors are tried again, every other refusal is final.
WriteFailure abx_write_outcome(std::vector<std::string> names, const AbxError& e);

struct AbxDriver {
    using Key = AbxKey;
    using Error = AbxError;
    static constexpr ByteOrder kByteOrder = ByteOrder::LittleEndian;

    poller::SplitLimits limits(const Key&) const { return poller::kAbxLimits; }
    poller::SpanRange finish_span(const Key& key, poller::SpanRange range) const {
        return poller::abx_align_span(static_cast<std::uint8_t>(key.file_type), range);
    }
    std::uint64_t max_span_length(const Key& key, poller::SpanPurpose) const {
        return poller::abx_max_span_length(static_cast<std::uint8_t>(key.file_type));
    }
    std::string key_text(const Key& key) const {
        return poller::abx_key_text(static_cast<std::uint8_t>(key.file_type), key.file_number);
    }
    std::string error_text(const Error& e) const { return to_string(e); }
    WriteFailure classify_write_error(std::vector<std::string> names, const Error& e) const {
        return abx_write_outcome(std::move(names), e);
    }
};

using AbxPoller = poller::Poller<AbxDriver>;

// The poller over the variables whose addresses parsed; the others become rows carrying their
// address error.
AbxPoller abx_poller_new(const std::vector<AbxAddressEntry>& entries, const std::vector<VariableDef>& variables);

}  // namespace wb::io::abx
