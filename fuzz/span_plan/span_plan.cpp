// The span planner over arbitrary variable lists and driver rules.
//
// Every variable ends up in exactly one span or in the oversized list; a span covers each of its
// items, belongs to their key, holds them in (offset, bit) order and is no longer than one
// request of its key may carry.
//
// Input: per key (four keys) extent, gap, separate, alignment, request size; then variables of
// six bytes each (key, offset, bit, size).
#include "fuzz.hpp"

#include "wirebench/core/varcontroller/split.hpp"

#include <algorithm>
#include <array>

namespace {

using namespace wb::poller;

constexpr std::size_t kKeys = 4;

struct KeyRules {
    SplitLimits limits;
    std::uint64_t align = 1;
    std::uint64_t max = 1;
};

class FuzzRules final : public SpanRules {
public:
    std::array<KeyRules, kKeys> keys;
    SplitLimits limits(KeyId key) const override { return keys[key].limits; }
    // Aligns both ends to the key's element size, as register and word devices do.
    SpanRange finish(KeyId key, SpanRange r) const override {
        const std::uint64_t a = keys[key].align;
        const std::uint64_t start = r.start / a * a;
        const std::uint64_t end = (r.end() + a - 1) / a * a;
        return SpanRange{start, end - start};
    }
    std::uint64_t max_length(KeyId key, SpanPurpose) const override { return keys[key].max; }
};

}  // namespace

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    wb::fuzz::Input in(data, size);
    FuzzRules rules;
    for (auto& k : rules.keys) {
        k.limits.extent = in.u16();
        k.limits.gap = static_cast<std::int16_t>(in.u16());
        k.limits.separate = in.flag();
        k.align = std::uint64_t{1} << (in.u8() % 4);
        k.max = 1 + in.u16() % 512;
    }
    std::vector<SpanVar> vars;
    while (in.left() >= 6 && vars.size() < 4096) {
        SpanVar v;
        v.key = in.u8() % kKeys;
        v.offset = in.u16();
        v.bit = in.u8() % 8;
        v.size_in_bits = in.u16() % 4200;
        vars.push_back(v);
    }

    for (SpanPurpose purpose : {SpanPurpose::Read, SpanPurpose::Write}) {
        const SplitResult result = split_spans(vars, rules, purpose);
        std::vector<int> seen(vars.size(), 0);
        for (const auto& o : result.oversized) {
            wb::fuzz::check(o.var_index < vars.size(), "an oversized item that is no variable");
            ++seen[o.var_index];
        }
        for (const ReadSpan& span : result.spans) {
            wb::fuzz::check(!span.items.empty(), "an empty span");
            wb::fuzz::check(span.length <= rules.max_length(span.key, purpose),
                            "a span longer than one request");
            for (std::size_t i = 0; i < span.items.size(); ++i) {
                const SpanItem& it = span.items[i];
                wb::fuzz::check(it.var_index < vars.size(), "a span item that is no variable");
                const SpanVar& v = vars[it.var_index];
                ++seen[it.var_index];
                wb::fuzz::check(v.key == span.key, "a variable in a span of another key");
                wb::fuzz::check(it.offset == v.offset && it.bit == v.bit, "a span item moved from its variable");
                wb::fuzz::check(it.offset >= span.start && item_end(it, v) <= span.start + span.length,
                                "a span that does not cover its item");
                if (i > 0 && !rules.keys[span.key].limits.separate) {
                    const SpanItem& prev = span.items[i - 1];
                    wb::fuzz::check(std::pair(prev.offset, prev.bit) <= std::pair(it.offset, it.bit),
                                    "span items out of order");
                }
            }
        }
        for (int n : seen) wb::fuzz::check(n == 1, "a variable in no span or in several");
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
