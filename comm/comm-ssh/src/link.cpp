#include "link.hpp"

#include "wirebench/core/bytes.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include <poll.h>
#include <unistd.h>

namespace wb::ssh_detail {

namespace asio = boost::asio;

namespace {

int dup_or_throw(int fd) {
    int copy = ::dup(fd);
    if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
    return copy;
}

// Whether the socket is readable (or writable, when asked) right now, without waiting. Errors and
// hang-ups count as ready: libssh is the one to see and report them.
bool ready_now(int fd, bool want_write) {
    pollfd p{};
    p.fd = fd;
    p.events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    for (;;) {
        int n = ::poll(&p, 1, 0);
        if (n >= 0) return n > 0;
        if (errno != EINTR) return true;
    }
}

// Withdraws the queued socket waits of one wait when it ends, however it ends.
class Withdraw {
public:
    Withdraw(asio::cancellation_signal& a, asio::cancellation_signal& b) : a_(a), b_(b) {}
    ~Withdraw() {
        a_.emit(asio::cancellation_type::all);
        b_.emit(asio::cancellation_type::all);
    }
    Withdraw(const Withdraw&) = delete;
    Withdraw& operator=(const Withdraw&) = delete;

private:
    asio::cancellation_signal& a_;
    asio::cancellation_signal& b_;
};

}  // namespace

SshLink::Side::Side(const Executor& ex, int fd) : descriptor(ex, dup_or_throw(fd)) {}

SshLink::OwnedFd::~OwnedFd() {
    if (fd >= 0) ::close(fd);
}

SshLink::SshLink(const Executor& ex, int fd) : socket_(fd), reader(ex, fd), writer(ex, fd) {
    probe_fd_ = reader.descriptor.native_handle();
    session_ = ssh_new();
    if (session_ == nullptr) throw std::bad_alloc();
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
}

SshLink::~SshLink() {
    std::lock_guard lock(mutex_);
    // Nothing here waits: the session is non-blocking, so the channel close and the disconnect
    // message go out if the socket takes them, and are dropped otherwise.
    if (channel_ != nullptr) ssh_channel_free(channel_);
    ssh_disconnect(session_);
    ssh_free(session_);
}

bool SshLink::input_waiting() const { return ready_now(probe_fd_, false); }

std::string SshLink::error_text() const {
    std::lock_guard lock(mutex_);
    const char* text = ssh_get_error(session_);
    return text != nullptr && *text != '\0' ? std::string(text) : std::string("unknown SSH error");
}

Task<int> SshLink::drive(Side& by, std::function<int()> call, int again) {
    for (;;) {
        int rc = locked(by, call);
        if (rc != again) co_return rc;
        co_await wait(by);
    }
}

Task<void> SshLink::wait(Side& by) {
    // libssh's own poll flags keep announcing pending output after it went out, so it is asked
    // by flushing: what a flush without waiting cannot send is still queued.
    bool input = false;
    bool output = false;
    {
        std::lock_guard lock(mutex_);
        input = input_waiting();
        output = ssh_blocking_flush(session_, 0) == SSH_AGAIN;
        if (input) wake_other(by);
    }
    // The flush may have taken input meant for this side as well: look again first.
    if (input) co_return;

    auto wake = by.wake;
    asio::cancellation_signal stop_read;
    asio::cancellation_signal stop_write;
    Withdraw withdraw(stop_read, stop_write);
    auto on_ready = [wake](const boost::system::error_code& ec) {
        if (ec != asio::error::operation_aborted) wake->notify_one();
    };
    by.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                             asio::bind_cancellation_slot(stop_read.slot(), on_ready));
    if (output)
        by.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                 asio::bind_cancellation_slot(stop_write.slot(), on_ready));
    // The reactor reports a change of readiness once; one that happened before the waits were
    // queued (libssh left bytes on the socket, or the other side drained it meanwhile) would
    // never complete them. Asking the socket after queueing closes that gap.
    if (ready_now(by.descriptor.native_handle(), output)) co_return;
    co_await wake->wait();
}

// ---------------------------------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> public_key_blob(ssh_key key, std::string& why) {
    char* b64 = nullptr;
    if (key == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
        why = "the key has no public-key encoding";
        return std::nullopt;
    }
    auto blob = base64_decode(b64);
    ssh_string_free_char(b64);
    if (!blob || blob->empty()) {
        why = "the key's encoding is not valid base64";
        return std::nullopt;
    }
    return std::move(*blob);
}

}  // namespace wb::ssh_detail
