// The raw-Ethernet link and datagram endpoint between the two ends of a veth pair, once with
// each packet driver.
#include "support.hpp"

#include "wirebench/comm/ether.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/ether.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/peer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace wb::comm {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_task;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }
// Only for literals known to be valid: the parse result is dereferenced without a check.
MacAddress mac(const char* text) { return *parse_mac(text); }

// Compares the whole text of an entry, so callers must spell out the complete line, device name
// included.
bool log_has(const CommLogPtr& log, const std::string& text) {
    auto entries = log->entries();
    return std::any_of(entries.begin(), entries.end(), [&](const CommLogEntry& e) { return e.text == text; });
}


// Runs every test once per packet driver. The helpers build connectors through the public factory
// and then select the driver under test, so settings take the same path as in normal use.
class EtherLinkTest : public ::testing::TestWithParam<DriverKind> {
protected:
    // The veth pair is checked before the driver, so a missing pair is the reason reported when
    // both are unavailable.
    void SetUp() override {
        if (!test::veth_problem().empty()) WB_MISSING_PEER(test::veth_problem());
        if (auto problem = test::driver_problem(GetParam()); !problem.empty()) WB_MISSING_PEER(problem);
    }

    // An empty `ether_type` leaves the key out of the settings, which selects frames with a length
    // field. The driver can only be chosen on the concrete type, hence the cast; `release()`
    // passes ownership from the factory's result to the returned pointer.
    std::unique_ptr<CommEtherConnector> connector(const std::string& device, const std::string& peer,
                                                  const std::string& local, CommLogPtr log,
                                                  const std::string& ether_type = "") {
        nlohmann::json s;
        s["network_device"] = device;
        s["mac"] = peer;
        s["local_mac"] = local;
        if (!ether_type.empty()) s["ether_type"] = ether_type;
        auto c = ether_factory().create_connector(s, std::move(log));
        EXPECT_TRUE(c.has_value());
        std::unique_ptr<CommEtherConnector> out(dynamic_cast<CommEtherConnector*>(c->release()));
        out->use_driver(GetParam());
        return out;
    }

    // The stream link on `device` talking to the station at the other end.
    Task<CommPtr> open_link(const std::string& device, CommLogPtr log = CommLog::make()) {
        // Mirrors the addresses: on kVeth0 the peer is kMac1 and the local address kMac0, and on
        // the other device the reverse. Any name other than kVeth0 is treated as the far end.
        bool zero = device == test::kVeth0;
        auto c = connector(device, zero ? test::kMac1 : test::kMac0, zero ? test::kMac0 : test::kMac1, std::move(log));
        // The connector is destroyed when this coroutine ends, so the returned link has to work
        // without it. A failure is recorded and gives a null link, which callers must check before
        // use.
        auto link = co_await c->connect();
        EXPECT_TRUE(link.has_value()) << to_string(link.error());
        co_return link ? std::move(*link) : nullptr;
    }

    // The peer address is left at zero because a datagram names its destination in each `send_to`.
    // A zero `local` makes the endpoint a listener for every station, which some tests use as a
    // monitor.
    Task<DatagramPtr> open_endpoint(const std::string& device, const std::string& local, CommLogPtr log,
                                    const std::string& ether_type = "") {
        auto c = connector(device, "00:00:00:00:00:00", local, std::move(log), ether_type);
        auto dg = co_await c->open_datagram();
        EXPECT_TRUE(dg.has_value()) << to_string(dg.error());
        co_return dg ? std::move(*dg) : nullptr;
    }

    std::string driver() const { return test::kind_name(GetParam()); }
};

// Test names may hold only letters, digits and underscores, so these are spelled out here and not
// taken from the driver's display name.
std::string kind_param_name(const ::testing::TestParamInfo<DriverKind>& info) {
    return info.param == DriverKind::Pcap ? "libpcap" : "af_packet";
}

INSTANTIATE_TEST_SUITE_P(Drivers, EtherLinkTest, ::testing::Values(DriverKind::Pcap, DriverKind::Packet),
                         kind_param_name);

// ---------------------------------------------------------------------------------------------

TEST_P(EtherLinkTest, StreamLinksCarryPayloadsWithoutTheirPadding) {
    // Checks inside the coroutine that must stop the test use the CO_ form, because GoogleTest's
    // ASSERT macros contain a plain `return`, which a coroutine does not allow.
    run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto a = co_await open_link(test::kVeth0, log);
        auto b = co_await open_link(test::kVeth1);
        CO_ASSERT_TRUE(a && b);
        // The whole log is compared, so opening must write exactly this one line, at level 0. It
        // names the driver, which also proves that the requested one is in use.
        std::vector<CommLogEntry> opened{{fmt::format("Raw Ethernet ({}) open on 'wbe0' ← {}", driver(), test::kMac1), 0}};
        EXPECT_EQ(log->entries(), opened);
        EXPECT_TRUE(a->is_connected());

        auto hello = bytes_of("hello");
        CO_ASSERT_TRUE((co_await a->write(hello)).has_value());
        std::vector<std::uint8_t> buf(64);
        auto n = co_await b->read(buf);
        CO_ASSERT_TRUE(n.has_value());
        EXPECT_EQ(text_of(std::span(buf).first(*n)), "hello");  // not 46 bytes with the padding

        // A payload longer than the buffer is handed out over several reads.
        auto ten = bytes_of("0123456789");
        CO_ASSERT_TRUE((co_await b->write(ten)).has_value());
        std::vector<std::uint8_t> small(4);
        std::string pieces;
        // Ten bytes through a 4-byte buffer come out as 4, 4 and 2. The last read returns the rest
        // at once and does not wait for another frame to fill the buffer.
        for (int i = 0; i < 3; ++i) {
            auto m = co_await a->read(small);
            CO_ASSERT_TRUE(m.has_value());
            pieces += text_of(std::span(small).first(*m)) + "|";
        }
        EXPECT_EQ(pieces, "0123|4567|89|");
    });
}

// Listens at the receiving end with an independent program, so an error made the same way in
// sending and receiving cannot cancel itself out.
TEST_P(EtherLinkTest, FramesOnTheWireAre8023AndPadded) {
    test::TempDir dir;
    auto file = dir.path() / "wire.pcap";
    test::Tcpdump tcpdump(test::kVeth1, file, 1);
    // The capture must be listening before the write, or the single frame would be gone before it
    // could be recorded.
    if (!tcpdump.ready()) WB_MISSING_PEER("tcpdump is not installed or could not listen");
    run_task([&]() -> Task<void> {
        auto a = co_await open_link(test::kVeth0);
        CO_ASSERT_TRUE(a != nullptr);
        auto five = bytes_of("12345");
        CO_ASSERT_TRUE((co_await a->write(five)).has_value());
    });
    ASSERT_TRUE(tcpdump.finish());
    auto seen = test::read_pcap(file);
    ASSERT_TRUE(seen.has_value());
    ASSERT_EQ(seen->records.size(), 1u);
    // Destination 02:00:00:00:00:02, source 02:00:00:00:00:01, length 5 and the payload: 19 bytes,
    // filled with zeros to 60.
    std::vector<std::uint8_t> expected{2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x00, 0x05, '1', '2', '3', '4', '5'};
    expected.resize(60, 0);
    EXPECT_EQ(seen->records[0].frame, expected);
    auto lines = test::tcpdump_read(file);
    ASSERT_EQ(lines.size(), 1u);
    // tcpdump shows the 802.3 length field, not the padded frame length.
    EXPECT_NE(lines[0].find("02:00:00:00:00:01 > 02:00:00:00:00:02, 802.3, length 5:"), std::string::npos) << lines[0];
}

TEST_P(EtherLinkTest, AnAbandonedReadLeavesTheNextPayloadToTheNextRead) {
    run_task([&]() -> Task<void> {
        auto a = co_await open_link(test::kVeth0);
        auto b = co_await open_link(test::kVeth1);
        CO_ASSERT_TRUE(a && b);
        std::vector<std::uint8_t> buf(64);
        // Nothing has been sent yet, so this read can only time out. It must leave no waiting
        // reader behind that would take the next payload; otherwise the second read would miss
        // "first" and wait on.
        auto abandoned = co_await with_timeout(b->read(buf), 20ms);
        EXPECT_FALSE(abandoned.has_value());

        auto first = bytes_of("first");
        CO_ASSERT_TRUE((co_await a->write(first)).has_value());
        auto n = co_await b->read(buf);
        CO_ASSERT_TRUE(n.has_value());
        EXPECT_EQ(text_of(std::span(buf).first(*n)), "first");
    });
}

// Sends two frames that the stream has to ignore, one with the peer's address but an EtherType and
// one with a length field but a foreign source. Each breaks just one condition, so both conditions
// are tested separately.
TEST_P(EtherLinkTest, OnlyLengthFramedPayloadsOfThePeerReachTheStream) {
    run_task([&]() -> Task<void> {
        auto a = co_await open_link(test::kVeth0);
        auto b = co_await open_link(test::kVeth1);
        // The peer station also sends Ethernet II traffic (its IP frames, say), and a third
        // station talks to us; neither belongs to the stream.
        auto typed = co_await open_endpoint(test::kVeth0, test::kMac0, CommLog::make(), "0x0800");
        auto other = co_await open_endpoint(test::kVeth0, "02:00:00:00:00:99", CommLog::make());
        // Two bystanders are needed because each endpoint takes one kind of framing: this one sees
        // frames with a length field, the other those of type 0x0800.
        auto monitor = co_await open_endpoint(test::kVeth1, "00:00:00:00:00:00", CommLog::make());
        auto ip_monitor = co_await open_endpoint(test::kVeth1, "00:00:00:00:00:00", CommLog::make(), "0x0800");
        CO_ASSERT_TRUE(a && b && typed && other && monitor && ip_monitor);
        Endpoint to_b = mac(test::kMac1);
        auto ip = bytes_of("ip traffic");
        auto stranger = bytes_of("stranger");
        CO_ASSERT_TRUE((co_await typed->send_to(ip, to_b)).has_value());
        CO_ASSERT_TRUE((co_await other->send_to(stranger, to_b)).has_value());
        // Both are on the wire (and so before what follows) once a bystander has seen them.
        std::vector<std::uint8_t> seen(64);
        // "stranger" arrives first here although the typed frame was sent before it, so an
        // endpoint without an EtherType passes over Ethernet II frames.
        auto got_stranger = co_await monitor->recv_from(seen, 5s);
        CO_ASSERT_TRUE(got_stranger.has_value() && got_stranger->has_value());
        EXPECT_EQ(text_of(std::span(seen).first((*got_stranger)->count)), "stranger");
        auto got_ip = co_await ip_monitor->recv_from(seen, 5s);
        CO_ASSERT_TRUE(got_ip.has_value() && got_ip->has_value());
        auto real = bytes_of("real");
        // Sent only after both unwanted frames were seen at this end. Had the stream let either
        // in, it would be queued ahead of "real" and the read below would return it.
        CO_ASSERT_TRUE((co_await a->write(real)).has_value());
        std::vector<std::uint8_t> buf(64);
        auto n = co_await b->read(buf);
        CO_ASSERT_TRUE(n.has_value());
        EXPECT_EQ(text_of(std::span(buf).first(*n)), "real");
    });
}

TEST_P(EtherLinkTest, CloseEndsTheCaptureThread) {
    run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto b = co_await open_link(test::kVeth1, log);
        CO_ASSERT_TRUE(b != nullptr);
        // Closing takes effect at once for the caller: the link reports itself disconnected and a
        // read returns 0, the end of the stream, not an error. The capture thread ends a little
        // later, so its log line has to be waited for. A write after the close does fail.
        b->close();
        EXPECT_FALSE(b->is_connected());
        std::vector<std::uint8_t> buf(8);
        EXPECT_EQ(co_await b->read(buf), CommResult<std::size_t>(0));
        std::function<bool()> stopped = [log] { return log_has(log, "Raw Ethernet capture stopped on 'wbe1'"); };
        CO_ASSERT_TRUE(co_await eventually(std::move(stopped)));
        auto bytes = bytes_of("late");
        auto r = co_await b->write(bytes);
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(to_string(r.error()), "i/o error: link closed");
    });
}

TEST_P(EtherLinkTest, AReaderTooFarBehindEndsTheLink) {
    run_task([&]() -> Task<void> {
        auto a = co_await open_link(test::kVeth0);
        auto log = CommLog::make();
        auto b = co_await open_link(test::kVeth1, log);
        CO_ASSERT_TRUE(a && b);
        // Nobody reads from `b` meanwhile. Its receive queue holds 64 payloads, so the 65th finds
        // no room and the link is ended, as a stream must not silently lose a piece from its
        // middle.
        for (int i = 0; i < 65; ++i) {
            auto payload = bytes_of(fmt::format("payload {}", i));
            CO_ASSERT_TRUE((co_await a->write(payload)).has_value());
        }
        std::function<bool()> stopped = [log] { return log_has(log, "Raw Ethernet capture stopped on 'wbe1'"); };
        CO_ASSERT_TRUE(co_await eventually(std::move(stopped)));
        EXPECT_FALSE(b->is_connected());
        std::vector<std::uint8_t> buf(16);
        // The end of the stream comes at once, even though payloads had been received before the
        // overflow; they are not handed out any more.
        EXPECT_EQ(co_await b->read(buf), CommResult<std::size_t>(0));
    });
}

// A payload is one frame's worth at most: one byte more is refused before anything is queued,
// and the link goes on carrying full-size payloads.
std::vector<std::uint8_t> filled(std::size_t size) {
    // Neighbouring bytes differ by 7 modulo 256 (1, 8, 15, ... 253, 4), so a shifted, cut or
    // zeroed payload does not compare equal. The pattern repeats after 256 bytes.
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return out;
}

// Stream writes and datagrams must refuse with the same text. The 1500 bytes are payload only; the
// 14-byte header is not counted.
constexpr const char* kTooLarge = "i/o error: 1501 bytes do not fit in one Ethernet frame (at most 1500 bytes of payload)";

TEST_P(EtherLinkTest, AWriteLargerThanOneFrameIsRefusedAndTheLinkGoesOn) {
    run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto a = co_await open_link(test::kVeth0, log);
        auto b = co_await open_link(test::kVeth1);
        CO_ASSERT_TRUE(a && b);
        // One byte over the limit. The temporary vector lives until the whole `co_await`
        // expression is done, so the write can refer to it while suspended.
        auto refused = co_await a->write(filled(1501));
        CO_ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(to_string(refused.error()), kTooLarge);

        auto full = filled(1500);
        CO_ASSERT_TRUE((co_await a->write(full)).has_value());
        // Larger than the biggest payload, so one read returns it whole; a shorter buffer would
        // split it over several reads.
        std::vector<std::uint8_t> buf(2048);
        auto n = co_await b->read(buf);
        CO_ASSERT_TRUE(n.has_value());
        EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), full);
        // Both are checked because the refusal must neither close the link nor stop its capture
        // thread.
        EXPECT_TRUE(a->is_connected());
        EXPECT_FALSE(log_has(log, "Raw Ethernet capture stopped on 'wbe0'"));
    });
}

TEST_P(EtherLinkTest, ADatagramLargerThanOneFrameIsRefusedAndTheEndpointGoesOn) {
    // The limit is the same whether the header holds a length or a type. A full payload makes a
    // 1514-byte frame without padding, so even the typed endpoint receives exactly 1500 bytes.
    for (std::string ether_type : {"", "0x88B8"}) {
        SCOPED_TRACE("ether_type '" + ether_type + "'");
        run_task([&]() -> Task<void> {
            auto log = CommLog::make();
            auto d0 = co_await open_endpoint(test::kVeth0, test::kMac0, log, ether_type);
            auto d1 = co_await open_endpoint(test::kVeth1, test::kMac1, CommLog::make(), ether_type);
            CO_ASSERT_TRUE(d0 && d1);
            Endpoint to = mac(test::kMac1);
            auto refused = co_await d0->send_to(filled(1501), to);
            CO_ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(to_string(refused.error()), kTooLarge);

            auto full = filled(1500);
            CO_ASSERT_TRUE((co_await d0->send_to(full, to)).has_value());
            std::vector<std::uint8_t> buf(2048);
            auto got = co_await d1->recv_from(buf, 5s);
            CO_ASSERT_TRUE(got.has_value() && got->has_value());
            EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*got)->count)),
                      full);
            EXPECT_TRUE(d0->is_connected());
            EXPECT_FALSE(log_has(log, "Raw Ethernet datagram capture stopped on 'wbe0'"));
        });
    }
}

TEST_P(EtherLinkTest, ADriverFailureIsLoggedAndEndsTheLink) {
    // Each driver gets a pair of its own, so the two runs do not collide over a device name. The
    // far end adds an "x".
    const std::string name = GetParam() == DriverKind::Pcap ? "wblost0" : "wblost1";
    // Needs the right to create network devices. Both ends are brought up because a veth end has
    // no carrier while its partner is down.
    ASSERT_EQ(std::system(fmt::format("ip link add {} type veth peer name {}x && ip link set {} up && ip link set "
                                      "{}x up", name, name, name, name)
                              .c_str()),
              0);
    run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto c = connector(name, test::kMac1, test::kMac0, log);
        auto link = co_await c->connect();
        CO_ASSERT_TRUE(link.has_value()) << to_string(link.error());
        // Takes the device away under the open link. Deleting one end of a veth pair removes the
        // other too, so nothing is left to clean up.
        CO_ASSERT_EQ(std::system(fmt::format("ip link del {}", name).c_str()), 0);
        std::function<bool()> stopped = [log, name] {
            return log_has(log, fmt::format("Raw Ethernet capture stopped on '{}'", name));
        };
        CO_ASSERT_TRUE(co_await eventually(std::move(stopped)));
        EXPECT_FALSE((*link)->is_connected());
        auto entries = log->entries();
        // The opening line, the driver's failure and the stop line, in that order. Waiting for the
        // stop line first means the failure is already logged. Its wording depends on the driver,
        // so only its level, 3, and that it is not empty are checked.
        CO_ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[1].level, 3);
        EXPECT_FALSE(entries[1].text.empty());
        std::vector<std::uint8_t> buf(8);
        EXPECT_EQ(co_await (*link)->read(buf), CommResult<std::size_t>(0));
    });
}

TEST_P(EtherLinkTest, OpeningFailsWithTheDriversText) {
    run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto c = connector("wb-nope", test::kMac1, test::kMac0, log);
        auto link = co_await c->connect();
        CO_ASSERT_FALSE(link.has_value());
        EXPECT_EQ(to_string(link.error()), "connection failed: device 'wb-nope' not found");
        // A failed open reports through its result alone and leaves no line in the log.
        EXPECT_TRUE(log->entries().empty());

        // libpcap's "any" pseudo-device delivers cooked headers, not Ethernet frames.
        c = connector("any", test::kMac1, "00:00:00:00:00:00", log);
        auto dg = co_await c->open_datagram();
        CO_ASSERT_FALSE(dg.has_value());
        // The drivers fail at different points: libpcap can open "any" and is turned down for its
        // link type, while the packet driver looks for a device of that name and finds none.
        if (GetParam() == DriverKind::Pcap)
            EXPECT_EQ(to_string(dg.error()),
                      "connection failed: device 'any' does not carry Ethernet frames (link type 113)");
        else
            EXPECT_EQ(to_string(dg.error()), "connection failed: device 'any' not found");
    });
}

// ---------------------------------------------------------------------------------------------

TEST_P(EtherLinkTest, DatagramEndpointsExchangeMessagesByMac) {
    run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto d0 = co_await open_endpoint(test::kVeth0, test::kMac0, CommLog::make());
        auto d1 = co_await open_endpoint(test::kVeth1, test::kMac1, log);
        CO_ASSERT_TRUE(d0 && d1);
        std::vector<CommLogEntry> opened{{fmt::format("Raw Ethernet ({}) datagram open on 'wbe1'", driver()), 0}};
        EXPECT_EQ(log->entries(), opened);
        EXPECT_EQ(d1->local_endpoint(), Endpoint(mac(test::kMac1)));

        std::vector<std::uint8_t> buf(64);
        // Running out of time is not an error: the outer result succeeds and the inner optional is
        // empty. Callers must test both before using the count.
        auto none = co_await d1->recv_from(buf, 20ms);
        CO_ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->has_value());

        Endpoint to = mac(test::kMac1);
        auto ping = bytes_of("ping");
        CO_ASSERT_TRUE((co_await d0->send_to(ping, to)).has_value());
        auto got = co_await d1->recv_from(buf, 5s);
        CO_ASSERT_TRUE(got.has_value() && got->has_value());
        EXPECT_EQ(text_of(std::span(buf).first((*got)->count)), "ping");  // padding removed
        // The sender's address comes from the frame's source field, so a reply can be sent
        // straight to it.
        EXPECT_EQ((*got)->from, Endpoint(mac(test::kMac0)));

        // An endpoint can also hold an IP address, which has no meaning here. The send is refused
        // for its argument alone and the endpoint stays open.
        IpEndpoint ip;
        ip.address = boost::asio::ip::make_address("127.0.0.1");
        Endpoint ip_endpoint = ip;
        auto r = co_await d0->send_to(ping, ip_endpoint);
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(to_string(r.error()), "raw-Ethernet datagram requires a MAC endpoint");
        EXPECT_TRUE(d0->is_connected());

        d1->close();
        // Unlike a stream read, which returns 0 after a close, a closed datagram endpoint reports
        // an error, so it cannot be mistaken for an empty message or a timeout.
        auto closed = co_await d1->recv_from(buf, 5s);
        CO_ASSERT_FALSE(closed.has_value());
        EXPECT_EQ(to_string(closed.error()), "i/o error: Ethernet capture thread stopped");
    });
}

TEST_P(EtherLinkTest, DatagramEndpointsWithAnEtherTypeUseEthernetII) {
    test::TempDir dir;
    auto file = dir.path() / "typed.pcap";
    test::Tcpdump tcpdump(test::kVeth1, file, 1);
    if (!tcpdump.ready()) WB_MISSING_PEER("tcpdump is not installed or could not listen");
    run_task([&]() -> Task<void> {
        auto d0 = co_await open_endpoint(test::kVeth0, test::kMac0, CommLog::make(), "0x88B8");
        // 35000 is 0x88B8 in decimal, so the two ends agree on the type although it is written
        // differently.
        auto d1 = co_await open_endpoint(test::kVeth1, test::kMac1, CommLog::make(), "35000");
        CO_ASSERT_TRUE(d0 && d1);
        Endpoint to = mac(test::kMac1);
        auto abc = bytes_of("abc");
        CO_ASSERT_TRUE((co_await d0->send_to(abc, to)).has_value());
        std::vector<std::uint8_t> buf(64);
        auto got = co_await d1->recv_from(buf, 5s);
        CO_ASSERT_TRUE(got.has_value() && got->has_value());
        // Ethernet II has no length: the padding comes with the payload.
        CO_ASSERT_EQ((*got)->count, 46u);
        // The 60-byte frame less its 14-byte header leaves 46: the three bytes sent and 43 zeros.
        // A protocol on such an endpoint has to carry its own length to tell them apart.
        std::vector<std::uint8_t> expected(46, 0);
        std::copy(abc.begin(), abc.end(), expected.begin());
        EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 46), expected);
    });
    ASSERT_TRUE(tcpdump.finish());
    auto lines = test::tcpdump_read(file);
    ASSERT_EQ(lines.size(), 1u);
    // Here tcpdump's length is that of the whole frame, header and padding included, as there is
    // no length field to show.
    EXPECT_NE(lines[0].find("ethertype Unknown (0x88b8), length 60"), std::string::npos) << lines[0];
}

TEST_P(EtherLinkTest, AnEndpointWithoutLocalMacTakesEveryStation) {
    run_task([&]() -> Task<void> {
        auto d0 = co_await open_endpoint(test::kVeth0, test::kMac0, CommLog::make());
        auto all = co_await open_endpoint(test::kVeth1, "00:00:00:00:00:00", CommLog::make());
        CO_ASSERT_TRUE(d0 && all);
        EXPECT_EQ(all->local_endpoint(), Endpoint(MacAddress{}));
        // This address belongs to neither end of the pair, so the message can only arrive if the
        // destination is not compared with a local address.
        Endpoint elsewhere = mac("02:00:00:00:00:77");
        auto hi = bytes_of("hi");
        CO_ASSERT_TRUE((co_await d0->send_to(hi, elsewhere)).has_value());
        std::vector<std::uint8_t> buf(64);
        auto got = co_await all->recv_from(buf, 5s);
        CO_ASSERT_TRUE(got.has_value() && got->has_value());
        EXPECT_EQ(text_of(std::span(buf).first((*got)->count)), "hi");
    });
}

}  // namespace
}  // namespace wb::comm
