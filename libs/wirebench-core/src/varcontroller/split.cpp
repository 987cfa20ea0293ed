/*
 * Packs variables into as few requests as the limits of a protocol sensibly allow. split_spans
 * groups the variables by key, sorts each group by address and collects neighbours until the
 * distance from the first one or the gap to the previous one grows too large. SpanBuilder then
 * turns each collection into spans, lets the rules align the range, and cuts it where it would
 * exceed the request length. Variables that fit in no request go to the oversized list with a
 * reason. Items refer to variables by their position in the input list, so the caller must keep
 * that list unchanged to interpret the result.
 */
#include "wirebench/core/varcontroller/split.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace wb::poller {

// First byte after the item, counting the bits skipped in its first byte. Offset 10, bit 6 and 4
// bits give 10 + (6 + 4 + 7) / 8 = 12, although 4 bits alone would fit in one byte.
std::uint64_t item_end(const SpanItem& item, const SpanVar& var) {
    return item.offset + (std::uint64_t{item.bit} + var.size_in_bits + 7) / 8;
}

std::string oversized_reason(std::uint64_t needed, std::uint64_t max) {
    return fmt::format("needs {} bytes, more than the {} bytes one request can carry", needed, max);
}

SpanBuilder::SpanBuilder(std::span<const SpanVar> vars, const SpanRules& rules, SpanPurpose purpose)
    : vars_(vars), rules_(rules), purpose_(purpose) {}

SpanRange SpanBuilder::finished_range(KeyId key, std::span<const SpanItem> items) const {
    std::uint64_t end = 0;
    // The last item need not reach furthest: a long field may enclose shorter ones that start
    // after it, so all ends are compared.
    for (const auto& it : items) end = std::max(end, item_end(it, vars_[it.var_index]));
    // Needs at least one item, with the lowest offset in front; the sort in split_spans provides
    // that.
    const std::uint64_t start = items.front().offset;
    return rules_.finish(key, SpanRange{start, end - start});
}

void SpanBuilder::emit(KeyId key, std::span<const SpanItem> items, SpanRange range) {
    ReadSpan span;
    span.items.assign(items.begin(), items.end());
    span.key = key;
    span.start = range.start;
    span.length = range.length;
    result_.spans.push_back(std::move(span));
}

void SpanBuilder::close_span(KeyId key, std::vector<SpanItem>& items) {
    if (items.empty()) return;
    const std::uint64_t max = rules_.max_length(key, purpose_);
    const SpanRange whole = finished_range(key, items);
    if (whole.length <= max) {
        emit(key, items, whole);
        items.clear();
        return;
    }
    // Too long for one request: cut it before the first item that would carry it past the
    // limit. The items stay in their order; each part is aligned on its own.
    std::vector<SpanItem> part;
    for (const auto& it : items) {
        // Tested before the item joins a part, so one that can never fit is reported and the part
        // being built carries on without it.
        const SpanRange alone = finished_range(key, std::span<const SpanItem>(&it, 1));
        if (alone.length > max) {
            result_.oversized.push_back(OversizedItem{it.var_index, oversized_reason(alone.length, max)});
            continue;
        }
        if (!part.empty()) {
            // The item is added on trial because alignment can lengthen the range. With a limit of
            // 8, 4-byte items at 0, 4 and 8 give lengths 4, 8 and 12, so the third is taken back
            // out and starts a new part.
            part.push_back(it);
            if (finished_range(key, part).length <= max) continue;
            part.pop_back();
            emit(key, part, finished_range(key, part));
            part.clear();
        }
        part.push_back(it);
    }
    if (!part.empty()) emit(key, part, finished_range(key, part));
    items.clear();
}

// Emits the range exactly as the caller gives it. If it is too long, the range is dropped and
// close_span works out new ones from the items. The list is empty afterwards in either case.
void SpanBuilder::add_span(KeyId key, std::vector<SpanItem>& items, SpanRange range) {
    if (items.empty()) return;
    if (range.length > rules_.max_length(key, purpose_)) return close_span(key, items);
    emit(key, items, range);
    items.clear();
}

void SpanBuilder::single_span(KeyId key, const SpanItem& item) {
    // The bytes up to the variable's last bit: a variable that starts inside its first byte
    // reaches one byte further than its size alone says.
    const std::uint64_t bytes = item_end(item, vars_[item.var_index]) - item.offset;
    // The range is not passed through rules_.finish, so it begins exactly at the item's offset.
    // The minimum of 1 keeps a variable of size zero from producing an empty request.
    const SpanRange range{item.offset, std::max<std::uint64_t>(bytes, 1)};
    const std::uint64_t max = rules_.max_length(key, purpose_);
    if (range.length > max) {
        result_.oversized.push_back(OversizedItem{item.var_index, oversized_reason(range.length, max)});
        return;
    }
    emit(key, std::span<const SpanItem>(&item, 1), range);
}

SplitResult split_spans(std::span<const SpanVar> vars, const SpanRules& rules, SpanPurpose purpose) {
    // Group by key, groups in order of first occurrence. Keys are small dense numbers, so the
    // group of a key is found by index rather than by searching.
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    KeyId max_key = 0;
    for (const auto& v : vars) max_key = std::max(max_key, v.key);
    // Sized by the largest key present, hence the need for dense key numbers.
    std::vector<std::uint32_t> group_of_key(vars.empty() ? 0 : std::size_t{max_key} + 1, kNone);
    std::vector<std::vector<SpanItem>> groups;
    std::vector<KeyId> group_keys;
    for (std::uint32_t i = 0; i < vars.size(); ++i) {
        const auto& v = vars[i];
        auto& g = group_of_key[v.key];
        if (g == kNone) {
            g = static_cast<std::uint32_t>(groups.size());
            groups.emplace_back();
            group_keys.push_back(v.key);
        }
        groups[g].push_back(SpanItem{i, v.offset, v.bit});
    }

    SpanBuilder builder(vars, rules, purpose);
    std::vector<SpanItem> collected;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const KeyId key = group_keys[g];
        auto& items = groups[g];
        const SplitLimits limits = rules.limits(key);
        if (limits.separate) {
            for (const auto& it : items) builder.single_span(key, it);
            continue;
        }
        // Ascending offsets keep the extent subtraction below from wrapping. Being stable, the
        // sort leaves items at the same address in input order, which decides whose value lands
        // last in a write.
        std::stable_sort(items.begin(), items.end(), [](const SpanItem& a, const SpanItem& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.bit < b.bit;
        });
        collected.clear();
        for (const auto& it : items) {
            if (!collected.empty()) {
                const SpanItem& first = collected.front();
                const SpanItem& prev = collected.back();
                const std::uint64_t extent = it.offset - first.offset;
                // Counts whole bytes and ignores the start bit, so a single bit adds nothing:
                // after a bit at offset 10, a variable at 11 has a gap of 1.
                const std::uint64_t prev_end = prev.offset + vars[prev.var_index].size_in_bits / 8;
                // Signed because fields may overlap: 32 bits at offset 10 end at 14, and a
                // neighbour at 12 has a gap of -2, which must not look like a huge distance.
                const auto gap = static_cast<std::int64_t>(it.offset - prev_end);
                if (extent > limits.extent || gap > limits.gap) builder.close_span(key, collected);
            }
            collected.push_back(it);
        }
        // The loop closes a collection only when another item follows, so the last one is closed
        // here.
        builder.close_span(key, collected);
    }
    return builder.take();
}

}  // namespace wb::poller
