#pragma once
// Peers the end-to-end tests start: a program with its standard input and output on pipes (the
// firmata.js client under Node), and an io_context on a thread of its own for the code under test
// while the test body talks to the peer.

#include "wirebench/core/async.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/pty_pair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace wb::firmata::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using wb::testing::have_program;
using wb::testing::PtyPair;

// A program in a process group of its own, ended (with what it forked) when the object goes.
class Peer {
public:
    // With `pipes`, the program's standard input and output are pipes to this object.
    explicit Peer(const std::vector<std::string>& argv, bool pipes = false) {
        int in[2] = {-1, -1};
        int out[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        if (pipes) {
            // A peer that died must fail the test, not end it: writing to its closed pipe would
            // otherwise raise SIGPIPE and kill the test before any clean-up.
            ::signal(SIGPIPE, SIG_IGN);
            if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
            ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        }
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
        if (pipes) {
            ::close(in[0]);
            ::close(out[1]);
            to_ = in[1];
            from_ = out[0];
        }
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        stop();
        if (to_ >= 0) ::close(to_);
        if (from_ >= 0) ::close(from_);
    }

    bool started() const { return pid_ > 0; }

    // The next line of its output, or none when it does not come within `wait` or the output ends.
    std::optional<std::string> read_line(std::chrono::milliseconds wait = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    void write_line(const std::string& line) {
        std::string text = line + "\n";
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Waits for the program to end by itself; its exit status, or none when it had to be stopped.
    std::optional<int> wait_exit(std::chrono::milliseconds wait = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return std::nullopt;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

// An io_context run by a thread of its own, for code under test that must keep running while the
// test body blocks on a peer.
class Runtime {
public:
    Runtime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~Runtime() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    Executor executor() { return io_.get_executor(); }

    // Runs a task there and waits for its result.
    template <class T>
    T run(Task<T> task) {
        return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace wb::firmata::test
