// Throughput of the data types (decode and encode, values per second) and of the memory value
// search over a 1 MiB image. memcpy of the same bytes is the reference line of each group.
// The "allocs/value" counter counts heap allocations per value: numeric types must show 0.

#include "wirebench/core/decoder.hpp"
#include "wirebench/core/value_search.hpp"

#include "wirebench/testing/alloc_counter.hpp"

#include "gbench.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

using wb::Decoder;
using wb::TypedValue;

// Every timed pass handles this many values, which spreads the cost of the loop and of reading the
// allocation counter thinly over them. For a 4-byte type the buffer is 4096 * 4 = 16 KiB.
constexpr std::size_t kValues = 4096;
constexpr std::size_t kVariableWidth = 16;  // sample size of the variable-width types

// The result becomes the middle part of the benchmark names. main() looks up "decode/numeric/Int32
// BigEndian" by its full text, so changing a family word or the numeric list means changing those
// names too.
const char* family(const Decoder& d) {
    static const std::string_view numeric[] = {"Bool", "Int8", "UInt8", "Half", "Int16", "UInt16", "Single",
                                               "Int32", "UInt32", "Q15.16", "Double", "Int64", "UInt64"};
    if (d.bit_width() == 0) return "variable";
    // Requiring a space after the prefix accepts "Int32 BigEndian" but not a longer word that
    // merely begins with Int32. The equality test comes first, so the index p.size() is read only
    // when the name is longer than p.
    for (auto p : numeric)
        if (d.name() == p || (d.name().starts_with(p) && d.name()[p.size()] == ' ')) return "numeric";
    return "formatted";
}

// samples() lays values out at this stride, and the decode and encode loops cut them at the same
// stride. All three must take the width from here.
std::size_t sample_width(const Decoder& d) { return d.bit_width() == 0 ? kVariableWidth : d.byte_width(); }

// kValues samples that every type reads as a proper value (BCD digits, Decimal scales, text).
std::vector<std::uint8_t> samples(const Decoder& d) {
    std::size_t w = sample_width(d);
    // A fixed seed gives a type the same bytes in its decode and encode benchmarks and from run to
    // run.
    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> out(kValues * w);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto r = static_cast<std::uint8_t>(rng());
        // Both nibbles end up in 0..9. For r = 171 the high one is 171 % 10 = 1 and the low one is
        // 171 / 16 % 10 = 0, giving 0x10.
        if (d.name().starts_with("BCD")) r = static_cast<std::uint8_t>((r % 10) << 4 | (r / 16 % 10));
        if (d.bit_width() == 0 && d.name() != "Bytes") r = static_cast<std::uint8_t>('a' + r % 26);
        out[i] = r;
    }
    for (std::size_t v = 0; v < kValues; ++v) {
        std::uint8_t* p = out.data() + v * w;
        // The remainder keeps this byte within 0..28.
        if (d.name() == "Decimal") p[14] = static_cast<std::uint8_t>(p[14] % 29);
        // Read as a little-endian number, the first four bytes now say 12. In a 16-byte sample
        // that is exactly the room left after them.
        if (d.name() == "Logix STRING") p[0] = 12, p[1] = p[2] = p[3] = 0;
        // A set high bit in a VLQ byte announces another byte. Clearing it in the last one makes
        // the value end inside its own sample.
        if (d.name().starts_with("VLQ")) p[w - 1] &= 0x7F;
    }
    return out;
}

void bench_decode(benchmark::State& state, const Decoder* d) {
    auto data = samples(*d);
    std::size_t w = sample_width(*d);
    std::size_t allocs = 0;
    for (auto _ : state) {
        // The counter is read inside the pass, around the decode loop alone, so allocations made
        // while preparing the samples stay out of the figure.
        std::size_t before = wb::testing::allocation_count();
        for (std::size_t v = 0; v < kValues; ++v) {
            TypedValue value = d->decode(std::span(data).subspan(v * w, w));
            // Without this the compiler could drop a decode whose result is never used.
            benchmark::DoNotOptimize(value);
        }
        allocs += wb::testing::allocation_count() - before;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValues * w));
    // A plain counter is reported as it stands, not divided by time. Two allocations in each
    // decode would add 8192 per pass and show as 2.
    state.counters["allocs/value"] =
        benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations() * kValues));
}

void bench_encode(benchmark::State& state, const Decoder* d) {
    auto data = samples(*d);
    std::size_t w = sample_width(*d);
    std::vector<TypedValue> values;
    // Decoding happens before the timed loop, leaving only encode in the measurement.
    for (std::size_t v = 0; v < kValues; ++v) values.push_back(d->decode(std::span(data).subspan(v * w, w)));
    // One trial on the first value decides whether the type can encode at all. After SkipWithError
    // the function must return without entering the timed loop.
    if (!d->encode(values[0])) {
        state.SkipWithError("the type does not encode");
        return;
    }
    for (auto _ : state) {
        for (const auto& v : values) {
            auto bytes = d->encode(v);
            benchmark::DoNotOptimize(bytes);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
}

// The reference: copying each value's bytes out of the same buffer.
void bench_memcpy_values(benchmark::State& state) {
    // The width is the Arg given at registration. It must not exceed the 32 bytes of out.
    std::size_t w = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> data(kValues * w, 0x5A);
    std::uint8_t out[32];
    for (auto _ : state) {
        for (std::size_t v = 0; v < kValues; ++v) {
            std::memcpy(out, data.data() + v * w, w);
            benchmark::DoNotOptimize(out);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kValues));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValues * w));
}

// A 1 MiB image like a PLC's: 16 areas of 16 blocks of 4 KiB; mostly zeros, small counters,
// a few reals and texts.
std::vector<wb::MemoryArea> image() {
    // The fixed seed makes each call build the same image, so the search and the copy it is
    // compared with work on equal bytes.
    std::mt19937_64 rng(7);
    std::vector<wb::MemoryArea> areas;
    for (int a = 0; a < 16; ++a) {
        wb::MemoryArea area;
        area.key = "DB" + std::to_string(a + 1);
        for (int b = 0; b < 16; ++b) {
            wb::MemoryBlock block;
            // Blocks lie end to end within an area: block 3 starts at 12288, where block 2 stops.
            block.offset = static_cast<std::uint64_t>(b) * 4096;
            block.bytes.assign(4096, 0);
            for (std::size_t i = 0; i + 4 <= block.bytes.size(); i += 4) {
                std::uint64_t r = rng();
                // The low two bits of r pick one of four word kinds, which is why the counter
                // below takes its value from the next byte up, r >> 8.
                if (r % 4 == 0) continue;  // zero word
                if (r % 4 == 1) block.bytes[i + 1] = static_cast<std::uint8_t>(r >> 8);  // small counter
                else if (r % 4 == 2) std::memcpy(&block.bytes[i], &r, 4);
                else {
                    // Gives 0.00 to 999.99 in steps of a hundredth: r = 314159 leaves 14159 and
                    // becomes 141.59.
                    float f = static_cast<float>(r % 100000) / 100.0f;
                    std::memcpy(&block.bytes[i], &f, 4);
                }
            }
            // Written after the random fill, which would otherwise overwrite it. Six bytes include
            // the closing zero, and with one copy per block the image holds at least 256.
            std::memcpy(block.bytes.data() + 100, "hello", 6);
            area.blocks.push_back(std::move(block));
        }
        areas.push_back(std::move(area));
    }
    return areas;
}

void bench_search(benchmark::State& state, const char* query) {
    // Built on the first call and shared by all queries, outside the timed loop.
    static const auto areas = image();
    std::size_t hits = 0;
    for (auto _ : state) {
        auto found = wb::find_value_in_memory(areas, query);
        hits = found.size();
        benchmark::DoNotOptimize(found);
    }
    // 1 << 20 is 16 areas * 16 blocks * 4096 bytes. It has to follow any change to the sizes in
    // image().
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
    state.counters["hits"] = static_cast<double>(hits);
}

void bench_memcpy_image(benchmark::State& state) {
    static const auto areas = image();
    // Sized for the whole image, since pos runs up to exactly 1 << 20 by the end of a pass.
    std::vector<std::uint8_t> out(1 << 20);
    for (auto _ : state) {
        std::size_t pos = 0;
        for (const auto& a : areas)
            for (const auto& b : a.blocks) {
                std::memcpy(out.data() + pos, b.bytes.data(), b.bytes.size());
                pos += b.bytes.size();
            }
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as read, so that the copies are not removed as
        // dead stores.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}

}  // namespace

// Registration only stores names and arguments; the benchmarks run inside run_benchmarks, so
// everything must be registered before it. Its table pairs a benchmark with its reference by name,
// and the strings there must match the registered ones exactly.
int main(int argc, char** argv) {
    // Each Arg is appended to the name, which yields the "memcpy_values/4" and "memcpy_values/8"
    // used as references below.
    benchmark::RegisterBenchmark("memcpy_values", bench_memcpy_values)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16);
    for (const Decoder* d : wb::decoder_registry()) {
        std::string name = std::string(family(*d)) + "/" + std::string(d->name());
        benchmark::RegisterBenchmark(("decode/" + name).c_str(), bench_decode, d);
    }
    for (const Decoder* d : wb::decoder_registry()) {
        if (d->name() == "Decimal") continue;  // never encodes
        std::string name = std::string(family(*d)) + "/" + std::string(d->name());
        benchmark::RegisterBenchmark(("encode/" + name).c_str(), bench_encode, d);
    }
    benchmark::RegisterBenchmark("search/memcpy_1MiB", bench_memcpy_image);
    // The queries are string literals, so the pointers kept by the registration remain valid until
    // the benchmarks run.
    for (const char* q : {"1234", "3.14", "hello", "true", "0x10", "0"})
        benchmark::RegisterBenchmark((std::string("search/1MiB/\"") + q + "\"").c_str(), bench_search, q);
    // Each type's decode beside copying the same bytes per value, and the search beside copying
    // the image once.
    return wb::bench::run_benchmarks(
        argc, argv,
        {{"datatypes/decode-int32", "decode/numeric/Int32 BigEndian", "memcpy", "memcpy_values/4", "us"},
         {"datatypes/decode-double", "decode/numeric/Double BigEndian", "memcpy", "memcpy_values/8", "us"},
         {"datatypes/search-1mib", "search/1MiB/\"1234\"", "memcpy", "search/memcpy_1MiB", "us"}});
}
