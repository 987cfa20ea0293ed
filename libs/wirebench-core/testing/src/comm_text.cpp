/*
 * Text helpers over a Comm: one sends a string as raw bytes, the other gathers input until it ends
 * with a wanted text, the link ends or fails, or five seconds pass.
 */
#include "wirebench/testing/comm_text.hpp"

#include "wirebench/core/async.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace wb::testing {

Task<bool> send_text(Comm& c, std::string_view text) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto r = co_await c.write(bytes);
    co_return r.has_value();
}

Task<std::string> read_until(Comm& c, std::string_view want) {
    std::string got;
    auto body = [&]() -> Task<void> {
        std::array<std::uint8_t, 4096> buf{};
        while (!std::string_view(got).ends_with(want)) {
            auto r = co_await c.read(buf);
            if (!r || *r == 0) co_return;
            got.append(reinterpret_cast<const char*>(buf.data()), *r);
        }
    };
    const Duration limit = std::chrono::seconds(5);
    // The outcome is not passed on: after a timeout, an end or an error the caller gets whatever
    // had arrived and has to compare the text itself.
    co_await run_with_timeout(body(), limit);
    co_return got;
}

}  // namespace wb::testing
