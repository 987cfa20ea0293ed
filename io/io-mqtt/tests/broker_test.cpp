// The broker simulator on loopback: raw packets from a small client built on our codec for the
// exact answers (session present, packet ids, QoS, retain) and our own client session under the
// three protocol versions.

#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/ws.hpp"
#include "wirebench/io/mqtt/broker.hpp"
#include "wirebench/io/mqtt/mqtt_packet.hpp"
#include "wirebench/io/mqtt/mqtt_session.hpp"
#include "wirebench/io/mqtt/system.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/free_port.hpp"
#include "wirebench/testing/links.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/scripted_comm.hpp"
#include "wirebench/testing/temp_dir.hpp"
#include "wirebench/testing/tasks.hpp"
#include "wirebench/testing/tcp_recording.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace wb::io::mqtt {
namespace {

using nlohmann::json;

json loopback(std::uint16_t port) { return json{{"hostname", "127.0.0.1"}, {"port", port}}; }

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

VariableDef var(std::string name, std::string topic, std::string type = "Int32") {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.parameters["Topic"] = std::move(topic);
    return v;
}

// A client that speaks packets, not a session: every answer of the broker is seen as sent.
struct Raw {
    CommPtr link;
    MqttVersion version = MqttVersion::V3_1_1;
    Bytes rx;

    Task<bool> send(MqttPacket p) {
        auto b = MqttPacket::encode(p, version);
        if (!b) co_return false;
        auto w = co_await link->write(*b);
        co_return w.has_value();
    }
    // The next packet; none when the broker closed the link (or nothing came within 10 s).
    Task<std::optional<MqttPacket>> next() {
        std::array<std::uint8_t, 4096> buf{};
        for (;;) {
            auto d = MqttPacket::decode(rx, version);
            if (d && *d) {
                MqttPacket p = (*d)->packet;
                rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>((*d)->consumed));
                co_return p;
            }
            auto got = co_await with_timeout(link->read(buf), std::chrono::seconds(10));
            if (!got || !*got || **got == 0) co_return std::nullopt;
            rx.insert(rx.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**got));
        }
    }
};

// The next client of `listener`; with a recording, its traffic is recorded as stream `n`.
Task<CommResult<CommPtr>> accept_client(std::shared_ptr<CommTcpServerConnector> listener,
                                        std::shared_ptr<testing::TcpRecording> recording,
                                        std::shared_ptr<std::uint16_t> n) {
    auto link = co_await listener->accept();
    if (!link || !recording) co_return link;
    co_return CommPtr(std::make_unique<testing::RecordingComm>(std::move(*link), recording, false, false, (*n)++));
}

class BrokerTest : public ::testing::Test {
protected:
    void start(json settings = json::object(), std::vector<VariableDef> vars = {}) {
        IoConfig cfg;
        cfg.variables = std::move(vars);
        cfg.settings = std::move(settings);
        cfg.comm_type = CommType::TcpServer;
        auto created = mqtt_system().create_server(cfg, log);
        ASSERT_TRUE(created.has_value()) << to_string(created.error());
        broker = std::static_pointer_cast<MqttBrokerServer>(*created);
        auto bound = rt.run(CommTcpServerConnector::bind(0, CommLog::make()));
        ASSERT_TRUE(bound.has_value());
        std::shared_ptr<CommTcpServerConnector> listener = std::move(*bound);
        port = listener->port();
        auto n = std::make_shared<std::uint16_t>(0);
        testing::serve_each_client(
            tasks, rt.executor(), [listener, rec = recording, n] { return accept_client(listener, rec, n); }, broker);
    }

    // The CONNECT on a raw client's link, and the CONNACK (0xFF when none came).
    static Task<std::pair<Raw, Connack>> greet(CommPtr link, Connect c) {
        Raw r;
        r.version = c.version;
        r.link = std::move(link);
        const MqttPacket packet_out(std::move(c));
        co_await r.send(packet_out);
        auto ack = co_await r.next();
        Connack out{false, 0xFF};
        if (ack && ack->get<Connack>()) out = *ack->get<Connack>();
        co_return std::pair<Raw, Connack>{std::move(r), out};
    }
    // A raw client after its CONNACK (returned beside it).
    std::pair<Raw, Connack> connect(Connect c) {
        return rt.run([](std::uint16_t p, Connect c) -> Task<std::pair<Raw, Connack>> {
            auto link = co_await testing::connect_link(tcp_client_factory(), loopback(p));
            if (!link) {
                Raw none;
                co_return std::pair<Raw, Connack>{std::move(none), Connack{false, 0xFF}};
            }
            co_return co_await greet(std::move(*link), std::move(c));
        }(port, std::move(c)));
    }
    // The same on an in-process link the broker serves quietly, as the host serves its own view.
    std::pair<Raw, Connack> connect_own(Connect c) {
        auto [mine, theirs] = testing::memory_comm_pair();
        tasks.add(testing::spawn_serve(rt.executor(), broker, std::move(theirs), true));
        return rt.run(greet(std::move(mine), std::move(c)));
    }
    Connect client(std::string id, bool clean = true, MqttVersion v = MqttVersion::V3_1_1) {
        Connect c;
        c.client_id = std::move(id);
        c.clean_session = clean;
        c.version = v;
        return c;
    }
    void send(Raw& r, MqttPacket p) { ASSERT_TRUE(rt.run(r.send(std::move(p)))); }
    std::optional<MqttPacket> next(Raw& r) { return rt.run(r.next()); }
    // A subscription whose SUBACK came back with the granted codes.
    Bytes subscribe(Raw& r, std::vector<Subscription> subs, std::uint16_t id = 1) {
        send(r, MqttPacket(Subscribe{std::move(subs), id}));
        auto ack = next(r);
        if (!ack || !ack->get<Suback>()) return {};
        return ack->get<Suback>()->return_codes;
    }
    // A PINGRESP proves that nothing was sent before it.
    bool nothing_pending(Raw& r) {
        send(r, MqttPacket(Pingreq{}));
        auto p = next(r);
        return p && p->get<Pingresp>();
    }

    testing::Runtime rt{2};
    RequestLogPtr log = request_log_new();
    std::shared_ptr<MqttBrokerServer> broker;
    // Set before start(): every client's traffic is recorded there.
    std::shared_ptr<testing::TcpRecording> recording;
    testing::Tasks tasks;
    std::uint16_t port = 0;
};

TEST_F(BrokerTest, StoredSessionKeepsQosOneMessagesInOrder) {
    start();
    {
        auto [r, ack] = connect(client("c1", false));
        ASSERT_EQ(ack.code, 0);
        EXPECT_FALSE(ack.session_present);
        ASSERT_EQ(subscribe(r, {{"t", 1}, {"t/#", 1}}), (Bytes{1, 1}));
        send(r, MqttPacket(Disconnect{}));
        ASSERT_TRUE(rt.run(testing::eventually([&] { return broker->stored_session_count() == 1; })));
    }
    broker->publish("t", bytes("a"), 1, false);
    broker->publish("t", bytes("b"), 1, false);
    broker->publish("t", bytes("c"), 0, false);
    {
        auto [r, ack] = connect(client("c1", false));
        EXPECT_TRUE(ack.session_present);
        for (const char* want : {"a", "b"}) {
            auto p = next(r);
            ASSERT_TRUE(p && p->get<Publish>());
            EXPECT_EQ(p->get<Publish>()->payload, bytes(want));
            EXPECT_EQ(p->get<Publish>()->qos, 1);
            EXPECT_FALSE(p->get<Publish>()->retain);
        }
        EXPECT_TRUE(nothing_pending(r));  // not the QoS 0 message, and each only once
        send(r, MqttPacket(Disconnect{}));
        ASSERT_TRUE(rt.run(testing::eventually([&] { return broker->stored_session_count() == 1; })));
    }
    broker->publish("t", bytes("d"), 1, false);
    auto [r, ack] = connect(client("c1", true));
    EXPECT_FALSE(ack.session_present);
    EXPECT_TRUE(nothing_pending(r));
    EXPECT_EQ(broker->stored_session_count(), 0u);
}

TEST_F(BrokerTest, RetainedAndLiveQosAndPacketIds) {
    start();
    broker->publish("x/y", bytes("kept"), 1, true);
    broker->publish("a", bytes("gone"), 0, true);
    broker->publish("a", {}, 0, true);  // an empty retained payload removes it
    EXPECT_EQ(broker->retained_count(), 1u);
    auto [r, ack] = connect(client(""));
    ASSERT_EQ(ack.code, 0);
    ASSERT_EQ(subscribe(r, {{"x/+", 2}, {"a/#", 0}}), (Bytes{2, 0}));
    auto p = next(r);
    ASSERT_TRUE(p && p->get<Publish>());
    EXPECT_EQ(p->get<Publish>()->qos, 1);
    EXPECT_TRUE(p->get<Publish>()->retain);
    EXPECT_EQ(p->get<Publish>()->packet_id, std::optional<std::uint16_t>(1));
    EXPECT_TRUE(nothing_pending(r));
    broker->publish("x/y", bytes("live"), 2, false);
    p = next(r);
    ASSERT_TRUE(p && p->get<Publish>());
    EXPECT_EQ(p->get<Publish>()->qos, 2);
    EXPECT_FALSE(p->get<Publish>()->retain);
    EXPECT_EQ(p->get<Publish>()->packet_id, std::optional<std::uint16_t>(2));

    // A resubscription with another QoS replaces the first; invalid filters are refused per filter.
    EXPECT_EQ(subscribe(r, {{"x/+", 0}, {"bad/#/x", 1}}, 2), (Bytes{0, 0x80}));
    p = next(r);  // the retained message again, now at QoS 0
    ASSERT_TRUE(p && p->get<Publish>());
    EXPECT_EQ(p->get<Publish>()->qos, 0);
}

TEST_F(BrokerTest, QosTwoIsPublishedOnceAndOwnMessagesComeBack) {
    start();
    auto [r, ack] = connect(client("q2"));
    ASSERT_EQ(subscribe(r, {{"own", 2}}), (Bytes{2}));
    Publish p{"own", bytes("x"), std::uint16_t{7}, false, false, 2};
    send(r, MqttPacket(p));
    send(r, MqttPacket(p));  // resent before its PUBREL: acknowledged again, not published again
    int recs = 0, pubs = 0;
    while (recs + pubs < 3) {
        auto got = next(r);
        ASSERT_TRUE(got);
        if (got->get<Pubrec>()) ++recs;
        if (got->get<Publish>()) ++pubs;
    }
    EXPECT_EQ(recs, 2);
    EXPECT_EQ(pubs, 1);
    send(r, MqttPacket(Pubrel{7}));
    auto comp = next(r);
    ASSERT_TRUE(comp && comp->get<Pubcomp>());
    EXPECT_TRUE(nothing_pending(r));
    EXPECT_GE(log->requests.load(), 1u);
}

TEST_F(BrokerTest, OwnQosOneMessageFollowsItsPubackInTheSameWrite) {
    // The client sees its PUBACK first, then its message back. Written apart, the message waits
    // (Nagle) for the client's ACK of the PUBACK, which a client delays ~40 ms; so both leave in
    // one write.
    recording = std::make_shared<testing::TcpRecording>();
    start();
    auto [r, ack] = connect(client("echo"));
    ASSERT_EQ(subscribe(r, {{"e", 1}}), (Bytes{1}));
    const std::uint16_t ids[] = {5, 6};
    for (std::uint16_t id : ids) {
        send(r, MqttPacket(Publish{"e", bytes("x"), id, false, false, 1}));
        auto first = next(r);
        ASSERT_TRUE(first && first->get<Puback>());
        EXPECT_EQ(first->get<Puback>()->packet_id, id);
        auto second = next(r);
        ASSERT_TRUE(second && second->get<Publish>());
        EXPECT_EQ(second->get<Publish>()->payload, bytes("x"));
        send(r, MqttPacket(Puback{second->get<Publish>()->packet_id.value_or(0), 0}));
    }
    // The packet types of each broker write that holds a PUBACK. A write is recorded once the
    // link has taken it, which can be just after the client read it: look again for a while.
    auto writes_with_puback = [&] {
        std::vector<std::vector<int>> with_puback;
        for (const testing::TcpSegment& segment : recording->segments()) {
            if (segment.from_client) continue;
            Bytes rest = segment.bytes;
            std::vector<int> types;
            for (;;) {
                auto d = MqttPacket::decode(rest, MqttVersion::V3_1_1);
                if (!d || !*d) break;
                types.push_back((*d)->packet.type());
                rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>((*d)->consumed));
            }
            EXPECT_TRUE(rest.empty());
            if (std::ranges::find(types, 4) != types.end()) with_puback.push_back(types);
        }
        return with_puback;
    };
    const std::vector<std::vector<int>> wanted{{4, 3}, {4, 3}};
    auto seen = writes_with_puback();
    for (int i = 0; i < 500 && seen.size() < wanted.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = writes_with_puback();
    }
    EXPECT_EQ(seen, wanted);
}

TEST_F(BrokerTest, WillsByHowTheSessionEnds) {
    start();
    struct Case {
        const char* name;
        MqttVersion version;
        std::optional<MqttPacket> last;  // none: the link is just dropped
        bool will_expected;
    };
    const Case cases[] = {
        {"dropped link", MqttVersion::V3_1_1, std::nullopt, true},
        {"DISCONNECT", MqttVersion::V3_1_1, MqttPacket(Disconnect{}), false},
        {"DISCONNECT with will", MqttVersion::V5, MqttPacket(Disconnect{0x04}), true},
        {"second CONNECT", MqttVersion::V3_1_1, MqttPacket(Connect{}), true},
        {"PUBLISH to a wildcard", MqttVersion::V3_1_1, MqttPacket(Publish{"a/+", {}, {}, false, false, 0}), true},
    };
    auto [watcher, wack] = connect(client("watcher"));
    ASSERT_EQ(subscribe(watcher, {{"will/#", 1}}), (Bytes{1}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connect con = client("w", true, c.version);
        con.will = MqttWill{std::string("will/") + c.name, bytes("bye"), 1, false};
        auto [r, ack] = connect(con);
        ASSERT_EQ(ack.code, 0);
        if (c.last) send(r, *c.last);
        else r.link.reset();
        if (c.will_expected) {
            auto p = next(watcher);
            ASSERT_TRUE(p && p->get<Publish>());
            EXPECT_EQ(p->get<Publish>()->topic, std::string("will/") + c.name);
        } else {
            EXPECT_FALSE(next(r).has_value());  // the broker closed the link
            EXPECT_TRUE(nothing_pending(watcher));
        }
    }
}

TEST_F(BrokerTest, KeepAliveExpiryPublishesTheWill) {
    start();
    auto [watcher, wack] = connect(client("watcher"));
    ASSERT_EQ(subscribe(watcher, {{"gone", 0}}), (Bytes{0}));
    Connect con = client("sleepy");
    con.keep_alive = 1;
    con.will = MqttWill{"gone", bytes("timeout"), 0, false};
    auto [r, ack] = connect(con);
    ASSERT_EQ(ack.code, 0);
    auto p = next(watcher);  // about 1.5 s later
    ASSERT_TRUE(p && p->get<Publish>());
    EXPECT_EQ(p->get<Publish>()->payload, bytes("timeout"));
    EXPECT_FALSE(next(r).has_value());
}

TEST_F(BrokerTest, ProtocolFaultsEndTheSession) {
    start();
    // A first packet other than CONNECT: closed without an answer.
    {
        auto [r, ack] = connect(client(""));
        ASSERT_EQ(ack.code, 0);
    }
    auto raw = rt.run([](std::uint16_t p) -> Task<std::optional<MqttPacket>> {
        Raw r;
        auto link = co_await testing::connect_link(tcp_client_factory(), loopback(p));
        if (!link) co_return MqttPacket(Pingresp{});
        r.link = std::move(*link);
        const MqttPacket packet_out(Pingreq{});
        co_await r.send(packet_out);
        co_return co_await r.next();
    }(port));
    EXPECT_FALSE(raw.has_value());
    // QoS 3 in a SUBSCRIBE, and the 5.0 code for an invalid filter.
    {
        auto [r, ack] = connect(client("", true, MqttVersion::V5));
        EXPECT_EQ(subscribe(r, {{"#/x", 0}}), (Bytes{0x8F}));
        send(r, MqttPacket(Subscribe{{{"t", 3}}, 2}));
        EXPECT_FALSE(next(r).has_value());
    }
    // A client id already connected takes over: the older link ends.
    auto [first, a1] = connect(client("dup"));
    auto [second, a2] = connect(client("dup"));
    EXPECT_EQ(a2.code, 0);
    EXPECT_FALSE(next(first).has_value());
    EXPECT_TRUE(nothing_pending(second));
}

// The host's own view of the broker is served quietly over an in-process link. No client ends
// that session: not by taking its client id (whichever the host's session uses), nor by what
// it sends; only the client's own link ends.
TEST_F(BrokerTest, NoClientEndsTheHostsOwnSession) {
    start();
    const std::string own_id = default_client_id("9f1c2a7e-0b4d-4c3e-8a61-5d2f0c9e7b13");
    auto [own, own_ack] = connect_own(client(own_id, false));
    ASSERT_EQ(own_ack.code, 0);
    ASSERT_EQ(subscribe(own, {{"plant/#", 1}}), (Bytes{1}));
    struct Case {
        const char* name;
        Connect connect;
        std::optional<MqttPacket> fault;  // ends the client's link; none: a DISCONNECT
    };
    const Case cases[] = {
        {"its id", client(own_id), std::nullopt},
        {"its id, persistent", client(own_id, false), std::nullopt},
        {"its id under 5.0", client(own_id, true, MqttVersion::V5), std::nullopt},
        {"the old default id", client("wirebench"), std::nullopt},
        {"its id, then a second CONNECT", client(own_id), MqttPacket(Connect{})},
        {"its id, then a PUBLISH to a wildcard", client(own_id), MqttPacket(Publish{"plant/+", {}, {}, false, false, 0})},
        {"its id, then an invalid filter", client(own_id), MqttPacket(Subscribe{{{"plant/#/x", 0}}, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [r, ack] = connect(c.connect);
        ASSERT_EQ(ack.code, 0);
        send(r, MqttPacket(Publish{"plant/from", bytes(c.name), std::nullopt, false, false, 0}));
        auto p = next(own);
        ASSERT_TRUE(p && p->get<Publish>());
        EXPECT_EQ(p->get<Publish>()->payload, bytes(c.name));
        send(r, c.fault.value_or(MqttPacket(Disconnect{})));
        auto answer = next(r);
        if (c.fault && c.fault->get<Subscribe>()) {
            ASSERT_TRUE(answer && answer->get<Suback>());  // refused, the link stays
            EXPECT_EQ(answer->get<Suback>()->return_codes, Bytes{0x80});
        } else {
            EXPECT_FALSE(answer.has_value());  // the client's own link ended
        }
        EXPECT_TRUE(nothing_pending(own));
    }
    // Between outside clients the newer one still takes the id over.
    auto [first, a1] = connect(client(own_id));
    auto [second, a2] = connect(client(own_id));
    EXPECT_EQ(a2.code, 0);
    EXPECT_FALSE(next(first).has_value());
    EXPECT_TRUE(nothing_pending(second));
    EXPECT_TRUE(nothing_pending(own));
}

TEST_F(BrokerTest, LoginRefusals) {
    struct Case {
        const char* name;
        json settings;
        std::optional<std::string> user;
        std::optional<std::string> pass;
        MqttVersion version;
        std::uint8_t code;
    };
    const Case cases[] = {
        {"anonymous by default", json::object(), std::nullopt, std::nullopt, MqttVersion::V3_1_1, 0},
        {"not anonymous, no user", json{{"allowAnonymous", false}}, std::nullopt, std::nullopt, MqttVersion::V3_1_1, 5},
        {"a name alone admits no one", json{{"allowAnonymous", false}}, "any", "x", MqttVersion::V3_1_1, 5},
        {"5.0 refusal", json{{"allowAnonymous", false}}, std::nullopt, std::nullopt, MqttVersion::V5, 0x87},
        {"right login", json{{"username", "u"}, {"password", "p"}}, "u", "p", MqttVersion::V3_1, 0},
        {"wrong password", json{{"username", "u"}, {"password", "p"}}, "u", "q", MqttVersion::V3_1_1, 5},
        {"empty password must be sent", json{{"username", "u"}}, "u", std::nullopt, MqttVersion::V5, 0x87},
        {"empty password sent", json{{"username", "u"}}, "u", "", MqttVersion::V5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.settings);
        Connect con = client("", true, c.version);
        con.username = c.user;
        con.password = c.pass;
        auto [r, ack] = connect(con);
        EXPECT_EQ(ack.code, c.code);
        EXPECT_FALSE(ack.session_present);
    }
}

TEST_F(BrokerTest, HostValuesAndWrites) {
    start(json{{"payloadFormat", "Binary"}}, {var("v", "plant/v", "int"), var("w", "plant/+")});
    auto values = broker->read_values();
    ASSERT_EQ(values.size(), 2u);
    EXPECT_TRUE(values[0].value.is_null());
    EXPECT_TRUE(broker->write_value({"nope", 1}).has_value());
    auto refused = broker->write_value({"v", nullptr});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(to_string(refused.error()), "cannot encode write for 'v'");

    auto [r, ack] = connect(client(""));
    ASSERT_EQ(subscribe(r, {{"plant/#", 1}}), (Bytes{1}));
    ASSERT_TRUE(broker->write_value({"v", 7}).has_value());
    auto p = next(r);
    ASSERT_TRUE(p && p->get<Publish>());
    EXPECT_FALSE(p->get<Publish>()->retain);
    EXPECT_EQ(p->get<Publish>()->qos, 0);
    EXPECT_EQ(broker->retained_count(), 1u);
    values = broker->read_values();
    EXPECT_FALSE(values[0].value.is_null());
    EXPECT_TRUE(values[1].value.is_null());  // a wildcard topic is looked up as it is written
}

TEST_F(BrokerTest, OurClientSessionUnderEveryVersion) {
    start();
    for (const char* version : {"3.1", "3.1.1", "5.0"}) {
        SCOPED_TRACE(version);
        IoConfig cfg;
        cfg.variables = {var("n", "ours/n")};
        cfg.settings = json{{"protocolVersion", version}, {"qos", 1}};
        cfg.connection = json{{"hostname", "127.0.0.1"}, {"port", port}};
        cfg.comm_type = CommType::TcpClient;
        auto session = rt.run([](IoConfig c) -> Task<SessionResult<IoSessionPtr>> {
            auto link = co_await testing::connect_link(tcp_client_factory(), c.connection);
            if (!link) co_return fail(SessionError(link.error()));
            co_return co_await mqtt_system().open_session(std::move(*link), std::move(c));
        }(cfg));
        ASSERT_TRUE(session.has_value()) << to_string(session.error());
        auto wrote = rt.run((*session)->write_values({{"n", 42}}));
        ASSERT_TRUE(wrote.has_value());
        json last;
        for (int i = 0; i < 20 && last != 42; ++i) {
            for (const auto& v : rt.run((*session)->poll())) last = v.value;
        }
        EXPECT_EQ(last, 42);
    }
}

// mosquitto_sub's SIGTERM handler disconnects, and so deadlocks on the library's own lock when
// the signal lands while it is already closing its socket after its one message: each client
// runs under a hard SIGKILL limit and is left to end by itself before the test moves on.
std::vector<std::string> killed_after_30s(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"timeout", "-s", "KILL", "30"});
    return argv;
}

// The lines a shell command prints.
std::string shell_output(const std::string& cmd) {
    testing::ChildProcess p({"sh", "-c", cmd}, testing::ChildProcess::Stdio::Piped);
    std::string text;
    while (auto line = p.read_line(std::chrono::seconds(60))) text += *line + "\n";
    return text;
}

// Every client under every version and QoS; what crossed the broker's links reads clean in
// tshark's MQTT dissector.
TEST_F(BrokerTest, MosquittoClientsUnderEveryVersionAndQos) {
    for (const char* p : {"mosquitto_pub", "mosquitto_sub", "timeout", "tshark"}) {
        if (!testing::have_program(p)) WB_MISSING_PEER(std::string(p) + " is not installed");
    }
    recording = std::make_shared<testing::TcpRecording>();
    start(json{{"username", "u"}, {"password", "secret"}});
    const std::string P = std::to_string(port);
    std::size_t retained = 0;
    for (const char* v : {"mqttv31", "mqttv311", "mqttv5"}) {
        for (const char* q : {"0", "1", "2"}) {
            SCOPED_TRACE(std::string(v) + " qos " + q);
            const std::string topic = std::string("m/") + v + "/" + q;
            // Published retained first, so the subscriber needs no start-up race: it gets the
            // message at min(published, requested) QoS, the QoS of the run.
            testing::ChildProcess pub(killed_after_30s({"mosquitto_pub", "-h", "127.0.0.1", "-p", P, "-V", v, "-q", q,
                                                        "-r", "-t", topic, "-m", "hello", "-u", "u", "-P", "secret"}));
            EXPECT_EQ(pub.exit_status(std::chrono::seconds(30)), std::optional<int>(0));
            // A QoS 0 publisher ends once its bytes are handed to the system, which may be
            // before the broker has read them.
            ++retained;
            ASSERT_TRUE(rt.run(testing::eventually([&] { return broker->retained_count() == retained; })));
            testing::ChildProcess sub(killed_after_30s({"mosquitto_sub", "-h", "127.0.0.1", "-p", P, "-V", v, "-q", q,
                                                        "-t", topic, "-C", "1", "-F", "%q %r %p", "-u", "u", "-P",
                                                        "secret"}),
                                      testing::ChildProcess::Stdio::Piped);
            ASSERT_TRUE(sub.started());
            EXPECT_EQ(sub.read_line(), std::optional<std::string>(std::string(q) + " 1 hello"));
            EXPECT_EQ(sub.exit_status(std::chrono::seconds(30)), std::optional<int>(0));
        }
    }
    testing::ChildProcess wrong(
        killed_after_30s({"mosquitto_pub", "-h", "127.0.0.1", "-p", P, "-t", "r/1", "-m", "x", "-u", "u", "-P", "nope"}));
    const auto status = wrong.exit_status(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);

    testing::TempDir dir("wb-broker-capture");
    const auto pcap = dir.path() / "broker.pcap";
    testing::write_tcp_pcap(pcap, 1883, recording->segments());
    const std::string read = "tshark -n -r " + pcap.string() + " ";
    const std::string kinds = shell_output(read + "-Y mqtt -T fields -e mqtt.msgtype 2>/dev/null");
    // CONNECT, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP, SUBSCRIBE, SUBACK, DISCONNECT.
    // A frame of several messages lists their types with commas.
    std::set<std::string> seen;
    std::string kind;
    for (const char c : kinds + "\n") {
        if (c == ',' || c == '\n') {
            if (!kind.empty()) seen.insert(std::exchange(kind, {}));
        } else {
            kind += c;
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "14"})) << kinds;
    EXPECT_EQ(shell_output(read + "-Y '_ws.malformed || _ws.expert.severity >= \"error\"' 2>/dev/null"), "");
}

// Over TLS with a required client certificate: mosquitto_pub and mosquitto_sub with --cafile,
// --cert and --key reach the broker; a client without a certificate is turned away.
TEST_F(BrokerTest, MosquittoClientsOverTlsWithClientCertificates) {
    for (const char* p : {"mosquitto_pub", "mosquitto_sub", "timeout", "openssl"}) {
        if (!testing::have_program(p)) WB_MISSING_PEER(std::string(p) + " is not installed");
    }
    testing::TempDir pki("wb-broker-pki");
    const auto p = [&](const char* n) { return (pki / n).string(); };
    const auto ext = pki.write("san.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // The broker's check takes v3 client certificates only.
    const auto client_ext = pki.write("client.ext", "extendedKeyUsage=clientAuth\nsubjectAltName=DNS:wbclient\n");
    const std::string curve = "ec_paramgen_curve:prime256v1";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", p("ca.key"), "-out",
         p("ca.crt"), "-days", "2", "-subj", "/CN=wb broker test ca"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", p("server.key"), "-out",
         p("server.csr"), "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile", ext.string()},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", curve, "-nodes", "-keyout", p("client.key"), "-out",
         p("client.csr"), "-subj", "/CN=wb client"},
        {"openssl", "x509", "-req", "-in", p("client.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
         "-CAcreateserial", "-out", p("client.crt"), "-days", "2", "-extfile", client_ext.string()},
    };
    for (const auto& step : steps) {
        testing::ChildProcess run(step);
        ASSERT_EQ(run.exit_status(std::chrono::seconds(30)), std::optional<int>(0)) << step[1];
    }
    start(json{{"tls", true}, {"tlsCertFile", p("server.crt")}, {"tlsKeyFile", p("server.key")},
               {"tlsClientCaFile", p("ca.crt")}});
    const std::string P = std::to_string(port);
    const std::vector<std::string> tls_args{"--cafile", p("ca.crt"), "--cert", p("client.crt"), "--key", p("client.key")};
    auto with_tls = [&](std::vector<std::string> argv) {
        argv.insert(argv.end(), tls_args.begin(), tls_args.end());
        return killed_after_30s(std::move(argv));
    };

    testing::ChildProcess pub(with_tls({"mosquitto_pub", "-h", "127.0.0.1", "-p", P, "-q", "1", "-r", "-t", "tls/t",
                                        "-m", "secure"}));
    EXPECT_EQ(pub.exit_status(std::chrono::seconds(30)), std::optional<int>(0));
    testing::ChildProcess sub(with_tls({"mosquitto_sub", "-h", "127.0.0.1", "-p", P, "-q", "1", "-t", "tls/#", "-C",
                                        "1", "-F", "%t %p"}),
                              testing::ChildProcess::Stdio::Piped);
    EXPECT_EQ(sub.read_line(), std::optional<std::string>("tls/t secure"));
    EXPECT_EQ(sub.exit_status(std::chrono::seconds(30)), std::optional<int>(0));

    testing::ChildProcess no_cert(killed_after_30s(
        {"mosquitto_pub", "-h", "127.0.0.1", "-p", P, "--cafile", p("ca.crt"), "-t", "tls/x", "-m", "no"}));
    const auto refused = no_cert.exit_status(std::chrono::seconds(30));
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(*refused, 0);
    EXPECT_EQ(broker->retained_count(), 1u);
}


// Eclipse Paho's Python client over ws:// to the broker on a WebSocket listener, under every
// version: its own QoS 1 message comes back to it.
TEST_F(BrokerTest, PahoOverWebSocketUnderEveryVersion) {
    const std::string python = "/usr/bin/python3";
    testing::ChildProcess probe({python, "-c", "import paho.mqtt.client"});
    if (!probe.started() || probe.exit_status(std::chrono::seconds(30)) != std::optional<int>(0)) {
        WB_MISSING_PEER("python3-paho-mqtt is not installed");
    }
    IoConfig cfg;
    cfg.comm_type = CommType::WsServer;
    auto created = mqtt_system().create_server(cfg, log);
    ASSERT_TRUE(created.has_value());
    broker = std::static_pointer_cast<MqttBrokerServer>(*created);
    auto bound = rt.run(CommWsServerConnector::bind(json::object(), 0, CommLog::make()));
    ASSERT_TRUE(bound.has_value());
    std::shared_ptr<CommWsServerConnector> listener = std::move(*bound);
    testing::serve_each_client(tasks, rt.executor(), [listener] { return listener->accept(); }, broker);
    for (const char* version : {"3.1", "3.1.1", "5"}) {
        SCOPED_TRACE(version);
        const std::string topic = std::string("paho/") + version;
        testing::ChildProcess paho(killed_after_30s({python, std::string(WB_PEERS_DIR) + "/paho_ws.py",
                                                     std::to_string(listener->port()), version, topic}),
                                   testing::ChildProcess::Stdio::Piped);
        EXPECT_EQ(paho.read_line(), std::optional<std::string>(topic + " from paho " + version + " 1"));
        EXPECT_EQ(paho.exit_status(std::chrono::seconds(30)), std::optional<int>(0));
    }
}


bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// mosquitto bridged into the broker under 3.1.1 (its CONNECT carries level 0x83, the bridge bit
// set) and 5.0: a retained message here reaches mosquitto's subscribers, and what is published
// at mosquitto comes here.
TEST_F(BrokerTest, MosquittoBridgedInUnderBothBridgeVersions) {
    for (const char* p : {"mosquitto", "mosquitto_pub", "mosquitto_sub", "timeout"}) {
        if (!testing::have_program(p)) WB_MISSING_PEER(std::string(p) + " is not installed");
    }
    start();
    std::size_t retained = 0;
    for (const std::string version : {"mqttv311", "mqttv50"}) {
        SCOPED_TRACE(version);
        broker->publish("down/" + version, bytes("to " + version), 1, true);
        ++retained;
        testing::TempDir dir("wb-bridge");
        const std::uint16_t mport = testing::free_loopback_port();
        std::string conf = "listener " + std::to_string(mport) +
                           " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_type error\n"
                           "connection wb-" + version + "\naddress 127.0.0.1:" + std::to_string(port) +
                           "\nbridge_protocol_version " + version +
                           "\ncleansession true\nnotifications false\ntopic up/# out 1\ntopic down/# in 1\n";
        if (::geteuid() == 0) conf += "user root\n";
        testing::ChildProcess mosquitto({"mosquitto", "-c", dir.write("mosquitto.conf", conf).string()});
        ASSERT_TRUE(mosquitto.started());
        ASSERT_TRUE(rt.run(testing::eventually([&] { return accepts(mport); })));
        const std::string M = std::to_string(mport);
        // The retained message comes over once the bridge has subscribed here: then it is up.
        testing::ChildProcess sub(killed_after_30s({"mosquitto_sub", "-h", "127.0.0.1", "-p", M, "-t", "down/" + version,
                                                    "-C", "1", "-W", "25"}),
                                  testing::ChildProcess::Stdio::Piped);
        EXPECT_EQ(sub.read_line(std::chrono::seconds(30)), std::optional<std::string>("to " + version));
        EXPECT_EQ(sub.exit_status(std::chrono::seconds(30)), std::optional<int>(0));

        testing::ChildProcess pub(killed_after_30s(
            {"mosquitto_pub", "-h", "127.0.0.1", "-p", M, "-q", "1", "-r", "-t", "up/" + version, "-m", "from mosquitto"}));
        EXPECT_EQ(pub.exit_status(std::chrono::seconds(30)), std::optional<int>(0));
        ++retained;
        EXPECT_TRUE(rt.run(testing::eventually([&] { return broker->retained_count() == retained; },
                                               std::chrono::seconds(20))));
    }
}


// Every retained message at QoS 2 to a subscriber of each version, among them a 5.0 client
// that comes without a client id (it must be given one, or it drops the link at the first
// PUBREL).
TEST_F(BrokerTest, RetainedQosTwoToEveryVersionAndAnIdLessFiveClient) {
    for (const char* p : {"mosquitto_pub", "mosquitto_sub", "timeout"}) {
        if (!testing::have_program(p)) WB_MISSING_PEER(std::string(p) + " is not installed");
    }
    start();
    const std::string P = std::to_string(port);
    std::size_t retained = 0;
    for (const char* v : {"mqttv31", "mqttv311", "mqttv5"}) {
        SCOPED_TRACE(v);
        const std::string topic = std::string("cap/") + v;
        testing::ChildProcess pub(killed_after_30s({"mosquitto_pub", "-h", "127.0.0.1", "-p", P, "-V", v, "-q", "2", "-r",
                                                    "-t", topic, "-m", "7", "--will-topic", "cap/will", "--will-payload",
                                                    "gone"}));
        EXPECT_EQ(pub.exit_status(std::chrono::seconds(30)), std::optional<int>(0));
        ++retained;
        ASSERT_TRUE(rt.run(testing::eventually([&] { return broker->retained_count() == retained; })));
        testing::ChildProcess sub(killed_after_30s({"mosquitto_sub", "-h", "127.0.0.1", "-p", P, "-V", v, "-q", "2", "-t",
                                                    "cap/#", "-C", std::to_string(retained), "-k", "5"}),
                                  testing::ChildProcess::Stdio::Piped);
        for (std::size_t i = 0; i < retained; ++i) EXPECT_EQ(sub.read_line(), std::optional<std::string>("7"));
        EXPECT_EQ(sub.exit_status(std::chrono::seconds(30)), std::optional<int>(0));
    }
}


// Edge packets as mqtt-packet (an outside encoder) writes them: a QoS 2 resend with DUP set is
// acknowledged again but published once, a PUBLISH to a wildcard topic and one with QoS 3 end the
// session.
TEST_F(BrokerTest, EdgePacketsWrittenByMqttPacket) {
    if (!testing::have_program("node")) WB_MISSING_PEER("node is not installed");
    start();
    // Loading node and mqtt-packet alone can take tens of seconds on a busy machine: the waits
    // here only guard against a peer that hangs.
    testing::ChildProcess node({"timeout", "-s", "KILL", "150", "node", std::string(WB_PEERS_DIR) + "/edge_packets.js",
                                WB_NODE_DIR, std::to_string(port)},
                               testing::ChildProcess::Stdio::Piped);
    for (const char* line : {"qos2 once", "retained qos 1", "wildcard closed", "qos3 closed"}) {
        EXPECT_EQ(node.read_line(std::chrono::seconds(60)), std::optional<std::string>(line));
    }
    EXPECT_EQ(node.exit_status(std::chrono::seconds(60)), std::optional<int>(0));
    EXPECT_EQ(broker->retained_count(), 1u);
    const auto rows = log->rows();
    EXPECT_EQ(std::ranges::count_if(rows, [](const RequestLogRow& r) { return !r.cells.empty() && r.cells[0] == "Topic"; }), 1);
}


// A client on a blocking socket of its own, run by a thread of the test: it reads and writes at
// its own pace, whatever the broker's threads are doing (as the clients people run do).
struct ThreadClient {
    int fd = -1;
    Bytes rx;

    ~ThreadClient() {
        if (fd >= 0) ::close(fd);
    }
    bool open(std::uint16_t port, const std::string& id) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        timeval limit{10, 0};  // a read that gets nothing for 10 s ends the client
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        Connect c;
        c.client_id = id;
        if (!send(MqttPacket(std::move(c)))) return false;
        auto ack = next();
        return ack && ack->get<Connack>() && ack->get<Connack>()->code == 0;
    }
    bool send_bytes(const Bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool send(const MqttPacket& p) {
        auto b = MqttPacket::encode(p, MqttVersion::V3_1_1);
        return b && send_bytes(*b);
    }
    std::optional<MqttPacket> next() {
        std::array<std::uint8_t, 16384> buf{};
        for (;;) {
            auto d = MqttPacket::decode(rx, MqttVersion::V3_1_1);
            if (d && *d) {
                MqttPacket p = (*d)->packet;
                rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>((*d)->consumed));
                return p;
            }
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) return std::nullopt;
            rx.insert(rx.end(), buf.begin(), buf.begin() + n);
        }
    }
};

// N publishers flood N subscribers of all their topics at QoS 0: a subscriber that keeps reading
// gets every message, in each publisher's order, however far the publishers run ahead, and a
// subscriber that pauses now and then (well below the time after which the broker gives it up)
// only slows the publishers down.
TEST_F(BrokerTest, ReadingSubscribersLoseNothingUnderAFlood) {
    struct Case {
        const char* name;
        int clients;
        int each;
        int pause_every;  // messages a subscriber reads between pauses; 0: never pauses
        std::size_t size;  // payload bytes: large ones fill the socket buffers, so a pause backs up into the broker
    };
    const Case cases[] = {
        {"10 to 10", 10, 4000, 0, 0},
        {"1 to 1, the reader pausing", 1, 40000, 10000, 1000},
        {"10 to 10, the readers pausing", 10, 2000, 5000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        std::vector<std::unique_ptr<ThreadClient>> subs;
        std::vector<std::unique_ptr<ThreadClient>> pubs;
        for (int i = 0; i < c.clients; ++i) {
            subs.push_back(std::make_unique<ThreadClient>());
            ASSERT_TRUE(subs.back()->open(port, fmt::format("s{}", i)));
            ASSERT_TRUE(subs.back()->send(MqttPacket(Subscribe{{{"nn/#", 0}}, 1})));
            auto ack = subs.back()->next();
            ASSERT_TRUE(ack && ack->get<Suback>());
            pubs.push_back(std::make_unique<ThreadClient>());
            ASSERT_TRUE(pubs.back()->open(port, fmt::format("p{}", i)));
        }
        const int total = c.clients * c.each;
        // How many each subscriber got, and whether each publisher's came in its order.
        std::vector<int> got(static_cast<std::size_t>(c.clients), 0);
        std::vector<char> in_order(static_cast<std::size_t>(c.clients), 1);
        std::vector<std::thread> threads;
        for (std::size_t s = 0; s < subs.size(); ++s) {
            threads.emplace_back([&, s] {
                std::vector<int> next_of(static_cast<std::size_t>(c.clients), 0);
                ThreadClient& r = *subs[s];
                while (got[s] < total) {
                    // A reader busy elsewhere for a moment, as a client's application is.
                    if (c.pause_every > 0 && got[s] > 0 && got[s] % c.pause_every == 0) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    }
                    auto p = r.next();
                    if (!p || !p->get<Publish>()) break;
                    const std::string text(p->get<Publish>()->payload.begin(), p->get<Publish>()->payload.end());
                    const auto colon = text.find(':');
                    const auto who = static_cast<std::size_t>(std::stoi(text.substr(0, colon)));
                    const int n = std::stoi(text.substr(colon + 1, text.find(':', colon + 1) - colon - 1));
                    if (n != next_of[who]) in_order[s] = 0;
                    next_of[who] = n + 1;
                    ++got[s];
                }
            });
        }
        // Each publisher writes its messages in batches, as a client with a busy queue does.
        for (std::size_t who = 0; who < pubs.size(); ++who) {
            threads.emplace_back([&, who] {
                ThreadClient& r = *pubs[who];
                Bytes batch;
                for (int n = 0; n < c.each; ++n) {
                    std::string text = fmt::format("{}:{}:", who, n);
                    text.resize(std::max(text.size(), c.size), '.');
                    auto b = MqttPacket::encode(MqttPacket(Publish{fmt::format("nn/{}", who), bytes(text), {}, false, false, 0}),
                                                MqttVersion::V3_1_1);
                    batch.insert(batch.end(), b->begin(), b->end());
                    if (n % 50 == 49 || n == c.each - 1) {
                        if (!r.send_bytes(batch)) return;
                        batch.clear();
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        for (std::size_t i = 0; i < subs.size(); ++i) {
            EXPECT_EQ(got[i], total) << "subscriber " << i;
            EXPECT_TRUE(in_order[i]) << "subscriber " << i;
        }
        EXPECT_EQ(broker->dropped_count(), 0u);
        EXPECT_EQ(std::ranges::count_if(log->rows(), [](const RequestLogRow& r) { return !r.cells.empty() && r.cells[0] == "Error"; }),
                  0);
    }
}

// A subscriber that stops reading costs only itself: once it has taken nothing for a while the
// broker drops what it cannot hold for it, counts it and says so in the request log, and the
// publisher and a subscriber that keeps reading go on.
TEST_F(BrokerTest, ASubscriberThatStopsReadingLosesOnlyItsOwnMessages) {
    start();
    auto [stuck, a1] = connect(client("stuck"));
    ASSERT_EQ(subscribe(stuck, {{"big", 0}}), (Bytes{0}));
    auto [reader, a2] = connect(client("reader"));
    ASSERT_EQ(subscribe(reader, {{"big", 0}, {"end", 0}}), (Bytes{0, 0}));
    auto [pub, a3] = connect(client("pub"));
    // Large payloads fill the stuck client's socket buffers quickly; "end" follows the last.
    const Bytes payload(64 * 1024, 'x');
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    auto publisher = boost::asio::co_spawn(
        rt.io(),
        [](Raw& r, const Bytes& payload, std::atomic<int>& sent, std::atomic<bool>& stop) -> Task<bool> {
            const MqttPacket big(Publish{"big", payload, {}, false, false, 0});
            while (!stop.load()) {
                const bool ok = co_await r.send(big);
                if (!ok) co_return false;
                ++sent;
            }
            const MqttPacket end(Publish{"end", {}, {}, false, false, 0});
            const bool ended = co_await r.send(end);
            co_return ended;
        }(pub, payload, sent, stop),
        boost::asio::use_future);
    auto reading = boost::asio::co_spawn(
        rt.io(),
        [](Raw& r) -> Task<int> {
            int got = 0;
            for (;;) {
                auto p = co_await r.next();
                if (!p || !p->get<Publish>() || p->get<Publish>()->topic == "end") break;
                ++got;
            }
            co_return got;
        }(reader),
        boost::asio::use_future);
    const bool dropped = rt.run(testing::eventually([&] { return broker->dropped_count() > 0; }, std::chrono::seconds(60)));
    stop = true;
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(publisher.get());
    EXPECT_EQ(reading.get(), sent.load());
    EXPECT_TRUE(nothing_pending(pub));
    ASSERT_TRUE(rt.run(testing::eventually([&] {
        const auto rows = log->rows();
        return std::ranges::any_of(rows, [](const RequestLogRow& r) {
            return r.cells.size() == 2 && r.cells[0] == "Error" && r.cells[1].starts_with("lost ");
        });
    })));
}

// A link whose reads hand over one CONNECT and then fail in the way given: a fault thrown out of
// the session, or a read that never ends until the session is cancelled.
class FailingComm final : public Comm {
public:
    FailingComm(Bytes first, bool throws) : first_(std::move(first)), throws_(throws) {}
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        if (!first_.empty()) {
            const std::size_t n = std::min(buf.size(), first_.size());
            std::copy_n(first_.begin(), n, buf.begin());
            first_.erase(first_.begin(), first_.begin() + static_cast<std::ptrdiff_t>(n));
            co_return n;
        }
        if (throws_) throw std::runtime_error("link fault");
        for (;;) co_await never_.wait();
    }
    Task<CommResult<void>> write(std::span<const std::uint8_t>) override { co_return CommResult<void>{}; }
    bool is_connected() const override { return true; }
    void close() override {}

private:
    Bytes first_;
    bool throws_;
    Notify never_;
};

// However a client's session ends, its clean-up runs: the client count and the table of
// connected ids forget it and its will is published.
TEST_F(BrokerTest, ASessionThatFailsMidwayStillCleansUp) {
    start();
    auto [watcher, wack] = connect(client("watcher"));
    ASSERT_EQ(subscribe(watcher, {{"will/#", 0}}), (Bytes{0}));
    for (const bool throws : {true, false}) {
        SCOPED_TRACE(throws ? "thrown" : "cancelled");
        Connect con = client("fails");
        con.will = MqttWill{"will/fails", bytes("gone"), 0, false};
        auto encoded = MqttPacket::encode(MqttPacket(std::move(con)), MqttVersion::V3_1_1);
        ASSERT_TRUE(encoded);
        auto link = std::make_shared<CommPtr>(std::make_unique<FailingComm>(*encoded, throws));
        auto served = TaskHandle::spawn(rt.executor(), [b = broker, link] { return b->serve(std::move(*link), false); });
        if (!throws) {
            // Cancelled once it runs (the throwing one ends by itself as soon as it reads on).
            ASSERT_TRUE(rt.run(testing::eventually([&] { return broker->client_count() == 2; })));
            served.cancel();
        }
        rt.run(served.join());
        auto p = next(watcher);
        ASSERT_TRUE(p && p->get<Publish>());
        EXPECT_EQ(p->get<Publish>()->payload, bytes("gone"));
        EXPECT_EQ(broker->client_count(), 1u);
        EXPECT_EQ(broker->connected_id_count(), 1u);
    }
}

}  // namespace
}  // namespace wb::io::mqtt
