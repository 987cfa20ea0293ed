/*
 * Two in-memory kinds of Comm for tests. ScriptedComm plays back a shared script of bytes, errors
 * and ends, and records writes and calls there for the test to check. memory_comm_pair() joins two
 * live ends through one byte queue per direction; closing either end closes the link for both.
 */
#include "wirebench/testing/scripted_comm.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace wb::testing {

Task<CommResult<std::size_t>> ScriptedComm::read(std::span<std::uint8_t> buf) {
    auto& s = *script_;
    // Held while waiting for a step too, so a second read or a write has to wait until this read
    // is done.
    auto guard = co_await s.lock.lock();
    ++s.reads_started;
    // Queued steps come before the connection state, so a script is still played out after
    // close().
    while (s.reads.empty()) {
        if (!s.connected) co_return 0;
        co_await s.more.wait();
    }
    auto& step = s.reads.front();
    if (std::holds_alternative<ReadEof>(step)) {
        s.reads.pop_front();
        co_return 0;
    }
    if (auto* e = std::get_if<CommError>(&step)) {
        // Copied before the pop, which destroys the step that `e` points into.
        auto err = *e;
        s.reads.pop_front();
        co_return fail(std::move(err));
    }
    auto& bytes = std::get<std::vector<std::uint8_t>>(step);
    std::size_t n = std::min(buf.size(), bytes.size());
    std::memcpy(buf.data(), bytes.data(), n);
    // A step larger than the buffer is split: 10 bytes read into 4 give 4 now, and the other 6
    // stay at the front for the next read.
    if (n == bytes.size()) s.reads.pop_front();
    else bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
}

Task<CommResult<void>> ScriptedComm::write(std::span<const std::uint8_t> bytes) {
    auto& s = *script_;
    auto guard = co_await s.lock.lock();
    // The error is not used up: writes keep failing while it is set, and failed ones are not
    // recorded.
    if (s.write_error) co_return fail(*s.write_error);
    s.writes.emplace_back(bytes.begin(), bytes.end());
    // Runs under the script's lock and receives the script, so a test can queue a reply that
    // depends on the bytes written.
    if (s.on_write) s.on_write(bytes, s);
    co_return CommResult<void>{};
}

void ScriptedComm::close() {
    ++script_->closes;
    // Cleared before the notification, so that a woken read finds the link closed and returns 0.
    script_->connected = false;
    script_->more.notify_all();
}

Task<void> ScriptedComm::discard_input() {
    ++script_->discards;
    // Only byte steps are dropped; scripted errors and ends stay in their order.
    std::erase_if(script_->reads, [](const ReadStep& s) { return std::holds_alternative<std::vector<std::uint8_t>>(s); });
    co_return;
}

Task<void> ScriptedComm::shutdown() {
    ++script_->shutdowns;
    co_return;
}

// ---------------------------------------------------------------------------------------------

namespace {

struct Pipe {
    std::mutex mutex;
    std::deque<std::uint8_t> bytes;
    Notify readable;
};

struct PairState {
    Pipe a_to_b;
    Pipe b_to_a;
    std::atomic<bool> open{true};
};

class MemoryEnd final : public Comm {
public:
    MemoryEnd(std::shared_ptr<PairState> st, bool is_a) : st_(std::move(st)), is_a_(is_a) {}
    ~MemoryEnd() override { close(); }

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        Pipe& in = is_a_ ? st_->b_to_a : st_->a_to_b;
        // Lets one read at a time use this end, so a single notify is enough to wake whoever
        // waits.
        auto guard = co_await lock_.lock();
        for (;;) {
            {
                std::lock_guard l(in.mutex);
                if (!in.bytes.empty()) {
                    std::size_t n = std::min(buf.size(), in.bytes.size());
                    std::copy_n(in.bytes.begin(), n, buf.begin());
                    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
                    co_return n;
                }
                // Looked at only when the queue is empty: what was written before the close is
                // still read, and then comes 0.
                if (!st_->open) co_return 0;
            }
            co_await in.readable.wait();
        }
    }

    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        Pipe& out = is_a_ ? st_->a_to_b : st_->b_to_a;
        if (!st_->open) co_return fail(CommError::io("link closed"));
        {
            std::lock_guard l(out.mutex);
            out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
        }
        out.readable.notify_one();
        co_return CommResult<void>{};
    }

    bool is_connected() const override { return st_->open; }

    void close() override {
        // Only the first close from either end goes on; later ones, including those from the
        // destructors, find the flag already cleared.
        if (!st_->open.exchange(false)) return;
        st_->a_to_b.readable.notify_one();
        st_->b_to_a.readable.notify_one();
    }

    Task<void> discard_input() override {
        Pipe& in = is_a_ ? st_->b_to_a : st_->a_to_b;
        std::lock_guard l(in.mutex);
        in.bytes.clear();
        co_return;
    }

private:
    std::shared_ptr<PairState> st_;
    bool is_a_;
    AsyncMutex lock_;
};

}  // namespace

std::pair<CommPtr, CommPtr> memory_comm_pair() {
    // Both ends own the state together, so it lasts until the second one is gone.
    auto st = std::make_shared<PairState>();
    return {std::make_unique<MemoryEnd>(st, true), std::make_unique<MemoryEnd>(st, false)};
}

}  // namespace wb::testing
