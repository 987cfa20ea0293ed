/*
 * Allocates zeroed, aligned memory for mbedTLS contexts and releases it again; a request that
 * cannot be met ends the process, so callers never see null.
 */
#include "mbed/context.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace wb::tls::mbed_detail {

namespace {

[[noreturn]] void die(const char* text) {
    std::fprintf(stderr, "%s\n", text);
    std::abort();
}

std::size_t effective_alignment(std::size_t alignment) { return alignment == 0 ? 1 : alignment; }

}  // namespace

void* alloc_mbed_context(std::size_t size, std::size_t alignment) {
    alignment = effective_alignment(alignment);
    if (size == 0) size = 1;
    // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 12 & 11 is 8 and is
    // refused.
    const bool power_of_two = (alignment & (alignment - 1)) == 0;
    const auto largest = static_cast<std::size_t>(PTRDIFF_MAX) - (alignment - 1);
    if (!power_of_two || size > largest) die("invalid mbedTLS context layout");
    void* p = ::operator new(size, std::align_val_t(alignment), std::nothrow);
    if (p == nullptr) die("out of memory allocating mbedTLS context");
    std::memset(p, 0, size);
    return p;
}

void release_mbed_context(void* p, std::size_t alignment) {
    ::operator delete(p, std::align_val_t(effective_alignment(alignment)));
}

}  // namespace wb::tls::mbed_detail
