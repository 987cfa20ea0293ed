#pragma once
// Peers the end-to-end tests start themselves: two pseudo-terminals joined by socat, standing in
// for a device on a serial cable. The program and what it forked end with the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace wb::capture::test {

inline bool have_program(const std::string& name) {
    const std::string cmd = "command -v " + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A child in its own process group, ended (SIGTERM to the group) and reaped by stop().
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv) {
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
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    bool started() const { return pid_ > 0; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The link under test opens port(); the test plays the device on the other end.
class PtyPair {
public:
    PtyPair() {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "wb-capture-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        dir_ = pattern;
        a_ = dir_ + "/a";
        b_ = dir_ + "/b";
        if (!have_program("socat")) return;
        socat_ = std::make_unique<Child>(std::vector<std::string>{
            "socat", "pty,raw,echo=0,link=" + a_, "pty,raw,echo=0,link=" + b_});
        for (int i = 0; i < 500 && socat_->started(); ++i) {
            std::error_code ec;
            if (fs::exists(a_, ec) && fs::exists(b_, ec)) {
                device_ = ::open(b_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~PtyPair() {
        unplug();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    bool ready() const { return device_ >= 0; }
    const std::string& port() const { return a_; }

    void send(std::string_view s) {
        std::size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = ::write(device_, s.data() + done, s.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                pollfd p{device_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
    }
    // The device goes away: socat ends and both terminals hang up.
    void unplug() {
        if (device_ >= 0) ::close(device_);
        device_ = -1;
        if (socat_) socat_->stop();
    }

private:
    std::string dir_;
    std::string a_;
    std::string b_;
    std::unique_ptr<Child> socat_;
    int device_ = -1;
};

}  // namespace wb::capture::test
