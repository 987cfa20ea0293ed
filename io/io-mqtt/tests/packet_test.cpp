// The packet codec as byte tables: fixed header, every packet kind under the three versions,
// the refusals of over-long texts and bodies, and the decoder's size limit.

#include "wirebench/io/mqtt/mqtt_packet.hpp"

#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

#include <string>
#include <vector>

namespace wb::io::mqtt {
namespace {

using V = MqttVersion;

// Takes ints so that computed values, such as the length in str(), can stand in the braces without
// a narrowing error. Each value is cut to its low eight bits.
Bytes b(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
    return out;
}
// Takes the first part by value and appends to that copy, so calls can be nested to build a packet
// piece by piece.
Bytes cat(Bytes a, const Bytes& tail) {
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}
// An MQTT string is a two-byte big-endian length followed by the text: "MQTT" becomes 0, 4, 'M',
// 'Q', 'T', 'T'. The high byte is fixed at 0, so use it only for texts of up to 255 bytes.
Bytes str(const std::string& s) { return cat(b({0, static_cast<int>(s.size())}), Bytes(s.begin(), s.end())); }

// A refused encoding is recorded as a failure and yields empty bytes, so the caller's loop goes on
// to its remaining cases.
Bytes enc(const MqttPacket& p, V v) {
    auto r = MqttPacket::encode(p, v);
    EXPECT_TRUE(r.has_value()) << (r ? "" : to_string(r.error()));
    return r ? *r : Bytes{};
}

// `version` is the argument given to encode. It is separate from the version inside a Connect, and
// the table sets the two apart on purpose.
struct EncodeCase {
    const char* name;
    MqttPacket packet;
    V version;
    Bytes bytes;
};

// Leaves clean_session at its default, which is why the plain CONNECT rows expect the flag byte
// 0x02.
Connect connect_with(V v) {
    Connect c;
    c.client_id = "c";
    c.keep_alive = 30;
    c.version = v;
    return c;
}

TEST(MqttPacketTest, EncodesEveryKindAsTheTableSays) {
    Connect full = connect_with(V::V3_1_1);
    full.username = "u";
    full.password = "p";
    // Together with both credentials this gives the flag byte 0xEE: user name 0x80, password 0x40,
    // will retain 0x20, will QoS 1 as 0x08, will 0x04 and clean session 0x02.
    full.will = MqttWill{"w", b({0xAA}), 1, true};
    Connect full5 = full;
    // The same content under 5.0 grows from 25 to 27 bytes: one zero for the empty connection
    // properties and one for the empty will properties.
    full5.version = V::V5;
    Connect pass_only = connect_with(V::V3_1_1);
    pass_only.password = "p";
    // Carries id 9 although QoS 0 has no id field; the expected bytes show it left out.
    Publish q0{"t", b({1, 2}), 9, false, false, 0};
    // A missing id at QoS 1 is written as 0, 0 and not refused. The first byte 0x3B is 0x30 for
    // PUBLISH plus 0x08 for duplicate, 0x02 for QoS 1 and 0x01 for retain.
    Publish q1_no_id{"t", b({}), std::nullopt, true, true, 1};
    Publish q2{"t", b({7}), 5, false, false, 2};
    // The CONNECT rows pass a version that differs from the packet's own: the encoder follows the
    // packet's field, so a 3.1 Connect encoded with V5 still starts with MQIsdp and level 3. The
    // other kinds follow the argument, which decides whether properties and reason codes appear.
    // Lengths can be checked by hand: for 3.1.1, 6 bytes of name, 4 of level, flags and
    // keep-alive, and 3 of client id make 13. In the subscribe row a requested QoS of 6 is written
    // as 2.
    const std::vector<EncodeCase> cases = {
        {"connect 3.1", connect_with(V::V3_1), V::V5,
         cat(cat(b({0x10, 15}), str("MQIsdp")), cat(b({3, 0x02, 0, 30}), str("c")))},
        {"connect 3.1.1", connect_with(V::V3_1_1), V::V5,
         cat(cat(b({0x10, 13}), str("MQTT")), cat(b({4, 0x02, 0, 30}), str("c")))},
        {"connect 5.0 has empty props", connect_with(V::V5), V::V3_1,
         cat(cat(b({0x10, 14}), str("MQTT")), cat(b({5, 0x02, 0, 30, 0}), str("c")))},
        {"connect will and credentials", full, V::V3_1_1,
         cat(cat(cat(b({0x10, 25}), str("MQTT")), cat(b({4, 0xEE, 0, 30}), str("c"))),
             cat(cat(str("w"), b({0, 1, 0xAA})), cat(str("u"), str("p"))))},
        {"connect 5.0 will props", full5, V::V3_1_1,
         cat(cat(cat(b({0x10, 27}), str("MQTT")), cat(b({5, 0xEE, 0, 30, 0}), str("c"))),
             cat(cat(b({0}), cat(str("w"), b({0, 1, 0xAA}))), cat(str("u"), str("p"))))},
        {"password alone sets bit 6 only", pass_only, V::V3_1_1,
         cat(cat(b({0x10, 16}), str("MQTT")), cat(cat(b({4, 0x42, 0, 30}), str("c")), str("p")))},
        {"connack 3.1.1", Connack{true, 5}, V::V3_1_1, b({0x20, 2, 1, 5})},
        {"connack 5.0", Connack{false, 0x87}, V::V5, b({0x20, 3, 0, 0x87, 0})},
        {"connack 5.0 assigned client id", Connack{false, 0, "ab"}, V::V5, b({0x20, 8, 0, 0, 5, 0x12, 0, 2, 'a', 'b'})},
        {"connack 3.1.1 has no assigned id", Connack{false, 0, "ab"}, V::V3_1_1, b({0x20, 2, 0, 0})},
        {"publish qos 0 drops the id", q0, V::V3_1_1, cat(b({0x30, 5}), cat(str("t"), b({1, 2})))},
        {"publish qos 1 without id", q1_no_id, V::V3_1_1, cat(b({0x3B, 5}), cat(str("t"), b({0, 0})))},
        {"publish qos 2 under 5.0", q2, V::V5, cat(b({0x34, 7}), cat(str("t"), b({0, 5, 0, 7})))},
        {"puback reason dropped in 3.1.1", Puback{3, 0x87}, V::V3_1_1, b({0x40, 2, 0, 3})},
        {"puback reason kept in 5.0", Puback{3, 0x87}, V::V5, b({0x40, 3, 0, 3, 0x87})},
        {"puback reason 0 not written", Puback{3, 0}, V::V5, b({0x40, 2, 0, 3})},
        {"pubrec", Pubrec{4, 0x10}, V::V5, b({0x50, 3, 0, 4, 0x10})},
        {"pubrel", Pubrel{4}, V::V5, b({0x62, 2, 0, 4})},
        {"pubcomp", Pubcomp{4, 0x92}, V::V5, b({0x70, 3, 0, 4, 0x92})},
        {"subscribe", Subscribe{{{"a/#", 1}, {"b", 6}}, 10}, V::V3_1_1,
         cat(b({0x82, 12, 0, 10}), cat(cat(str("a/#"), b({1})), cat(str("b"), b({2}))))},
        {"subscribe 5.0", Subscribe{{{"a", 2}}, 1}, V::V5, cat(b({0x82, 7, 0, 1, 0}), cat(str("a"), b({2})))},
        {"suback", Suback{b({0, 1, 0x80}), 10}, V::V3_1_1, b({0x90, 5, 0, 10, 0, 1, 0x80})},
        {"suback 5.0", Suback{b({2}), 10}, V::V5, b({0x90, 4, 0, 10, 0, 2})},
        {"unsubscribe", Unsubscribe{{"a", "b"}, 2}, V::V3_1_1, cat(b({0xA2, 8, 0, 2}), cat(str("a"), str("b")))},
        {"unsuback 3.1.1", Unsuback{2}, V::V3_1_1, b({0xB0, 2, 0, 2})},
        {"unsuback 5.0 one reason", Unsuback{2}, V::V5, b({0xB0, 4, 0, 2, 0, 0})},
        {"pingreq", Pingreq{}, V::V3_1_1, b({0xC0, 0})},
        {"pingresp", Pingresp{}, V::V3_1_1, b({0xD0, 0})},
        {"disconnect", Disconnect{0x8E}, V::V3_1_1, b({0xE0, 0})},
        {"disconnect 5.0 reason", Disconnect{0x8E}, V::V5, b({0xE0, 1, 0x8E})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(enc(c.packet, c.version), c.bytes);
    }
}

// The values are chosen to survive all three versions. Reason codes in the acknowledgements and in
// Disconnect are 0, because the 3.x encodings drop them and a nonzero one would not come back.
TEST(MqttPacketTest, WhatIsWrittenReadsBackUnderEveryVersion) {
    Connect full = connect_with(V::V3_1);
    full.username = "user";
    full.password = "pass";
    full.clean_session = false;
    full.will = MqttWill{"will/t", b({1, 2, 3}), 2, false};
    // The 300-byte payload pushes the remaining length past 127, so it needs two bytes: under
    // 3.1.1 the body is 2 + 3 + 2 + 300 = 307, written as 0xB3 0x02. The id is the largest that
    // fits.
    Publish big{"a/b", Bytes(300, 0x55), 65535, true, true, 2};
    const std::vector<MqttPacket> packets = {
        full, Connack{true, 0}, Subscribe{{{"x/+", 2}}, 77}, Suback{b({0, 1, 2}), 77}, Unsubscribe{{"x"}, 5},
        Unsuback{5}, big, Puback{1, 0}, Pubrec{2, 0}, Pubrel{3}, Pubcomp{4, 0}, Pingreq{}, Pingresp{}, Disconnect{0},
    };
    for (V v : {V::V3_1, V::V3_1_1, V::V5}) {
        // Copied on purpose, since the next line changes the packet for the current round.
        for (MqttPacket p : packets) {
            // A Connect is encoded by its own version, not by the argument, so without this each
            // round would write a 3.1 CONNECT.
            if (auto* c = std::get_if<Connect>(&p.body)) c->version = v;
            SCOPED_TRACE(::testing::Message() << "type " << int(p.type()) << " version " << int(v));
            const Bytes bytes = enc(p, v);
            auto d = MqttPacket::decode(bytes, v);
            // decode has two layers: the outer result holds an error, and the inner optional is
            // empty while more bytes are needed. Both must be filled before the packet is read.
            ASSERT_TRUE(d.has_value() && d->has_value());
            EXPECT_EQ((*d)->packet, p);
            EXPECT_EQ((*d)->consumed, bytes.size());
        }
    }
}

// One row of decoder input with its expected outcome. `consumed` counts the fixed header as well,
// and is compared only in rows that expect a packet.
struct DecodeCase {
    const char* name;
    Bytes bytes;
    V version;
    // Exactly one of: a packet, an error, or need-more (neither).
    std::optional<MqttPacket> packet;
    // When set, it takes precedence over `packet` in the checking loop.
    std::optional<MqttError> error;
    std::size_t consumed = 0;
};

TEST(MqttPacketTest, DecodesTheEdgeCases) {
    const auto err = [](MqttError::Kind k) { return MqttError::of(k); };
    Bytes level4 = cat(cat(b({0x10, 13}), str("MQTT")), cat(b({4, 0x02, 0, 10}), str("c")));
    // The version stays at its default. Its row decodes a level 4 packet with V5 as the argument
    // and still expects this value, so the level byte in the packet decides.
    Connect c4;
    c4.client_id = "c";
    c4.keep_alive = 10;
    // Neither the name nor level 7 is known to MQTT. The decoder is expected to accept it all the
    // same and leave the judgement to its caller. The flag byte 0 is why `cx` has clean_session
    // off.
    Bytes xyz = cat(cat(b({0x10, 12}), str("XYZ")), cat(b({7, 0x00, 0, 0}), str("c")));
    Connect cx;
    cx.client_id = "c";
    cx.clean_session = false;
    // Flag 0x40 announces a password, and its single byte 0xFF can never occur in UTF-8.
    Bytes bad_pass = cat(cat(b({0x10, 16}), str("MQTT")), cat(cat(b({4, 0x40, 0, 0}), str("c")), b({0, 1, 0xFF})));
    // The largest remaining length four bytes can express, with no body behind it.
    Bytes max_len = b({0x30, 0xFF, 0xFF, 0xFF, 0x7F});
    // Several rows pin down when a verdict falls. Three continuation bytes may still be completed,
    // while a fourth is malformed, since the field has at most four bytes. An unknown type is
    // reported only once its body is complete: 0xF0, 2, 0 lacks one byte and waits. The decoder is
    // also lenient: QoS 3 is passed on as 3, leftover body bytes are skipped, and a trailing 0xC0
    // after a PINGREQ stays unconsumed for the next call.
    const std::vector<DecodeCase> cases = {
        {"pingreq", b({0xC0, 0x00, 0xC0}), V::V3_1_1, Pingreq{}, std::nullopt, 2},
        {"one byte is need more", b({0xC0}), V::V3_1_1, std::nullopt, std::nullopt},
        {"three continuation bytes need more", b({0x30, 0xFF, 0xFF}), V::V3_1_1, std::nullopt, std::nullopt},
        {"four continuation bytes", b({0x30, 0xFF, 0xFF, 0xFF, 0xFF}), V::V3_1_1, std::nullopt,
         err(MqttError::Kind::MalformedRemainingLength)},
        {"AUTH once whole", b({0xF0, 0}), V::V5, std::nullopt, MqttError::unknown_type(15)},
        {"AUTH not yet whole", b({0xF0, 2, 0}), V::V5, std::nullopt, std::nullopt},
        {"type 0", b({0x00, 0}), V::V3_1_1, std::nullopt, MqttError::unknown_type(0)},
        {"publish qos 3 keeps 3", cat(b({0x36, 5}), cat(str("t"), b({0, 9}))), V::V3_1_1,
         Publish{"t", {}, 9, false, false, 3}, std::nullopt, 7},
        {"puback two bytes", b({0x40, 2, 0, 1}), V::V3_1_1, Puback{1, 0}, std::nullopt, 4},
        {"puback three bytes 3.1.1", b({0x40, 3, 0, 1, 0x97}), V::V3_1_1, Puback{1, 0x97}, std::nullopt, 5},
        {"puback with props", b({0x40, 5, 0, 1, 0x10, 1, 0x1F}), V::V5, Puback{1, 0x10}, std::nullopt, 7},
        {"level 4 under 5.0", level4, V::V5, c4, std::nullopt, level4.size()},
        {"unknown protocol read as 3.1.1", xyz, V::V3_1_1, cx, std::nullopt, xyz.size()},
        {"password not UTF-8", bad_pass, V::V3_1_1, std::nullopt, err(MqttError::Kind::InvalidUtf8)},
        {"topic runs past the body", b({0x30, 3, 0, 5, 'a'}), V::V3_1_1, std::nullopt, err(MqttError::Kind::Truncated)},
        {"props run past the body", cat(b({0x30, 4}), cat(str("t"), b({5}))), V::V5, std::nullopt,
         err(MqttError::Kind::Truncated)},
        {"connack 5.0 without props", b({0x20, 2, 0, 0}), V::V5, Connack{false, 0}, std::nullopt, 4},
        {"suback 5.0 skips props", b({0x90, 6, 0, 3, 1, 0x1F, 0, 0x80}), V::V5, Suback{b({0, 0x80}), 3}, std::nullopt, 8},
        {"empty subscribe accepted", b({0x82, 2, 0, 1}), V::V3_1_1, Subscribe{{}, 1}, std::nullopt, 4},
        {"unsuback 5.0 ignores codes", b({0xB0, 5, 0, 7, 0, 0, 0x11}), V::V5, Unsuback{7}, std::nullopt, 7},
        {"disconnect reason", b({0xE0, 1, 0x8E}), V::V3_1_1, Disconnect{0x8E}, std::nullopt, 3},
        {"leftover body bytes ignored", b({0x62, 4, 0, 9, 1, 2}), V::V3_1_1, Pubrel{9}, std::nullopt, 6},
        {"largest remaining length waits for the body", max_len, V::V3_1_1, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is raised to the protocol maximum because the default of 16777216 bytes would
        // turn the largest-length row into PacketTooLarge instead of a wait for more.
        auto d = MqttPacket::decode(c.bytes, c.version, kMaxRemainingLength);
        if (c.error) {
            ASSERT_FALSE(d.has_value());
            EXPECT_EQ(d.error(), *c.error);
        } else if (c.packet) {
            ASSERT_TRUE(d.has_value() && d->has_value()) << (d ? "need more" : to_string(d.error()));
            EXPECT_EQ((*d)->packet, *c.packet);
            EXPECT_EQ((*d)->consumed, c.consumed);
        } else {
            ASSERT_TRUE(d.has_value()) << to_string(d.error());
            EXPECT_FALSE(d->has_value());
        }
    }
}

TEST(MqttPacketTest, RemainingLengthLimits) {
    auto four = read_remaining_length(b({0xFF, 0xFF, 0xFF, 0x7F}), 0);
    ASSERT_TRUE(four && *four);
    // Each byte carries seven bits, lowest group first: 127 + 127·128 + 127·16384 + 127·2097152 =
    // 268435455.
    EXPECT_EQ((*four)->value, 268'435'455u);
    EXPECT_EQ((*four)->size, 4u);
    // A remaining length above the decoder's limit is refused before the body is waited for.
    auto big = MqttPacket::decode(b({0x30, 0x81, 0x80, 0x80, 0x08}), V::V3_1_1);
    // The bytes give 1 + 8·2097152 = 16777217, one above the default limit. Only the header is
    // passed in, so the refusal cannot depend on the body.
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().kind, MqttError::Kind::PacketTooLarge);
    EXPECT_EQ(to_string(big.error()), "packet of 16777217 bytes exceeds the maximum packet size of 16777216 bytes");
    // Exactly 16777216, so the limit itself is allowed: the result is no error, just a wait for
    // the body.
    auto at_limit = MqttPacket::decode(b({0x30, 0x80, 0x80, 0x80, 0x08}), V::V3_1_1);
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_FALSE(at_limit->has_value());
}

TEST(MqttPacketTest, RefusesWhatCannotBeWritten) {
    // One byte more than a two-byte length can express. The 65535-byte topic below is the other
    // side of that boundary and must pass.
    Publish long_topic{std::string(65536, 'a'), {}, std::nullopt, false, false, 0};
    auto r = MqttPacket::encode(long_topic, V::V3_1_1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), "text of 65536 bytes exceeds the 65535-byte limit of MQTT strings");
    Publish just_fits{std::string(65535, 'a'), {}, std::nullopt, false, false, 0};
    EXPECT_TRUE(MqttPacket::encode(just_fits, V::V3_1_1).has_value());
    Connect c = connect_with(V::V3_1_1);
    // A will payload has a two-byte length like a text, so 70000 bytes end in the same TextTooLong
    // error, unlike a PUBLISH payload, which has no length field of its own.
    c.will = MqttWill{"w", Bytes(70000, 1), 0, false};
    EXPECT_EQ(MqttPacket::encode(c, V::V3_1_1).error().kind, MqttError::Kind::TextTooLong);
    // The payload alone fills the limit, and the topic adds 2 + 1 bytes, hence 268435458 in the
    // message. The test needs about 256 MiB of memory for it.
    Publish huge{"t", Bytes(kMaxRemainingLength, 0), std::nullopt, false, false, 0};
    auto h = MqttPacket::encode(huge, V::V3_1_1);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(to_string(h.error()), "packet body of 268435458 bytes exceeds the MQTT limit of 268435455 bytes");
}

TEST(MqttPacketTest, ErrorTextsAndPacketIds) {
    EXPECT_EQ(to_string(MqttError::of(MqttError::Kind::MalformedRemainingLength)), "malformed remaining-length varint");
    EXPECT_EQ(to_string(MqttError::of(MqttError::Kind::Truncated)), "truncated packet body");
    EXPECT_EQ(to_string(MqttError::of(MqttError::Kind::InvalidUtf8)), "invalid UTF-8 string in packet");
    // Packet types are printed in decimal, while reason codes below are printed as two hexadecimal
    // digits.
    EXPECT_EQ(to_string(MqttError::unknown_type(15)), "unknown control packet type 15");
    EXPECT_EQ(to_string(MqttError::connect_refused(5)), "CONNECT refused, reason code 0x05");
    EXPECT_EQ(to_string(MqttError::subscribe_failed(0x80)), "SUBSCRIBE failed, reason code 0x80");
    EXPECT_EQ(to_string(MqttError::protocol("x")), "protocol error: x");
    // MQTT does not allow packet id 0, so the sequence starts at 1 and wraps from 65535 straight
    // back to 1.
    EXPECT_EQ(next_packet_id(0), 1);
    EXPECT_EQ(next_packet_id(65534), 65535);
    EXPECT_EQ(next_packet_id(65535), 1);
}

// The packets of the mqtt-packet cross-check (testenv/node/mqtt_packet_check.js holds the same
// table as mqtt-packet objects), by name, for a protocol level 3, 4 or 5.
std::map<std::string, MqttPacket> peer_table(int level) {
    // Nonzero reason codes in the acknowledgements and in Disconnect appear only at level 5,
    // because the 3.x forms have no room for them and the comparison after decoding would fail.
    // Connack carries a code in each version, so only its value changes.
    const bool v5 = level == 5;
    Connect c;
    c.client_id = "cid";
    c.username = "user";
    c.password = "pass";
    c.will = MqttWill{"w/t", Bytes{'b', 'y', 'e'}, 1, true};
    c.keep_alive = 30;
    c.version = level == 3 ? V::V3_1 : level == 4 ? V::V3_1_1 : V::V5;
    const std::string json_text = R"({"x":1})";
    return {
        {"connect", c},
        {"connack", Connack{true, static_cast<std::uint8_t>(v5 ? 0x87 : 5)}},
        {"publish0", Publish{"a/b", Bytes{'h', 'e', 'l', 'l', 'o'}, std::nullopt, false, false, 0}},
        {"publish1", Publish{"a/b", Bytes(json_text.begin(), json_text.end()), 10, false, true, 1}},
        {"publish2", Publish{"s/t", Bytes{0, 1, 2}, 11, true, false, 2}},
        {"puback", Puback{10, static_cast<std::uint8_t>(v5 ? 0x87 : 0)}},
        {"pubrec", Pubrec{11, static_cast<std::uint8_t>(v5 ? 0x10 : 0)}},
        {"pubrel", Pubrel{11}},
        {"pubcomp", Pubcomp{11, static_cast<std::uint8_t>(v5 ? 0x92 : 0)}},
        {"subscribe", Subscribe{{{"a/+", 1}, {"b/#", 2}}, 12}},
        {"suback", Suback{Bytes{1, 2, 0x80}, 12}},
        {"unsubscribe", Unsubscribe{{"a/+", "b/#"}, 13}},
        {"unsuback", Unsuback{13}},
        {"pingreq", Pingreq{}},
        {"pingresp", Pingresp{}},
        {"disconnect", Disconnect{static_cast<std::uint8_t>(v5 ? 0x8E : 0)}},
    };
}

// Any level other than 3 or 4 is taken as 5.0; callers pass only 3, 4 and 5.
V version_of(int level) { return level == 3 ? V::V3_1 : level == 4 ? V::V3_1_1 : V::V5; }

// Writes the high half of each byte first, in lower case: 0x3B becomes "3b".
std::string to_hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto x : bytes) {
        out += kDigits[x >> 4];
        out += kDigits[x & 15];
    }
    return out;
}

// Reads two digits at a time. A single digit left at the end is dropped, and a pair that does not
// start like a number makes std::stoi throw.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(MqttPacketTest, CrossCheckWithMqttPacket) {
    const std::string script = std::string(WB_NODE_DIR) + "/mqtt_packet_check.js";
    if (!testing::have_program("node")) WB_MISSING_PEER("node is not installed");
    // node alone is not enough: the package the script relies on is looked for here, so its
    // absence is reported as a missing peer and not as a codec failure.
    if (!std::filesystem::exists(std::string(WB_NODE_DIR) + "/node_modules/mqtt-packet")) {
        WB_MISSING_PEER("mqtt-packet is not installed in testenv/node (scripts/deps)");
    }
    // What mqtt-packet writes, we read.
    testing::ChildProcess gen({"node", script, "gen"}, testing::ChildProcess::Stdio::Piped);
    int read_back = 0;
    // The loop ends at the "end" line or when no further line comes. A script that breaks off
    // early is therefore noticed only by the count after the loop.
    while (auto line = gen.read_line()) {
        if (*line == "end") break;
        const auto entry = nlohmann::json::parse(*line);
        const int level = entry["version"];
        const std::string name = entry["name"];
        SCOPED_TRACE(name + " " + std::to_string(level));
        const Bytes bytes = from_hex(entry["hex"]);
        auto d = MqttPacket::decode(bytes, version_of(level));
        ASSERT_TRUE(d.has_value() && d->has_value());
        // at() throws for a name the table lacks, so an entry added only on the script's side
        // fails the test instead of being skipped.
        EXPECT_EQ((*d)->packet, peer_table(level).at(name));
        EXPECT_EQ((*d)->consumed, bytes.size());
        ++read_back;
    }
    // Sixteen packets under three versions. Adding a packet to the table changes this number and
    // the one at the end of the test.
    EXPECT_EQ(read_back, 48);

    // What we write, mqtt-packet reads.
    testing::TempDir dir;
    std::string lines;
    for (int level : {3, 4, 5}) {
        for (const auto& [name, packet] : peer_table(level)) {
            // One JSON object per line, with the bytes as hex text. The name and level travel
            // along so the script can find its own copy of the packet to compare with.
            lines += nlohmann::json{{"name", name}, {"version", level}, {"hex", to_hex(enc(packet, version_of(level)))}}.dump() + "\n";
        }
    }
    // The file is complete before the script starts, since the script receives its path as an
    // argument.
    const auto file = dir.write("ours.jsonl", lines);
    testing::ChildProcess parse({"node", script, "parse", file.string()}, testing::ChildProcess::Stdio::Piped);
    int checked = 0;
    while (auto line = parse.read_line()) {
        if (*line == "end") break;
        // The whole reply line is printed on failure, as it is the only account of what the other
        // side made of the packet.
        EXPECT_TRUE(line->starts_with("ok ")) << *line;
        ++checked;
    }
    // Without the count, a script that printed nothing would pass, because the check inside the
    // loop would never run.
    EXPECT_EQ(checked, 48);
}

}  // namespace
}  // namespace wb::io::mqtt
