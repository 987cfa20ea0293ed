#include "support.hpp"

#include "wirebench/core/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

namespace wb::ws_test {

namespace asio = boost::asio;

namespace {

const fs::path kPeersDir = WB_NODE_PEERS_DIR;

}  // namespace

bool make_self_signed(const fs::path& dir) {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                      " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1"
                      " -keyout '" + (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                      "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::optional<std::string> NodePeer::unavailable() {
    if (!testing::have_program("node")) return "node is not installed on this machine (scripts/deps installs it)";
    return std::nullopt;
}

NodePeer::NodePeer(const std::vector<std::string>& args) {
    if (!fs::exists(kPeersDir / "node_modules" / "ws"))
        throw std::runtime_error("the npm package ws is missing in " + kPeersDir.string() + ": run scripts/deps");
    std::vector<std::string> argv{"node", (kPeersDir / "ws-peer.js").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = testing::ChildProcess(argv, testing::ChildProcess::Stdio::Piped);
    if (!process_.started()) throw std::runtime_error("could not start node");
}

NodePeer::~NodePeer() {
    reader_.reset();  // closes the peer's standard output before the peer is ended
}

Task<std::optional<std::string>> NodePeer::line(std::chrono::milliseconds limit) {
    if (!reader_) {
        auto ex = co_await asio::this_coro::executor;
        reader_ = std::make_unique<asio::posix::stream_descriptor>(ex, process_.release_stdout());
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

void NodePeer::command(const std::string& text) { process_.write_line(text); }

Task<CommResult<std::vector<std::uint8_t>>> read_once(Comm& comm, std::size_t size) {
    std::vector<std::uint8_t> buf(size);
    auto n = co_await comm.read(buf);
    if (!n) co_return fail(n.error());
    buf.resize(*n);
    co_return buf;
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
