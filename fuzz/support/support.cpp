/*
 * Turns one fuzzer input into typed values, coroutine runs and a simulated peer. Input moves a
 * single cursor forward through borrowed bytes, so the order of calls decides which byte feeds
 * which value. A feeding link instead owns a copy of its bytes and shares its write record with
 * the caller.
 */
#include "fuzz.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace wb::fuzz {

std::uint8_t Input::u8() {
    if (pos_ >= bytes_.size()) return 0;
    return bytes_[pos_++];
}

std::uint16_t Input::u16() {
    // The high byte is read in its own statement because the operands of | have no fixed
    // evaluation order. With only 0x12 left, the result is 0x1200.
    const std::uint16_t hi = u8();
    return static_cast<std::uint16_t>((hi << 8) | u8());
}

std::span<const std::uint8_t> Input::take(std::size_t n) {
    // The cursor never passes the end, so this subtraction cannot wrap.
    n = std::min(n, bytes_.size() - pos_);
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
}

std::string_view Input::rest_text() { return as_text(rest()); }

void run(std::function<Task<void>()> make) {
    boost::asio::io_context ctx;
    std::exception_ptr failure;
    // A coroutine lambda's captures live in its closure, not its frame, so make must outlive
    // ctx.run().
    boost::asio::co_spawn(ctx, make(), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
}

namespace {

class FeedingComm final : public Comm {
public:
    FeedingComm(std::span<const std::uint8_t> bytes, std::size_t chunk, Written written)
        : bytes_(bytes.begin(), bytes.end()), chunk_(chunk == 0 ? bytes.size() + 1 : chunk), written_(std::move(written)) {}

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        if (closed_ || at_ >= bytes_.size()) {
            // Set only by a read that finds nothing left: 10 bytes in chunks of 4 arrive as 4, 4
            // and 2, and the link still counts as connected until the fourth read.
            peer_gone_ = true;
            co_return std::size_t{0};
        }
        const std::size_t n = std::min({buf.size(), chunk_, bytes_.size() - at_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buf.begin());
        at_ += n;
        co_return n;
    }
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        if (closed_) co_return fail(CommError::io("link closed"));
        written_->insert(written_->end(), bytes.begin(), bytes.end());
        co_return CommResult<void>{};
    }
    bool is_connected() const override { return !closed_ && !peer_gone_; }
    void close() override { closed_ = true; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t chunk_;
    std::size_t at_ = 0;
    bool closed_ = false;
    bool peer_gone_ = false;
    Written written_;
};

}  // namespace

std::pair<CommPtr, Written> feeding_link(std::span<const std::uint8_t> bytes, std::size_t chunk) {
    auto written = std::make_shared<std::vector<std::uint8_t>>();
    CommPtr link = std::make_unique<FeedingComm>(bytes, chunk, written);
    return {std::move(link), std::move(written)};
}

void fail(std::string_view what) {
    std::fprintf(stderr, "broken invariant: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace wb::fuzz
