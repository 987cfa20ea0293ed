// WebSocket frames from a client, as the server's link reads them.
//
// The server's opening handshake runs over an in-memory stream; after a well-formed upgrade
// request (or, in the raw mode, instead of it) come the fuzzer's bytes. The link then reads
// until the stream ends or fails, and answers with a write; nothing may crash, leak or hang.
//
// Input: mode (upgrade request first or raw bytes, read size); then the client's bytes.
#include "fuzz.hpp"

#include "inner.hpp"
#include "raw_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>

namespace {

using namespace wb;
using namespace wb::ws_detail;

// A stream whose reads deliver the queued chunks, then the end of the stream.
class FeedStream final : public RawStream {
public:
    FeedStream(Executor ex, std::deque<std::vector<std::uint8_t>> chunks) : ex_(std::move(ex)), pieces_(std::move(chunks)) {}

    Task<IoResult> read_some(std::span<std::uint8_t> buf) override {
        IoResult out;
        if (closed_ || pieces_.empty()) {
            out.ec = boost::asio::error::eof;
            co_return out;
        }
        auto& front = pieces_.front();
        out.count = std::min(buf.size(), front.size());
        std::copy_n(front.begin(), out.count, buf.begin());
        front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(out.count));
        if (front.empty()) pieces_.pop_front();
        co_return out;
    }
    Task<IoResult> write_some(std::span<const std::uint8_t> bytes) override {
        IoResult out;
        if (closed_) {
            out.ec = boost::asio::error::broken_pipe;
            co_return out;
        }
        out.count = bytes.size();
        co_return out;
    }
    void shutdown_send() override {}
    void close() override { closed_ = true; }
    Executor get_executor() const override { return ex_; }

private:
    Executor ex_;
    std::deque<std::vector<std::uint8_t>> pieces_;
    bool closed_ = false;
};

constexpr std::string_view kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: mqtt, other\r\n\r\n";

}  // namespace

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8();
    std::size_t chunk = mode & 0x7F;
    const auto bytes = in.rest();
    if (chunk == 0) chunk = bytes.size() + 1;

    std::deque<std::vector<std::uint8_t>> chunks;
    if ((mode & 0x80) == 0) chunks.emplace_back(kUpgrade.begin(), kUpgrade.end());
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const auto part = bytes.subspan(at, std::min(chunk, bytes.size() - at));
        chunks.emplace_back(part.begin(), part.end());
    }

    fuzz::run([&]() -> Task<void> {
        Executor ex = co_await boost::asio::this_coro::executor;
        auto stream = std::make_unique<FeedStream>(ex, std::move(chunks));
        auto link = co_await server_handshake(std::move(stream), nullptr);
        if (!link) {
            fuzz::check(!link.error().empty(), "a refused handshake without a reason");
            co_return;
        }
        Comm& comm = **link;
        std::array<std::uint8_t, 100> buf{};
        // Empty messages read as 0 with the link open; the input bounds how many there can be.
        for (std::size_t i = 0; i <= size && comm.is_connected(); ++i) {
            auto got = co_await comm.read(buf);
            if (!got) break;
            fuzz::check(*got <= buf.size(), "a read longer than its buffer");
        }
        const std::uint8_t reply[] = {'o', 'k'};
        (void)co_await comm.write(reply);
    });
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
