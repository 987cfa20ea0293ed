#include "support.hpp"

#include "wirebench/core/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wb::ws_test {

namespace asio = boost::asio;

namespace {

const fs::path kPeersDir = WB_NODE_PEERS_DIR;

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace

bool make_self_signed(const fs::path& dir) {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                      " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"
                      " -keyout '" + (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                      "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::optional<std::string> NodePeer::unavailable() {
    if (!on_path("node")) return "node is not installed on this machine (scripts/deps installs it)";
    return std::nullopt;
}

NodePeer::NodePeer(const std::vector<std::string>& args) {
    if (!fs::exists(kPeersDir / "node_modules" / "ws"))
        throw std::runtime_error("the npm package ws is missing in " + kPeersDir.string() + ": run scripts/deps");
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);

    std::vector<std::string> argv_text{"node", (kPeersDir / "ws-peer.js").string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("could not start node");
    }
}

NodePeer::~NodePeer() {
    if (reader_) reader_.reset();  // closes out_
    else if (out_ >= 0) ::close(out_);
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

Task<std::optional<std::string>> NodePeer::line(std::chrono::milliseconds limit) {
    if (!reader_) {
        auto ex = co_await asio::this_coro::executor;
        reader_ = std::make_unique<asio::posix::stream_descriptor>(ex, out_);
    }
    auto read = [this]() -> Task<std::size_t> {
        auto [ec, n] =
            co_await asio::async_read_until(*reader_, asio::dynamic_buffer(buffer_), '\n', asio::as_tuple(asio::use_awaitable));
        co_return ec ? 0 : n;
    };
    auto got = co_await with_timeout(read(), limit);
    if (!got || *got == 0) co_return std::nullopt;
    std::string text = buffer_.substr(0, *got - 1);
    buffer_.erase(0, *got);
    co_return text;
}

Task<std::optional<std::string>> NodePeer::expect(std::string prefix, std::chrono::milliseconds limit) {
    for (;;) {
        auto l = co_await line(limit);
        if (!l) co_return std::nullopt;
        if (l->rfind(prefix, 0) == 0) co_return l->substr(prefix.size());
    }
}

void NodePeer::command(const std::string& text) {
    std::string line = text + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(in_, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string hex(std::string_view text) { return hex(std::vector<std::uint8_t>(text.begin(), text.end())); }

}  // namespace wb::ws_test

// OpenSSL keeps an error queue and random generators per thread and frees them only when the
// thread tells it that it stops, which the runtime's worker threads never do. LeakSanitizer's
// fast unwinder stops inside libcrypto, so only the module can be named; an object of ours that
// leaked would still show through its own allocations.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
