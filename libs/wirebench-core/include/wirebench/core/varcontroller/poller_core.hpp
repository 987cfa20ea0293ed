#pragma once
// The part of the span poller that does not depend on a driver's key type: the variables, the
// read spans and their memory image, decoding, the views, and the steps of the write path.
// Poller<Driver> (poller.hpp) owns one and adds the key table and the driver's I/O. Drivers use
// the Poller; this class is its engine room.

#include "wirebench/core/decoder.hpp"
#include "wirebench/core/error.hpp"
#include "wirebench/core/poll_view.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/core/varcontroller/split.hpp"
#include "wirebench/core/variable.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wb::poller {

// One polled variable as the poller keeps it.
struct PollVar {
    std::string name;
    std::string type_name;
    std::uint32_t size_in_bits = 0;
    KeyId key = 0;
    std::uint64_t offset = 0;
    std::uint8_t bit = 0;
    const Decoder* decoder = nullptr;  // found once with the driver's byte order; null: unknown type
    std::string unplaced;              // why no read span carries it; empty when one does or none tried
};

// How a span's last read went. The codes are the ones the poll view has always shown.
enum class SpanState : std::uint8_t { Failed = 0, Read = 1, NotRead = 2 };

// The outcome of a span's last read.
struct SpanStatus {
    SpanState state = SpanState::NotRead;
    std::string error;  // empty unless the state is Failed
};

// What a driver's read of one span gave: the bytes or the error's display text.
using SpanResult = std::expected<std::vector<std::uint8_t>, std::string>;

// The working state of one batch of variable writes.
struct WriteBatch {
    std::vector<std::uint32_t> matched;  // poller variable per matched request, in request order
    std::vector<nlohmann::json> values;  // same order and length
    std::vector<ReadSpan> spans;         // items index `matched`
    std::vector<WriteFailure> failures;  // in the order they arose
    std::chrono::steady_clock::time_point started;
    bool stopped = false;                // a link fault ended the batch
};

// The bytes of one write request, ready to send.
struct PreparedWrite {
    KeyId key = 0;
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes;
    // Per byte, the bits whose content is settled: from a read, an earlier write, or this write.
    // A byte with unsettled bits needs the device's content before the request may go out.
    std::vector<std::uint8_t> settled;
    bool needs_read() const;
};

// The bits an encoded value was placed on inside a buffer.
struct BitRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// Puts one value into a write buffer. p = (offset - span_start) * 8 + bit is the variable's first
// bit in the buffer. A 1-bit variable takes the truth of the value; any other variable is encoded
// with its decoder and placed with place_field. Errors: "cannot write value {} to a bit",
// "unknown type '{}'", value_to_typed's texts, the decoder's reason or "encode failed".
std::expected<BitRange, std::string> encode_for_write(const PollVar& var, std::uint64_t offset, std::uint8_t bit,
                                                      std::uint64_t span_start, const nlohmann::json& value,
                                                      std::span<std::uint8_t> buffer);

// "short reply: got {} of {} bytes"
std::string short_reply_text(std::size_t got, std::uint64_t wanted);
// A raw memory write longer than one request carries.
std::string memory_write_too_long_text(std::uint64_t length, std::uint64_t max);

// A value result with an error: value null, ok false.
ValueUpdate span_error_for_var(const std::string& name, std::string error);

// A failure of one variable that never reached the device (no code, class GiveUp).
WriteFailure write_failure_one(std::string name, std::string text);

class PollerCore {
public:
    PollerCore(std::vector<PollVar> vars, std::vector<ValueUpdate> rejected);
    PollerCore(const PollerCore&) = delete;
    PollerCore& operator=(const PollerCore&) = delete;
    PollerCore(PollerCore&&) = default;
    PollerCore& operator=(PollerCore&&) = default;

    // Registers the display text of the next key id (ids count from 0 in registration order).
    KeyId add_key(std::string text);
    std::size_t key_count() const { return key_texts_.size(); }
    // Installs the read spans; variables that the split left oversized keep the reason.
    void set_read_spans(SplitResult split);

    const std::vector<PollVar>& variables() const { return vars_; }
    const std::vector<ValueUpdate>& rejected_values() const { return rejected_; }
    const std::vector<ReadSpan>& spans() const { return spans_; }
    const std::vector<SpanStatus>& span_status() const { return status_; }
    const std::vector<std::vector<std::uint8_t>>& span_bytes() const { return bytes_; }
    const std::vector<std::uint8_t>& span_valid() const { return valid_; }
    const std::string& key_text(KeyId key) const { return key_texts_[key]; }
    // The splitter's view of every variable, in variable order.
    std::vector<SpanVar> span_vars() const;
    // The distinct keys of the read spans in order of first occurrence: the memory areas.
    const std::vector<KeyId>& distinct_memory_areas() const { return areas_; }

    // Turns one read result per span (span order; fewer than the spans is allowed) into one
    // value per variable, then the rejected values; updates the span states and the image.
    std::vector<ValueUpdate> decode_spans(std::span<const SpanResult> results);

    std::vector<PollRequestBlock> poll_blocks_view() const;
    std::vector<MemoryArea> memory_view() const;

    // The current content of a byte range: last read where a read span holds it, else last
    // written, else zero.
    std::vector<std::uint8_t> span_bytes_for_write(KeyId key, std::uint64_t start, std::uint64_t length) const;
    // Copies written bytes into the image of every span of the key whose last read succeeded.
    void patch_memory_image(KeyId key, std::uint64_t start, std::span<const std::uint8_t> bytes);
    std::vector<std::string> span_var_names(std::span<const std::uint32_t> indices) const;

    // --- Write path, in the order a caller runs it --------------------------------------------
    // Matches the requests to variables (failures for unknown names); none for an empty batch.
    std::optional<WriteBatch> begin_write(std::vector<WriteRequest> requests);
    // The splitter's view of the matched variables, in batch order.
    std::vector<SpanVar> batch_span_vars(const WriteBatch& batch) const;
    // Installs the write spans; oversized or uncovered variables become failures.
    void set_write_spans(WriteBatch& batch, SplitResult split);
    // Builds the request of write span i from `base` (when given with the span's exact length)
    // or from span_bytes_for_write, and encodes its values; none when a value failed to encode
    // (the failure is recorded).
    std::optional<PreparedWrite> prepare_span_write(WriteBatch& batch, std::size_t i,
                                                    std::optional<std::span<const std::uint8_t>> base);
    // Completes the unsettled bits from the device's current bytes; false (failure recorded)
    // when the read gave fewer bytes than the request.
    bool complete_span_write(WriteBatch& batch, std::size_t i, PreparedWrite& w, std::span<const std::uint8_t> current);
    // A span write went through: remember its bytes and bring the image up to date.
    void commit_write(const PreparedWrite& w);
    // A span's read or write failed as `failure` says; true when the batch stops here (a link
    // fault), the later spans then reported as not sent.
    bool span_failed(WriteBatch& batch, std::size_t i, WriteFailure failure);
    std::vector<std::string> write_span_names(const WriteBatch& batch, std::size_t i) const;
    // Records the batch in the statistics; success or SessionError::Multiple.
    SessionResult<void> finish_write(WriteBatch& batch);

    // --- Raw memory write --------------------------------------------------------------------
    std::optional<KeyId> memory_area_key(std::uint64_t area_index) const;
    // The area's key, or the error of a write that cannot be made: no such area, no bytes, or a
    // range past the end of the address space.
    std::expected<KeyId, SessionError> check_memory_write(std::uint64_t area_index, std::uint64_t offset,
                                                          std::size_t count) const;
    PreparedWrite prepare_memory_write(KeyId key, SpanRange range, std::uint64_t offset,
                                       std::span<const std::uint8_t> bytes) const;
    // Completes unsettled bits from the device's bytes; false when too few were given.
    static bool complete_from(PreparedWrite& w, std::span<const std::uint8_t> current);

    SessionStats& stats() { return stats_; }
    const SessionStats& stats() const { return stats_; }
    void reset_stats() { stats_ = SessionStats{}; }

private:
    PreparedWrite base_write(KeyId key, std::uint64_t start, std::uint64_t length) const;
    void record_write_bytes(KeyId key, std::uint64_t start, std::span<const std::uint8_t> bytes);

    std::vector<PollVar> vars_;
    std::unordered_map<std::string_view, std::uint32_t> by_name_;  // first variable of each name
    std::vector<ValueUpdate> rejected_;
    std::vector<std::string> key_texts_;
    std::vector<ReadSpan> spans_;
    std::vector<SpanStatus> status_;
    std::vector<std::vector<std::uint8_t>> bytes_;
    std::vector<std::uint8_t> valid_;
    std::vector<std::vector<std::uint32_t>> area_index_;  // by key id: its read spans in span order
    std::vector<KeyId> areas_;
    std::vector<std::map<std::uint64_t, std::uint8_t>> written_;  // by key id: offset -> last written byte
    SessionStats stats_;
    std::vector<std::uint8_t> filled_;  // decode_spans scratch, kept to avoid an allocation per poll
};

}  // namespace wb::poller
