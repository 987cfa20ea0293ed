// Decoding a numeric type must not touch the heap: the poller decodes every variable of every
// span on every cycle. The global allocation functions are replaced here by counting ones.

#include "typed_value_cases.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    auto align = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return operator new(n, a);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept { return operator new(n, a, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace wb {
namespace {

using namespace testcases;

TEST(DecoderAllocationTest, NumericTypesDecodeWithoutAllocating) {
    const char* numeric[] = {
        "Bool", "Int8", "UInt8", "Half LittleEndian", "Half BigEndian", "Int16 LittleEndian", "Int16 BigEndian",
        "UInt16 LittleEndian", "UInt16 BigEndian", "Single LittleEndian", "Single BigEndian", "Int32 LittleEndian",
        "Int32 BigEndian", "UInt32 LittleEndian", "UInt32 BigEndian", "Q15.16 LittleEndian", "Q15.16 BigEndian",
        "Double LittleEndian", "Double BigEndian", "Int64 LittleEndian", "Int64 BigEndian", "UInt64 LittleEndian",
        "UInt64 BigEndian",
    };
    const std::uint8_t bytes[] = {0xFF, 0xFE, 0xFD, 0xFC, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86};
    (void)find_decoder_default("Bool");  // builds the registry and its index once

    for (const char* name : numeric) {
        const std::size_t before = g_allocations.load();
        const Decoder* d = find_decoder(name, ByteOrder::BigEndian);
        ASSERT_NE(d, nullptr);
        int decoded = 0;
        for (std::size_t start = 0; start < 2; ++start) {
            TypedValue v = d->decode(std::span(bytes).subspan(start));
            decoded += !v.is_failed();
            auto field = decode_field(*d, bytes, start, 3, d->bit_width());
            decoded += field && !field->is_failed();
        }
        const std::size_t after = g_allocations.load();
        EXPECT_EQ(decoded, 4) << name;
        EXPECT_EQ(after - before, 0u) << name << " allocated while decoding";
    }
}

TEST(DecoderAllocationTest, TheCounterSeesAllocations) {
    const std::size_t before = g_allocations.load();
    auto v = decoder("UTF-8").decode(hex("41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52"));
    EXPECT_GT(g_allocations.load(), before) << describe(v);
}

}  // namespace
}  // namespace wb
