#include "wirebench/testing/child_process.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wb::testing {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// True while a process of the group has not ended. A member that has ended but is not reaped yet
// (a zombie: its parent is gone and the system has not collected it) counts as ended; the
// system only reports such members through /proc.
bool group_alive(pid_t group) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 1));
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (!(fields >> state >> ppid >> pgrp)) continue;
        if (pgrp == group && state != 'Z' && state != 'X') return true;
    }
    return false;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Stdio stdio) {
    const bool piped = stdio == Stdio::Piped;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (piped) ::signal(SIGPIPE, SIG_IGN);
    if (piped && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) {
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            if (fd >= 0) ::close(fd);
        }
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (piped) {
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    // Only the standard streams: a peer that inherited a test's listening socket or a link
    // would hold it open after the test closed it.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    // The child's ends go; ours stay.
    close_fd(in[0]);
    close_fd(out[1]);
    to_ = in[1];
    from_ = out[0];
}

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv) {
    ChildProcess p(argv);
    if (!p.started()) return std::nullopt;
    return p;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      status_(o.status_),
      to_(std::exchange(o.to_, -1)),
      from_(std::exchange(o.from_, -1)),
      buffer_(std::move(o.buffer_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        stop();
        close_fd(to_);
        close_fd(from_);
        pid_ = std::exchange(o.pid_, -1);
        status_ = o.status_;
        to_ = std::exchange(o.to_, -1);
        from_ = std::exchange(o.from_, -1);
        buffer_ = std::move(o.buffer_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    stop();
    close_fd(to_);
    close_fd(from_);
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    const pid_t group = pid_;
    ::kill(-group, SIGTERM);
    // A peer may take SIGTERM and still not end: socat 1.7 leaves its exit to its main loop,
    // which, idle in select(), now and then never looks. An unbounded wait here held a test's
    // thread inside a destructor, where no time limit of the test can reach it. The leader may
    // also end while what it forked ignores SIGTERM: the whole group is waited for.
    if (wait_group_end(group, kStopGrace)) return;
    ::kill(-group, SIGKILL);
    if (pid_ > 0) ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    (void)wait_group_end(group, kStopGrace);
}

bool ChildProcess::wait_group_end(pid_t group, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        (void)wait_exit(0);  // reaps the leader once it has ended
        if (pid_ <= 0 && !group_alive(group)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(5000);
    }
}

bool ChildProcess::wait_exit(int limit_ms) {
    for (int waited = 0; pid_ > 0; waited += 5) {
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        if (waited >= limit_ms) return false;
        ::usleep(5000);
    }
    return true;
}

std::optional<int> ChildProcess::exit_status(std::chrono::milliseconds limit) {
    if (!wait_exit(static_cast<int>(limit.count())) || !WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
}

void ChildProcess::write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{from_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::read(from_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

int ChildProcess::release_stdout() { return std::exchange(from_, -1); }

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        auto end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace wb::testing
