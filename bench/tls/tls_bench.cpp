// TlsComm throughput over a loopback TCP pair, and full handshakes per second.
//
//   wb_bench_tls [megabytes] [handshakes]

#include "wirebench/core/async.hpp"
#include "wirebench/tls/settings.hpp"
#include "wirebench/tls/tls_comm.hpp"

#include "ratio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace wb;
using namespace wb::tls;

namespace {

// Awaiting with this token yields the error code and the result as a tuple instead of throwing, so
// each caller must look at the code itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A Comm over a connected socket, as the TCP transport gives one.
class SocketComm final : public Comm {
public:
    // Without no_delay the kernel could hold back a small write until earlier data is
    // acknowledged, which would distort the handshake times.
    explicit SocketComm(tcp::socket s) : socket_(std::move(s)) { socket_.set_option(tcp::no_delay(true)); }
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        // The guard lives until the coroutine ends, so a second reader waits its turn instead of
        // sharing the stream with the first.
        auto guard = co_await read_lock_.lock();
        auto into = asio::buffer(buf.data(), buf.size());
        auto [ec, n] = co_await socket_.async_read_some(into, kAwait);
        // The peer's orderly end is reported as 0 bytes and not as an error; transfer() stops its
        // reader on that.
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return fail(CommError::io(ec.message()));
        co_return n;
    }
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        // async_write may take several partial writes. The lock keeps another writer's bytes from
        // landing between them.
        auto guard = co_await write_lock_.lock();
        auto from = asio::buffer(bytes.data(), bytes.size());
        auto [ec, n] = co_await asio::async_write(socket_, from, kAwait);
        if (ec) co_return fail(CommError::io(ec.message()));
        co_return CommResult<void>{};
    }
    bool is_connected() const override { return socket_.is_open(); }
    void close() override {
        // Shutting down both directions ends a pending read; the descriptor itself is released
        // with the object. The error code is taken only so that a socket already disconnected does
        // not throw.
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
    }

private:
    tcp::socket socket_;
    AsyncMutex read_lock_;
    AsyncMutex write_lock_;
};

struct Links {
    CommPtr client;
    CommPtr server;
};

// The acceptor is borrowed and used again for each pair. Calls must not overlap, since the accept
// takes whichever connection is first in the queue.
Task<Links> loopback_pair(tcp::acceptor& acceptor) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket client(ex);
    tcp::endpoint target = acceptor.local_endpoint();
    // Completes without a pending accept, because the kernel queues the connection on the
    // listening socket.
    auto [cec] = co_await client.async_connect(target, kAwait);
    auto [aec, server] = co_await acceptor.async_accept(kAwait);
    if (cec || aec) throw std::runtime_error("loopback connect failed");
    Links links;
    links.client = std::make_unique<SocketComm>(std::move(client));
    links.server = std::make_unique<SocketComm>(std::move(server));
    co_return links;
}

struct TlsPair {
    CommPtr client;
    CommPtr server;
};

Task<TlsPair> tls_pair(tcp::acceptor& acceptor, const ClientTls& client_tls, const ServerTls& server_tls) {
    auto links = co_await loopback_pair(acceptor);
    auto ex = co_await asio::this_coro::executor;
    auto server_conn = TlsConnection::server(server_tls);
    auto client_conn = TlsConnection::client(client_tls);
    // Stays empty until the server's handshake has ended, then holds its result, success or
    // failure.
    std::optional<TlsResult<std::unique_ptr<TlsComm>>> served;
    std::function<Task<void>()> serve = [&]() -> Task<void> {
        served.emplace(co_await TlsComm::handshake(std::move(links.server), std::move(*server_conn)));
    };
    // Each side of the handshake waits for messages from the other, so they must run at the same
    // time: the server as a task of its own, the client in this coroutine.
    auto handle = TaskHandle::spawn(ex, std::move(serve));
    auto client = co_await TlsComm::handshake(std::move(links.client), std::move(*client_conn));
    // The task writes into locals of this frame, so it is joined before the results are looked at
    // or an error is thrown. After the join, served is filled.
    co_await handle.join();
    if (!client || !*served) throw std::runtime_error("handshake failed");
    TlsPair pair;
    pair.client = std::move(*client);
    pair.server = std::move(**served);
    co_return pair;
}

// Seconds to move `total` bytes from one end to the other in 16 KiB writes.
Task<double> transfer(Comm& from, Comm& to, std::size_t total) {
    auto ex = co_await asio::this_coro::executor;
    // 16384 bytes is also the most plaintext one TLS record may carry.
    std::vector<std::uint8_t> chunk(16384, 0x5a);
    std::size_t received = 0;
    std::function<Task<void>()> sink = [&]() -> Task<void> {
        // Larger than one write, so a single read can take in several chunks that have piled up.
        std::vector<std::uint8_t> buf(65536);
        while (received < total) {
            auto n = co_await to.read(buf);
            if (!n || *n == 0) co_return;
            received += *n;
        }
    };
    auto start = std::chrono::steady_clock::now();
    // The reader has to be running before the writes begin. With nobody reading, the socket
    // buffers would fill and a write would wait forever.
    auto reader = TaskHandle::spawn(ex, std::move(sink));
    // Whole chunks only: 1 MiB takes 64 writes, and a total that is no multiple of 16384 would be
    // rounded up.
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        std::span<const std::uint8_t> piece(chunk);
        auto w = co_await from.write(piece);
        if (!w) throw std::runtime_error("write failed");
    }
    // The clock stops once the reader is done, not when the last write returns, so bytes still in
    // the socket buffers count as time spent.
    co_await reader.join();
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The body is a coroutine lambda whose captures live in the closure, not in the coroutine frame.
// Taking it by value keeps the closure alive until io.run() has returned.
template <class F>
void run(F body) {
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) { error = e; });
    io.run();
    // An exception from the body is kept by the completion handler and leaves from here, so main
    // sees it as an ordinary throw.
    if (error) std::rethrow_exception(error);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 256;
    int handshakes = argc > 2 ? std::stoi(argv[2]) : 300;
    // A megabyte here is 1024 * 1024 bytes, so the default of 256 makes 268435456 bytes in 16384
    // writes.
    std::size_t total = megabytes * 1024 * 1024;

    // The generated server identity (RSA 2048) in a scratch data directory.
    std::string scratch = (std::filesystem::temp_directory_path() / "wb-bench-tls-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so from here on scratch holds the name
    // of the real directory.
    if (!::mkdtemp(scratch.data())) return 1;
    ::setenv("WIREBENCH_DATA_DIR", scratch.c_str(), 1);
    // Comes after the environment variable is set, so that the identity goes to the scratch
    // directory.
    auto server_tls = server_tls_from_settings(nlohmann::json::object());
    auto client_tls = client_tls_from_settings({{"tlsVerify", "insecure"}}, "localhost", 1);
    if (!server_tls || !client_tls) {
        std::fprintf(stderr, "TLS setup failed\n");
        return 1;
    }

    std::printf("machine: %u hardware threads; one io_context thread for both ends\n",
                std::thread::hardware_concurrency());

    run([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

        auto plain = co_await loopback_pair(acceptor);
        // The same transfer without TLS comes first and serves as the baseline of the ratio below.
        double plain_s = co_await transfer(*plain.client, *plain.server, total);
        std::printf("plain TCP Comm, 16 KiB writes:        %8.1f MB/s\n", megabytes / plain_s);

        auto pair = co_await tls_pair(acceptor, *client_tls, *server_tls);
        double tls_s = co_await transfer(*pair.client, *pair.server, total);
        std::printf("TlsComm (TLS 1.3), 16 KiB writes:     %8.1f MB/s\n", megabytes / tls_s);
        // What TLS costs over the same link without it.
        wb::bench::print_ratio("tls/transfer-16k-writes", megabytes / tls_s, "plain TCP Comm", megabytes / plain_s, "MB/s",
                               wb::bench::Better::Higher);

        // Each round opens a new TCP connection as well, so connecting and closing are part of the
        // figure. For example, 300 rounds in 0.6 s read as 500 per second.
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < handshakes; ++i) {
            auto p = co_await tls_pair(acceptor, *client_tls, *server_tls);
            p.client->close();
            p.server->close();
        }
        double hs_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("full handshakes (TLS 1.3, RSA 2048), client and server in one thread: %8.1f per second\n",
                    handshakes / hs_s);
        wb::bench::print_no_peer("tls/full-handshakes", handshakes / hs_s, "handshakes/s");
    });
    // Runs after the io_context is gone, when no connection is left.
    std::filesystem::remove_all(scratch);
    return 0;
}
