/*
 * Reads through the inner link until first bytes mark the slot busy.
 */
#include "session/slot_link.hpp"

namespace wb::host {

Task<CommResult<std::size_t>> SlotLink::first_read(std::span<std::uint8_t> buf) {
    auto got = co_await inner().read(buf);
    // A failed or empty read leaves the slot unmarked.
    if (!shown_ && got && *got > 0) {
        shown_ = true;
        slot_->busy();
    }
    co_return got;
}

}  // namespace wb::host
