#pragma once
// Memory and lifetime of mbedTLS contexts. Each context gets the size the shim reports for it as
// compiled, is initialised by its init function and freed by its free function before its memory
// is released.

#include <cstddef>
#include <utility>

namespace wb::tls::mbed_detail {

// Memory for one context. An alignment of 0 counts as 1 and a size of 0 as 1. A layout that
// cannot exist (alignment not a power of two, size too large) stops the process with "invalid
// mbedTLS context layout"; no memory stops it with "out of memory allocating mbedTLS context".
void* alloc_mbed_context(std::size_t size, std::size_t alignment);
void release_mbed_context(void* p, std::size_t alignment);

inline constexpr std::size_t kContextAlignment = 8;

// One owned, initialised context of mbedTLS type T.
template <class T>
class MbedBox {
public:
    using Free = void (*)(T*);

    MbedBox() = default;
    MbedBox(std::size_t size, void (*init)(T*), Free free)
        : ptr_(static_cast<T*>(alloc_mbed_context(size, kContextAlignment))), free_(free) {
        init(ptr_);
    }
    MbedBox(MbedBox&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), free_(o.free_) {}
    MbedBox& operator=(MbedBox&& o) noexcept {
        if (this != &o) {
            reset();
            ptr_ = std::exchange(o.ptr_, nullptr);
            free_ = o.free_;
        }
        return *this;
    }
    MbedBox(const MbedBox&) = delete;
    MbedBox& operator=(const MbedBox&) = delete;
    ~MbedBox() { reset(); }

    void reset() {
        if (!ptr_) return;
        free_(ptr_);
        release_mbed_context(ptr_, kContextAlignment);
        ptr_ = nullptr;
    }
    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
    Free free_ = nullptr;
};

}  // namespace wb::tls::mbed_detail
