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

    // Runs `call` under the lock. When input was waiting on the socket, libssh may have taken
    // packets meant for the other side and left nothing on the socket to wake it: it is told to
    // look again.
    template <class F>
    auto locked(Side& by, F call) -> decltype(call()) {
        std::lock_guard lock(mutex_);
        const bool had_input = input_waiting();
        struct WakeAfter {
            SshLink& link;
            Side& by;
            bool wake;
            ~WakeAfter() {
                if (wake) link.wake_other(by);
            }
        } after{*this, by, had_input};
        return call();
    }

    // Repeats a non-blocking call under the lock until it stops answering `again`, waiting for
    // the socket in between. Returns the last answer.
    Task<int> drive(Side& by, std::function<int()> call, int again = SSH_AGAIN);

    // Waits until the socket can be read (or written, when libssh has output waiting), or the
    // other side's call may have taken input meant for this side. May return early: callers
    // simply call libssh again.
    Task<void> wait(Side& by);

    Side reader;
    Side writer;
    AsyncMutex read_lock;
    AsyncMutex write_lock;

private:
    void wake_other(Side& by) { (&by == &reader ? writer : reader).wake->notify_one(); }
    bool input_waiting() const;

    mutable std::mutex mutex_;
    int probe_fd_ = -1;  // the reader's descriptor, for looks at the socket under the lock
    ssh_session session_ = nullptr;
    ssh_channel channel_ = nullptr;
};

// The SSH wire encoding of a public key (RFC 4253 section 6.6), or the reason it has none.
std::optional<std::vector<std::uint8_t>> public_key_blob(ssh_key key, std::string& why);

}  // namespace wb::ssh_detail
