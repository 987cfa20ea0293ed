#pragma once
// One SSH session and its channel, driven without blocking: every libssh call returns at once,
// and the coroutines that call it wait for the socket between calls.

#include "wirebench/core/async.hpp"
#include "wirebench/core/task.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <libssh/libssh.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wb::ssh_detail {

// libssh keeps its own state per session and is not safe to call from two threads at once; the
// link's lock covers every call. It is held only for the call itself, never across a wait.
class SshLink {
    // The connected socket. libssh uses it but never closes a socket it was given; declared
    // first, it goes last, after the session and the descriptors made from it.
    struct OwnedFd {
        explicit OwnedFd(int f) : fd(f) {}
        ~OwnedFd();
        OwnedFd(const OwnedFd&) = delete;
        OwnedFd& operator=(const OwnedFd&) = delete;
        int fd;
    };
    OwnedFd socket_;

public:
    // One waiting party (the reader or the writer; the connect sequence uses the reader's). Each
    // has its own descriptor of the connection, only ever used to wait on.
    struct Side {
        Side(const Executor& ex, int fd);
        boost::asio::posix::stream_descriptor descriptor;
        std::shared_ptr<Notify> wake = std::make_shared<Notify>();
    };

    // Takes the connected socket `fd` (closed with the link, or at once when this throws).
    SshLink(const Executor& ex, int fd);
    ~SshLink();
    SshLink(const SshLink&) = delete;
    SshLink& operator=(const SshLink&) = delete;

    ssh_session session() const { return session_; }
    ssh_channel channel() const { return channel_; }
    void set_channel(ssh_channel c) { channel_ = c; }

    // The last error libssh recorded for the session.
    std::string error_text() const;

    // Runs `call` under the lock. libssh handles whatever packets arrive during any call, for
    // either side: a call may take the other side's input off the socket (channel data for the
    // reader, a window adjust for the writer) and leave nothing there to wake it. The other side
    // is told to look again when input was waiting before the call, or when the call left it
    // something to act on.
    template <class F>
    auto locked(Side& by, F call) -> decltype(call()) {
        std::lock_guard lock(mutex_);
        const bool had_input = input_waiting();
        const bool window_shut = send_window_shut();
        struct WakeAfter {
            SshLink& link;
            Side& by;
            bool had_input;
            bool window_shut;
            ~WakeAfter() {
                if (had_input || link.news_for_other(by, window_shut)) link.wake_other(by);
            }
        } after{*this, by, had_input, window_shut};
        return call();
    }

    // Repeats a non-blocking call under the lock until it stops answering `again`, waiting for
    // the socket in between. Returns the last answer.
    Task<int> drive(Side& by, std::function<int()> call, int again = SSH_AGAIN);

    // Waits until the socket can be read (or written, when libssh has output waiting), or the
    // other side's call may have taken input meant for this side. May return early: callers
    // simply call libssh again. `ready`, asked under the lock once libssh has been given the
    // chance to send (with whether output is still queued), answers whether what the caller
    // waits for is already there, so that nothing libssh took in is left waiting for a socket
    // that will stay quiet.
    Task<void> wait(Side& by, std::function<bool(bool output_queued)> ready = {});

    // What a reader waits for: channel data held by libssh (standard error too, which it drops),
    // or the channel's end. Under the lock.
    bool channel_has_news() const;
    // The server's window for our data, in bytes. Under the lock.
    std::uint32_t send_window() const;

    Side reader;
    Side writer;
    AsyncMutex read_lock;
    AsyncMutex write_lock;

private:
    void wake_other(Side& by) { (&by == &reader ? writer : reader).wake->notify_one(); }
    bool input_waiting() const;
    bool send_window_shut() const { return channel_ != nullptr && send_window() == 0; }
    // Whether the call just made by `by` gave the other side something to act on: data or the
    // end for the reader, a reopened window for the writer.
    bool news_for_other(Side& by, bool window_was_shut) const {
        if (channel_ == nullptr) return false;
        if (&by == &reader) return window_was_shut && send_window() > 0;
        return channel_has_news();
    }

    mutable std::mutex mutex_;
    int probe_fd_ = -1;  // the reader's descriptor, for looks at the socket under the lock
    ssh_session session_ = nullptr;
    ssh_channel channel_ = nullptr;
};

// The SSH wire encoding of a public key (RFC 4253 section 6.6), or the reason it has none.
std::optional<std::vector<std::uint8_t>> public_key_blob(ssh_key key, std::string& why);

}  // namespace wb::ssh_detail
