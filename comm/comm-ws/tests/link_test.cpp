// Our WebSocket client against our WebSocket server on loopback, plain and over TLS.

#include "support.hpp"

#include "wirebench/comm/ws.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/testing/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

namespace wb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ws_test::read_once;
using ws_test::TempDir;

// Drives both ends of a connection and checks the bytes, the log entries and the error texts they
// produce. The WsLink tests run once plain and once over TLS, mostly on a pair from open_pair,
// which binds to port 0, builds the endpoint from the port it got, and connects and accepts
// together. The other tests work on a listener or a connector alone, with raw TCP sockets as
// clients that never complete a handshake. Handshakes end in their own time, so tests wait for
// their outcome by polling the log.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The period of 251 does not line up with power-of-two chunk sizes, so a lost or repeated chunk
// shows: with seed 0, byte 0 is 0 but byte 256 is 5. The seed shifts the sequence and tells
// messages apart.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i + seed) % 251);
    return out;
}

// Compares the whole text, and one entry must match both text and level. Where a port or a
// fingerprint varies, use entry_starting.
bool has_entry(const CommLogPtr& log, const std::string& text, std::uint8_t level) {
    for (const auto& e : log->entries())
        if (e.text == text && e.level == level) return true;
    return false;
}

// Gives the first match in log order, as a copy that does not depend on the log afterwards.
std::optional<std::string> entry_starting(const CommLogPtr& log, const std::string& prefix) {
    for (const auto& e : log->entries())
        if (e.text.starts_with(prefix)) return e.text;
    return std::nullopt;
}

// Polls the log until an entry starts with `prefix` or `limit` passes.
Task<std::optional<std::string>> wait_for_entry(CommLogPtr log, std::string prefix, Duration limit) {
    // log and prefix come by value, so the coroutine frame holds them across the sleeps whatever
    // the caller passed.
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looking before checking the deadline means the log is scanned at least once, even with a
        // limit of zero.
        if (auto e = entry_starting(log, prefix)) co_return e;
        if (std::chrono::steady_clock::now() > until) co_return std::nullopt;
        co_await sleep_for(20ms);
    }
}

// Polls the log until `n` entries contain `part` or `limit` passes; the count seen last.
Task<int> wait_for_count(CommLogPtr log, std::string part, int n, Duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int count = 0;
        // Counts entries, not occurrences: an entry that contains part twice still adds one.
        for (const auto& e : log->entries()) count += e.text.find(part) != std::string::npos ? 1 : 0;
        if (count >= n || std::chrono::steady_clock::now() > until) co_return count;
        co_await sleep_for(20ms);
    }
}

// A listener and a client link connected to it, with both ends.
struct Pair {
    // Members are destroyed in reverse order: the two links first, then the listener, and the logs
    // last.
    CommLogPtr server_log = CommLog::make();
    CommLogPtr client_log = CommLog::make();
    std::unique_ptr<CommWsServerConnector> server;
    std::string endpoint;
    CommPtr client;  // our client's link
    CommPtr served;  // the server's link to it
};

// The port is not set here, because bind takes it as an argument of its own.
nlohmann::json server_settings(bool tls) {
    nlohmann::json s = ws_server_factory().default_settings("");
    if (tls) s["tls"] = true;
    return s;
}

// TLS clients pin the server's certificate by default; tests that need another mode overwrite
// "tlsVerify" in the returned object.
nlohmann::json client_settings(const std::string& endpoint, bool tls) {
    nlohmann::json s = nlohmann::json::object();
    s["endpoint"] = endpoint;
    if (tls) s["tlsVerify"] = "pin";
    return s;
}

std::string endpoint_for(std::uint16_t port, bool tls) {
    return fmt::format("{}://127.0.0.1:{}/link", tls ? "wss" : "ws", port);
}

// Connects a client and accepts it at the same time.
Task<std::pair<CommResult<CommPtr>, CommResult<CommPtr>>> connect_and_accept(CommWsServerConnector& server,
                                                                            CommConnector& connector) {
    auto ex = co_await asio::this_coro::executor;
    // The deferred operations start when the group is awaited, and wait_for_all returns only after
    // both have ended, so neither outlives the references it uses. Results follow the order of the
    // operations, each with its exception pointer first: e1 and accepted from accept, e2 and
    // connected from connect.
    auto [order, e1, accepted, e2, connected] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, server.accept(), asio::deferred),
                                                         asio::co_spawn(ex, connector.connect(), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // Ordinary failures travel inside the CommResult; this passes on whatever a coroutine threw.
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
    // The order turns round here: the group lists accept first, the returned pair has the client's
    // result first.
    co_return std::make_pair(std::move(connected), std::move(accepted));
}

// A failed setup is recorded as a test failure and returned as nullopt, so callers stop on an
// empty result and need not report it again.
Task<std::optional<Pair>> open_pair(bool tls) {
    Pair p;
    auto bound = co_await CommWsServerConnector::bind(server_settings(tls), 0, p.server_log);
    if (!bound) {
        ADD_FAILURE() << to_string(bound.error());
        co_return std::nullopt;
    }
    p.server = std::move(*bound);
    // Only the bound listener knows the real port, so the endpoint can't be built before this
    // point.
    p.endpoint = endpoint_for(p.server->port(), tls);
    auto connector = ws_client_factory().create_connector(client_settings(p.endpoint, tls), p.client_log);
    auto both = co_await connect_and_accept(*p.server, **connector);
    if (!both.first || !both.second) {
        ADD_FAILURE() << (both.first ? "accept failed" : to_string(both.first.error()));
        co_return std::nullopt;
    }
    p.client = std::move(*both.first);
    p.served = std::move(*both.second);
    co_return std::optional<Pair>(std::move(p));
}

// Each test gets its own data directory: the generated server identity and the trust store.
class WsLink : public ::testing::TestWithParam<bool> {
protected:
    // Must stay ahead of env: members are initialised in this order and env reads data.path(). On
    // the way out env is destroyed first, while the directory object still exists.
    TempDir data;
    ws_test::ScopedEnv env{"WIREBENCH_DATA_DIR", data.path().string()};
    bool tls() const { return GetParam(); }
};

// The name function ends test names in a word instead of an index, as in
// Ws/WsLink.AbandonedReadsLoseNothing/Plain.
INSTANTIATE_TEST_SUITE_P(Ws, WsLink, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Tls") : std::string("Plain"); });

TEST_P(WsLink, WritesArriveAsMessagesAndLogsNameBothEnds) {
    testing::run_task([&]() -> Task<void> {
        auto p = co_await open_pair(tls());
        // CO_ASSERT_* stands in for ASSERT_*, whose plain return is not allowed in a coroutine.
        CO_ASSERT_TRUE(p);

        // One write is one message; a large buffer still gets exactly that message.
        auto ten = pattern(10);
        CO_ASSERT_TRUE(co_await p->client->write(ten));
        auto got = co_await read_once(*p->served, 64);
        CO_ASSERT_TRUE(got);
        EXPECT_EQ(*got, ten);
        // Both writes finish before the first read, so a link that joined waiting messages would
        // give "abcd" here.
        CO_ASSERT_TRUE(co_await p->client->write(bytes("ab")));
        CO_ASSERT_TRUE(co_await p->client->write(bytes("cd")));
        got = co_await read_once(*p->served, 64);
        EXPECT_EQ(*got, bytes("ab"));
        got = co_await read_once(*p->served, 64);
        EXPECT_EQ(*got, bytes("cd"));

        // An empty message reads as 0 while the link stays open.
        std::vector<std::uint8_t> none;
        CO_ASSERT_TRUE(co_await p->served->write(none));
        CO_ASSERT_TRUE(co_await p->served->write(bytes("after")));
        got = co_await read_once(*p->client, 64);
        // An error would stop the test here; the empty message has to come as a successful result
        // without bytes.
        CO_ASSERT_TRUE(got);
        EXPECT_TRUE(got->empty());
        EXPECT_TRUE(p->client->is_connected());
        got = co_await read_once(*p->client, 64);
        EXPECT_EQ(*got, bytes("after"));

        auto client_entries = p->client_log->entries();
        // One entry in both modes: neither pinning the certificate nor the traffic so far adds a
        // line to the client's log.
        CO_ASSERT_EQ(client_entries.size(), 1u);
        EXPECT_EQ(client_entries[0].text, "WebSocket connected to: " + p->endpoint);
        EXPECT_EQ(client_entries[0].level, 0);
        // The entry names the port as it was asked for, 0, not the one the system picked.
        EXPECT_TRUE(has_entry(p->server_log, tls() ? "WebSocket Server listening on :0 (wss)"
                                                   : "WebSocket Server listening on :0",
                              0));
        // The prefix stops before the client's port, which the system chooses.
        auto connected = entry_starting(p->server_log, "WebSocket client connected: 127.0.0.1:");
        EXPECT_TRUE(connected);

        if (tls()) {
            // The client pinned exactly the certificate the server announced.
            auto announced = entry_starting(p->server_log, "WebSocket Server TLS certificate fingerprint ");
            CO_ASSERT_TRUE(announced);
            std::string hex = announced->substr(std::string("WebSocket Server TLS certificate fingerprint ").size());
            // The log separates the bytes of the fingerprint with colons, the trust store does
            // not: "AB:CD" has to be looked up as "ABCD".
            std::erase(hex, ':');
            auto trusted = ws_test::read_text(data.path() / "tls" / "trusted.txt");
            EXPECT_NE(trusted.find(fmt::format("127.0.0.1:{}\t{}", p->server->port(), hex)), std::string::npos)
                << trusted;
        }
    });
}

TEST_P(WsLink, MessageLargerThanTheBufferIsDeliveredOverSeveralReads) {
    testing::run_task([&]() -> Task<void> {
        auto p = co_await open_pair(tls());
        CO_ASSERT_TRUE(p);
        auto three_hundred = pattern(300);
        CO_ASSERT_TRUE(co_await p->served->write(three_hundred));
        // Of the 300 bytes, 256 fill this buffer and 44 are left for the second read.
        auto first = co_await read_once(*p->client, 256);
        CO_ASSERT_TRUE(first);
        CO_ASSERT_EQ(first->size(), 256u);
        // The rest comes without the network: the peer sends nothing more.
        auto second = co_await read_once(*p->client, 256);
        CO_ASSERT_TRUE(second);
        first->insert(first->end(), second->begin(), second->end());
        EXPECT_EQ(*first, three_hundred);

        // The third read waits for the next message.
        auto waiting = co_await with_timeout(read_once(*p->client, 256), 100ms);
        EXPECT_FALSE(waiting);
        // The read that timed out above must not swallow this message; the next read has to get
        // it.
        CO_ASSERT_TRUE(co_await p->served->write(bytes("x")));
        auto third = co_await read_once(*p->client, 256);
        EXPECT_EQ(*third, bytes("x"));

        // Far larger than the link's own read chunk, in small reads.
        auto big = pattern(200000, 7);
        // Nothing reads until this write has finished, so the buffers between the two ends must
        // take all 200000 bytes. DestroyedLinkEndsItsConnectionEvenInTheMiddleOfAWrite uses 32 MiB
        // to get the opposite.
        CO_ASSERT_TRUE(co_await p->client->write(big));
        std::vector<std::uint8_t> all;
        while (all.size() < big.size()) {
            auto part = co_await read_once(*p->served, 1000);
            CO_ASSERT_TRUE(part);
            // An empty part would add nothing to all, and the loop could go on forever once the
            // link had ended.
            CO_ASSERT_FALSE(part->empty());
            all.insert(all.end(), part->begin(), part->end());
        }
        EXPECT_EQ(all, big);
    });
}

// Holds comm by reference, so the link must outlive the task; the messages are the coroutine's own
// copy.
Task<void> send_all(Comm& comm, std::vector<std::vector<std::uint8_t>> messages) {
    for (const auto& m : messages) {
        auto w = co_await comm.write(m);
        EXPECT_TRUE(w);
        // Pauses of 0 to 300 microseconds, depending on the size: 10 bytes give 10 % 7 * 50 = 150.
        // The uneven gaps let reads run out of time at different points of the stream.
        co_await sleep_for(std::chrono::microseconds(m.size() % 7 * 50));
    }
}

// A reply deadline abandons reads at any moment, also while a message is half read.
TEST_P(WsLink, AbandonedReadsLoseNothing) {
    testing::run_task_threads(
        [&]() -> Task<void> {
            auto p = co_await open_pair(tls());
            CO_ASSERT_TRUE(p);
            // The fixed seed gives the same messages in each run; which reads time out still
            // depends on the scheduling.
            std::mt19937 rng(42);
            std::vector<std::vector<std::uint8_t>> messages;
            std::vector<std::uint8_t> expected;
            for (int i = 0; i < 150; ++i) {
                // Sizes run from 1 to 70000, so no message is empty. The seed differs for each of
                // the 150 messages, which makes swapped ones show.
                auto m = pattern(1 + rng() % 70000, static_cast<std::uint8_t>(i));
                // Has to come before the push_back, which moves m away.
                expected.insert(expected.end(), m.begin(), m.end());
                messages.push_back(std::move(m));
            }
            auto ex = co_await asio::this_coro::executor;
            // The lambda is no coroutine itself; it only calls send_all, whose frame gets its own
            // messages. The link is captured by reference, so p must stay until the join below.
            std::function<Task<void>()> body = [&served = *p->served, messages] { return send_all(served, messages); };
            auto sender = TaskHandle::spawn(ex, std::move(body));

            std::vector<std::uint8_t> got;
            int abandoned = 0;
            while (got.size() < expected.size()) {
                // Between 50 and 449 microseconds, with a buffer of 1 to 40000 bytes: short enough
                // that reads are cut off before, between and within messages.
                auto limit = std::chrono::microseconds(50 + rng() % 400);
                auto part = co_await with_timeout(read_once(*p->client, 1 + rng() % 40000), limit);
                // An empty optional means the time ran out. If the abandoned read had taken bytes
                // with it, they would be missing from got and the comparison at the end could not
                // hold.
                if (!part) {
                    ++abandoned;
                    continue;
                }
                // part holds a CommResult inside the optional, so this checks for a link error,
                // not for the timeout.
                CO_ASSERT_TRUE(*part);
                got.insert(got.end(), (*part)->begin(), (*part)->end());
            }
            co_await sender.join();
            // Without a single timeout the test would have shown nothing about abandoned reads.
            EXPECT_GT(abandoned, 0);
            // The loop also ends when got has grown past the expected size, which would mean bytes
            // delivered twice.
            CO_ASSERT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected);
        },
        3);
}

// Request and reply after a read that timed out: the abandoned read holds up neither the write
// nor the next read.
TEST_P(WsLink, WriteAndReadGoOnAfterAnAbandonedRead) {
    testing::run_task([&]() -> Task<void> {
        auto p = co_await open_pair(tls());
        CO_ASSERT_TRUE(p);
        // Several rounds on one link, so that anything an abandoned read leaves behind would
        // disturb a later round.
        for (int round = 0; round < 3; ++round) {
            auto nothing = co_await with_timeout(read_once(*p->client, 64), 30ms);
            EXPECT_FALSE(nothing);
            CO_ASSERT_TRUE(co_await p->client->write(bytes("request")));
            auto req = co_await read_once(*p->served, 64);
            CO_ASSERT_TRUE(req);
            EXPECT_EQ(*req, bytes("request"));
            CO_ASSERT_TRUE(co_await p->served->write(bytes("reply")));
            auto rep = co_await read_once(*p->client, 64);
            CO_ASSERT_TRUE(rep);
            EXPECT_EQ(*rep, bytes("reply"));
        }
        EXPECT_TRUE(p->client->is_connected());
    });
}

TEST_P(WsLink, CloseAndDiscardKeepTheirPromises) {
    testing::run_task([&]() -> Task<void> {
        auto p = co_await open_pair(tls());
        CO_ASSERT_TRUE(p);
        CO_ASSERT_TRUE(co_await p->served->write(bytes("0123456789")));
        // Takes 4 of the 10 bytes; "456789" stays pending for the steps below.
        auto head = co_await read_once(*p->client, 4);
        EXPECT_EQ(*head, bytes("0123"));
        // Discarding drops nothing that is pending.
        co_await p->client->discard_input();
        co_await p->client->drain_input(10ms);
        auto next = co_await read_once(*p->client, 2);
        EXPECT_EQ(*next, bytes("45"));

        p->client->close();
        EXPECT_FALSE(p->client->is_connected());
        auto after = co_await read_once(*p->client, 64);  // "6789" is still pending
        CO_ASSERT_TRUE(after);
        // After close() the two directions differ: a read succeeds with no bytes, even with data
        // pending, while a write returns an error.
        EXPECT_TRUE(after->empty());
        auto w = co_await p->client->write(bytes("12345"));
        CO_ASSERT_FALSE(w);
        EXPECT_EQ(to_string(w.error()), "i/o error: link closed");
        // The connection itself stays until the link is destroyed.
        CO_ASSERT_TRUE(co_await p->served->write(bytes("still there")));
    });
}

TEST_P(WsLink, PeerThatDropsTheConnectionFailsTheRead) {
    testing::run_task([&]() -> Task<void> {
        auto p = co_await open_pair(tls());
        CO_ASSERT_TRUE(p);
        p->served.reset();  // no close message
        auto r = co_await read_once(*p->client, 64);
        CO_ASSERT_FALSE(r);
        // The log has this text as it stands; the error returned by the read puts "i/o error: " in
        // front.
        const std::string text = "WebSocket protocol error: Connection reset without closing handshake";
        EXPECT_EQ(to_string(r.error()), "i/o error: " + text);
        EXPECT_FALSE(p->client->is_connected());
        int errors = 0;
        for (const auto& e : p->client_log->entries()) errors += e.level == 3 ? 1 : 0;
        // One failure gives one entry at level 3, although it is also returned to the caller.
        EXPECT_EQ(errors, 1);
        EXPECT_TRUE(has_entry(p->client_log, text, 3));
        // Only the first read reports the lost connection as an error. Later ones give an empty
        // result, as after close().
        auto again = co_await read_once(*p->client, 64);
        CO_ASSERT_TRUE(again);
        EXPECT_TRUE(again->empty());
    });
}

// The iterator holds a descriptor for /proc/self/fd while it counts, and that one is counted too.
// It cancels out when two results are compared, so use only differences. The path exists on Linux.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A link destroyed while its write waits on a peer that reads nothing closes its connection at
// once; the peer then sees the end after the bytes that got through.
TEST_P(WsLink, DestroyedLinkEndsItsConnectionEvenInTheMiddleOfAWrite) {
    testing::run_task([&]() -> Task<void> {
        auto p = co_await open_pair(tls());
        CO_ASSERT_TRUE(p);
        auto big = pattern(32 * 1024 * 1024);
        // The peer reads nothing yet, so the write fills the buffers and is abandoned with most of
        // the message unsent.
        auto stuck = co_await with_timeout(p->client->write(big), 200ms);
        CO_ASSERT_FALSE(stuck);  // loopback buffers hold far less than this
        // Counted while both ends are open; the check below relies on nothing else opening or
        // closing descriptors in between.
        const auto before = open_descriptors();
        p->client.reset();
        // The descriptor may be released a little after reset() returns, hence the polling with a
        // limit of 5 seconds.
        auto until = std::chrono::steady_clock::now() + 5s;
        while (open_descriptors() >= before && std::chrono::steady_clock::now() < until) co_await sleep_for(10ms);
        // Exactly one fewer: the client's socket is gone, while the served end and the listener
        // are still open.
        EXPECT_EQ(open_descriptors(), before - 1);

        for (;;) {
            auto part = co_await read_once(*p->served, 1 << 20);
            // The message was cut off, so the end may show as an error or as an empty read; both
            // stop the loop.
            if (!part || part->empty()) break;
        }
        EXPECT_FALSE(p->served->is_connected());
    });
}

// A raw TCP client that sends `bytes` and keeps the connection open.
Task<tcp::socket> raw_client(std::uint16_t port, std::string bytes) {
    tcp::socket s(co_await asio::this_coro::executor);
    tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    co_await s.async_connect(to, asio::use_awaitable);
    // asio::buffer only refers to the string, which the coroutine's own parameter keeps alive
    // during the write. With an empty string the client just connects and stays silent.
    if (!bytes.empty()) co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
    // The caller has to hold on to the socket, because destroying it closes the connection.
    co_return s;
}

// Connects (expecting a failure), then waits until `refusals` clients were refused.
Task<void> connect_then_wait(CommConnector& connector, CommLogPtr log, int refusals) {
    // The connector is held by reference and must outlive this coroutine.
    auto r = co_await connector.connect();
    EXPECT_FALSE(r);
    auto seen = co_await wait_for_count(log, " refused: ", refusals, 5s);
    // Checks for equality, so a refusal too many fails as well.
    EXPECT_EQ(seen, refusals);
}

// The client's local port is the one the server sees as its peer's, so it picks out this client's
// entries in the server log.
std::string local_port_of(const tcp::socket& s) { return std::to_string(s.local_endpoint().port()); }

TEST_P(WsLink, RefusedClientsAreLoggedAndTheNextOneIsAccepted) {
    testing::run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto bound = co_await CommWsServerConnector::bind(server_settings(tls()), 0, log);
        CO_ASSERT_TRUE(bound);
        auto& server = **bound;

        // A plain HTTP request without upgrade, and a client speaking the other security.
        auto http = co_await raw_client(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        auto wrong_log = CommLog::make();
        nlohmann::json wrong = client_settings(endpoint_for(server.port(), !tls()), !tls());
        // Against a plain server the wrong client speaks wss, for which client_settings chose
        // "pin"; this replaces it.
        if (!tls()) wrong["tlsVerify"] = "insecure";
        auto wrong_connector = ws_client_factory().create_connector(wrong, wrong_log);
        auto good_log = CommLog::make();
        auto good_connector =
            ws_client_factory().create_connector(client_settings(endpoint_for(server.port(), tls()), tls()), good_log);

        // Clients are taken through their handshakes only while accept runs; it yields none of
        // the bad ones, and is abandoned once both were refused.
        auto ex = co_await asio::this_coro::executor;
        // connect_then_wait returns no value, so it contributes only e2. With wait_for_one, the
        // operation still running is cancelled as soon as the other has ended.
        auto [order, e1, accepted, e2] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, server.accept(), asio::deferred),
                asio::co_spawn(ex, connect_then_wait(**wrong_connector, log, 2), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        // Index 1 is connect_then_wait. Had accept handed out one of the bad clients, it would
        // have ended first and index 0 would stand here.
        CO_ASSERT_EQ(order[0], 1u);
        CO_ASSERT_FALSE(e2);
        // The same listener accepts again after its earlier accept was cancelled.
        auto both = co_await connect_and_accept(server, **good_connector);
        CO_ASSERT_TRUE(both.first);
        CO_ASSERT_TRUE(both.second);

        auto http_refusal = co_await wait_for_entry(
            log, fmt::format("WebSocket client 127.0.0.1:{} refused: ", local_port_of(http)), 5s);
        CO_ASSERT_TRUE(http_refusal);
        if (tls()) {
            // A plain client on a TLS server fails in the TLS handshake.
            EXPECT_TRUE(http_refusal->find(" refused: TLS: ") != std::string::npos) << *http_refusal;
        } else {
            EXPECT_TRUE(http_refusal->find(" refused: WebSocket protocol error: ") != std::string::npos)
                << *http_refusal;
        }
        // With a limit of zero this returns the current count instead of waiting for 10; the good
        // client must not have added a third refusal.
        auto refused = co_await wait_for_count(log, " refused: ", 10, 0s);
        EXPECT_EQ(refused, 2);
        for (const auto& e : log->entries()) {
            if (e.text.find(" refused: ") != std::string::npos) {
                // A refused client is logged at level 1, a connection lost in use at level 3.
                EXPECT_EQ(e.level, 1);
            }
        }
        EXPECT_TRUE(entry_starting(log, "WebSocket client connected: 127.0.0.1:"));
    });
}

TEST(WsServer, SilentClientHoldsUpNobodyAndIsDroppedAfterTenSeconds) {
    testing::run_task(
        [&]() -> Task<void> {
            auto log = CommLog::make();
            auto bound = co_await CommWsServerConnector::bind(server_settings(false), 0, log);
            CO_ASSERT_TRUE(bound);
            auto& server = **bound;
            auto silent = co_await raw_client(server.port(), "");
            co_await sleep_for(50ms);  // the silent one is first in the queue

            auto connector = ws_client_factory().create_connector(
                client_settings(endpoint_for(server.port(), false), false), CommLog::make());
            auto both = co_await connect_and_accept(server, **connector);
            CO_ASSERT_TRUE(both.first);
            CO_ASSERT_TRUE(both.second);
            // The good client got through while the silent one was still in its handshake, so that
            // one has neither been refused nor dropped yet.
            EXPECT_FALSE(entry_starting(log, "WebSocket client 127.0.0.1:" + local_port_of(silent)));

            const std::string dropped = fmt::format(
                "WebSocket client 127.0.0.1:{} dropped: no handshake within 10 s", local_port_of(silent));
            // No accept is running any more, so the listener has to keep the 10 second limit
            // without one. The 15 seconds leave some margin.
            auto entry = co_await wait_for_entry(log, dropped, 15s);
            CO_ASSERT_TRUE(entry);
            EXPECT_TRUE(has_entry(log, dropped, 1));
            // The server closed the silent connection.
            std::array<char, 8> buf{};
            // as_tuple returns the error code instead of throwing it; eof means that the server
            // closed the connection in an orderly way.
            auto [ec, n] = co_await silent.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            EXPECT_EQ(ec, asio::error::eof);
        },
        30s);
}

TEST(WsServer, DestroyedListenerDropsClientsInTheirHandshakes) {
    testing::run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto bound = co_await CommWsServerConnector::bind(server_settings(false), 0, log);
        CO_ASSERT_TRUE(bound);
        // The request lacks the blank line that ends its headers, so the handshake can't complete
        // and the server goes on waiting for the rest.
        auto silent = co_await raw_client((*bound)->port(), "GET / HTTP/1.1\r\n");
        // The abandoned accept took the client into its handshake; destroying the listener ends it.
        auto nothing = co_await with_timeout((*bound)->accept(), 100ms);
        EXPECT_FALSE(nothing);
        // Resets the pointer inside the result, which destroys the listener; bound itself still
        // holds a value.
        bound->reset();
        std::array<char, 8> buf{};
        auto [ec, n] = co_await silent.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);
        // The " dropped: " entry belongs to the handshake that runs out of time; ending the
        // listener writes none.
        for (const auto& e : log->entries()) EXPECT_EQ(e.text.find(" dropped: "), std::string::npos);
    });
}

TEST(WsServer, BindFailsOnAPortInUse) {
    testing::run_task([&]() -> Task<void> {
        auto first = co_await CommWsServerConnector::bind(server_settings(false), 0, CommLog::make());
        CO_ASSERT_TRUE(first);
        // The listener sets SO_REUSEADDR, which still refuses a port that is listening.
        auto log = CommLog::make();
        auto second = co_await CommWsServerConnector::bind(server_settings(false), (*first)->port(), log);
        CO_ASSERT_FALSE(second);
        EXPECT_TRUE(to_string(second.error()).starts_with("connection failed: ")) << to_string(second.error());
        // A failed bind leaves no entry, so the log can't claim that something is listening.
        EXPECT_TRUE(log->entries().empty());

        auto bad_tls = server_settings(true);
        // The port is free to choose here, so only the certificate file that can't be read makes
        // this bind fail.
        bad_tls["tlsCertFile"] = "/nonexistent/cert.pem";
        auto refused = co_await CommWsServerConnector::bind(bad_tls, 0, CommLog::make());
        CO_ASSERT_FALSE(refused);
        EXPECT_TRUE(to_string(refused.error()).starts_with("missing or invalid setting: TLS: "))
            << to_string(refused.error());

        // "tls" must be JSON true: the string means plain.
        auto as_text = server_settings(false);
        as_text["tls"] = "true";
        auto plain_log = CommLog::make();
        auto plain = co_await CommWsServerConnector::bind(as_text, 0, plain_log);
        CO_ASSERT_TRUE(plain);
        // has_entry compares the whole text, so the TLS variant ending in " (wss)" would not
        // match.
        EXPECT_TRUE(has_entry(plain_log, "WebSocket Server listening on :0", 0));
    });
}

// A free port with nothing listening on it.
std::uint16_t closed_port() {
    // Port 0 makes the system pick a free port. The acceptor closes when the function returns, and
    // from then on connections to that port are refused.
    asio::io_context ctx;
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

TEST(WsClient, ConnectFailuresNameTheirCause) {
    // These tests do not use the WsLink fixture, so they set up a data directory themselves, in
    // the same order.
    TempDir data;
    ws_test::ScopedEnv env("WIREBENCH_DATA_DIR", data.path().string());
    const auto port = closed_port();
    struct Case {
        std::string endpoint;
        std::string prefix;
    };
    const Case cases[] = {
        {fmt::format("ws://127.0.0.1:{}", port), "connection failed: IO error: "},
        {fmt::format("wss://127.0.0.1:{}", port), fmt::format("connection failed: 127.0.0.1:{}: ", port)},
    };
    for (const auto& c : cases) {
        nlohmann::json s = client_settings(c.endpoint, false);
        // Set for both cases: client_settings was called without TLS and left the mode out, also
        // for the wss endpoint.
        s["tlsVerify"] = "insecure";
        auto connector = ws_client_factory().create_connector(s, CommLog::make());
        auto r = testing::run_task([&] { return (*connector)->connect(); });
        ASSERT_FALSE(r);
        EXPECT_TRUE(to_string(r.error()).starts_with(c.prefix)) << to_string(r.error());
        // The prefixes differ between ws and wss, but both messages must also carry the system's
        // reason.
        EXPECT_NE(to_string(r.error()).find("refused"), std::string::npos) << to_string(r.error());
    }
}

// Endpoints refused before anything is opened leave a listener on their port untouched.
TEST(WsClient, RefusedEndpointsOpenNoConnection) {
    TempDir data;
    ws_test::ScopedEnv env("WIREBENCH_DATA_DIR", data.path().string());
    asio::io_context ctx;
    tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Without this, the accept below would block, since the test expects no client to arrive.
    listener.non_blocking(true);
    const auto port = listener.local_endpoint().port();
    const std::string endpoints[] = {fmt::format("http://127.0.0.1:{}/", port),
                                     fmt::format("wss://127.0.0.1:{}/", port)};
    for (const auto& e : endpoints) {
        nlohmann::json s = client_settings(e, false);
        // In ConnectFailuresNameTheirCause a wss endpoint with "insecure" gets as far as the
        // network; with "ca" this one has to fail earlier.
        s["tlsVerify"] = "ca";
        auto connector = ws_client_factory().create_connector(s, CommLog::make());
        auto r = testing::run_task([&] { return (*connector)->connect(); });
        EXPECT_FALSE(r) << e;
        boost::system::error_code ec;
        tcp::socket peer(ctx);
        listener.accept(peer, ec);
        // A client that had connected would be waiting in the accept queue; would_block shows that
        // the queue is empty.
        EXPECT_EQ(ec, asio::error::would_block) << e;
    }
}

}  // namespace
}  // namespace wb
