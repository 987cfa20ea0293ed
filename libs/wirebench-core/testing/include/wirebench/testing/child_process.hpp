#pragma once
// Peer programs (socat, tcpdump, openssl, ...) started by a test and ended, with the children
// they forked, through their process group when the test is done.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace wb::testing {

class ChildProcess {
public:
    ChildProcess() = default;
    // Starts argv[0] (looked up on PATH) in a process group of its own; started() tells.
    explicit ChildProcess(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawnattr_t attr;
        ::posix_spawnattr_init(&attr);
        ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attr, 0);
        if (::posix_spawnp(&pid_, args[0], nullptr, &attr, args.data(), environ) != 0) pid_ = -1;
        ::posix_spawnattr_destroy(&attr);
    }
    // The started program, or nothing when it could not be started.
    static std::optional<ChildProcess> start(const std::vector<std::string>& argv) {
        ChildProcess p(argv);
        if (!p.started()) return std::nullopt;
        return p;
    }
    ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    ChildProcess& operator=(ChildProcess&& o) noexcept {
        if (this != &o) {
            stop();
            pid_ = std::exchange(o.pid_, -1);
        }
        return *this;
    }
    ~ChildProcess() { stop(); }

    bool started() const { return pid_ > 0; }

    // Ends the program and what it forked (SIGTERM to its process group) and reaps it.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // Waits up to `limit_ms` for the program to end by itself; true when it did.
    bool wait_exit(int limit_ms) {
        for (int waited = 0; pid_ > 0; waited += 5) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            if (waited >= limit_ms) return false;
            ::usleep(5000);
        }
        return true;
    }

private:
    pid_t pid_ = -1;
};

// The full path of a program on PATH, if there is one.
inline std::optional<std::string> find_program(const std::string& name) {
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

inline bool have_program(const std::string& name) { return find_program(name).has_value(); }

}  // namespace wb::testing
