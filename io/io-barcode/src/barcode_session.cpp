/*
 * Turns the bytes of a scanner link into codes and shows them as variable values. A poll clears
 * the match targets in the store and hands read_batch to the shared event loop, which gets the
 * same store and statistics. Each read goes through the cutter, which keeps an unfinished code
 * between reads and polls.
 */
#include "barcode_session.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/utf8.hpp"

#include <algorithm>

namespace wb::io::barcode {

std::vector<std::string> CodeCutter::push(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> codes;
    for (const std::uint8_t b : bytes) {
        if (b == '\r' || b == '\n') {
            if (!dropping_ && !partial_.empty()) codes.push_back(std::move(partial_));
            // Needed after the move as well, since a moved-from string has no guaranteed content.
            partial_.clear();
            dropping_ = false;
            continue;
        }
        if (dropping_) continue;
        // ISO-8859-1: each byte is the character with that code point.
        append_utf8(partial_, b);
        // The limit counts UTF-8 bytes, so a character from 0x80 up counts twice. Dropping lasts
        // until the next CR or LF; otherwise the tail would pass as a code of its own.
        if (partial_.size() > max_) {
            partial_.clear();
            dropping_ = true;
        }
    }
    return codes;
}

BarcodeSession::BarcodeSession(CommPtr link, std::vector<BarcodeTarget> targets)
    : link_(std::move(link)), targets_(std::move(targets)) {
    for (const auto& t : targets_) event_store_register(store_, t.name);
    std::uint32_t matching = 0;
    for (const auto& t : targets_) {
        if (t.match) {
            event_store_set(store_, t.name, false);
            ++matching;
        } else {
            event_store_set(store_, t.name, "");
        }
    }
    stats_.subscriptions = matching;
}

Task<SessionResult<EventBatch>> BarcodeSession::read_batch(Duration wait) {
    EventBatch batch;
    if (wait <= Duration::zero()) co_return batch;
    const Duration limit = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
    auto got = co_await with_timeout(link_->read(read_buf_), limit);
    // A timeout is a normal quiet poll and gives an empty batch, not an error.
    if (!got) co_return batch;
    if (!*got) co_return std::unexpected(SessionError(got->error()));
    if (**got == 0) co_return batch;  // the stream ended: a closed link shows through is_connected
    // Set even when the bytes complete no code.
    batch.activity = true;
    const std::vector<std::string> codes = cutter_.push(std::span<const std::uint8_t>(read_buf_.data(), **got));
    batch.count = codes.size();
    if (codes.empty()) co_return batch;
    for (const auto& t : targets_) {
        if (!t.match) batch.events.emplace_back(t.name, codes.back());
    }
    for (const auto& t : targets_) {
        // Looks through all codes of the read: after "A" and "B" together, plain targets show "B"
        // while a target matching "A" still turns true.
        if (t.match && std::find(codes.begin(), codes.end(), *t.match) != codes.end()) {
            batch.events.emplace_back(t.name, true);
        }
    }
    co_return batch;
}

Task<std::vector<ValueUpdate>> BarcodeSession::poll() {
    // A scanned code shows as true for exactly one poll.
    for (const auto& t : targets_) {
        if (t.match) event_store_set(store_, t.name, false);
    }
    EventFetch fetch = [this](Duration wait) { return read_batch(wait); };
    co_return co_await event_poll_loop(limits_, fetch, store_, stats_);
}

Task<SessionResult<void>> BarcodeSession::write_values(std::vector<WriteRequest> writes) {
    co_return reject_all_writes(writes, "a barcode scanner cannot be written to");
}

}  // namespace wb::io::barcode
