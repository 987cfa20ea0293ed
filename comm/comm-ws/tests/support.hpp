#pragma once
// Test support: the npm WebSocket peer (testenv/node/ws-peer.js) as a child process, and a
// self-signed certificate for it.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/scoped_env.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>


namespace wb::ws_test {

namespace fs = std::filesystem;

using wb::testing::read_text;
using wb::testing::ScopedEnv;
using wb::testing::TempDir;

// Writes cert.pem and key.pem (EC P-256, self-signed, for 127.0.0.1) into dir with the openssl
// command. False when that fails.
bool make_self_signed(const fs::path& dir);

// `node testenv/node/ws-peer.js args...` with its standard input and output on pipes; standard
// error goes to the test's. Create it inside the test's task: its output is read on that task's
// executor.
class NodePeer {
public:
    // The reason to skip when the machine has no node at all.
    static std::optional<std::string> unavailable();

    explicit NodePeer(const std::vector<std::string>& args);
    ~NodePeer();
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    // The next line the peer prints without its line end; nullopt at the end of its output or
    // when `limit` passed.
    // The default limit only guards against a peer that hangs: node alone can take tens of seconds
    // to start on a busy machine.
    Task<std::optional<std::string>> line(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The rest of the next line that starts with `prefix` (other lines are skipped).
    Task<std::optional<std::string>> expect(std::string prefix, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Writes one command line to the peer's standard input.
    void command(const std::string& text);

private:
    testing::ChildProcess process_;
    std::unique_ptr<boost::asio::posix::stream_descriptor> reader_;  // the peer's standard output
    std::string buffer_;
};

// Reads once into a buffer of `size` bytes; the bytes read.
Task<CommResult<std::vector<std::uint8_t>>> read_once(Comm& comm, std::size_t size);

// Hex text of bytes, as the peer prints them.
std::string hex(const std::vector<std::uint8_t>& bytes);
std::string hex(std::string_view text);

}  // namespace wb::ws_test
