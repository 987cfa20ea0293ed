// The write path of the span poller: read-modify-write of whole spans. The steps are plain
// functions so that the asynchronous session and the synchronous simulator run the same code
// and differ only in how they reach the device.

#include "wirebench/core/json/write.hpp"
#include "wirebench/core/varcontroller/poller_core.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace wb::poller {

namespace {

// A settled mask of this value means that all eight bits of the byte to be sent are known.
constexpr std::uint8_t kAllBits = 0xFF;

// Marks the bits [first, first + count) as settled, clipped to the buffer.
void settle_bits(std::vector<std::uint8_t>& settled, std::uint64_t first, std::uint64_t count) {
    const std::uint64_t limit = std::uint64_t{settled.size()} * 8;
    if (first >= limit) return;
    // Capping count at limit before the addition keeps the sum from overflowing for very large
    // counts.
    std::uint64_t end = std::min(limit, first + std::min(count, limit));
    for (std::uint64_t b = first; b < end;) {
        // Whole bytes are set at once and only the edges bit by bit. For first 6 and count 11,
        // bits 6 and 7 are set singly, then byte 1 as a whole, then bit 0 of byte 2.
        if (b % 8 == 0 && end - b >= 8) {
            settled[static_cast<std::size_t>(b / 8)] = kAllBits;
            b += 8;
        } else {
            settled[static_cast<std::size_t>(b / 8)] |= static_cast<std::uint8_t>(1u << (b % 8));
            ++b;
        }
    }
}

// Calls fn(s, lo, hi) for every read span s of a key whose last read succeeded and that shares
// bytes with [start, end); [lo, hi) is the shared range.
template <class Fn>
void for_each_valid_overlap(std::span<const std::uint32_t> key_spans, const std::vector<ReadSpan>& spans,
                            const std::vector<std::uint8_t>& valid, std::uint64_t start, std::uint64_t end, Fn&& fn) {
    for (std::uint32_t s : key_spans) {
        // The image of a span that failed or was never read holds old bytes or zeros, which must
        // neither serve as a base nor be patched.
        if (!valid[s]) continue;
        const ReadSpan& span = spans[s];
        const std::uint64_t lo = std::max(start, span.start);
        const std::uint64_t hi = std::min(end, span.start + span.length);
        if (lo < hi) fn(s, lo, hi);
    }
}

}  // namespace

std::string short_reply_text(std::size_t got, std::uint64_t wanted) {
    return fmt::format("short reply: got {} of {} bytes", got, wanted);
}

std::string memory_write_too_long_text(std::uint64_t length, std::uint64_t max) {
    return fmt::format("memory write: {} bytes, more than the {} bytes one request can carry", length, max);
}

// True while some bit of the span is still unknown. Sending it then would write zeros over data
// next to the variables, so complete_from has to fill in the rest first.
bool PreparedWrite::needs_read() const {
    return std::any_of(settled.begin(), settled.end(), [](std::uint8_t m) { return m != kAllBits; });
}

WriteFailure write_failure_one(std::string name, std::string text) {
    std::vector<std::string> names;
    names.push_back(std::move(name));
    return WriteFailure(std::move(names), WriteErrorClass::GiveUp, std::move(text));
}

// Places one value into the span buffer and returns the bits it set, counted from the start of the
// buffer, for settle_bits. The buffer should already hold the base bytes, as neighbouring bits are
// left as they are.
std::expected<BitRange, std::string> encode_for_write(const PollVar& var, std::uint64_t offset, std::uint8_t bit,
                                                      std::uint64_t span_start, const nlohmann::json& value,
                                                      std::span<std::uint8_t> buffer) {
    // Spans start at their first item or below it; anything else is a planner's mistake.
    if (offset < span_start) return std::unexpected(std::string("value out of write span"));
    const std::uint64_t rel = offset - span_start;
    // Bit position within the span: offset 12 and bit 3 in a span starting at 10 give 2 * 8 + 3 =
    // 19, which is bit 3 of byte 2.
    const std::uint64_t p = rel * 8 + bit;

    if (var.size_in_bits == 1) {
        const auto truth = value_truthy(value);
        if (!truth) return std::unexpected(fmt::format("cannot write value {} to a bit", json::dump(value)));
        const std::uint64_t at = p / 8;
        if (at < buffer.size()) {
            const auto mask = static_cast<std::uint8_t>(1u << (p % 8));
            auto& byte = buffer[static_cast<std::size_t>(at)];
            // Changes just the masked bit; the other seven keep what the base supplied.
            byte = *truth ? static_cast<std::uint8_t>(byte | mask) : static_cast<std::uint8_t>(byte & ~mask);
        }
        return BitRange{p, 1};
    }

    if (var.decoder == nullptr) return std::unexpected(fmt::format("unknown type '{}'", var.type_name));
    auto typed = value_to_typed(value);
    if (!typed) return std::unexpected(std::move(typed.error()));
    auto encoded = var.decoder->encode(*typed);
    if (!encoded) return std::unexpected(encode_error_text(encoded.error()));

    const std::uint64_t n = var.size_in_bits;
    // The encoding may be shorter than the field. For an 80-bit field encoded in 4 bytes, used is
    // 4, and when the field starts at bit 0 only those 32 bits are reported. The other 6 bytes
    // count as settled only if the base knew them.
    const std::size_t used = static_cast<std::size_t>(std::min<std::uint64_t>((n + 7) / 8, encoded->size()));
    const std::span<const std::uint8_t> source(encoded->data(), used);
    place_field(buffer, rel, bit, var.size_in_bits, source);
    // A whole-byte field is copied byte by byte (bytes beyond the encoding keep their content);
    // any other field is written bit by bit, all n bits.
    if (n % 8 == 0 && bit == 0) return BitRange{p, std::uint64_t{used} * 8};
    return BitRange{p, n};
}

// Builds the best known content of a range in layers: zeros, then bytes written earlier, then
// bytes from successful reads. Bytes found in neither source stay zero with a settled mask of 0,
// which is what needs_read looks for.
PreparedWrite PollerCore::base_write(KeyId key, std::uint64_t start, std::uint64_t length) const {
    PreparedWrite w;
    w.key = key;
    w.start = start;
    w.bytes.assign(static_cast<std::size_t>(length), 0);
    w.settled.assign(static_cast<std::size_t>(length), 0);
    const std::uint64_t end = start + length;

    const auto& written = written_[key];
    // The map is ordered by byte address, so the walk begins at the first recorded byte in the
    // range and stops at its end; gaps are skipped.
    for (auto it = written.lower_bound(start); it != written.end() && it->first < end; ++it) {
        const auto i = static_cast<std::size_t>(it->first - start);
        w.bytes[i] = it->second;
        w.settled[i] = kAllBits;
    }
    // What was last read wins over what was last written.
    auto take_read = [&](std::uint32_t s, std::uint64_t lo, std::uint64_t hi) {
        // The same address has a different index in each buffer, as the image starts at the span's
        // start and w.bytes at the start of the write.
        const auto from = bytes_[s].begin() + static_cast<std::ptrdiff_t>(lo - spans_[s].start);
        const auto at = static_cast<std::ptrdiff_t>(lo - start);
        std::copy(from, from + static_cast<std::ptrdiff_t>(hi - lo), w.bytes.begin() + at);
        std::fill_n(w.settled.begin() + at, hi - lo, kAllBits);
    };
    for_each_valid_overlap(area_index_[key], spans_, valid_, start, end, take_read);
    return w;
}

// Drops the settled masks, so a caller cannot tell an unknown byte from a real zero.
std::vector<std::uint8_t> PollerCore::span_bytes_for_write(KeyId key, std::uint64_t start,
                                                           std::uint64_t length) const {
    return base_write(key, start, length).bytes;
}

// Carries written bytes into every valid read span they touch, as spans of one key may overlap.
// Parts outside such spans are ignored here.
void PollerCore::patch_memory_image(KeyId key, std::uint64_t start, std::span<const std::uint8_t> bytes) {
    auto patch = [&](std::uint32_t s, std::uint64_t lo, std::uint64_t hi) {
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(lo - start), hi - lo,
                    bytes_[s].begin() + static_cast<std::ptrdiff_t>(lo - spans_[s].start));
    };
    for_each_valid_overlap(area_index_[key], spans_, valid_, start, start + bytes.size(), patch);
}

// Keeps one value per byte address; a later write replaces the earlier one.
void PollerCore::record_write_bytes(KeyId key, std::uint64_t start, std::span<const std::uint8_t> bytes) {
    auto& written = written_[key];
    for (std::size_t i = 0; i < bytes.size(); ++i) written.insert_or_assign(start + i, bytes[i]);
}

// Sorts the requests into known variables and failures. Unknown names do not stop the others, so
// the batch may hold both, and finish_write reports the failures at the end. An empty request list
// gives nullopt, and no write is counted.
std::optional<WriteBatch> PollerCore::begin_write(std::vector<WriteRequest> requests) {
    if (requests.empty()) return std::nullopt;
    WriteBatch batch;
    batch.started = std::chrono::steady_clock::now();
    for (auto& r : requests) {
        if (auto it = by_name_.find(r.name); it != by_name_.end()) {
            // matched and values grow in step, so one position serves both. A name requested twice
            // gets two entries.
            batch.matched.push_back(it->second);
            batch.values.push_back(std::move(r.value));
            continue;
        }
        // A variable turned away when the poller was built is looked up here so that its original
        // error can be added to the text.
        auto rejected = std::find_if(rejected_.begin(), rejected_.end(),
                                     [&](const ValueUpdate& u) { return u.name == r.name; });
        std::string text = rejected == rejected_.end() ? std::string("not a polled variable")
                                                       : fmt::format("not a polled variable: {}", rejected->error);
        batch.failures.push_back(write_failure_one(std::move(r.name), std::move(text)));
    }
    return batch;
}

// Here var_index will mean a position in batch.matched, not in vars_. The split passed to
// set_write_spans must come from this list, otherwise values would be matched to the wrong
// variables.
std::vector<SpanVar> PollerCore::batch_span_vars(const WriteBatch& batch) const {
    std::vector<SpanVar> out;
    out.reserve(batch.matched.size());
    for (auto m : batch.matched) {
        const PollVar& v = vars_[m];
        out.push_back(SpanVar{v.key, v.offset, v.bit, v.size_in_bits});
    }
    return out;
}

// Takes over the spans and reports each matched variable that none of them carries, so every
// request ends up in a span or in the failures.
void PollerCore::set_write_spans(WriteBatch& batch, SplitResult split) {
    batch.spans = std::move(split.spans);
    // A variable that no request carries would otherwise be left out without a word.
    std::vector<const std::string*> reason(batch.matched.size(), nullptr);
    // The pointers refer into split.oversized, which was not moved and lives until the function
    // returns.
    for (const auto& o : split.oversized) reason[o.var_index] = &o.reason;
    std::vector<std::uint8_t> covered(batch.matched.size(), 0);
    for (const auto& s : batch.spans)
        for (const auto& it : s.items) covered[it.var_index] = 1;
    static const std::string kUncovered = "no write request covers this variable";
    for (std::size_t i = 0; i < batch.matched.size(); ++i) {
        if (covered[i]) continue;
        const std::string& text = reason[i] != nullptr ? *reason[i] : kUncovered;
        batch.failures.push_back(write_failure_one(vars_[batch.matched[i]].name, text));
    }
}

std::vector<std::string> PollerCore::write_span_names(const WriteBatch& batch, std::size_t i) const {
    std::vector<std::string> names;
    names.reserve(batch.spans[i].items.size());
    // Two steps are needed: the item gives a position in the batch, and the batch gives the
    // position in vars_.
    for (const auto& it : batch.spans[i].items) names.push_back(vars_[batch.matched[it.var_index]].name);
    return names;
}

// Builds the bytes for one span, starting from base if the caller has just read the span,
// otherwise from what base_write knows. The result may still need a read; needs_read tells.
// Nothing is recorded until commit_write.
std::optional<PreparedWrite> PollerCore::prepare_span_write(WriteBatch& batch, std::size_t i,
                                                            std::optional<std::span<const std::uint8_t>> base) {
    const ReadSpan& span = batch.spans[i];
    PreparedWrite w;
    // Only a base of exactly the span's length is used; a shorter or longer one is ignored in
    // favour of the stored bytes.
    if (base && base->size() == span.length) {
        w.key = span.key;
        w.start = span.start;
        w.bytes.assign(base->begin(), base->end());
        w.settled.assign(w.bytes.size(), kAllBits);
    } else {
        w = base_write(span.key, span.start, span.length);
    }
    // Values go in one after another, so where two items of a span overlap, the later one wins.
    // For one variable requested twice that is the later request.
    for (const auto& it : span.items) {
        const PollVar& var = vars_[batch.matched[it.var_index]];
        auto placed = encode_for_write(var, it.offset, it.bit, span.start, batch.values[it.var_index], w.bytes);
        // A single value that cannot be encoded gives up the whole span, so the failure names all
        // of its variables, not just the one at fault.
        if (!placed) {
            batch.failures.emplace_back(write_span_names(batch, i), WriteErrorClass::GiveUp, std::move(placed.error()));
            return std::nullopt;
        }
        settle_bits(w.settled, placed->first, placed->count);
    }
    return w;
}

// Fills the unsettled bits from a fresh read. Returns false before changing anything if the read
// is too short; extra bytes are ignored.
bool PollerCore::complete_from(PreparedWrite& w, std::span<const std::uint8_t> current) {
    if (current.size() < w.bytes.size()) return false;
    for (std::size_t i = 0; i < w.bytes.size(); ++i) {
        const std::uint8_t keep = w.settled[i];
        // Mixed per bit: with keep 0x0F, own byte 0x35 and current 0xA0, the result is 0x05 | 0xA0
        // = 0xA5.
        w.bytes[i] = static_cast<std::uint8_t>((w.bytes[i] & keep) | (current[i] & ~keep));
        w.settled[i] = kAllBits;
    }
    return true;
}

// Like complete_from, but a short read is also entered as a failure for the span's variables; on
// false the span must not be sent.
bool PollerCore::complete_span_write(WriteBatch& batch, std::size_t i, PreparedWrite& w,
                                     std::span<const std::uint8_t> current) {
    if (complete_from(w, current)) return true;
    batch.failures.emplace_back(write_span_names(batch, i), WriteErrorClass::GiveUp,
                                short_reply_text(current.size(), w.bytes.size()));
    return false;
}

// Meant for a write the device has accepted, since later writes build on these bytes. Both stores
// are needed: written_ covers addresses outside the read spans, and the image takes precedence in
// base_write, so leaving it unpatched would bring old bytes back in the next write before a new
// poll.
void PollerCore::commit_write(const PreparedWrite& w) {
    record_write_bytes(w.key, w.start, w.bytes);
    patch_memory_image(w.key, w.start, w.bytes);
}

// Returns true when the remaining spans must not be sent. Only a link fault does that; after any
// other failure the caller goes on with the next span.
bool PollerCore::span_failed(WriteBatch& batch, std::size_t i, WriteFailure failure) {
    const bool link_fault = failure.error_class == WriteErrorClass::LinkFault;
    // Copied before the failure is moved into the batch, because the text is needed again below.
    std::string message = link_fault ? failure.message : std::string();
    batch.failures.push_back(std::move(failure));
    if (!link_fault) return false;
    std::vector<std::string> unsent;
    // Spans after i were never tried. Their variables are reported together in one failure, so
    // that the caller does not take them for written.
    for (std::size_t j = i + 1; j < batch.spans.size(); ++j)
        for (const auto& it : batch.spans[j].items) unsent.push_back(vars_[batch.matched[it.var_index]].name);
    if (!unsent.empty())
        batch.failures.emplace_back(std::move(unsent), WriteErrorClass::LinkFault, fmt::format("not sent: {}", message));
    batch.stopped = true;
    return true;
}

// Records the duration and outcome, then returns success or all failures as one error. The
// failures are moved out, so this is called once, as the last step of a batch.
SessionResult<void> PollerCore::finish_write(WriteBatch& batch) {
    const bool ok = batch.failures.empty();
    kpi_record_write(stats_, elapsed_ms(batch.started), ok);
    if (ok) return {};
    return std::unexpected(SessionError::multiple(std::move(batch.failures)));
}

// Checks a raw write before any bytes are prepared and turns the area index into its key. It does
// not compare the offset with the spans of the area.
std::expected<KeyId, SessionError> PollerCore::check_memory_write(std::uint64_t area_index, std::uint64_t offset,
                                                                  std::size_t count) const {
    const auto key = memory_area_key(area_index);
    if (!key) return std::unexpected(SessionError::message(fmt::format("memory write: no area at index {}", area_index)));
    if (count == 0) return std::unexpected(SessionError::message("memory write: no bytes given"));
    // Tests offset + count for overflow without computing it: an offset 2 below the maximum is
    // refused for a count of 3, since the sum would wrap to 0.
    if (offset > std::numeric_limits<std::uint64_t>::max() - count)
        return std::unexpected(SessionError::message(fmt::format("memory write: offset {} is beyond the area", offset)));
    return *key;
}

// The range may be wider than the bytes given, for instance after alignment, but must contain them
// fully, as the copy is not checked. For range start 4, length 4 and two bytes at offset 5, the
// bytes at 4 and 7 come from base_write and may remain unsettled.
PreparedWrite PollerCore::prepare_memory_write(KeyId key, SpanRange range, std::uint64_t offset,
                                               std::span<const std::uint8_t> bytes) const {
    PreparedWrite w = base_write(key, range.start, range.length);
    const auto at = static_cast<std::size_t>(offset - range.start);
    std::copy(bytes.begin(), bytes.end(), w.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    std::fill_n(w.settled.begin() + static_cast<std::ptrdiff_t>(at), bytes.size(), kAllBits);
    return w;
}

}  // namespace wb::poller
