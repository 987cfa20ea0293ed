// The span poller's hot paths: decode_spans over 10,000 variables in 100 spans (ns per variable
// and heap allocations per poll, by variable mix), and cutting 10,000 variables into spans over
// 1 to 1,000 group keys (the type-erased splitter alone, and a whole Poller construction).
// The "allocs/poll" counter counts heap allocations per decode_spans call: the result list is
// one; numeric and bit variables with names of up to 15 bytes add none.

#include "wirebench/core/varcontroller/poller.hpp"

#include "wirebench/testing/alloc_counter.hpp"

#include "gbench.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

using namespace wb;
using namespace wb::poller;

// Must be a multiple of kSpans: bench_decode gives each key kVariables / kSpans = 100 variables
// and expects exactly kSpans spans.
constexpr std::size_t kVariables = 10000;
constexpr std::size_t kSpans = 100;

// A driver whose limits never split a key, so every key is one span.
struct WideDriver {
    using Key = std::uint32_t;
    struct Error {
        std::string text;
    };
    static constexpr ByteOrder kByteOrder = ByteOrder::LittleEndian;
    SplitLimits limits(const Key&) const { return SplitLimits{1u << 30, 1 << 30, false}; }
    std::string key_text(const Key& k) const { return std::to_string(k); }
    std::string error_text(const Error& e) const { return e.text; }
    WriteFailure classify_write_error(std::vector<std::string> names, const Error& e) const {
        return WriteFailure(std::move(names), WriteErrorClass::GiveUp, e.text);
    }
};

// An S7-like driver: a key that is not hashable (found by search) and the S7 limits.
struct S7Like {
    // Has equality but no hash, which is what makes bench_build time the search. Adding a hash
    // could change what it measures.
    struct Key {
        std::uint16_t db = 0;
        std::uint8_t area = 0x84;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Error {
        std::string text;
    };
    static constexpr ByteOrder kByteOrder = ByteOrder::BigEndian;
    SplitLimits limits(const Key&) const { return SplitLimits{199, 9, false}; }
    std::string key_text(const Key& k) const { return "DB" + std::to_string(k.db); }
    std::string error_text(const Error& e) const { return e.text; }
    WriteFailure classify_write_error(std::vector<std::string> names, const Error& e) const {
        return WriteFailure(std::move(names), WriteErrorClass::GiveUp, e.text);
    }
};

// The numbers are part of the benchmark names: main selects "bench_decode/mix:3", so renumbering
// kMixed would make it pick another mix.
enum Mix : int { kNumeric = 0, kBits = 1, kText = 2, kMixed = 3, kNumericLongNames = 4 };

struct Slot {
    const char* type;
    std::uint32_t bits;
};

// Picks the type of variable i. The returned pointer refers to a string literal, so it stays valid
// after the call.
Slot slot_for(Mix mix, std::size_t i) {
    static constexpr Slot kNumbers[] = {{"Int16 LittleEndian", 16}, {"Int32 LittleEndian", 32},
                                        {"Single LittleEndian", 32}, {"Double LittleEndian", 64}};
    switch (mix) {
    case kNumeric:
    case kNumericLongNames: return kNumbers[i % 4];
    case kBits: return {"Bool", 1};
    case kText: return {"UTF-8", 128};
    case kMixed:
        // Over eight consecutive variables the mix is Int16, Bool, Single, UTF-8, Int16, Bool,
        // Single, Double. Bool takes every place where kNumbers would give Int32, so Int32 does
        // not occur here.
        if (i % 4 == 1) return {"Bool", 1};
        if (i % 8 == 3) return {"UTF-8", 128};
        return kNumbers[i % 4];
    }
    // Reached only when the benchmark argument is not one of the enumerators.
    return kNumbers[0];
}

void bench_decode(benchmark::State& state) {
    const auto mix = static_cast<Mix>(state.range(0));
    const std::size_t per_span = kVariables / kSpans;
    std::vector<PollVariable<std::uint32_t>> vars;
    vars.reserve(kVariables);
    for (std::size_t i = 0; i < kVariables; ++i) {
        const Slot s = slot_for(mix, i);
        PollVariable<std::uint32_t> v;
        // The long names have 21 to 24 characters, past the 15 that need no allocation, while
        // "v9999" has five. Comparing this mix with kNumeric shows what name length costs.
        v.name = mix == kNumericLongNames ? "Line1.Station4.Value" + std::to_string(i) : "v" + std::to_string(i);
        v.type_name = s.type;
        v.key = static_cast<std::uint32_t>(i / per_span);
        // Variable 250 gets key 2 and offset 50 * 16 = 800. The widest type, 128 bits of text,
        // fills its slot exactly, so neighbours never overlap.
        v.offset = (i % per_span) * 16;  // a 16-byte slot each
        v.bit = static_cast<std::uint8_t>(s.bits == 1 ? i % 8 : 0);
        v.size_in_bits = s.bits;
        vars.push_back(std::move(v));
    }
    Poller<WideDriver> p(WideDriver{}, vars);
    // The results below are built one per span, and the allocation and time figures assume this
    // layout, so another count stops the run.
    if (p.spans().size() != kSpans) {
        state.SkipWithError("unexpected span count");
        return;
    }
    std::vector<SpanResult> results;
    for (const auto& s : p.spans()) {
        std::vector<std::uint8_t> bytes(s.length);
        // Repeats the letters a to z, so text variables always decode from printable ASCII, which
        // is valid UTF-8.
        for (std::size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<std::uint8_t>('a' + b % 26);
        results.emplace_back(std::move(bytes));
    }
    // An untimed first pass keeps anything that only happens on the first call out of the counts.
    p.decode_spans(results);

    std::size_t allocs = 0;
    for (auto _ : state) {
        const std::size_t before = wb::testing::allocation_count();
        auto values = p.decode_spans(results);
        benchmark::DoNotOptimize(values.data());
        // Read while values is still alive. Freeing it comes afterwards, at the end of the
        // iteration, and so counts towards the time but not the allocations.
        allocs += wb::testing::allocation_count() - before;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kVariables));
    // The rate is variables per second; inverting it gives seconds per variable. At 500 µs for
    // 10,000 variables that is 50 ns, printed with its SI prefix.
    state.counters["ns/var"] = benchmark::Counter(static_cast<double>(state.iterations() * kVariables),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/poll"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

// Deals the variables out to the keys in turn. With 10 keys, variable 25 gets key 5 and offset 8,
// so neighbours in the list belong to different keys and the splitter has to gather each key's
// variables itself.
std::vector<SpanVar> split_input(std::size_t keys) {
    std::vector<SpanVar> vars(kVariables);
    for (std::size_t i = 0; i < kVariables; ++i) {
        auto& v = vars[i];
        v.key = static_cast<KeyId>(i % keys);
        v.offset = (i / keys) * 4;  // 32-bit values back to back, interleaved across keys
        v.size_in_bits = 32;
    }
    return vars;
}

// Uses the same limits as S7Like, so bench_split and bench_build cut under the same numbers.
// Change both together to keep them comparable.
class S7Rules final : public SpanRules {
public:
    SplitLimits limits(KeyId) const override { return SplitLimits{199, 9, false}; }
    SpanRange finish(KeyId, SpanRange r) const override { return r; }
    std::uint64_t max_length(KeyId, SpanPurpose) const override { return kMaxSpanLength; }
};

void bench_split(benchmark::State& state) {
    const auto keys = static_cast<std::size_t>(state.range(0));
    const auto vars = split_input(keys);
    const S7Rules rules;
    std::size_t spans = 0;
    for (auto _ : state) {
        auto r = split_spans(vars, rules, SpanPurpose::Read);
        spans = r.spans.size();
        benchmark::DoNotOptimize(r.spans.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kVariables));
    state.counters["spans"] = static_cast<double>(spans);
}

void bench_build(benchmark::State& state) {
    const auto keys = static_cast<std::size_t>(state.range(0));
    std::vector<PollVariable<S7Like::Key>> vars;
    for (std::size_t i = 0; i < kVariables; ++i) {
        PollVariable<S7Like::Key> v;
        v.name = "v" + std::to_string(i);
        v.type_name = "Int32 BigEndian";
        // The key counts used here go up to 1000, so the cast to 16 bits loses nothing.
        v.key = S7Like::Key{static_cast<std::uint16_t>(i % keys), 0x84};
        v.offset = (i / keys) * 4;
        v.size_in_bits = 32;
        vars.push_back(std::move(v));
    }
    std::size_t spans = 0;
    for (auto _ : state) {
        // vars is passed without a move, so each pass starts from the full list. Destroying the
        // poller also falls inside the timed iteration.
        Poller<S7Like> p(S7Like{}, vars);
        spans = p.spans().size();
        benchmark::DoNotOptimize(&p);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kVariables));
    state.counters["spans"] = static_cast<double>(spans);
}

}  // namespace

BENCHMARK(bench_decode)->ArgName("mix")->Arg(kNumeric)->Arg(kBits)->Arg(kText)->Arg(kMixed)->Arg(kNumericLongNames);
// Each count divides 10,000 evenly, giving 10,000, 1,000, 100 and 10 variables per key.
BENCHMARK(bench_split)->ArgName("keys")->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(bench_build)->ArgName("keys")->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

// Nothing else decodes our spans: the figures stand alone.
int main(int argc, char** argv) {
    // The second string of each entry must equal the name the library forms from function,
    // argument name and value, so renaming a benchmark or its ArgName means changing it here too.
    return wb::bench::run_benchmarks(argc, argv,
                                     {{"poller/decode-10000-mixed", "bench_decode/mix:3", "", "", "us"},
                                      {"poller/build-10000-over-100-keys", "bench_build/keys:100", "", "", "us"}});
}
