/*
 * Tests the TCP transport over loopback: the settings its factories accept, links between its own
 * two ends, failures to connect or bind, and exchanges with socat as a foreign peer.
 * connected_pair gives the link tests a listener, a client and the accepted end, with a separate
 * log for each side. Where a socket option matters, the descriptor is looked up in /proc/self/fd
 * and the kernel is asked directly, so the answer does not rest on what the link says about
 * itself. Coroutine bodies run under run_task or run_task_threads, and set-up helpers throw when a
 * step fails.
 */
#include "wirebench/comm/tcp.hpp"

#include "wirebench/testing/child_process.hpp"
#include "tcp_comm.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/testing/free_port.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"
#include "wirebench/testing/peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <filesystem>

namespace wb {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using tcp_detail::tcp;
using testing::free_loopback_port;
using testing::CommScript;
using testing::run_task;
using testing::ScriptedComm;
using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives a test the executor it runs on, which raw sockets, acceptors and side tasks need.
Task<Executor> executor() { co_return co_await asio::this_coro::executor; }

// Reads until n bytes came or the stream ended (or failed).
Task<Bytes> read_n(Comm& c, std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    // TCP keeps no message boundaries, so one write may arrive in several reads. Each pass asks
    // for just the missing part and so takes nothing of a later message: with n = 5 and a first
    // read of 2, the next span starts at offset 2 and holds 3 bytes.
    while (got < n) {
        auto r = co_await c.read(std::span<std::uint8_t>(out.data() + got, n - got));
        if (!r || *r == 0) break;
        got += *r;
    }
    // Cut to what really came, so a stream that ended early shows up as a mismatch in the caller's
    // comparison and not as trailing zero bytes.
    out.resize(got);
    co_return out;
}

// The timeout goes into the settings only when one is given; without it the connector gets the
// factory's default, which the ClientSettings test expects to be 5000 ms.
CommResult<CommConnectorPtr> connector_for(std::string host, std::uint16_t port, CommLogPtr log,
                                           std::optional<std::int64_t> timeout_ms = std::nullopt) {
    json s = json::object();
    s["hostname"] = std::move(host);
    s["port"] = port;
    if (timeout_ms) s["connectTimeoutMs"] = *timeout_ms;
    return tcp_client_factory().create_connector(s, std::move(log));
}

// A listener on an ephemeral port and a client connected to it, both as our links.
struct Pair {
    // Declared before the links, so it is destroyed after them.
    std::unique_ptr<CommTcpServerConnector> server;
    CommPtr client;  // made by the client connector
    CommPtr served;  // the accepted end
    // One log per side, so that a test can tell which end wrote a note.
    CommLogPtr client_log = CommLog::make();
    CommLogPtr server_log = CommLog::make();
};

// The host is the address the client dials; the listener is the same for any host. A failed bind,
// connect or accept throws, so a test that gets a Pair can use both links without checking them.
Task<Pair> connected_pair(std::string host = "127.0.0.1") {
    Pair p;
    auto bound = co_await CommTcpServerConnector::bind(0, p.server_log);
    if (!bound) throw std::runtime_error(to_string(bound.error()));
    p.server = std::move(*bound);
    auto connector = connector_for(host, p.server->port(), p.client_log);
    auto client = co_await (*connector)->connect();
    if (!client) throw std::runtime_error(to_string(client.error()));
    p.client = std::move(*client);
    // Awaiting the connect before this accept does not deadlock: the kernel completes the
    // handshake by itself and queues the connection until it is accepted here.
    auto served = co_await p.server->accept();
    if (!served) throw std::runtime_error(to_string(served.error()));
    p.served = std::move(*served);
    co_return p;
}

std::optional<std::string> socat() { return testing::find_program("socat"); }

// The port is stored in network byte order. Without ntohs, port 502 (bytes 01 F6) would read as
// 62977 on a little-endian machine and match nothing.
std::uint16_t port_of(const sockaddr_in& a) { return ntohs(a.sin_port); }

// The descriptor of the accepted end of `port`'s listener: the socket bound to that port that has
// a peer (the listener has none); -1 when there is none.
int served_socket(std::uint16_t port) {
    // Lists the descriptors this process has open, including the one the scan itself uses. Files
    // and other non-sockets make getsockname fail and are passed over.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in own{}, peer{};
        socklen_t own_len = sizeof own, peer_len = sizeof peer;
        // An IPv6 address is longer than sockaddr_in; the kernel cuts it to the given length, and
        // the family check then drops it.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 || own.sin_family != AF_INET) continue;
        // The client end lives in this process too, but its own port is another one. What gets
        // past this line is the listener and its accepted sockets; with several clients the first
        // one listed wins, so callers use it while there is just one.
        if (port_of(own) != port) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) return fd;
    }
    return -1;
}

// The client end connected to `port`'s listener: the socket whose peer is that port; -1 when
// there is none.
int client_socket(std::uint16_t port) {
    // The same scan as in served_socket, but matching the port of the peer instead of the socket's
    // own. The accepted end does not match, because its peer is the client's ephemeral port, and
    // the listener drops out because it has no peer.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || peer.sin_family != AF_INET) continue;
        if (port_of(peer) == port) return fd;
    }
    return -1;
}

// The system's answer for TCP_NODELAY: 1 while small writes leave at once.
int no_delay_of(int fd) {
    // Stays distinct from the answers 0 and 1, so a failed query cannot pass for an option that is
    // off.
    int value = -1;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len) != 0) return -1;
    return value;
}

// The system's answer for TCP_QUICKACK: 1 while acknowledgements go out at once.
int quick_ack_of(int fd) {
    // Linux may switch this option off again by itself as traffic goes on, so the answer holds for
    // the moment of the call and not for the life of the socket.
    int value = -1;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &value, &len) != 0) return -1;
    return value;
}

// ---------------------------------------------------------------------------------------------

TEST(TcpFactoryTest, Descriptions) {
    EXPECT_EQ(tcp_client_factory().comm_type(), CommType::TcpClient);
    EXPECT_EQ(tcp_client_factory().view_id(), "comm.tcp.client");
    EXPECT_FALSE(tcp_client_factory().is_server());
    EXPECT_EQ(tcp_server_factory().comm_type(), CommType::TcpServer);
    EXPECT_EQ(tcp_server_factory().view_id(), "comm.tcp.server");
    EXPECT_TRUE(tcp_server_factory().is_server());
}

TEST(TcpFactoryTest, DefaultSettingsByDriver) {
    struct Case {
        const char* io_type;
        int client_port;
        int server_port;
    };
    // Names are matched exactly: "Siemens S7" gets 102, but "siemens s7" falls back to 502. The
    // two sides differ as well: ADS and Barcode have ports of their own, 48898 and 3001, as a
    // client, while their server default is 502.
    const Case cases[] = {
        {"Siemens S7", 102, 102}, {"Siemens S7 Plus", 102, 102}, {"siemens s7", 502, 502},
        {"ADS", 48898, 502},      {"Barcode", 3001, 502},        {"Modbus", 502, 502},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tcp_client_factory().default_settings(c.io_type),
                  (json{{"hostname", "127.0.0.1"}, {"port", c.client_port}}))
            << c.io_type;
        EXPECT_EQ(tcp_server_factory().default_settings(c.io_type),
                  (json{{"hostname", "0.0.0.0"}, {"port", c.server_port}}))
            << c.io_type;
    }
}

TEST(TcpFactoryTest, ClientSettings) {
    struct Case {
        json settings;
        std::string error;  // empty: accepted
        // What the connector must report afterwards; nullopt means that it holds no timeout.
        std::optional<std::uint64_t> timeout_ms = 5000;
    };
    // A timeout of 0 or less leaves none, and the string "1500" is ignored in favour of 5000. The
    // port is stricter: the string "502" and the float 502.0 are refused, and the largest unsigned
    // value has to be quoted in full and not as -1. An empty hostname and port 0 pass, since only
    // the form is checked here. The array case shows that the hostname is looked at before the
    // port.
    const Case cases[] = {
        {json{{"hostname", "10.0.0.5"}, {"port", 502}}, "", 5000},
        {json{{"hostname", "10.0.0.5"}, {"port", 502}, {"connectTimeoutMs", 0}}, "", std::nullopt},
        {json{{"hostname", "10.0.0.5"}, {"port", 502}, {"connectTimeoutMs", -1}}, "", std::nullopt},
        {json{{"hostname", "10.0.0.5"}, {"port", 502}, {"connectTimeoutMs", 1500}}, "", 1500},
        {json{{"hostname", "10.0.0.5"}, {"port", 502}, {"connectTimeoutMs", "1500"}}, "", 5000},
        {json{{"hostname", ""}, {"port", 0}}, "", 5000},
        {json{{"hostname", "h"}, {"port", 65535}}, "", 5000},
        {json{{"port", 502}}, "missing or invalid setting: 'hostname' is required"},
        {json{{"hostname", 7}, {"port", 502}}, "missing or invalid setting: 'hostname' is required"},
        {json{{"hostname", "h"}}, "missing or invalid setting: 'port' is required"},
        {json{{"hostname", "h"}, {"port", "502"}}, "missing or invalid setting: 'port' is required"},
        {json{{"hostname", "h"}, {"port", 502.0}}, "missing or invalid setting: 'port' is required"},
        {json{{"hostname", "h"}, {"port", 65536}}, "missing or invalid setting: 'port' out of range: 65536"},
        {json{{"hostname", "h"}, {"port", -1}}, "missing or invalid setting: 'port' out of range: -1"},
        {json{{"hostname", "h"}, {"port", 18446744073709551615ULL}},
         "missing or invalid setting: 'port' out of range: 18446744073709551615"},
        {json::array(), "missing or invalid setting: 'hostname' is required"},
    };
    for (const auto& c : cases) {
        auto log = CommLog::make();
        auto r = tcp_client_factory().create_connector(c.settings, log);
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.settings.dump();
            EXPECT_EQ(to_string(r.error()), c.error);
            EXPECT_EQ(log.use_count(), 1) << "a refusing factory releases the log";
            continue;
        }
        ASSERT_TRUE(r) << c.settings.dump() << ": " << to_string(r.error());
        // The factory returns the general connector type, so the cast is needed to see which host,
        // port and timeout it took from the settings.
        auto* conn = dynamic_cast<CommTcpClientConnector*>(r->get());
        ASSERT_NE(conn, nullptr);
        EXPECT_EQ(conn->host(), c.settings["hostname"].get<std::string>());
        EXPECT_EQ(conn->port(), c.settings["port"].get<int>());
        EXPECT_EQ(conn->connect_timeout_ms(), c.timeout_ms) << c.settings.dump();
    }
}

TEST(TcpFactoryTest, ServerFactoryRefusesConnectors) {
    auto log = CommLog::make();
    // These settings are valid for a server, so the refusal is about the kind of transport and not
    // about a value.
    auto r = tcp_server_factory().create_connector(json{{"hostname", "0.0.0.0"}, {"port", 502}}, log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CommError::other("TcpServer has no client connector; it is opened with listen"));
    EXPECT_EQ(log.use_count(), 1);
}

// ---------------------------------------------------------------------------------------------

TEST(TcpLinkTest, ClientAndServerExchangeAndLogTheirSteps) {
    run_task([&]() -> Task<void> {
        auto p = co_await connected_pair();
        const auto port = p.server->port();
        EXPECT_NE(port, 0);
        // The whole log is compared, so any further note on the client side would fail the test.
        EXPECT_EQ(p.client_log->entries(),
                  (std::vector<CommLogEntry>{{fmt::format("TCP Client connected to: 127.0.0.1:{}", port), 0}}));
        auto server_notes = p.server_log->entries();
        // Must stop the test if it fails, because the entries are indexed below.
        CO_ASSERT_EQ(server_notes.size(), 2u);
        EXPECT_EQ(server_notes[0], (CommLogEntry{fmt::format("TCP Server listening on :{}", port), 0}));
        // The client's own port is chosen by the system and not known here, so just the text
        // before it is compared.
        EXPECT_TRUE(server_notes[1].text.starts_with("TCP Client connected: 127.0.0.1:")) << server_notes[1].text;
        EXPECT_EQ(server_notes[1].level, 0);

        Bytes ping = text("ping");
        CO_ASSERT_TRUE(co_await p.client->write(ping));
        EXPECT_EQ(co_await read_n(*p.served, 4), ping);
        Bytes pong = text("pong!");
        CO_ASSERT_TRUE(co_await p.served->write(pong));
        EXPECT_EQ(co_await read_n(*p.client, 5), pong);
        EXPECT_TRUE(p.client->is_connected());
        EXPECT_TRUE(p.served->is_connected());
    });
}

TEST(TcpLinkTest, ListenerServesEveryIPv4Interface) {
    run_task([&]() -> Task<void> {
        auto p = co_await connected_pair("127.0.0.2");
        Bytes one = {1};
        CO_ASSERT_TRUE(co_await p.client->write(one));
        EXPECT_EQ(co_await read_n(*p.served, 1), one);
    });
}

TEST(TcpLinkTest, TwoClientsAreIndependent) {
    run_task([&]() -> Task<void> {
        auto p = co_await connected_pair();
        auto connector = connector_for("127.0.0.1", p.server->port(), CommLog::make());
        auto second = co_await (*connector)->connect();
        CO_ASSERT_TRUE(second);
        auto served2 = co_await p.server->accept();
        CO_ASSERT_TRUE(served2);
        // The first client goes away; its served link ends, the second pair still talks.
        p.client.reset();
        Bytes buf(8);
        // Destroying the client closed its socket, which the served end sees as an orderly end of
        // stream: a successful read of 0 bytes, and from then on is_connected is false.
        EXPECT_EQ(*(co_await p.served->read(buf)), 0u);
        EXPECT_FALSE(p.served->is_connected());
        Bytes hi = text("hi");
        CO_ASSERT_TRUE(co_await (*second)->write(hi));
        EXPECT_EQ(co_await read_n(**served2, 2), hi);
        EXPECT_TRUE((*served2)->is_connected());
        // One note for listening and one for each of the two accepted clients; the orderly end of
        // the first link adds none.
        EXPECT_EQ(p.server_log->entries().size(), 3u);
    });
}

TEST(TcpLinkTest, CloseRefusesWritesAndEndsReads) {
    run_task([&]() -> Task<void> {
        auto p = co_await connected_pair();
        // This clears the open flag and leaves the socket itself open, so the peer notices nothing
        // until the link is destroyed.
        p.client->close();
        EXPECT_FALSE(p.client->is_connected());
        Bytes ten(10, 0xAA);
        auto w = co_await p.client->write(ten);
        CO_ASSERT_FALSE(w);
        EXPECT_EQ(to_string(w.error()), "i/o error: link closed");
        Bytes buf(8);
        // On a closed link a read gives 0 bytes, as at the end of a stream, whereas a write gives
        // an error.
        EXPECT_EQ(*(co_await p.client->read(buf)), 0u);
        // Nothing reached the peer: once the link is destroyed the peer sees only the end.
        p.client.reset();
        EXPECT_EQ(*(co_await p.served->read(buf)), 0u);
        // A refused write is not a link failure: nothing is logged.
        EXPECT_EQ(p.client_log->entries().size(), 1u);
    });
}

TEST(TcpLinkTest, QuickAckStaysArmedThroughRequestsAndAnswers) {
    // The served end as the host hands it to a simulator: inside the idle-rule wrapper, which
    // must pass the option through to the socket below it.
    run_task([&]() -> Task<void> {
        auto p = co_await connected_pair();
        // Looked up while the link is still bare. The number belongs to the socket, so it stays
        // valid when the link moves into the wrapper.
        const int fd = served_socket(p.server->port());
        CO_ASSERT_TRUE(fd >= 0);
        DeadlineComm served(std::move(p.served), 5s, false);
        // Comes before the first read or write on this link, as set_quick_ack demands.
        CO_ASSERT_TRUE(tcp_set_quick_ack(served));
        Bytes request = text("req"), answer = text("answer");
        // More than one round, because an option armed once could survive the first exchange and
        // be cleared by the kernel in a later one.
        for (int round = 0; round < 3; ++round) {
            // An answer sent right after a request puts the socket into delayed-ACK mode
            // (interactive traffic); the link arms the option again after every write.
            CO_ASSERT_TRUE(co_await p.client->write(request));
            EXPECT_EQ(co_await read_n(served, request.size()), request);
            CO_ASSERT_TRUE(co_await served.write(answer));
            // Asked right after the write, the point at which the link has to have armed the
            // option anew.
            EXPECT_EQ(quick_ack_of(fd), 1) << "round " << round;
            EXPECT_EQ(co_await read_n(*p.client, answer.size()), answer);
        }
    });
}

TEST(TcpLinkTest, QuickAckLeavesOtherLinksAlone) {
    // A link with no TCP socket below it, bare or wrapped, is refused and left as it is.
    ScriptedComm bare(std::make_shared<CommScript>());
    EXPECT_FALSE(tcp_set_quick_ack(bare));
    // The wrapper passes the question on to what it holds, and here that is no TcpComm, so the
    // answer is the same as for the bare link.
    DeadlineComm wrapped(std::make_unique<ScriptedComm>(std::make_shared<CommScript>()), 5s, false);
    EXPECT_FALSE(tcp_set_quick_ack(wrapped));
}

TEST(TcpLinkTest, TheDescriptorOfAnAcceptedLinkIsReachedThroughWrappers) {
    run_task([&]() -> Task<void> {
        auto p = co_await connected_pair();
        const int fd = served_socket(p.server->port());
        CO_ASSERT_TRUE(fd >= 0);
        DeadlineComm served(std::move(p.served), 5s, false);
        // served_socket found this number in /proc without help from the link, so equality shows
        // that the wrapper leads to the right socket and not just to some descriptor.
        EXPECT_EQ(tcp_descriptor(served), fd);
    });
    // A link with no TCP socket below it has none.
    ScriptedComm bare(std::make_shared<CommScript>());
    EXPECT_EQ(tcp_descriptor(bare), std::nullopt);
    DeadlineComm wrapped(std::make_unique<ScriptedComm>(std::make_shared<CommScript>()), 5s, false);
    EXPECT_EQ(tcp_descriptor(wrapped), std::nullopt);
}

TEST(TcpLinkTest, BothEndsSendEachWriteWithoutWaitingForAnAcknowledgement) {
    // Request/response traffic: a small write held back (Nagle) until the peer acknowledges the
    // one before waits for the peer's delayed ACK (~40 ms) whenever two leave in a row, as
    // pipelined requests and their answers do.
    run_task([&]() -> Task<void> {
        auto p = co_await connected_pair();
        // Both sockets belong to this process. They are told apart by where the listener's port
        // stands: as the own port on the served end, as the peer's port on the client.
        const int served = served_socket(p.server->port());
        const int client = client_socket(p.server->port());
        CO_ASSERT_TRUE(served >= 0);
        CO_ASSERT_TRUE(client >= 0);
        // A failure to set the option can go unnoticed, as it does in send_without_delay, so the
        // kernel is asked whether it is in force.
        EXPECT_EQ(no_delay_of(served), 1);
        EXPECT_EQ(no_delay_of(client), 1);
    });
}

TEST(TcpLinkTest, CancelledReadLosesNothingAndReleasesTheLink) {
    run_task([&]() -> Task<void> {
        auto p = co_await connected_pair();
        Bytes buf(16);
        // The client has sent nothing yet, so the read cannot finish and it is the 20 ms limit
        // that cancels it.
        auto timed_out = co_await with_timeout(p.served->read(buf), 20ms);
        EXPECT_FALSE(timed_out.has_value());
        EXPECT_TRUE(p.served->is_connected());
        // The abandoned read released the link: a write goes through.
        Bytes hello = text("hello");
        CO_ASSERT_TRUE(co_await p.served->write(hello));
        EXPECT_EQ(co_await read_n(*p.client, 5), hello);
        // Bytes sent now come whole to the next read; discard_input drops nothing.
        Bytes abc = text("abc");
        CO_ASSERT_TRUE(co_await p.client->write(abc));
        co_await p.served->discard_input();
        // Like discard_input, this may run while "abc" is already waiting in the socket, and it
        // must leave those bytes for the read below.
        co_await p.served->drain_input(1ms);
        EXPECT_EQ(co_await read_n(*p.served, 3), abc);
    });
}

// A race that takes cancellations as values: the read it abandons ends as a value, not an
// exception, and the link is left exactly as a cancelled read leaves it. Also through the reply
// deadline's wrapper, as the host hands a simulator its clients.
TEST(TcpLinkTest, ReadCancelledAsValueKeepsTheLinkAndItsBytes) {
    for (const bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "in DeadlineComm" : "bare");
        run_task([&]() -> Task<void> {
            auto p = co_await connected_pair();
            auto ex = co_await executor();
            CommPtr served = std::move(p.served);
            // Ten seconds is far longer than the race lasts, so the reply deadline cannot be what
            // ends the read.
            if (wrapped) served = std::make_unique<DeadlineComm>(std::move(served), 10s, false);
            Bytes buf(16);
            Notify other;
            other.notify_one();  // the other side of the race is done at once
            // wait_for_one cancels the remaining operation once the first has finished. The Notify
            // is already signalled and the client has sent nothing, so the read is the one that
            // loses. The results come as the order of completion, followed by one result per
            // operation in the order they were passed in: first the read's outcome, then the error
            // code of the Notify.
            auto [order, ended, other_ec] =
                co_await asio::experimental::make_parallel_group(launch(ex, served->read(buf), CancelAs::Value)(asio::deferred),
                                                                 other.async_wait(ex, asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            (void)order;
            EXPECT_FALSE(other_ec);
            EXPECT_FALSE(ended.error);
            // The outcome has to say that it was cancelled and still carry a value, namely the
            // link_cancelled failure compared below. An exception would have shown up in
            // ended.error.
            EXPECT_TRUE(ended.gave_up());
            CO_ASSERT_TRUE(ended.value.has_value());
            EXPECT_EQ(*ended.value, fail(link_cancelled()));
            // Open, nothing logged, and the bytes that come next are read whole.
            EXPECT_TRUE(served->is_connected());
            // The log is not empty, as it holds the notes about listening and accepting, so the
            // check is for entries of the error level.
            for (const CommLogEntry& e : p.server_log->entries())
                EXPECT_NE(e.level, static_cast<std::uint8_t>(CommLogLevel::Error)) << e.text;
            Bytes abc = text("abc");
            CO_ASSERT_TRUE(co_await p.client->write(abc));
            EXPECT_EQ(co_await read_n(*served, 3), abc);
        });
    }
}

TEST(TcpLinkTest, ReadFailureIsLoggedAndClosesTheLink) {
    run_task([&]() -> Task<void> {
        auto server_log = CommLog::make();
        auto bound = co_await CommTcpServerConnector::bind(0, server_log);
        CO_ASSERT_TRUE(bound);
        // A plain Asio socket plays the client, because the test has to set its linger option to
        // force a reset.
        tcp::socket raw(co_await executor());
        tcp::endpoint to(asio::ip::address_v4::loopback(), (*bound)->port());
        co_await raw.async_connect(to, asio::use_awaitable);
        auto served = co_await (*bound)->accept();
        CO_ASSERT_TRUE(served);
        // The peer resets the connection.
        raw.set_option(tcp::socket::linger(true, 0));
        // With linger on and a time of zero, close sends a reset instead of an orderly end. The
        // reader therefore gets an error and not the 0 bytes of a finished stream.
        raw.close();
        Bytes buf(8);
        auto r = co_await (*served)->read(buf);
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CommError::Kind::Io);
        EXPECT_FALSE((*served)->is_connected());
        auto notes = server_log->entries();
        // Listening, client connected, and then the failure.
        CO_ASSERT_EQ(notes.size(), 3u);
        // The log carries the same text as the returned error, at level 3, where ordinary notes
        // have level 0.
        EXPECT_EQ(notes[2], (CommLogEntry{r.error().text, 3}));
        // The error is returned once; after it the link behaves as closed, and reads give 0 bytes.
        EXPECT_EQ(*(co_await (*served)->read(buf)), 0u);
    });
}

TEST(TcpLinkTest, WriteFailureIsLoggedAndClosesTheLink) {
    run_task([&]() -> Task<void> {
        auto ex = co_await executor();
        // A plain acceptor, so that the accepted end is a raw socket the test can reset.
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        auto log = CommLog::make();
        auto connector = connector_for("127.0.0.1", acceptor.local_endpoint().port(), log);
        auto client = co_await (*connector)->connect();
        CO_ASSERT_TRUE(client);
        auto peer = co_await acceptor.async_accept(asio::use_awaitable);
        peer.set_option(tcp::socket::linger(true, 0));
        peer.close();
        Bytes chunk(65536, 1);
        // Starts out as a success, so that the loop condition lets the first write through.
        CommResult<void> w;
        // A write may still succeed if the reset has not been noticed yet, so the loop goes on
        // until one fails. The bound of 200 chunks of 64 KiB, 12.5 MiB in all, keeps the test from
        // running on if no failure comes.
        for (int i = 0; i < 200 && w; ++i) w = co_await (*client)->write(chunk);
        CO_ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind, CommError::Kind::Io);
        EXPECT_FALSE((*client)->is_connected());
        auto notes = log->entries();
        // The connect note and one failure note; the writes that went through leave no trace.
        CO_ASSERT_EQ(notes.size(), 2u);
        EXPECT_EQ(notes[1], (CommLogEntry{w.error().text, 3}));
    });
}

// More than the kernel takes at once: the part it takes goes inline, the rest asynchronously
// while the peer reads; every byte arrives once and in order.
TEST(TcpLinkTest, WriteBeyondTheSocketBuffersArrivesWholeAndInOrder) {
    run_task([&]() -> Task<void> {
        auto p = co_await connected_pair();
        Bytes big(32u << 20);
        // Yields 0, 7, 14, 21 and so on, with 252 % 251 = 1 at index 36. The pattern repeats every
        // 251 bytes, which does not line up with buffer sizes that are powers of two, so a lost,
        // doubled or swapped block shows as a mismatch.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 % 251);
        auto ex = co_await executor();
        Bytes got;
        // Has to run alongside the write: if nobody emptied the peer's buffer, 32 MiB would not
        // fit and the write could not finish.
        auto reader = TaskHandle::spawn(ex, [&]() -> Task<void> { got = co_await read_n(*p.served, big.size()); });
        CO_ASSERT_TRUE(co_await p.client->write(big));
        // got is assigned when read_n returns, which may be after the write has finished, so it
        // must not be looked at before the join.
        co_await reader.join();
        CO_ASSERT_EQ(got.size(), big.size());
        EXPECT_TRUE(got == big);
        // The link goes on as before: a small exchange after the large one.
        Bytes ping = text("ping");
        CO_ASSERT_TRUE(co_await p.served->write(ping));
        EXPECT_EQ(co_await read_n(*p.client, 4), ping);
    });
}

TEST(TcpLinkTest, WorksAcrossThreads) {
    // Several threads drive the coroutines, so the client and the echo task can run at the same
    // time and either may resume on a different thread from the one it was suspended on.
    testing::run_task_threads(
        [&]() -> Task<void> {
            auto p = co_await connected_pair();
            auto ex = co_await executor();
            // The task uses p by reference and therefore has to be joined before p goes out of
            // scope.
            auto echo = TaskHandle::spawn(ex, [&]() -> Task<void> {
                Bytes buf(256);
                for (;;) {
                    auto r = co_await p.served->read(buf);
                    // The way out of the loop: the stream's end or a failed read finishes the
                    // task.
                    if (!r || *r == 0) co_return;
                    Bytes reply(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
                    auto sent = co_await p.served->write(reply);
                    if (!sent) co_return;
                }
            });
            for (int i = 0; i < 500; ++i) {
                // The number is padded to four digits, so each message has 12 bytes and differs
                // from the one before; an answer that is late or out of step is noticed.
                Bytes msg = text(fmt::format("message {:04}", i));
                CO_ASSERT_TRUE(co_await p.client->write(msg));
                auto back = co_await read_n(*p.client, msg.size());
                CO_ASSERT_EQ(back, msg);
            }
            // Ends the client's stream, which makes the echo task's read return 0. Without it the
            // join below would wait for ever.
            p.client.reset();
            co_await echo.join();
        },
        4);
}

// ---------------------------------------------------------------------------------------------

TEST(TcpConnectTest, RefusedConnectionIsOnlyReturned) {
    // Nothing listens on this port, so the kernel answers the attempt with a refusal at once and
    // no timeout is involved.
    auto port = free_loopback_port();
    run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto connector = connector_for("127.0.0.1", port, log);
        auto r = co_await (*connector)->connect();
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CommError::Kind::ConnectionFailed);
        EXPECT_EQ(to_string(r.error()), "connection failed: Connection refused");
        // The failure is left to the caller to report; the client's log gets its note when a
        // connect succeeds.
        EXPECT_TRUE(log->entries().empty());
    });
}

TEST(TcpConnectTest, TriesEveryAddressInTurn) {
    auto port = free_loopback_port();
    run_task([&]() -> Task<void> {
        auto ex = co_await executor();
        // An IPv4 acceptor on the wildcard address does not cover ::1, so the first address in the
        // list below has no listener.
        tcp::acceptor v4(ex, tcp::endpoint(asio::ip::address_v4::any(), port));
        std::vector<tcp::endpoint> both;
        both.emplace_back(asio::ip::address_v6::loopback(), port);  // nobody listens there
        both.emplace_back(asio::ip::address_v4::loopback(), port);
        auto r = co_await tcp_detail::connect_first(both);
        CO_ASSERT_TRUE(r);
        EXPECT_EQ(r->remote_endpoint().address(), asio::ip::address_v4::loopback());
        // When none accepts, the last address's error is the answer.
        v4.close();
        auto none = co_await tcp_detail::connect_first(both);
        CO_ASSERT_FALSE(none);
        // The IPv4 address stands last in the list, so its refusal is the text expected, whatever
        // error the IPv6 attempt gave.
        EXPECT_EQ(to_string(none.error()), "connection failed: Connection refused");
    });
}

TEST(TcpConnectTest, SilentListenerHitsTheConnectTimeout) {
    // The port and the notes are carried out of the coroutine because the checks come after it:
    // GTEST_SKIP contains a plain return, which a coroutine does not allow.
    std::uint16_t port = 0;
    std::vector<CommLogEntry> notes;
    auto r = run_task([&]() -> Task<CommResult<CommPtr>> {
        auto ex = co_await executor();
        // A listener with a full backlog never completes another handshake.
        tcp::acceptor full(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        // Calling listen again lowers the backlog of the acceptor that its constructor has already
        // put to listening. With 0, Linux still queues one connection, and the filler takes that
        // place.
        full.listen(0);
        port = full.local_endpoint().port();
        tcp::socket filler(ex);
        tcp::endpoint to(asio::ip::address_v4::loopback(), port);
        // Awaited, so that the queue is full before the connector under test makes its attempt.
        co_await filler.async_connect(to, asio::use_awaitable);
        auto log = CommLog::make();
        auto connector = connector_for("127.0.0.1", port, log, 250);
        auto result = co_await (*connector)->connect();
        notes = log->entries();
        co_return result;
    });
    if (r) GTEST_SKIP() << "this network stack completes handshakes beyond a full backlog";
    // The 250 ms from the settings appear in the message as seconds.
    EXPECT_EQ(to_string(r.error()), fmt::format("connection failed: 127.0.0.1:{} did not answer within 0.25 s", port));
    EXPECT_TRUE(notes.empty());
}

TEST(TcpConnectTest, UnknownHostFailsToConnect) {
    run_task([&]() -> Task<void> {
        // Names under .invalid are reserved and do not resolve. The 3000 ms limit covers a slow
        // resolver, and since the lookup error and the timeout have different texts, just the kind
        // is checked below.
        auto connector = connector_for("no-such-host.invalid", 502, CommLog::make(), 3000);
        auto r = co_await (*connector)->connect();
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CommError::Kind::ConnectionFailed);
    });
}

TEST(TcpServerTest, PortInUseFailsWithoutANote) {
    run_task([&]() -> Task<void> {
        // Must stay alive to the end of the test, because it is what occupies the port.
        auto first = co_await CommTcpServerConnector::bind(0, CommLog::make());
        CO_ASSERT_TRUE(first);
        auto log = CommLog::make();
        auto second = co_await CommTcpServerConnector::bind((*first)->port(), log);
        CO_ASSERT_FALSE(second);
        EXPECT_EQ(to_string(second.error()), "connection failed: Address already in use");
        // The note about listening is written only after a bind has worked, so a failed one leaves
        // the log empty.
        EXPECT_TRUE(log->entries().empty());
    });
}

// ---------------------------------------------------------------------------------------------
// External peers (socat).

struct SocatPeer {
    // Members are destroyed in reverse order: first the link, then the socat process, and the
    // listener last.
    std::unique_ptr<CommTcpServerConnector> server;
    std::optional<testing::ChildProcess> child;
    CommPtr link;
};

// Starts socat as a client of our listener with the given far side and accepts it.
Task<SocatPeer> accept_socat(const std::string& socat_path, std::vector<std::string> args_before,
                             std::string far_side) {
    SocatPeer p;
    auto bound = co_await CommTcpServerConnector::bind(0, CommLog::make());
    if (!bound) throw std::runtime_error(to_string(bound.error()));
    p.server = std::move(*bound);
    // The command line is socat, its options, our listener as the first address and the far side
    // as the second. The order matters, since the options -u and -U set the direction of the data
    // relative to these two.
    std::vector<std::string> argv = {socat_path};
    argv.insert(argv.end(), args_before.begin(), args_before.end());
    argv.push_back(fmt::format("TCP:127.0.0.1:{}", p.server->port()));
    argv.push_back(std::move(far_side));
    p.child = testing::ChildProcess::start(argv);
    if (!p.child) throw std::runtime_error("could not start socat");
    // There are two results to check: the outer one is empty when the 10 s have passed, the inner
    // one holds an error of accept itself. Without the limit, a socat that ends before it connects
    // would leave the accept waiting.
    auto link = co_await with_timeout(p.server->accept(), 10s);
    if (!link || !*link) throw std::runtime_error("socat did not connect");
    p.link = std::move(**link);
    co_return p;
}

TEST(TcpSocatTest, EchoPeerThroughTheReplyDeadline) {
    auto path = socat();
    if (!path) WB_MISSING_PEER("socat is not installed (scripts/deps installs it)");
    run_task([&]() -> Task<void> {
        std::vector<std::string> no_options;
        // With no file name, PIPE is an unnamed pipe that socat writes to and reads back from, so
        // it returns whatever it receives.
        auto peer = co_await accept_socat(*path, no_options, "PIPE");
        DeadlineComm link(std::move(peer.link), 5s, false);
        for (int i = 0; i < 20; ++i) {
            Bytes msg = text(fmt::format("request {}", i));
            CO_ASSERT_TRUE(co_await link.write(msg));
            Bytes back(msg.size());
            // An echo may come back in pieces, so a single read is not enough. The check covers
            // two things: that no error occurred, and that the buffer was filled.
            auto full = co_await comm_read_exact(link, back);
            CO_ASSERT_TRUE(full && *full);
            CO_ASSERT_EQ(back, msg);
        }
    });
}

TEST(TcpSocatTest, SilentPeerTimesOutWithoutLosingTheLink) {
    auto path = socat();
    if (!path) WB_MISSING_PEER("socat is not installed (scripts/deps installs it)");
    run_task([&]() -> Task<void> {
        // Data flows from the first address to the second alone, so our bytes go to /dev/null and
        // nothing comes back.
        std::vector<std::string> one_way = {"-u"};
        auto peer = co_await accept_socat(*path, one_way, "OPEN:/dev/null");
        // The last argument is true here, unlike in the other tests, and the link has to remain
        // connected after the 50 ms have run out.
        DeadlineComm keep(std::move(peer.link), 50ms, true);
        Bytes buf(8);
        auto r = co_await keep.read(buf);
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(to_string(r.error()), "no reply within 50 ms");
        EXPECT_TRUE(keep.is_connected());
        // The lock went with the abandoned read: writing still works.
        Bytes req = text("req");
        EXPECT_TRUE(co_await keep.write(req));
    });
}

TEST(TcpSocatTest, PeerThatClosesEndsTheStream) {
    auto path = socat();
    if (!path) WB_MISSING_PEER("socat is not installed (scripts/deps installs it)");
    run_task([&]() -> Task<void> {
        // One way, from the command to us; socat closes once the command has ended.
        std::vector<std::string> backwards = {"-U"};
        auto peer = co_await accept_socat(*path, backwards, "SYSTEM:printf hello");
        // printf writes the five letters without a newline, so nothing is left in the stream for
        // the reads below.
        auto got = co_await read_n(*peer.link, 5);
        EXPECT_EQ(got, text("hello"));
        Bytes buf(8);
        // The end of the stream is a successful read of 0 bytes, and it is this read that turns
        // is_connected off.
        EXPECT_EQ(*(co_await peer.link->read(buf)), 0u);
        EXPECT_FALSE(peer.link->is_connected());
        // Reading again after the end gives 0 once more; it neither waits nor fails.
        EXPECT_EQ(*(co_await peer.link->read(buf)), 0u);
    });
}

TEST(TcpSocatTest, ClientConnectsToAnExternalServer) {
    auto path = socat();
    if (!path) WB_MISSING_PEER("socat is not installed (scripts/deps installs it)");
    auto port = free_loopback_port();
    // Without the fork option socat serves a single connection. The port must therefore not be
    // probed beforehand: the first connect that succeeds has to be the one the test uses.
    auto child = testing::ChildProcess::start(
        {*path, fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", port), "PIPE"});
    ASSERT_TRUE(child);
    run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto connector = connector_for("127.0.0.1", port, log);
        // Starts out as a failure, so that the loop below makes its first attempt.
        CommResult<CommPtr> link = fail(CommError::other("not tried"));
        // socat needs a moment before it listens.
        for (int i = 0; i < 500 && !link; ++i) {
            link = co_await (*connector)->connect();
            // With 500 attempts and 10 ms between them, socat has about five seconds to start
            // listening.
            if (!link) co_await sleep_for(10ms);
        }
        CO_ASSERT_TRUE(link);
        Bytes msg = text("round trip");
        CO_ASSERT_TRUE(co_await (*link)->write(msg));
        EXPECT_EQ(co_await read_n(**link, msg.size()), msg);
        // The number of attempts varies from run to run, so the last note is compared and not the
        // whole log.
        EXPECT_EQ(log->entries().back(), (CommLogEntry{fmt::format("TCP Client connected to: 127.0.0.1:{}", port), 0}));
    });
}

}  // namespace
}  // namespace wb
