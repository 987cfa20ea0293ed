// The client session against a broker played by the test over an in-memory link: what the
// session sends, what it answers, what reaches the variables, and every refusal it reports.

#include "wirebench/io/mqtt/mqtt_packet.hpp"
#include "wirebench/io/mqtt/mqtt_session.hpp"
#include "wirebench/io/mqtt/system.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace wb::io::mqtt {
namespace {

using nlohmann::json;
using testing::run_task;

// The broker's end of the link: whole packets in and out.
struct Broker {
    // Set by with_broker before the script starts, since next() and the send methods dereference
    // it without a check.
    CommPtr link;
    MqttVersion version = MqttVersion::V3_1_1;
    // Bytes read from the link but not yet decoded. It may hold part of a packet or several
    // packets, so it must survive from one next() call to the following one.
    Bytes rx;
    // Packets that next() decoded, in arrival order. Tests index into it: with topics configured,
    // 0 is the CONNECT, 1 the SUBSCRIBE and 2 the first packet after them.
    std::vector<MqttPacket> seen;

    // The next packet, or nullopt when the link ended.
    Task<std::optional<MqttPacket>> next() {
        // Decoding comes before reading because one read can bring several packets. Reading first
        // could wait for bytes that never come while a whole packet already sits in rx.
        while (true) {
            auto d = MqttPacket::decode(rx, version);
            if (d && *d) {
                // Drops just the bytes of this packet, so the start of a following one stays in rx
                // for the next call.
                rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>((*d)->consumed));
                seen.push_back((*d)->packet);
                co_return (*d)->packet;
            }
            // A decode error ends the script the same way a closed link does. A success without a
            // packet means rx is still incomplete, and the loop reads more.
            if (!d) co_return std::nullopt;
            std::array<std::uint8_t, 4096> buf{};
            auto n = co_await link->read(buf);
            if (!n || *n == 0) co_return std::nullopt;
            rx.insert(rx.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    }
    Task<void> send(MqttPacket p) {
        auto bytes = MqttPacket::encode(p, version);
        // A packet that cannot be encoded is not sent, and a failed write is not reported here. A
        // test notices either one only through what the session then does or fails to do.
        if (bytes) (void)co_await link->write(*bytes);
    }
    Task<void> send_raw(Bytes b) { (void)co_await link->write(b); }
    // Accepts the CONNECT and, when one comes, the SUBSCRIBE with the given codes.
    Task<void> accept(Bytes suback_codes = {0}) {
        // The first packet is taken without checking its type; tests that care look at seen.at(0)
        // afterwards.
        auto c = co_await next();
        const MqttPacket connack = Connack{false, 0};
        co_await send(connack);
        // Empty codes mean that the session has no topics. Waiting for a SUBSCRIBE would then
        // suspend the script until the link ends.
        if (suback_codes.empty()) co_return;
        auto s = co_await next();
        if (!s || !s->get<Subscribe>()) co_return;
        // The SUBACK repeats the packet id of the SUBSCRIBE, which is how MQTT pairs the two. The
        // codes go out as given, so their number need not match the number of filters.
        const MqttPacket suback = Suback{suback_codes, s->get<Subscribe>()->packet_id};
        co_await send(suback);
    }
};

VariableDef var(std::string name, std::string topic, std::string type = "Int32", std::string path = "") {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    // An empty topic leaves the parameter out instead of storing an empty string, so var("none",
    // "") stands for a variable with no topic at all.
    if (!topic.empty()) v.parameters["Topic"] = std::move(topic);
    if (!path.empty()) v.parameters["Path"] = std::move(path);
    return v;
}

// The default settings are an empty JSON object, not null, so a test names just the settings it is
// about.
IoConfig config(std::vector<VariableDef> vars, json settings = json::object()) {
    IoConfig c;
    c.variables = std::move(vars);
    c.settings = std::move(settings);
    c.comm_type = CommType::TcpClient;
    return c;
}

// Runs the broker script beside the test body on one context.
template <class Body>
void with_broker(MqttVersion version, std::function<Task<void>(Broker&)> script, Body body) {
    auto [client, server] = testing::memory_comm_pair();
    // Script and body share this one object: the script fills seen while the body reads it. Both
    // run on one context, so no lock is needed. The local pointer keeps it alive until run_task
    // returns.
    auto broker = std::make_shared<Broker>();
    broker->link = std::move(server);
    broker->version = version;
    // The lambda below moves this link into the body, so it can run just once.
    CommPtr client_link = std::move(client);
    run_task([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // The script is started beside the body and not awaited, so the two alternate whenever one
        // of them suspends on the link. The closure behind script must outlive the coroutine,
        // because captures are read through it; the by-value parameter provides that while
        // run_task runs.
        boost::asio::co_spawn(ex, script(*broker), boost::asio::detached);
        co_await body(std::move(client_link), *broker);
    });
}

// Returns the first entry with that name, or null. The pointer goes into the given vector and is
// dead once that vector is assigned again, for example by the next poll. Tests dereference it
// directly, so they must ask for configured names.
const ValueUpdate* find(const std::vector<ValueUpdate>& values, std::string_view name) {
    for (const auto& v : values) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

// "wirebench-" and eight lower-case hex digits.
bool is_default_id(std::string_view id) {
    constexpr std::string_view kBase = "wirebench-";
    // The size must be exactly 10 + 8 = 18. With that settled, the substr below has exactly eight
    // characters, so a longer or shorter tag cannot pass.
    if (id.size() != kBase.size() + 8 || !id.starts_with(kBase)) return false;
    return std::ranges::all_of(id.substr(kBase.size()), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(MqttSessionTest, OpensSubscribesOnceAndAnswersEveryQos) {
    std::function<Task<void>(Broker&)> script = [](Broker& b) -> Task<void> {
        // One code is enough for four variables: "a/b" and " a/b " trim to the same filter, "a/b+"
        // is not a valid filter, and the last variable has no topic.
        const Bytes codes{1};
        co_await b.accept(codes);
        const MqttPacket q1 = Publish{"a/b", Bytes{'4', '2'}, 7, false, false, 1};
        co_await b.send(q1);
        auto ack = co_await b.next();
        EXPECT_TRUE(ack && *ack == MqttPacket(Puback{7, 0}));
        // The fourth field is the duplicate flag. A message marked as a duplicate still counts
        // when its packet id has not been seen before, as with 8 here.
        const MqttPacket q2 = Publish{"a/b", Bytes{'4', '3'}, 8, true, false, 2};
        co_await b.send(q2);
        auto rec = co_await b.next();
        EXPECT_TRUE(rec && *rec == MqttPacket(Pubrec{8, 0}));
        // QoS 2 takes a second round: PUBLISH 8, PUBREC 8, PUBREL 8, PUBCOMP 8. The script sends
        // the PUBREL only after it has read the PUBREC.
        const MqttPacket rel = Pubrel{8};
        co_await b.send(rel);
        auto comp = co_await b.next();
        EXPECT_TRUE(comp && *comp == MqttPacket(Pubcomp{8, 0}));
    };
    with_broker(MqttVersion::V3_1_1, script, [](CommPtr link, Broker& b) -> Task<void> {
        // The settings are loose on purpose: qos arrives as text, and a keep-alive of 100000 does
        // not fit the 16-bit CONNECT field, so 65535 is expected below.
        auto cfg = config({var("x", "a/b"), var("y", " a/b "), var("bad", "a/b+"), var("none", "")},
                          json{{"qos", "1"}, {"keepAliveSecs", 100000}});
        auto s = co_await mqtt_system().open_session(std::move(link), std::move(cfg));
        // The plain ASSERT macros of GoogleTest use a return statement, which a coroutine may not
        // contain; bodies that are coroutines need the CO_ variants.
        CO_ASSERT_TRUE(s.has_value());
        IoSession& session = **s;
        EXPECT_EQ(session.cycle_mode(), CycleMode::EventDriven);
        EXPECT_EQ(session.stats().subscriptions, 1u);
        const auto* connect = b.seen.at(0).get<Connect>();
        CO_ASSERT_TRUE(connect != nullptr);
        EXPECT_TRUE(is_default_id(connect->client_id)) << connect->client_id;  // no stored connection: a random tag
        EXPECT_EQ(connect->keep_alive, 65535);
        EXPECT_FALSE(connect->username || connect->password || connect->will);
        // The packet id is 1 because the SUBSCRIBE is the first packet of the session that carries
        // one. Later tests rely on this numbering.
        EXPECT_EQ(b.seen.at(1), MqttPacket(Subscribe{{{"a/b", 1}}, 1}));
        // The first message already shows after its PUBLISH; the QoS 2 one before its PUBREL.
        std::vector<ValueUpdate> values;
        // A poll may return before both messages are in, so this polls until x shows 43, ten times
        // at most. The empty check must come first, or find would return null and be dereferenced.
        for (int i = 0; i < 10 && (values.empty() || find(values, "x")->value != json(43)); ++i) values = co_await session.poll();
        EXPECT_EQ(find(values, "x")->value, json(43));
        EXPECT_EQ(find(values, "y")->value, json(43));
        // A variable with an invalid filter does not fail the open; it stays in the results with a
        // null value.
        EXPECT_EQ(find(values, "bad")->value, json(nullptr));
        // Counts PUBLISH packets, not variable updates: two messages that each reach both x and y
        // give 2, not 4.
        EXPECT_EQ(session.stats().messages, 2u);
        values = co_await session.poll();  // lets the PUBREL be answered
        EXPECT_TRUE(find(values, "x")->ok);
    });
}

TEST(MqttSessionTest, RefusalsFailTheOpen) {
    struct Case {
        const char* name;
        MqttVersion version;
        std::uint8_t connack;
        Bytes suback;
        // The expected text of the open error; empty means that the open must succeed.
        std::string error;
    };
    // The limit depends on the version: 5.0 treats reason codes from 0x80 up as failures, so 0x01
    // passes, while 3.1.1 refuses 0x05 although it is below 0x80. In the last case one failing
    // SUBACK code after a good one is enough to fail the open.
    const std::vector<Case> cases = {
        {"5.0 refuses 0x87", MqttVersion::V5, 0x87, {0}, "CONNECT refused, reason code 0x87"},
        {"5.0 accepts below 0x80", MqttVersion::V5, 0x01, {0}, ""},
        {"3.1.1 refuses 0x05", MqttVersion::V3_1_1, 0x05, {0}, "CONNECT refused, reason code 0x05"},
        {"suback 0x80", MqttVersion::V3_1_1, 0, {0x01, 0x80}, "SUBSCRIBE failed, reason code 0x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case is captured by value, so the script's closure carries its own copy of the codes
        // it sends.
        std::function<Task<void>(Broker&)> script = [c](Broker& b) -> Task<void> {
            (void)co_await b.next();
            const MqttPacket connack = Connack{false, c.connack};
            co_await b.send(connack);
            auto s = co_await b.next();
            // After a refused CONNACK the session gives up without a SUBSCRIBE, so next() finds
            // the link ended and the script stops here.
            if (!s) co_return;
            // The id is fixed at 1, the first one a session hands out, so the script need not look
            // into the SUBSCRIBE.
            const MqttPacket suback = Suback{c.suback, 1};
            co_await b.send(suback);
        };
        with_broker(c.version, script, [&c](CommPtr link, Broker&) -> Task<void> {
            const json settings{{"protocolVersion", c.version == MqttVersion::V5 ? "5.0" : "3.1.1"}};
            IoConfig cfg = config({var("v", "t")}, settings);
            auto s = co_await mqtt_system().open_session(std::move(link), std::move(cfg));
            if (c.error.empty()) {
                EXPECT_TRUE(s.has_value());
            } else {
                CO_ASSERT_FALSE(s.has_value());
                EXPECT_EQ(to_string(s.error()), c.error);
            }
        });
    }
}

TEST(MqttSessionTest, PasswordWithoutUserNameIsASettingsErrorBefore5) {
    auto [client, server] = testing::memory_comm_pair();
    CommPtr link = std::move(client);
    auto s = run_task([&] {
        // The user name is a single blank and counts as none after trimming. No broker plays the
        // other end here: the settings are refused without waiting for an answer.
        return mqtt_system().open_session(std::move(link), config({}, json{{"password", "secret"}, {"username", " "}}));
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(to_string(s.error()), "a password needs a username under MQTT 3.1 and 3.1.1");

    // Under 5.0 it goes out as it is, bit 6 alone.
    std::function<Task<void>(Broker&)> script = [](Broker& b) -> Task<void> {
        const Bytes none;
        co_await b.accept(none);
    };
    with_broker(MqttVersion::V5, script, [](CommPtr link5, Broker& b) -> Task<void> {
        // Three rules in one request: the password is trimmed, the client id keeps its blanks, and
        // "5" selects the same version as "5.0".
        IoConfig cfg = config({}, json{{"password", " secret "}, {"protocolVersion", "5"}, {"clientId", " id "}});
        auto opened = co_await mqtt_system().open_session(std::move(link5), std::move(cfg));
        CO_ASSERT_TRUE(opened.has_value());
        const auto* connect = b.seen.at(0).get<Connect>();
        EXPECT_EQ(connect->password, "secret");
        EXPECT_EQ(connect->username, std::nullopt);
        EXPECT_EQ(connect->client_id, " id ");
        EXPECT_EQ(b.seen.size(), 1u);  // no topics, no SUBSCRIBE
    });
}

// An empty Client ID becomes an id of the connection's own, the same on every reconnect; a
// Client ID the user set goes out exactly as given; the topic scan builds on the same base.
TEST(MqttSessionTest, AnEmptyClientIdBecomesOneOfTheConnectionsOwn) {
    struct Case {
        const char* name;
        std::string connection_id;
        json settings;
        std::string want;  // empty: a default id with a random tag
    };
    // The upper-case start is deliberate: the default id takes the first eight hex digits in lower
    // case, so 9F1C2A7E must come out as 9f1c2a7e.
    const std::string uuid = "9F1C2A7E-0b4d-4c3e-8a61-5d2f0c9e7b13";
    // The hashed case computes its expected value with default_client_id itself, so it proves that
    // the session uses that function, not which digits it yields. The checks after the loop cover
    // its form and stability.
    const std::vector<Case> cases = {
        {"a stored connection's UUID", uuid, json::object(), "wirebench-9f1c2a7e"},
        {"an empty setting counts as none", uuid, json{{"clientId", ""}}, "wirebench-9f1c2a7e"},
        {"an id that is no UUID is hashed", "line-7", json::object(), default_client_id("line-7")},
        {"no stored connection", "", json::object(), ""},
        {"an explicit id stays as given", uuid, json{{"clientId", " plant-1 "}}, " plant-1 "},
        {"an explicit id of the old default too", uuid, json{{"clientId", "wirebench"}}, "wirebench"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::function<Task<void>(Broker&)> script = [](Broker& b) -> Task<void> {
            const Bytes none;
            co_await b.accept(none);
        };
        with_broker(MqttVersion::V3_1_1, script, [&c](CommPtr link, Broker& b) -> Task<void> {
            IoConfig cfg = config({}, c.settings);
            // Set apart from the settings: the connection id matters only when clientId is missing
            // or empty.
            cfg.connection_id = c.connection_id;
            auto opened = co_await mqtt_system().open_session(std::move(link), std::move(cfg));
            CO_ASSERT_TRUE(opened.has_value());
            const auto* connect = b.seen.at(0).get<Connect>();
            CO_ASSERT_TRUE(connect != nullptr);
            if (c.want.empty()) EXPECT_TRUE(is_default_id(connect->client_id)) << connect->client_id;
            else EXPECT_EQ(connect->client_id, c.want);
        });
    }

    // Stable per connection, apart between connections, random without one.
    EXPECT_TRUE(is_default_id(default_client_id("line-7")));
    EXPECT_EQ(default_client_id("line-7"), default_client_id("line-7"));
    EXPECT_NE(default_client_id("line-7"), default_client_id("line-8"));
    EXPECT_NE(default_client_id("7c1d2e3f-aaaa-4bbb-8ccc-000000000001"), default_client_id(uuid));
    // Without a connection id each call draws a new tag, so two calls are expected to differ.
    EXPECT_NE(default_client_id(""), default_client_id(""));

    // The scan: the same base with "-br" and a tag of its own; an explicit id, trimmed, is its base.
    const std::string scan = browse_client_id("");
    // Searching for the first "-br" is unambiguous: a tag may start with b and so form "-b", but r
    // is no hex digit, so the match cannot fall inside the default id.
    EXPECT_TRUE(is_default_id(scan.substr(0, scan.find("-br")))) << scan;
    EXPECT_NE(scan, browse_client_id(""));
    EXPECT_TRUE(browse_client_id(" plant-1 ").starts_with("plant-1-br")) << browse_client_id(" plant-1 ");
}

TEST(MqttSessionTest, WritesPublishAndReportReasons) {
    std::function<Task<void>(Broker&)> script = [](Broker& b) -> Task<void> {
        // Two codes, because v and flag have separate topics and the third variable has none.
        const Bytes codes{0, 0};
        co_await b.accept(codes);
        // ok, then 0x97, then 0x87, each after an ack of a foreign id that must be ignored.
        for (std::uint8_t reason : {std::uint8_t{0}, std::uint8_t{0x97}, std::uint8_t{0x87}}) {
            auto p = co_await b.next();
            if (!p || !p->get<Publish>()) co_return;
            const MqttPacket other = Puback{999, 0};
            co_await b.send(other);
            // Reading the packet id without a check relies on qos 1 in the settings below; a QoS 0
            // PUBLISH carries no id.
            const MqttPacket ack = Puback{*p->get<Publish>()->packet_id, reason};
            co_await b.send(ack);
        }
    };
    with_broker(MqttVersion::V5, script, [](CommPtr link, Broker& b) -> Task<void> {
        auto cfg = config({var("v", "out/v", "Int32"), var("flag", "out/f", "Bool"), var("none", "")},
                          json{{"protocolVersion", "5.0"}, {"qos", 1}, {"retain", true}});
        auto s = co_await mqtt_system().open_session(std::move(link), std::move(cfg));
        CO_ASSERT_TRUE(s.has_value());
        IoSession& session = **s;
        // One good request among three that must be refused locally, each for a different reason.
        // The refusals must not keep v from being published, and they must be reported in request
        // order.
        std::vector<WriteRequest> batch{{"v", 5}, {"nope", 1}, {"none", 1}, {"flag", json::object()}};
        auto r = co_await session.write_values(std::move(batch));
        CO_ASSERT_FALSE(r.has_value());
        const auto& f = r.error().failures()->failures;
        CO_ASSERT_EQ(f.size(), 3u);
        EXPECT_EQ(f[0], WriteFailure({"nope"}, WriteErrorClass::GiveUp, "not a configured variable"));
        EXPECT_EQ(f[1], WriteFailure({"none"}, WriteErrorClass::GiveUp, "no topic to publish to"));
        EXPECT_EQ(f[2], WriteFailure({"flag"}, WriteErrorClass::GiveUp, "cannot encode {} as Bool"));
        // Index 2 follows the CONNECT and the SUBSCRIBE. It being v's PUBLISH also shows that
        // nothing was sent before it for the refused names.
        const auto* pub = b.seen.at(2).get<Publish>();
        CO_ASSERT_TRUE(pub != nullptr);
        // Packet id 2 follows the 1 used by the SUBSCRIBE; retain and QoS 1 come from the
        // settings.
        EXPECT_EQ(*pub, (Publish{"out/v", Bytes{'5'}, 2, false, true, 1}));
        auto values = co_await session.poll();
        // The broker sent no message back, so the 5 comes from the acknowledged write itself.
        EXPECT_EQ(find(values, "v")->value, json(5));

        std::vector<WriteRequest> quota{{"v", 6}};
        auto q = co_await session.write_values(std::move(quota));
        CO_ASSERT_FALSE(q.has_value());
        WriteFailure want({"v"}, WriteErrorClass::Retry, "MQTT reason 0x97: quota exceeded");
        // The code is set apart from the constructor arguments and takes part in the comparison.
        // The local refusals above compare equal without one, since no broker reason stands behind
        // them.
        want.code = 0x97;
        EXPECT_EQ(q.error().failures()->failures.at(0), want);
        std::vector<WriteRequest> denied{{"v", 7}};
        auto d = co_await session.write_values(std::move(denied));
        CO_ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().failures()->failures.at(0).message, "MQTT reason 0x87: not authorized");
        EXPECT_EQ(d.error().failures()->failures.at(0).error_class, WriteErrorClass::GiveUp);
        values = co_await session.poll();
        // Neither 6 nor 7 may show: a write that the broker refused leaves the last accepted value
        // in place.
        EXPECT_EQ(find(values, "v")->value, json(5));
    });
}

TEST(MqttSessionTest, QosTwoWriteWaitsForBothAcknowledgements) {
    std::function<Task<void>(Broker&)> script = [](Broker& b) -> Task<void> {
        const Bytes codes{0, 0};
        co_await b.accept(codes);
        auto p = co_await b.next();
        if (!p || !p->get<Publish>()) co_return;
        const std::uint16_t id = *p->get<Publish>()->packet_id;
        // A message arriving meanwhile is handled inside the wait.
        const MqttPacket in = Publish{"in", Bytes{'9'}, std::nullopt, false, false, 0};
        co_await b.send(in);
        const MqttPacket rec = Pubrec{id, 0};
        co_await b.send(rec);
        auto rel = co_await b.next();
        EXPECT_TRUE(rel && *rel == MqttPacket(Pubrel{id}));
        const MqttPacket comp = Pubcomp{id, 0};
        co_await b.send(comp);
    };
    with_broker(MqttVersion::V3_1_1, script, [](CommPtr link, Broker& b) -> Task<void> {
        // A qos of 5 is out of range and is brought down to 2, as the SUBSCRIBE check below shows.
        IoConfig cfg = config({var("o", "out"), var("i", "in")}, json{{"qos", 5}});
        auto s = co_await mqtt_system().open_session(std::move(link), std::move(cfg));
        CO_ASSERT_TRUE(s.has_value());
        IoSession& session = **s;
        EXPECT_EQ(b.seen.at(1).get<Subscribe>()->subscriptions.at(0).qos, 2);
        std::vector<WriteRequest> w{{"o", 1}};
        auto r = co_await session.write_values(std::move(w));
        EXPECT_TRUE(r.has_value());
        auto values = co_await session.poll();
        EXPECT_EQ(find(values, "i")->value, json(9));
        EXPECT_EQ(find(values, "o")->value, json(1));
    });
}

TEST(MqttSessionTest, WriteOnALostLinkFailsEveryRemainingName) {
    auto [link, script] = testing::scripted_comm();
    // The hook answers by the first byte of each write: 0x10 is a CONNECT and gets a CONNACK with
    // code 0, 0x82 is a SUBSCRIBE and gets a SUBACK for packet id 1. One code suffices because the
    // three variables share topic "t".
    script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        if (bytes[0] == 0x10) s.push(Bytes{0x20, 2, 0, 0});
        if (bytes[0] == 0x82) s.push(Bytes{0x90, 3, 0, 1, 0});
    };
    auto session = run_task([&] { return mqtt_system().open_session(std::move(link), config({var("a", "t"), var("b", "t"), var("c", "t")})); });
    ASSERT_TRUE(session.has_value());
    // Set after the open, because the CONNECT and the SUBSCRIBE have to get through first.
    script->write_error = CommError::io("broken pipe");
    std::vector<WriteRequest> w{{"a", 1}, {"b", 2}, {"c", 3}};
    auto r = run_task([&] { return (*session)->write_values(std::move(w)); });
    ASSERT_FALSE(r.has_value()) ;
    ASSERT_TRUE(r.error().failures()) << to_string(r.error());
    // A link fault ends the batch: the names not yet written join the one whose write broke, in a
    // single failure with one message, instead of three failures.
    EXPECT_EQ(r.error().failures()->failures,
              std::vector<WriteFailure>{WriteFailure({"a", "b", "c"}, WriteErrorClass::LinkFault, "i/o error: broken pipe")});
}

TEST(MqttSessionTest, TopicBeyondTheStringLimitIsRefusedBeforeWriting) {
    auto [link, script] = testing::scripted_comm();
    script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        if (bytes[0] == 0x10) s.push(Bytes{0x20, 2, 0, 0});
    };
    // Not a valid filter, so never subscribed, but still the topic its writes go to.
    const std::string topic = std::string(70000, 'a') + "/#/b";
    auto session = run_task([&] { return mqtt_system().open_session(std::move(link), config({var("long", topic)})); });
    ASSERT_TRUE(session.has_value());
    std::vector<WriteRequest> w{{"long", 1}};
    auto r = run_task([&] { return (*session)->write_values(std::move(w)); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().failures()->failures,
              std::vector<WriteFailure>{WriteFailure({"long"}, WriteErrorClass::GiveUp,
                                                     "text of 70004 bytes exceeds the 65535-byte limit of MQTT strings")});
    // The refusal comes before any I/O, so the link is not left with half a packet.
    EXPECT_EQ(script->writes.size(), 1u);  // the CONNECT alone
}

TEST(MqttSessionTest, PollSkipsUnknownTypesAndFailsOnGarbage) {
    auto [link, script] = testing::scripted_comm();
    script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        if (bytes[0] == 0x10) s.push(Bytes{0x20, 2, 0, 0});
        // One code answers two filters here, and the open still succeeds: the session does not
        // insist on equal numbers.
        if (bytes[0] == 0x82) s.push(Bytes{0x90, 3, 0, 1, 0});
    };
    auto session = run_task([&] { return mqtt_system().open_session(std::move(link), config({var("a", "t"), var("b", "u")})); });
    ASSERT_TRUE(session.has_value());
    // An AUTH packet between two messages in one burst.
    script->push(Bytes{0x30, 4, 0, 1, 't', '1', 0xF0, 2, 0, 0, 0x30, 4, 0, 1, 'u', '2'});
    auto values = run_task([&] { return (*session)->poll(); });
    EXPECT_EQ(find(values, "a")->value, json(1));
    EXPECT_EQ(find(values, "b")->value, json(2));
    // A packet the decoder refuses ends the session: every variable carries the error.
    script->push(Bytes{0x30, 3, 0, 5, 'x'});
    values = run_task([&] { return (*session)->poll(); });
    EXPECT_FALSE((*session)->is_connected());
    for (const auto& v : values) {
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.error, "MQTT decode error: truncated packet body");
        // The earlier values 1 and 2 are gone as well: after the session ends no stale value may
        // pass for a current one.
        EXPECT_EQ(v.value, json(nullptr));
    }
}

TEST(MqttSessionTest, KeepAlivePingsWhenSilent) {
    auto [link, script] = testing::scripted_comm();
    script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        if (bytes[0] == 0x10) s.push(Bytes{0x20, 2, 0, 0});
    };
    auto session = run_task([&] { return mqtt_system().open_session(std::move(link), config({}, json{{"keepAliveSecs", 1}})); });
    ASSERT_TRUE(session.has_value());
    const auto pings = [&] {
        // 0xC0, 0 is a whole PINGREQ, which has no body, so comparing complete writes counts pings
        // and nothing else.
        return std::count_if(script->writes.begin(), script->writes.end(), [](const Bytes& w) { return w == Bytes{0xC0, 0}; });
    };
    // A quiet poll waits no longer than the threshold and then pings.
    for (int i = 0; i < 5 && pings() == 0; ++i) (void)run_task([&] { return (*session)->poll(); });
    EXPECT_GE(pings(), 1);
    EXPECT_GE((*session)->stats().keepalives, 1u);
}

TEST(MqttSessionTest, KeepAlivePingsWhileTheOpenWaits) {
    // A broker slow to accept: it answers the CONNECT only after the session pinged.
    auto [link, script] = testing::scripted_comm();
    script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        // The CONNECT gets no answer. The reply to the ping holds a PINGRESP (0xD0, 0) and then
        // the CONNACK in one burst, so the open must step over the first to find the second.
        if (bytes[0] == 0xC0) s.push(Bytes{0xD0, 0, 0x20, 2, 0, 0});
    };
    auto session = run_task([&] { return mqtt_system().open_session(std::move(link), config({}, json{{"keepAliveSecs", 1}})); });
    ASSERT_TRUE(session.has_value()) << to_string(session.error());
    // Exactly the CONNECT and one ping. This is fatal because the next line reads index 1.
    ASSERT_EQ(script->writes.size(), 2u);
    EXPECT_EQ(script->writes[1], (Bytes{0xC0, 0}));
}

TEST(MqttSessionTest, NoKeepAliveMeansNoPing) {
    auto [link, script] = testing::scripted_comm();
    script->on_write = [](std::span<const std::uint8_t> bytes, testing::CommScript& s) {
        if (bytes[0] == 0x10) s.push(Bytes{0x20, 2, 0, 0});
    };
    // Zero turns the keep-alive off, as in MQTT itself; it must not be read as an interval that is
    // always due.
    auto session = run_task([&] { return mqtt_system().open_session(std::move(link), config({}, json{{"keepAliveSecs", 0}})); });
    ASSERT_TRUE(session.has_value());
    (void)run_task([&] { return (*session)->poll(); });
    (void)run_task([&] { return (*session)->poll(); });
    // The CONNECT is the one write expected: without topics there is no SUBSCRIBE, and two quiet
    // polls must add nothing.
    EXPECT_EQ(script->writes.size(), 1u);
}

TEST(MqttSessionTest, ClosedLinkDuringOpen) {
    auto [link, script] = testing::scripted_comm();
    // Reacts to any write, so the link ends right after the CONNECT. The open must turn the end of
    // input into an error instead of waiting for a CONNACK.
    script->on_write = [](std::span<const std::uint8_t>, testing::CommScript& s) {
        s.connected = false;
        s.push_eof();
    };
    auto session = run_task([&] { return mqtt_system().open_session(std::move(link), config({})); });
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(to_string(session.error()), "MQTT connection closed");
}

}  // namespace
}  // namespace wb::io::mqtt
