// The poller's state: variables, read spans, memory image and the two views of it.

#include "wirebench/core/varcontroller/poller_core.hpp"

#include <algorithm>

namespace wb::poller {

PollerCore::PollerCore(std::vector<PollVar> vars, std::vector<ValueUpdate> rejected)
    : vars_(std::move(vars)), rejected_(std::move(rejected)) {
    // by_name_ stores positions in vars_, so that vector must not be reordered afterwards. If a
    // name occurs twice, try_emplace keeps the first, and writes by name go to that one.
    by_name_.reserve(vars_.size());
    for (std::uint32_t i = 0; i < vars_.size(); ++i) by_name_.try_emplace(vars_[i].name, i);
}

// The id returned is the index into key_texts_, area_index_ and written_, which therefore grow
// together. A key has to be added before any span or write uses it, since the lookups are not
// range-checked.
KeyId PollerCore::add_key(std::string text) {
    key_texts_.push_back(std::move(text));
    area_index_.emplace_back();
    written_.emplace_back();
    return static_cast<KeyId>(key_texts_.size() - 1);
}

// Entry i describes vars_[i], so the var_index values in a split of this list are positions in
// vars_, as set_read_spans expects.
std::vector<SpanVar> PollerCore::span_vars() const {
    std::vector<SpanVar> out;
    out.reserve(vars_.size());
    for (const auto& v : vars_) out.push_back(SpanVar{v.key, v.offset, v.bit, v.size_in_bits});
    return out;
}

// Replaces the read plan and drops all that hung on the old one: states return to NotRead, images
// to zeros and every valid flag to 0. Bytes recorded in written_ are kept, so later writes can
// still build on them.
void PollerCore::set_read_spans(SplitResult split) {
    spans_ = std::move(split.spans);
    status_.assign(spans_.size(), SpanStatus{});
    bytes_.clear();
    bytes_.reserve(spans_.size());
    for (const auto& s : spans_) bytes_.emplace_back(static_cast<std::size_t>(s.length), std::uint8_t{0});
    valid_.assign(spans_.size(), 0);
    for (auto& a : area_index_) a.clear();
    areas_.clear();
    for (std::uint32_t i = 0; i < spans_.size(); ++i) {
        auto& list = area_index_[spans_[i].key];
        // The first span of a key also registers the key, so areas_ lists only keys that have
        // spans, in order of their first span. memory_area_key and memory_view both rely on that
        // order.
        if (list.empty()) areas_.push_back(spans_[i].key);
        list.push_back(i);
    }
    for (auto& o : split.oversized) vars_[o.var_index].unplaced = std::move(o.reason);
}

std::vector<PollRequestBlock> PollerCore::poll_blocks_view() const {
    std::vector<PollRequestBlock> out;
    out.reserve(spans_.size());
    for (std::size_t s = 0; s < spans_.size(); ++s) {
        const ReadSpan& span = spans_[s];
        PollRequestBlock b;
        b.key = key_texts_[span.key];
        b.offset = span.start;
        b.length = span.length;
        // Until the first poll the block's ok field keeps its default, so a span not yet read is
        // not reported as failed.
        if (status_[s].state != SpanState::NotRead) b.ok = status_[s].state == SpanState::Read;
        b.error = status_[s].error;
        b.vars.reserve(span.items.size());
        for (const auto& it : span.items) {
            PollBlockVarMeta m;
            m.name = vars_[it.var_index].name;
            // Guards the unsigned subtraction; an item below its span start is shown at 0.
            m.rel_offset = it.offset >= span.start ? it.offset - span.start : 0;
            m.bit = it.bit;
            b.vars.push_back(std::move(m));
        }
        out.push_back(std::move(b));
    }
    return out;
}

std::vector<MemoryArea> PollerCore::memory_view() const {
    std::vector<MemoryArea> out;
    out.reserve(areas_.size());
    for (KeyId key : areas_) {
        MemoryArea area;
        area.key = key_texts_[key];
        for (std::uint32_t s : area_index_[key]) {
            const ReadSpan& span = spans_[s];
            // Bytes appear only after a successful read, but the variables below are listed either
            // way, so an area can have variables and no blocks.
            if (valid_[s]) {
                MemoryBlock block;
                block.offset = span.start;
                block.bytes = bytes_[s];
                area.blocks.push_back(std::move(block));
            }
            for (const auto& it : span.items) {
                MemVarSpan v;
                v.name = vars_[it.var_index].name;
                v.offset = it.offset;
                v.bit = it.bit;
                v.size_in_bits = vars_[it.var_index].size_in_bits;
                area.vars.push_back(std::move(v));
            }
            const SpanState state = status_[s].state;
            if (state == SpanState::NotRead) continue;
            const bool good = state == SpanState::Read;
            // The area is good only if all of its spans tried so far are good: Read then Failed
            // gives false. With nothing tried it stays unset.
            area.ok = area.ok ? (*area.ok && good) : good;
        }
        std::stable_sort(area.blocks.begin(), area.blocks.end(),
                         [](const MemoryBlock& a, const MemoryBlock& b) { return a.offset < b.offset; });
        std::stable_sort(area.vars.begin(), area.vars.end(), [](const MemVarSpan& a, const MemVarSpan& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.bit < b.bit;
        });
        out.push_back(std::move(area));
    }
    return out;
}

// Takes the position of an area in the memory_view result, which has one entry per key in areas_.
// An index past the end gives nullopt.
std::optional<KeyId> PollerCore::memory_area_key(std::uint64_t area_index) const {
    if (area_index >= areas_.size()) return std::nullopt;
    return areas_[static_cast<std::size_t>(area_index)];
}

std::vector<std::string> PollerCore::span_var_names(std::span<const std::uint32_t> indices) const {
    std::vector<std::string> out;
    out.reserve(indices.size());
    for (auto i : indices) out.push_back(vars_[i].name);
    return out;
}

}  // namespace wb::poller
