#include "wirebench/core/deadline.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/stats.hpp"

#include <array>

namespace wb {

std::optional<std::chrono::steady_clock::time_point> deadline_after(Duration timeout) {
    const auto now = std::chrono::steady_clock::now();
    if (timeout <= Duration::zero()) return now;
    if (timeout > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
    return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

DeadlineComm::DeadlineComm(CommPtr inner, Duration timeout, bool keep_comm_on_timeout)
    : created_(std::chrono::steady_clock::now()),
      timeout_(timeout),
      inner_(std::move(inner)),
      keep_comm_on_timeout_(keep_comm_on_timeout),
      duration_ms_(duration_ms(timeout)) {}

Task<CommResult<std::size_t>> DeadlineComm::read(std::span<std::uint8_t> buf) {
    if (expired_) co_return fail(CommError::timeout(duration_ms_));
    // The inner read is cancelled when the timer wins, and has ended (releasing the link's lock)
    // before we get here; bytes it already took are returned rather than lost.
    auto result = co_await with_timeout(inner_->read(buf), timeout_);
    if (result) co_return std::move(*result);
    if (!keep_comm_on_timeout_) {
        expired_ = true;
        inner_->close();
    }
    co_return fail(CommError::timeout(duration_ms_));
}

Task<CommResult<void>> DeadlineComm::write(std::span<const std::uint8_t> bytes) {
    if (expired_) co_return fail(CommError::timeout(duration_ms_));
    co_return co_await inner_->write(bytes);
}

bool DeadlineComm::is_connected() const { return !expired_ && inner_->is_connected(); }

Task<void> DeadlineComm::discard_input() { co_await inner_->discard_input(); }

Task<void> DeadlineComm::shutdown() { co_await inner_->shutdown(); }

Task<void> DeadlineComm::drain_input(Duration quiet) {
    if (expired_) co_return;
    auto since_created = [this] { return elapsed_ms(created_); };
    const double start = since_created();
    const double limit = static_cast<double>(timeout_.count()) / 1e6;
    std::array<std::uint8_t, 256> scratch{};
    for (;;) {
        auto got = co_await with_timeout(inner_->read(scratch), quiet);
        if (!got || !*got || **got == 0) break;  // quiet, failed, or closed
        if (since_created() - start >= limit) break;
    }
    co_await inner_->discard_input();
}

}  // namespace wb
