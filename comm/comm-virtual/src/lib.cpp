#include "wirebench/comm/virtual_link.hpp"

#include "wirebench/core/async.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace wb {

namespace {

constexpr const char* kBrokenPipe = "broken pipe";

// The bytes of one direction. The mutex is held only while bytes are copied.
struct Pipe {
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;  // waiting bytes are [head, size)
    std::size_t head = 0;
    bool closed = false;  // an end that reads or writes this pipe is gone
    Notify readable;      // bytes arrived, the pipe closed or the link closed
    Notify writable;      // room was freed, the pipe closed or the link closed

    std::size_t held() const { return bytes.size() - head; }

    void take(std::span<std::uint8_t> out) {
        std::memcpy(out.data(), bytes.data() + head, out.size());
        head += out.size();
        if (head == bytes.size()) {
            bytes.clear();
            head = 0;
        } else if (head >= kVirtualPipeCapacity / 2) {
            bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    }

    void wake_all() {
        readable.notify_one();
        writable.notify_one();
    }
};

// What both ends share: the two pipes and the one open flag of the link.
struct Link {
    Pipe a_to_b;
    Pipe b_to_a;
    std::atomic<bool> open{true};

    void close() {
        open.store(false);
        a_to_b.wake_all();
        b_to_a.wake_all();
    }
};

class VirtualComm final : public Comm {
public:
    VirtualComm(std::shared_ptr<Link> link, bool is_a)
        : link_(std::move(link)), in_(is_a ? link_->b_to_a : link_->a_to_b), out_(is_a ? link_->a_to_b : link_->b_to_a) {}

    ~VirtualComm() override {
        // The other end may still read what we wrote; its reads then end and its writes fail.
        for (Pipe* p : {&in_, &out_}) {
            {
                std::lock_guard lock(p->mutex);
                p->closed = true;
            }
            p->wake_all();
        }
    }

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        if (!link_->open.load()) co_return 0;
        auto guard = co_await lock_.lock();
        for (;;) {
            // Closing is terminal: bytes still waiting are never delivered.
            if (!link_->open.load()) co_return 0;
            std::optional<std::size_t> got;
            {
                std::lock_guard lock(in_.mutex);
                if (in_.held() > 0) {
                    got = std::min(buf.size(), in_.held());
                    in_.take(buf.first(*got));
                } else if (in_.closed) {
                    link_->open.store(false);  // the other end is gone and all it wrote was read
                    got = 0;
                }
            }
            if (got) {
                if (*got > 0) in_.writable.notify_one();
                co_return *got;
            }
            co_await in_.readable.wait();
        }
    }

    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        if (!link_->open.load()) co_return fail(link_closed());
        auto guard = co_await lock_.lock();
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (!link_->open.load()) co_return fail(link_closed());
            bool broken = false;
            std::size_t n = 0;
            {
                std::lock_guard lock(out_.mutex);
                if (out_.closed) {
                    broken = true;
                } else {
                    std::size_t held = std::min(out_.held(), kVirtualPipeCapacity);
                    n = std::min(kVirtualPipeCapacity - held, bytes.size() - done);
                    auto from = bytes.begin() + static_cast<std::ptrdiff_t>(done);
                    out_.bytes.insert(out_.bytes.end(), from, from + static_cast<std::ptrdiff_t>(n));
                }
            }
            if (broken) {
                link_->open.store(false);
                co_return fail(CommError::io(kBrokenPipe));
            }
            if (n > 0) {
                done += n;
                out_.readable.notify_one();
                continue;
            }
            co_await out_.writable.wait();  // full: wait for the reader, a close or the end's loss
        }
        co_return CommResult<void>{};
    }

    bool is_connected() const override { return link_->open.load(); }

    void close() override { link_->close(); }

private:
    std::shared_ptr<Link> link_;
    Pipe& in_;
    Pipe& out_;
    AsyncMutex lock_;  // held for the whole of a read or a write on this end
};

}  // namespace

std::pair<CommPtr, CommPtr> virtual_pair() {
    auto link = std::make_shared<Link>();
    return {std::make_unique<VirtualComm>(link, true), std::make_unique<VirtualComm>(link, false)};
}

}  // namespace wb
