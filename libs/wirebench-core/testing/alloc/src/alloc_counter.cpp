/*
 * Allocation requests funnel through two throwing operators, one plain and one aligned, and only
 * these touch the counter, so a request counts once whichever form it entered by. Memory comes
 * from malloc or aligned_alloc, both released by free, which lets each delete form ignore size and
 * alignment. Deletes leave the counter alone: it tells how many allocations were asked for, not
 * how many are live.
 */
#include "wirebench/testing/alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#ifdef WB_NO_ALLOC_COUNTING

// A sanitizer brings its own allocation functions, which a second definition would clash with:
// nothing is counted, and the tests that count say so and step aside.
namespace wb::testing {
std::size_t allocation_count() { return 0; }
bool allocation_counting() { return false; }
}  // namespace wb::testing

#else

namespace {
// Constant-initialized, so allocations made by other files' static initializers are counted too.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

namespace wb::testing {

std::size_t allocation_count() { return g_allocations.load(); }
bool allocation_counting() { return true; }

}  // namespace wb::testing

void* operator new(std::size_t n) {
    // Counted before the attempt, so one that ends in bad_alloc counts as well. Relaxed order is
    // enough: the total must be exact, but no other data is published through it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhaustion here; one byte gives a distinct
    // pointer.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    auto align = static_cast<std::size_t>(a);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes
    // at 64 become 163 / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        // The throwing form does the counting; its exception must be caught here, since leaving a
        // noexcept function would end the program.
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

#endif  // WB_NO_ALLOC_COUNTING
