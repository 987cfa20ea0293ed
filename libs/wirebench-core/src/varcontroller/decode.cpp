// Turning the replies of one poll into values. This runs for every variable on every cycle, so
// the numeric path touches no heap: decoders are found when the poller is built, values are cut
// on the stack (decode_field), and scalar JSON values live inline.

#include "wirebench/core/varcontroller/poller_core.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wb::poller {

namespace {

// Reported both for an item that starts below its span and for one that runs past the end of the
// reply.
constexpr const char* kOutOfSpan = "value out of read span";

// Leaves u.name alone; decode_spans fills in the names after all spans are handled.
void set_error(ValueUpdate& u, std::string error) {
    u.value = nullptr;
    u.ok = false;
    u.error = std::move(error);
}

// Item offsets are absolute within the key's area, while the reply starts at span_start, so
// everything is first made relative to the span.
void decode_item(ValueUpdate& u, const PollVar& v, std::span<const std::uint8_t> reply, const SpanItem& item,
                 std::uint64_t span_start) {
    // The subtraction below is unsigned and would wrap to a huge index without this check.
    if (item.offset < span_start) return set_error(u, kOutOfSpan);
    const std::uint64_t r = item.offset - span_start;
    const std::uint32_t b = item.bit;
    if (v.size_in_bits == 1) {
        // The bit number may exceed 7 and then selects a later byte. With span_start 10, offset 12
        // and bit 10, r is 2, the byte read is 3 and the bit tested is 2.
        const std::uint64_t at = r + b / 8;
        if (at >= reply.size()) return set_error(u, kOutOfSpan);
        u.value = ((reply[static_cast<std::size_t>(at)] >> (b % 8)) & 1) != 0;
        u.ok = true;
        u.error.clear();
        return;
    }
    if (v.decoder == nullptr) return set_error(u, fmt::format("unknown type '{}'", v.type_name));
    auto typed = decode_field(*v.decoder, reply, r, b, v.size_in_bits);
    if (!typed) return set_error(u, kOutOfSpan);
    auto json = typed_value_to_json(*typed);
    if (!json) return set_error(u, "decode failed");
    u.value = std::move(*json);
    u.ok = true;
    u.error.clear();
}

}  // namespace

ValueUpdate span_error_for_var(const std::string& name, std::string error) {
    ValueUpdate u;
    u.name = name;
    set_error(u, std::move(error));
    return u;
}

std::vector<ValueUpdate> PollerCore::decode_spans(std::span<const SpanResult> results) {
    const std::size_t n = vars_.size();
    // The first n entries follow the order of vars_, so a var_index addresses its own slot; the
    // rejected variables come after them.
    std::vector<ValueUpdate> out(n + rejected_.size());
    filled_.assign(n, 0);

    const std::size_t count = std::min(results.size(), spans_.size());
    for (std::size_t h = 0; h < count; ++h) {
        const ReadSpan& span = spans_[h];
        const SpanResult& result = results[h];
        // A short reply fails every item of the span, even those whose bytes did arrive. A longer
        // reply is accepted.
        if (!result || result->size() < span.length) {
            // The image keeps the last good bytes; the span's state carries the error.
            std::string failure = result ? short_reply_text(result->size(), span.length) : result.error();
            for (const auto& it : span.items) {
                set_error(out[it.var_index], failure);
                filled_[it.var_index] = 1;
            }
            status_[h].state = SpanState::Failed;
            status_[h].error = std::move(failure);
            // Clearing the flag keeps these old bytes out of memory_view and out of the base that
            // base_write builds.
            valid_[h] = 0;
            continue;
        }

        const std::span<const std::uint8_t> reply(*result);
        status_[h].state = SpanState::Read;
        status_[h].error.clear();
        auto& image = bytes_[h];
        // The image was sized from span.length, so the surplus of a longer reply must not be
        // copied.
        std::copy_n(reply.begin(), std::min(reply.size(), image.size()), image.begin());
        valid_[h] = 1;
        for (const auto& it : span.items) {
            decode_item(out[it.var_index], vars_[it.var_index], reply, it, span.start);
            filled_[it.var_index] = 1;
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        const PollVar& v = vars_[i];
        // A variable that no handled span carried still gets an answer: the reason stored by
        // set_read_spans if it was too large, otherwise a general text.
        if (!filled_[i]) set_error(out[i], v.unplaced.empty() ? std::string("not polled") : v.unplaced);
        out[i].name = v.name;
    }
    std::copy(rejected_.begin(), rejected_.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

}  // namespace wb::poller
