/*
 * Joins two pseudo-terminals with a socat process, so tests have a serial line without hardware;
 * the ends appear as links `a` and `b` in a temporary directory. In Raw mode the object opens `b`
 * itself and plays the device with write() and the reads. Check ready() first, since a missing
 * socat leaves the object unlinked without an exception.
 */
#include "wirebench/testing/pty_pair.hpp"

#include <cerrno>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace wb::testing {

namespace {

// One piece of what arrives on `fd` within `wait`, appended to `out`; false when nothing came
// (quiet, closed or failed).
bool read_piece(int fd, std::string& out, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

PtyPair::PtyPair(Device device)
    : dir_("wb-pty"), a_((dir_ / "a").string()), b_((dir_ / "b").string()), device_(device) {
    if (!have_program("socat")) return;
    socat_ = ChildProcess({"socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
    // Waits for both links for about 5 s at most (500 rounds of 10 ms), and not at all if socat
    // did not start.
    for (int i = 0; i < 500 && socat_.started(); ++i) {
        std::error_code ec;
        if (std::filesystem::exists(a_, ec) && std::filesystem::exists(b_, ec)) {
            linked_ = true;
            // O_NOCTTY keeps the terminal from becoming the process's controlling one; O_NONBLOCK
            // makes a full line show as EAGAIN, which write() waits out with poll.
            if (device == Device::Raw) raw_ = ::open(b_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PtyPair::~PtyPair() {
    if (raw_ >= 0) ::close(raw_);
}

bool PtyPair::ready() const { return linked_ && (device_ == Device::Link || raw_ >= 0); }

void PtyPair::unplug() {
    if (raw_ >= 0) ::close(raw_);
    // Keeps the destructor from closing the same descriptor number again, which might belong to
    // something else by then.
    raw_ = -1;
    socat_.stop();
}

void PtyPair::write(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(raw_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // hung up: nobody reads any more
        pollfd p{raw_, POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
}

std::string PtyPair::read(std::size_t count, std::chrono::milliseconds wait) {
    std::string out;
    // The full wait applies to the first piece only; after that, 200 ms of quiet ends the read. A
    // piece holds up to 256 bytes, so asking for 3 may return 10.
    while (out.size() < count && read_piece(raw_, out, out.empty() ? wait : std::chrono::milliseconds(200))) {
    }
    return out;
}

std::string PtyPair::read_line(std::chrono::milliseconds wait) {
    std::string out;
    while (out.find('\n') == std::string::npos && read_piece(raw_, out, wait)) {
    }
    return out;
}

}  // namespace wb::testing
