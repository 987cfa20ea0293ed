#pragma once
// Helpers of the TCP tests: external peers started and ended by the test itself.

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>
#include <spawn.h>
#include <vector>

extern char** environ;

namespace wb::testing {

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

// A child process; ended (SIGTERM, then reaped) when the object goes.
class Child {
public:
    static std::optional<Child> start(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) return std::nullopt;
        return Child(pid);
    }
    Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            stop();
            pid_ = std::exchange(o.pid_, -1);
        }
        return *this;
    }
    ~Child() { stop(); }

private:
    explicit Child(pid_t pid) : pid_(pid) {}
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
};

}  // namespace wb::testing
