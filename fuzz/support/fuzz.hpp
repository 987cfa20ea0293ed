#pragma once
// What every fuzz target shares: taking typed values from the input, running coroutines to
// completion, feeding bytes to the code under test over an in-memory link, and stopping at a
// broken invariant.
#include "wirebench/core/comm.hpp"
#include "wirebench/core/task.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::fuzz {

// The fuzzer's bytes read front to back; reading past the end gives zeros and empty spans, so a
// target never has to check the length.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}
    std::uint8_t u8();
    std::uint16_t u16();
    bool flag() { return (u8() & 1) != 0; }
    // At most n bytes.
    std::span<const std::uint8_t> take(std::size_t n);
    std::span<const std::uint8_t> rest() { return take(bytes_.size() - pos_); }
    std::string_view rest_text();
    bool empty() const { return pos_ >= bytes_.size(); }
    std::size_t left() const { return bytes_.size() - pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs the task to completion on a fresh single-threaded io_context; an exception it lets
// escape is rethrown here (and so reported by the fuzzer).
void run(std::function<Task<void>()> make);

// What the code under test wrote to a feeding link, in order.
using Written = std::shared_ptr<std::vector<std::uint8_t>>;

// A link to a peer that sends `bytes` in chunks of at most `chunk` bytes (0: all at once) and
// then closes: the next read gives 0 and the link reports itself disconnected, as a TCP link does
// when its peer has gone. Writes succeed until the link is closed and are recorded.
std::pair<CommPtr, Written> feeding_link(std::span<const std::uint8_t> bytes, std::size_t chunk);

// A broken invariant: prints what broke and aborts, which the fuzzer reports as a crash with
// the input that caused it.
[[noreturn]] void fail(std::string_view what);
inline void check(bool ok, std::string_view what) {
    if (!ok) fail(what);
}

}  // namespace wb::fuzz
