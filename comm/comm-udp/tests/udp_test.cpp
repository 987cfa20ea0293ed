/*
 * Drives the UDP connector over real sockets, mostly on loopback, in three groups: the factory's
 * settings checks, the link that connect() returns, and the datagram endpoint from
 * open_datagram(), which takes a destination with every send. The far side is either a socat child
 * that echoes or a Peer socket living in the same coroutine. A Peer doesn't know the link's
 * address, so the link has to write first and the peer answers to the sender it received from.
 * Most error cases check the error text, and several also check whether the link or endpoint stays
 * open afterwards and what reached the CommLog.
 */
#include "wirebench/comm/udp.hpp"

#include "wirebench/testing/child_process.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <set>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::udp;

namespace wb::comm {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

// Makes an awaited socket operation yield its error code as the first tuple element instead of
// throwing, so a test can assert on the code or leave it unread.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Port 0 lets the kernel pick a free port, which is read back from the bound socket. The socket
// closes on return, so the caller's child process can bind that port itself.
std::uint16_t free_udp_port() {
    asio::io_context io;
    udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return s.local_endpoint().port();
}

// Rebuilds an asio endpoint as the library's own type, so that a Peer's address can serve as a
// send_to destination or be compared with a reported sender.
IpEndpoint ip_endpoint(const udp::endpoint& ep) {
    IpEndpoint out;
    out.address = ep.address();
    out.port = ep.port();
    return out;
}

nlohmann::json settings(std::string host, std::uint16_t port) {
    nlohmann::json s;
    s["hostname"] = host;
    s["port"] = port;
    return s;
}

// Expects settings that the factory accepts: the result is dereferenced straight after the check,
// and ownership of the connector moves to the caller.
std::unique_ptr<CommConnector> connector(const nlohmann::json& s, CommLogPtr log) {
    auto c = udp_factory().create_connector(s, std::move(log));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

// socat answering every datagram on 127.0.0.1:port with the same bytes.
class SocatEcho {
public:
    // Leaves ready_ false when socat is missing, fails to start or never answers. Tests must look
    // at ready() before using the port, which is set in every case.
    SocatEcho() : port_(free_udp_port()) {
        if (!testing::have_program("socat")) return;
        // With fork, each datagram gets a child of its own, whose cat sends the bytes back. -T2
        // ends a child after two seconds without traffic, so children don't pile up.
        proc_ = testing::ChildProcess({"socat", "-T2", fmt::format("UDP4-RECVFROM:{},bind=127.0.0.1,fork", port_),
                                    "EXEC:cat"});
        // A started process may not have bound its port yet, so readiness also needs a real echo.
        // The probe is skipped when the start failed.
        ready_ = proc_.started() && wait_until_echoing();
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }

private:
    // UDP has no handshake to show that a listener is up, so this sends one-byte probes until one
    // comes back. It uses a socket of its own, so late probe answers can't turn up on the link
    // under test.
    bool wait_until_echoing() {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        // 100000 microseconds, so each recv gives up after 100 ms. With 100 attempts a silent
        // socat costs about 10 seconds before the test is told that it isn't ready.
        timeval tv{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = false;
        for (int i = 0; i < 100 && !ok; ++i) {
            ::sendto(fd, "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            char c;
            // A timeout makes recv return -1, which leaves ok false and sends another probe.
            ok = ::recv(fd, &c, 1, 0) == 1;
        }
        ::close(fd);
        return ok;
    }

    std::uint16_t port_;
    testing::ChildProcess proc_;
    bool ready_ = false;
};

// A plain socket on 127.0.0.1 standing in for a device that misbehaves.
struct Peer {
    // Binds port 0, so every Peer gets a free port from the kernel and port() has to be asked for
    // it.
    explicit Peer(const Executor& ex) : socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
    std::uint16_t port() const { return socket.local_endpoint().port(); }
    udp::socket socket;
};

// ---------------------------------------------------------------------------------------------

TEST(UdpFactoryTest, DefaultPortDependsOnTheProtocol) {
    const auto& f = udp_factory();
    EXPECT_EQ(f.comm_type(), CommType::Udp);
    EXPECT_EQ(f.view_id(), "comm.udp");
    EXPECT_FALSE(f.is_server());
    struct Case {
        const char* io_type;
        int port;
    };
    // "ads" gets 502 where "ADS" gets 48898: the protocol name is matched with its case, and a
    // spelling that doesn't match falls back to 502.
    for (auto c : {Case{"ADS", 48898}, Case{"Barcode", 3001}, Case{"Siemens S7", 502}, Case{"ads", 502}}) {
        auto s = f.default_settings(c.io_type);
        // Compares the whole JSON object, so an extra or missing key fails as well. The doubled
        // braces are fmt's escape for literal ones.
        EXPECT_EQ(s, nlohmann::json::parse(fmt::format(R"({{"hostname":"127.0.0.1","port":{}}})", c.port)))
            << c.io_type;
    }
}

TEST(UdpFactoryTest, CreateConnectorChecksTheSettings) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: accepted
    };
    // The ports sit on both sides of each limit: 0 and 65535 pass, -1 and 65536 are out of range.
    // A port given as a string counts as missing rather than being converted. An empty or padded
    // hostname is accepted, as only its type matters at this stage.
    const Case cases[] = {
        {R"({"port":502})", "missing or invalid setting: 'hostname' is required"},
        {R"({"hostname":7,"port":502})", "missing or invalid setting: 'hostname' is required"},
        {R"({"hostname":"h"})", "missing or invalid setting: 'port' is required"},
        {R"({"hostname":"h","port":"502"})", "missing or invalid setting: 'port' is required"},
        {R"({"hostname":"h","port":-1})", "missing or invalid setting: 'port' out of range: -1"},
        {R"({"hostname":"h","port":65536})", "missing or invalid setting: 'port' out of range: 65536"},
        {R"({"hostname":"","port":0})", nullptr},
        {R"({"hostname":" plc ","port":65535})", nullptr},
    };
    for (const auto& c : cases) {
        auto r = udp_factory().create_connector(nlohmann::json::parse(c.json), CommLog::make());
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.json;
            EXPECT_EQ(to_string(r.error()), c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << c.json;
        }
    }
    auto r = udp_factory().create_connector(nlohmann::json::parse(R"({"hostname":" plc ","port":7})"),
                                                        CommLog::make());
    // The cast reaches the concrete connector, whose host() shows that the spaces around the name
    // are kept, not trimmed.
    auto* udp_connector = dynamic_cast<CommUdpConnector*>(r->get());
    ASSERT_NE(udp_connector, nullptr);
    EXPECT_EQ(udp_connector->host(), " plc ");
    EXPECT_EQ(udp_connector->port(), 7);
}

TEST(UdpCommTest, ExchangesDatagramsWithSocat) {
    SocatEcho echo;
    if (!echo.ready()) WB_MISSING_PEER("socat is not installed or did not start");
    run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto c = connector(settings("localhost", echo.port()), log);
        auto link = co_await c->connect();
        CO_ASSERT_TRUE(link.has_value());
        auto& comm = **link;
        EXPECT_TRUE(comm.is_connected());
        // The log line carries the hostname as configured, not the address it resolved to.
        std::vector<CommLogEntry> expected_log{{fmt::format("UDP connected to: localhost:{}", echo.port()), 0}};
        EXPECT_EQ(log->entries(), expected_log);

        // Each read takes exactly one datagram, never two joined.
        auto first = bytes_of("hello");
        auto second = bytes_of("world!");
        CO_ASSERT_TRUE((co_await comm.write(first)).has_value());
        CO_ASSERT_TRUE((co_await comm.write(second)).has_value());
        // socat answers each datagram from a forked child of its own, so the two answers may
        // come back in either order.
        std::vector<std::uint8_t> buf(64);
        std::multiset<std::string> got;
        for (int i = 0; i < 2; ++i) {
            // The buffer has room for both answers (5 + 6 = 11 bytes of 64), so joined datagrams
            // would show up as a single 11-byte text instead of being hidden by a short buffer.
            auto n = co_await comm.read(buf);
            CO_ASSERT_TRUE(n.has_value());
            got.insert(text_of(std::span(buf).first(*n)));
        }
        EXPECT_EQ(got, (std::multiset<std::string>{"hello", "world!"}));
    });
}

TEST(UdpCommTest, ReadAbandonedByATimeoutLosesNothing) {
    run_task([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Peer peer(ex);
        auto c = connector(settings("127.0.0.1", peer.port()), CommLog::make());
        auto link = co_await c->connect();
        CO_ASSERT_TRUE(link.has_value());
        auto& comm = **link;
        std::vector<std::uint8_t> buf(16);

        // The peer has sent nothing yet, so this read can only end by the timeout. Being abandoned
        // must not count as a failure of the link.
        auto timed_out = co_await with_timeout(comm.read(buf), 20ms);
        EXPECT_FALSE(timed_out.has_value());
        EXPECT_TRUE(comm.is_connected());

        // The peer learns our address from one datagram and answers it.
        auto hello = bytes_of("hi");
        CO_ASSERT_TRUE((co_await comm.write(hello)).has_value());
        udp::endpoint from;
        std::vector<std::uint8_t> pbuf(16);
        // Fills in `from` with the link's own address, the only way the peer can learn where to
        // send its reply.
        auto [ec, pn] = co_await peer.socket.async_receive_from(asio::buffer(pbuf), from, kAsTuple);
        CO_ASSERT_FALSE(ec);
        auto reply = bytes_of("reply");
        co_await peer.socket.async_send_to(asio::buffer(reply), from, kAsTuple);
        // If the abandoned read were still pending, it could take this reply and leave the new
        // read waiting.
        auto n = co_await comm.read(buf);
        CO_ASSERT_TRUE(n.has_value());
        EXPECT_EQ(text_of(std::span(buf).first(*n)), "reply");
    });
}

TEST(UdpCommTest, EmptyDatagramReadsZeroAndEmptyWriteEndsTheLink) {
    run_task([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Peer peer(ex);
        auto c = connector(settings("127.0.0.1", peer.port()), CommLog::make());
        auto link = co_await c->connect();
        CO_ASSERT_TRUE(link.has_value());
        auto& comm = **link;
        auto hello = bytes_of("hi");
        CO_ASSERT_TRUE((co_await comm.write(hello)).has_value());
        udp::endpoint from;
        std::vector<std::uint8_t> pbuf(16);
        // Received only to learn `from`; the content doesn't matter here.
        co_await peer.socket.async_receive_from(asio::buffer(pbuf), from, kAsTuple);

        // An empty buffer still goes out as a datagram with no payload, which UDP allows.
        co_await peer.socket.async_send_to(asio::const_buffer(), from, kAsTuple);
        std::vector<std::uint8_t> buf(16);
        auto n = co_await comm.read(buf);
        CO_ASSERT_TRUE(n.has_value());
        // A count of zero is therefore not proof that the link has ended; is_connected() tells an
        // empty datagram from a closed link.
        EXPECT_EQ(*n, 0u);
        EXPECT_TRUE(comm.is_connected());

        std::vector<std::uint8_t> nothing;
        // The empty write reports success and closes the link as well, so a caller with nothing to
        // send must not call write if it wants to keep the link.
        EXPECT_TRUE((co_await comm.write(nothing)).has_value());
        EXPECT_FALSE(comm.is_connected());
        auto [ec, pn] = co_await peer.socket.async_receive_from(asio::buffer(pbuf), from, kAsTuple);
        EXPECT_FALSE(ec);
        EXPECT_EQ(pn, 0u);  // the empty datagram did go out

        // Closed: reads give 0 and writes are refused.
        n = co_await comm.read(buf);
        EXPECT_EQ(n, CommResult<std::size_t>(0));
        auto refused = co_await comm.write(hello);
        CO_ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(to_string(refused.error()), "i/o error: link closed");
    });
}

TEST(UdpCommTest, FailuresAreLoggedAndCloseTheLink) {
    struct Case {
        const char* name;
        bool peer_vanishes;  // else: the peer answers with more than the read buffer holds
        const char* text;
    };
    // The texts are the system's messages for ECONNREFUSED and EMSGSIZE.
    for (auto c : {Case{"refused", true, "Connection refused"}, Case{"oversized", false, "Message too long"}}) {
        SCOPED_TRACE(c.name);
        run_task([&]() -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            // Held by pointer so that one case can destroy the socket halfway through the test.
            auto peer = std::make_unique<Peer>(ex);
            auto log = CommLog::make();
            auto conn = connector(settings("127.0.0.1", peer->port()), log);
            auto link = co_await conn->connect();
            CO_ASSERT_TRUE(link.has_value());
            auto& comm = **link;
            if (c.peer_vanishes) {
                // Frees the peer's port. The write that follows still succeeds, because the
                // refusal comes back as an ICMP message only after the datagram has left, so it's
                // the read that reports it.
                peer.reset();
                auto ping = bytes_of("ping");
                CO_ASSERT_TRUE((co_await comm.write(ping)).has_value());
            } else {
                auto ping = bytes_of("ping");
                CO_ASSERT_TRUE((co_await comm.write(ping)).has_value());
                udp::endpoint from;
                std::vector<std::uint8_t> pbuf(16);
                co_await peer->socket.async_receive_from(asio::buffer(pbuf), from, kAsTuple);
                // 100 bytes against the 10-byte read buffer below. The link treats the cut-off
                // datagram as an error instead of returning its first 10 bytes.
                std::vector<std::uint8_t> big(100, 0x55);
                co_await peer->socket.async_send_to(asio::buffer(big), from, kAsTuple);
            }
            std::vector<std::uint8_t> buf(10);
            auto n = co_await comm.read(buf);
            CO_ASSERT_FALSE(n.has_value());
            EXPECT_EQ(to_string(n.error()), fmt::format("i/o error: {}", c.text));
            EXPECT_FALSE(comm.is_connected());
            auto entries = log->entries();
            // Entry 0 is the connect message and entry 1 the failure. The log holds the bare
            // system text, while the returned error puts "i/o error: " in front of it.
            CO_ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(entries[1], (CommLogEntry{c.text, 3}));
        });
    }
}

TEST(UdpCommTest, ConnectFailsWithoutAUsableAddress) {
    run_task([&]() -> Task<void> {
        // "::1" is a valid address but an IPv6 one, which this connector can't use. Names under
        // .invalid are reserved and never resolve.
        const std::array<const char*, 2> hosts = {"::1", "no-such-host.invalid"};
        for (const char* host : hosts) {
            auto log = CommLog::make();
            auto c = connector(settings(host, 502), log);
            auto link = co_await c->connect();
            CO_ASSERT_FALSE(link.has_value());
            // Only the kind is compared exactly, since the text of a failed lookup differs between
            // systems.
            EXPECT_EQ(link.error().kind, CommError::Kind::ConnectionFailed) << host;
            EXPECT_FALSE(link.error().text.empty());
            // A failed connect leaves no log entry, so the returned error is the caller's only
            // account of it.
            EXPECT_TRUE(log->entries().empty());
        }
    });
}

// ---------------------------------------------------------------------------------------------

TEST(UdpDatagramTest, TimesOutThenReceivesFromSocat) {
    SocatEcho echo;
    if (!echo.ready()) WB_MISSING_PEER("socat is not installed or did not start");
    run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        // This host doesn't have to resolve: opening succeeds anyway, and the name and port appear
        // only in the log line. The real destination is passed to send_to below.
        auto c = connector(settings("plc.example", 1234), log);
        auto opened = co_await c->open_datagram();
        CO_ASSERT_TRUE(opened.has_value());
        CO_ASSERT_TRUE(*opened != nullptr);
        auto& dg = **opened;
        std::vector<CommLogEntry> expected_log{{"UDP datagram bound for peer plc.example:1234", 0}};
        EXPECT_EQ(log->entries(), expected_log);

        // The endpoint is bound to all interfaces on a port that is already assigned, so its
        // number is known before anything is sent.
        auto local = std::get<IpEndpoint>(dg.local_endpoint());
        EXPECT_EQ(local.address, asio::ip::make_address("0.0.0.0"));
        EXPECT_NE(local.port, 0);

        std::vector<std::uint8_t> buf(64);
        // Two layers of result: the outer one fails on a socket error, the inner one is empty when
        // the time ran out. A timeout is thus a success without a datagram, and the endpoint stays
        // open.
        auto none = co_await dg.recv_from(buf, 50ms);
        CO_ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());
        EXPECT_TRUE(dg.is_connected());

        IpEndpoint to;
        to.address = asio::ip::make_address("127.0.0.1");
        to.port = echo.port();
        Endpoint dest = to;
        auto msg = bytes_of("echo me");
        CO_ASSERT_TRUE((co_await dg.send_to(msg, dest)).has_value());
        auto got = co_await dg.recv_from(buf, 5s);
        CO_ASSERT_TRUE(got.has_value() && got->has_value());
        EXPECT_EQ(text_of(std::span(buf).first((*got)->count)), "echo me");
        // The echo leaves from the port that socat listens on, so the reported sender equals the
        // destination used above.
        EXPECT_EQ((*got)->from, dest);
    });
}

TEST(UdpDatagramTest, RefusesMacEndpointsAndFailsOnceClosed) {
    run_task([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Peer peer(ex);
        auto c = connector(settings("127.0.0.1", 502), CommLog::make());
        auto opened = co_await c->open_datagram();
        CO_ASSERT_TRUE(opened.has_value());
        auto& dg = **opened;
        auto msg = bytes_of("x");
        // An Endpoint can also hold a MAC address. UDP refuses it with a message that lacks the
        // "i/o error" prefix, and the endpoint stays usable, as the send to an IP endpoint below
        // shows.
        Endpoint mac = MacAddress{1, 2, 3, 4, 5, 6};
        auto r = co_await dg.send_to(msg, mac);
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(to_string(r.error()), "UDP datagram requires an IP endpoint");
        EXPECT_TRUE(dg.is_connected());
        Endpoint to = ip_endpoint(peer.socket.local_endpoint());
        EXPECT_TRUE((co_await dg.send_to(msg, to)).has_value());

        dg.close();
        EXPECT_FALSE(dg.is_connected());
        r = co_await dg.send_to(msg, to);
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(to_string(r.error()), "i/o error: socket closed");
        std::vector<std::uint8_t> buf(8);
        // A closed endpoint reports an error here, not the empty result of a timeout. This differs
        // from the connected link, whose read gives 0 once closed.
        auto got = co_await dg.recv_from(buf, 10ms);
        CO_ASSERT_FALSE(got.has_value());
        EXPECT_EQ(to_string(got.error()), "i/o error: socket closed");
    });
}

TEST(UdpDatagramTest, OversizedStrayDatagramIsReportedButKeepsTheEndpointOpen) {
    run_task([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        Peer peer(ex);
        auto log = CommLog::make();
        auto c = connector(settings("127.0.0.1", 502), log);
        auto opened = co_await c->open_datagram();
        CO_ASSERT_TRUE(opened.has_value());
        auto& dg = **opened;
        // local_endpoint() reports the wildcard address, so the loopback address is combined with
        // its port to get something the peer can send to.
        udp::endpoint ours(asio::ip::address_v4::loopback(), std::get<IpEndpoint>(dg.local_endpoint()).port);

        std::vector<std::uint8_t> big(100, 0xAA);
        co_await peer.socket.async_send_to(asio::buffer(big), ours, kAsTuple);
        auto small = bytes_of("ok");
        co_await peer.socket.async_send_to(asio::buffer(small), ours, kAsTuple);

        // Too small for the 100-byte datagram, large enough for "ok". Both are sent before the
        // first receive.
        std::vector<std::uint8_t> buf(10);
        auto r = co_await dg.recv_from(buf, 5s);
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(to_string(r.error()), "i/o error: Message too long");
        EXPECT_TRUE(dg.is_connected());
        // Looks at the last entry because opening the endpoint has already logged its own line.
        EXPECT_EQ(log->entries().back(), (CommLogEntry{"Message too long", 3}));

        // The oversized datagram was consumed whole: its other 90 bytes don't come back, and the
        // next receive starts at the following datagram.
        r = co_await dg.recv_from(buf, 5s);
        CO_ASSERT_TRUE(r.has_value() && r->has_value());
        EXPECT_EQ(text_of(std::span(buf).first((*r)->count)), "ok");
        EXPECT_EQ((*r)->from, Endpoint(ip_endpoint(peer.socket.local_endpoint())));
    });
}

TEST(UdpDatagramTest, SendsBroadcasts) {
    run_task([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // Listens on the wildcard address, since on Linux a socket bound to one unicast address
        // doesn't receive broadcasts.
        udp::socket listener(ex, udp::endpoint(asio::ip::address_v4::any(), 0));
        auto c = connector(settings("127.0.0.1", 502), CommLog::make());
        auto opened = co_await c->open_datagram();
        CO_ASSERT_TRUE(opened.has_value());
        auto& dg = **opened;
        IpEndpoint to;
        to.address = asio::ip::address_v4::broadcast();
        to.port = listener.local_endpoint().port();
        Endpoint dest = to;
        auto msg = bytes_of("all");
        auto r = co_await dg.send_to(msg, dest);
        CO_ASSERT_TRUE(r.has_value()) << to_string(r.error());
        std::vector<std::uint8_t> buf(8);
        udp::endpoint from;
        // The timeout turns a broadcast that never arrives into a failed assertion instead of a
        // hanging test.
        auto got = co_await with_timeout(listener.async_receive_from(asio::buffer(buf), from, kAsTuple), 5s);
        CO_ASSERT_TRUE(got.has_value());
        // Element 1 of the tuple is the byte count, 3 for "all".
        EXPECT_EQ(std::get<1>(*got), 3u);
    });
}

}  // namespace
}  // namespace wb::comm
