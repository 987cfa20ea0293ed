#include "comm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace wb::ssh_detail {

namespace {

// The most handed to libssh per call; the channel's window limits what goes out anyway.
constexpr std::size_t kWriteChunk = 1 << 20;
constexpr std::size_t kReadChunk = std::numeric_limits<std::uint32_t>::max();

// Standard error is not part of the stream: whatever of it libssh holds is dropped, so that it
// neither piles up nor keeps the server's window closed for standard output.
void drop_stderr(ssh_channel channel) {
    std::array<char, 4096> sink{};
    while (ssh_channel_read_nonblocking(channel, sink.data(), sink.size(), 1) > 0) {
    }
}

}  // namespace

SshComm::SshComm(std::string peer, std::shared_ptr<SshLink> link, CommLogPtr log)
    : peer_(std::move(peer)),
      open_(std::make_shared<std::atomic<bool>>(true)),
      log_(std::move(log)),
      link_(std::move(link)) {}

Task<CommResult<std::size_t>> SshComm::read(std::span<std::uint8_t> buf) {
    if (!open_->load() || buf.empty()) co_return std::size_t{0};
    auto link = link_;
    auto guard = link->read_lock.try_lock();
    if (!guard) guard.emplace(co_await link->read_lock.lock());
    const auto want = static_cast<std::uint32_t>(std::min(buf.size(), kReadChunk));
    for (;;) {
        // Bytes stay in libssh's channel buffer until a call takes them into `buf`; a read
        // cancelled while it waits has taken nothing.
        const int n = link->locked(link->reader, [&] {
            ssh_channel channel = link->channel();
            drop_stderr(channel);
            int got = ssh_channel_read_nonblocking(channel, buf.data(), want, 0);
            drop_stderr(channel);
            if (got == SSH_AGAIN) got = 0;
            // Nothing buffered and the server said EOF or closed the channel: nothing will come.
            if (got == 0 && (ssh_channel_is_eof(channel) != 0 || ssh_channel_is_closed(channel) != 0)) got = SSH_EOF;
            return got;
        });
        if (n > 0) co_return static_cast<std::size_t>(n);
        if (n == 0) {
            co_await link->wait(link->reader);
            continue;
        }
        // The server's EOF, or the channel or session gone: the end of the stream.
        if (n == SSH_ERROR) co_await throw_if_cancelled();
        if (clear_open()) comm_log(log_, CommLogLevel::Info, fmt::format("SSH disconnected from {}", peer_));
        co_return std::size_t{0};
    }
}

Task<CommResult<void>> SshComm::write(std::span<const std::uint8_t> bytes) {
    if (!open_->load()) co_return fail(link_closed());
    auto link = link_;
    auto guard = link->write_lock.try_lock();
    if (!guard) guard.emplace(co_await link->write_lock.lock());

    std::optional<std::string> failure;
    std::size_t done = 0;
    // Hands the bytes to libssh as the server's window allows, then waits until libssh has
    // passed everything to the socket, so a writer never runs ahead of the connection.
    for (;;) {
        int rc = 0;
        bool pending = false;
        const std::size_t rest = bytes.size() - done;
        link->locked(link->writer, [&] {
            if (rest > 0) {
                const auto chunk = static_cast<std::uint32_t>(std::min(rest, kWriteChunk));
                rc = ssh_channel_write(link->channel(), bytes.data() + done, chunk);
                if (rc == SSH_AGAIN) rc = 0;  // a key re-exchange holds data back for now
            }
            const int flushed = rc < 0 ? rc : ssh_blocking_flush(link->session(), 0);
            if (flushed == SSH_ERROR || rc < 0) {
                const char* text = ssh_get_error(link->session());
                failure = text != nullptr && *text != '\0' ? text : "SSH channel write failed";
            }
            pending = flushed == SSH_AGAIN;
            return 0;
        });
        if (failure) break;
        if (rest > 0) done += static_cast<std::size_t>(rc);
        if (done == bytes.size() && !pending) co_return CommResult<void>{};
        // Nothing taken (the window is used up) or output still queued: wait for the socket.
        if ((rest > 0 && rc == 0) || pending) co_await link->wait(link->writer);
    }

    co_await throw_if_cancelled();
    if (clear_open())
        comm_log(log_, CommLogLevel::Warning, fmt::format("SSH {} failed on {}: {}", "write", peer_, *failure));
    co_return fail(CommError::io(*failure));
}

void SshComm::close() {
    if (clear_open()) comm_log(log_, CommLogLevel::Info, fmt::format("SSH channel closed on {}", peer_));
}

}  // namespace wb::ssh_detail
