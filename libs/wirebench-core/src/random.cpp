/*
 * Fills a buffer with random bytes from getrandom, using std::random_device for whatever is left
 * if that call fails.
 */
#include "wirebench/core/random.hpp"

#include <cerrno>
#include <random>

#include <sys/random.h>

namespace wb {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // getrandom may return fewer bytes than asked, so the loop continues after them.
        got += static_cast<std::size_t>(n);
    }
    if (got == out.size()) return;
    std::random_device device;
    for (std::size_t i = got; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(device());
}

}  // namespace wb
