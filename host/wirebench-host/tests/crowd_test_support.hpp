#pragma once
// What the crowd tests of the servers share: a flood of sockets that connect and never send a
// byte, blocking clients whose every wait has a deadline, and a burst of such clients started at
// once. A test bounds how long a real client may wait for its answer: far longer than a server
// needs that lets it in at once, far shorter than one that lets the flood in first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wb::host::testing {

// How long a real client beside a flood may wait for its answer in these tests.
inline constexpr std::chrono::seconds kCrowdAnswerLimit{20};

// A socket connected to 127.0.0.1:port, or -1.
inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sockets that connect and never send a byte, held open until the flood goes.
class SilentFlood {
public:
    SilentFlood(std::uint16_t port, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const int fd = connect_loopback(port);
            if (fd >= 0) fds_.push_back(fd);
        }
    }
    ~SilentFlood() {
        for (const int fd : fds_) ::close(fd);
    }
    SilentFlood(const SilentFlood&) = delete;
    SilentFlood& operator=(const SilentFlood&) = delete;

    std::size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

// A blocking client of 127.0.0.1:port; every wait ends at its deadline.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(connect_loopback(port)) {}
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool send(std::string_view bytes) {
        while (fd_ >= 0 && !bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return fd_ >= 0;
    }

    // Reads until what came contains `marker` (true), or the server closes or `limit` passes.
    bool read_until(std::string_view marker, std::chrono::milliseconds limit = kCrowdAnswerLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (received_.find(marker) == std::string::npos) {
            if (!read_some(deadline)) return false;
        }
        return true;
    }

    // True once the server has closed the connection, within `limit`.
    bool closed_within(std::chrono::milliseconds limit = kCrowdAnswerLimit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ended_) {
            if (!read_some(deadline) && !ended_) return false;
        }
        return true;
    }

    const std::string& received() const { return received_; }
    void forget() { received_.clear(); }

private:
    // Waits for bytes until the deadline; false when none came (also at the end of the stream).
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        if (fd_ < 0 || ended_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        received_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool ended_ = false;
    std::string received_;
};

// Runs `client` on `n` threads started at once; how many answered true. A client that keeps its
// connection after its answer (keep-alive) calls `hold` with it still open: it returns once every
// client got its answer or gave up.
inline int burst(int n, const std::function<bool(int i, const std::function<void()>& hold)>& client) {
    std::atomic<int> served{0};
    std::latch go(n);
    std::latch done(n);
    const std::function<void()> hold = [&done] { done.arrive_and_wait(); };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            std::atomic<bool> held{false};
            const std::function<void()> hold_once = [&] {
                if (!held.exchange(true)) hold();
            };
            if (client(i, hold_once)) served.fetch_add(1);
            hold_once();
        });
    }
    for (auto& t : threads) t.join();
    return served.load();
}

}  // namespace wb::host::testing
