/*
 * Polls a condition about every 5 ms until it holds or the limit passes; it is tested at least
 * once, even with a zero limit.
 */
#include "wirebench/testing/eventually.hpp"

#include "wirebench/core/async.hpp"

namespace wb::testing {

Task<bool> eventually(std::function<bool()> ready, Duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) co_return false;
        co_await sleep_for(std::chrono::milliseconds(5));
    }
    co_return true;
}

}  // namespace wb::testing
