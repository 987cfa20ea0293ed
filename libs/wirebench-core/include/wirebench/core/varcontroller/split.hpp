#pragma once
// Cutting the variables of a span-addressed driver into spans: contiguous byte ranges of one
// memory area, each read or written with one device request.
//
// This level knows nothing of a driver's key type: keys are numbered (KeyId) by the Poller that
// owns them, and the driver's rules reach the splitter through SpanRules.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wb::poller {

// The number a Poller gives each distinct group key, in order of first sight.
using KeyId = std::uint32_t;

// One variable inside a span.
struct SpanItem {
    std::uint32_t var_index = 0;  // into the list the span was made from
    std::uint64_t offset = 0;     // byte offset in the area
    std::uint8_t bit = 0;
    friend bool operator==(const SpanItem&, const SpanItem&) = default;
};

// One contiguous device request over one memory area.
struct ReadSpan {
    std::vector<SpanItem> items;  // ascending by (offset, bit)
    KeyId key = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    friend bool operator==(const ReadSpan&, const ReadSpan&) = default;
};

struct SpanRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t end() const { return start + length; }
    friend bool operator==(const SpanRange&, const SpanRange&) = default;
};

// What the splitter needs to know of one variable.
struct SpanVar {
    KeyId key = 0;
    std::uint64_t offset = 0;
    std::uint8_t bit = 0;
    std::uint32_t size_in_bits = 0;
};

// The splitting limits of one group key.
struct SplitLimits {
    std::uint64_t extent = 0;  // an item more than this many bytes after the span's first starts a new span
    std::int64_t gap = 0;      // an item more than this many bytes after the previous one's end starts a new span
    bool separate = false;     // never merged: every variable of the key is a span of its own, in variable order
};

// Spans are cut for polling or for a batch of writes; a device may accept less in one write
// request than in one read request.
enum class SpanPurpose : std::uint8_t { Read, Write };

// The driver's rules as the splitter sees them.
class SpanRules {
public:
    virtual ~SpanRules() = default;
    virtual SplitLimits limits(KeyId key) const = 0;
    // Aligns a finished span (element or register boundaries); the range must still cover its input.
    virtual SpanRange finish(KeyId key, SpanRange range) const = 0;
    // The most bytes one request of the key may carry.
    virtual std::uint64_t max_length(KeyId key, SpanPurpose purpose) const = 0;
};

// A variable that no single request can carry.
struct OversizedItem {
    std::uint32_t var_index = 0;
    std::string reason;
};

struct SplitResult {
    std::vector<ReadSpan> spans;
    std::vector<OversizedItem> oversized;  // in the order found
};

// End offset of an item: offset + ceil((bit + sizeInBits) / 8).
std::uint64_t item_end(const SpanItem& item, const SpanVar& var);

// The reason given for a variable that needs `needed` bytes where a request carries `max`.
std::string oversized_reason(std::uint64_t needed, std::uint64_t max);

// Collects finished spans. close_span is what the generic splitter and a driver's own planner
// call for every span they close.
class SpanBuilder {
public:
    SpanBuilder(std::span<const SpanVar> vars, const SpanRules& rules, SpanPurpose purpose);

    // Appends the span of the collected items (after the driver's finish) and empties the
    // collection; nothing for an empty collection. Items that the key's request size cannot
    // carry in one span are cut into several spans at item boundaries; an item that cannot be
    // carried even alone is listed as oversized and left out.
    void close_span(KeyId key, std::vector<SpanItem>& items);
    // A span whose range the caller chose (a planner that reads only where variables begin);
    // a range longer than one request takes the close_span path instead. Empties the items.
    void add_span(KeyId key, std::vector<SpanItem>& items, SpanRange range);
    // One variable as a span of its own: start = its offset, length = ceil((bit + size) / 8), at
    // least 1.
    void single_span(KeyId key, const SpanItem& item);

    SplitResult take() { return std::move(result_); }

private:
    void emit(KeyId key, std::span<const SpanItem> items, SpanRange range);
    SpanRange finished_range(KeyId key, std::span<const SpanItem> items) const;

    std::span<const SpanVar> vars_;
    const SpanRules& rules_;
    SpanPurpose purpose_;
    SplitResult result_;
};

// The generic splitter: groups by key in order of first occurrence, sorts each group by
// (offset, bit) (stable), and starts a new span where the extent or gap limit is passed.
SplitResult split_spans(std::span<const SpanVar> vars, const SpanRules& rules, SpanPurpose purpose);

}  // namespace wb::poller
