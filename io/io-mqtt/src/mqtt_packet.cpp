/*
 * Converts MQTT control packets to bytes and back for protocol versions 3.1, 3.1.1 and 5. Encoding
 * visits the packet's variant: the visitor fills a body buffer and notes the first header byte,
 * then encode checks the size limits and puts that byte and the length in front. Decoding accepts
 * a buffer that may stop in mid-packet: it measures the header, returns an empty optional until
 * the whole packet is there, then parses the body through a bounds-checked cursor. No state
 * survives a call, so the caller must drop the consumed bytes itself.
 */
#include "wirebench/io/mqtt/mqtt_packet.hpp"

#include "wirebench/core/utf8.hpp"

#include <fmt/format.h>

#include <string_view>

namespace wb::io::mqtt {

std::string to_string(const MqttError& e) {
    using K = MqttError::Kind;
    switch (e.kind) {
        case K::MalformedRemainingLength: return "malformed remaining-length varint";
        case K::Truncated: return "truncated packet body";
        case K::InvalidUtf8: return "invalid UTF-8 string in packet";
        case K::UnknownPacketType: return fmt::format("unknown control packet type {}", e.code);
        case K::ConnectRefused: return fmt::format("CONNECT refused, reason code 0x{:02X}", e.code);
        case K::SubscribeFailed: return fmt::format("SUBSCRIBE failed, reason code 0x{:02X}", e.code);
        case K::Protocol: return fmt::format("protocol error: {}", e.text);
        case K::TextTooLong:
            return fmt::format("text of {} bytes exceeds the 65535-byte limit of MQTT strings", e.size);
        case K::BodyTooLong:
            return fmt::format("packet body of {} bytes exceeds the MQTT limit of 268435455 bytes", e.size);
        case K::PacketTooLarge:
            return fmt::format("packet of {} bytes exceeds the maximum packet size of {} bytes", e.size, e.limit);
    }
    return "protocol error: unknown";
}

std::uint8_t MqttPacket::type() const {
    // Indexed by the variant's position, so the table must keep the order of body's alternatives:
    // index 2 gives type 8, index 6 gives type 3. Reordering or inserting an alternative without
    // changing the table reports wrong types.
    static constexpr std::uint8_t kTypes[] = {1, 2, 8, 9, 10, 11, 3, 4, 5, 6, 7, 12, 13, 14};
    return kTypes[body.index()];
}

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

class BodyWriter {
public:
    explicit BodyWriter(MqttVersion v) : v5_(v == MqttVersion::V5) {}

    void u8(std::uint8_t b) { out.push_back(b); }
    void u16(std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    void text(std::string_view s) { counted(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())); }
    void counted(std::span<const std::uint8_t> b) {
        // Remembers the first oversized field and carries on writing. The 16-bit prefix below
        // would wrap (65536 bytes would be announced as 0), so encode must look at too_long before
        // it uses the buffer.
        if (b.size() > kMaxTextBytes && !too_long) too_long = b.size();
        u16(static_cast<std::uint16_t>(b.size()));
        raw(b);
    }
    void raw(std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
    // An empty property section is a single zero length byte under version 5; the older versions
    // have no such section and get nothing.
    void props() {
        if (v5_) u8(0);
    }
    bool v5() const { return v5_; }

    Bytes out;
    std::optional<std::size_t> too_long;

private:
    bool v5_;
};

// Writes seven bits per byte, lowest group first, with the top bit set while more follow: 321 is 2
// * 128 + 65 and becomes 0xC1 0x02. The loop tests at its end so that 0 still yields one byte.
void write_varint(Bytes& out, std::size_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(b);
    } while (v);
}

// Visitor with one overload per packet type. Each sets `first`, with the type in the high four
// bits and the flags in the low four, and appends only the body to w; encode adds the length once
// the body's size is known.
struct Encoder {
    BodyWriter& w;
    std::uint8_t first = 0;

    void operator()(const Connect& c) {
        first = 0x10;
        static constexpr std::string_view kNames[] = {"MQIsdp", "MQTT", "MQTT"};
        static constexpr std::uint8_t kLevels[] = {3, 4, 5};
        // The version's numeric value picks both the protocol name and the level, so the
        // enumerators must stay in the order 3.1, 3.1.1, 5.
        const auto vi = static_cast<std::size_t>(c.version);
        w.text(kNames[vi]);
        w.u8(kLevels[vi]);
        std::uint8_t flags = c.clean_session ? 0x02 : 0;
        // The flags announce which optional fields follow the client id, so they must agree with
        // the conditions further down. A clean session with a retained QoS 1 will and a user name
        // gives 0x02 | 0x04 | 0x08 | 0x20 | 0x80 = 0xAE.
        if (c.will) {
            flags |= 0x04 | static_cast<std::uint8_t>((c.will->qos & 3) << 3);
            if (c.will->retain) flags |= 0x20;
        }
        if (c.username) flags |= 0x80;
        if (c.password) flags |= 0x40;
        w.u8(flags);
        w.u16(c.keep_alive);
        w.props();
        w.text(c.client_id);
        if (c.will) {
            w.props();
            w.text(c.will->topic);
            w.counted(c.will->payload);
        }
        if (c.username) w.text(*c.username);
        if (c.password) w.text(*c.password);
    }
    void operator()(const Connack& c) {
        first = 0x20;
        w.u8(c.session_present ? 1 : 0);
        w.u8(c.code);
        if (c.assigned_client_id && w.v5()) {
            // The section's length goes in front of it, so the property is built in a writer of
            // its own and measured first. A three-character id takes 1 + 2 + 3 = 6 bytes.
            BodyWriter props(MqttVersion::V5);
            props.u8(0x12);
            props.text(*c.assigned_client_id);
            write_varint(w.out, props.out.size());
            w.raw(props.out);
        } else {
            w.props();
        }
    }
    void operator()(const Publish& p) {
        // DUP is bit 3, QoS bits 1 and 2, RETAIN bit 0: a retained QoS 1 message starts with 0x30
        // | 0x02 | 0x01 = 0x33.
        first = static_cast<std::uint8_t>(0x30 | (p.dup ? 0x08 : 0) | ((p.qos & 3) << 1) | (p.retain ? 1 : 0));
        w.text(p.topic);
        if ((p.qos & 3) != 0) w.u16(p.packet_id.value_or(0));
        w.props();
        w.raw(p.payload);
    }
    // Shared body of the acknowledgements. A reason of 0 is left out even under version 5, since a
    // missing reason means success; read_body fills in the same 0.
    void ack(std::uint8_t f, std::uint16_t id, std::uint8_t reason) {
        first = f;
        w.u16(id);
        if (w.v5() && reason != 0) w.u8(reason);
    }
    void operator()(const Puback& p) { ack(0x40, p.packet_id, p.reason); }
    void operator()(const Pubrec& p) { ack(0x50, p.packet_id, p.reason); }
    // The low bits 0010 in 0x62, and likewise in 0x82 and 0xA2 below, are fixed by the protocol; a
    // receiver treats other values as malformed.
    void operator()(const Pubrel& p) { ack(0x62, p.packet_id, 0); }
    void operator()(const Pubcomp& p) { ack(0x70, p.packet_id, p.reason); }
    void operator()(const Subscribe& s) {
        first = 0x82;
        w.u16(s.packet_id);
        w.props();
        for (const auto& sub : s.subscriptions) {
            w.text(sub.filter);
            w.u8(sub.qos & 3);
        }
    }
    void operator()(const Suback& s) {
        first = 0x90;
        w.u16(s.packet_id);
        w.props();
        w.raw(s.return_codes);
    }
    void operator()(const Unsubscribe& u) {
        first = 0xA2;
        w.u16(u.packet_id);
        w.props();
        for (const auto& t : u.topics) w.text(t);
    }
    void operator()(const Unsuback& u) {
        first = 0xB0;
        w.u16(u.packet_id);
        if (w.v5()) {
            w.props();
            w.u8(0);
        }
    }
    void operator()(const Pingreq&) { first = 0xC0; }
    void operator()(const Pingresp&) { first = 0xD0; }
    void operator()(const Disconnect& d) {
        first = 0xE0;
        if (w.v5() && d.reason != 0) w.u8(d.reason);
    }
};

// ---------------------------------------------------------------------------------------------
// Reading

class BodyReader {
public:
    // Keeps a view, not a copy, so the packet bytes must outlive the reader. Each read checks the
    // bytes left before it moves pos_, which keeps pos_ within the body and the subtraction in
    // remaining() from wrapping.
    explicit BodyReader(std::span<const std::uint8_t> body) : b_(body) {}

    std::size_t remaining() const { return b_.size() - pos_; }
    bool at_end() const { return pos_ >= b_.size(); }

    std::expected<std::uint8_t, MqttError> u8() {
        if (remaining() < 1) return std::unexpected(MqttError::of(MqttError::Kind::Truncated));
        return b_[pos_++];
    }
    std::expected<std::uint16_t, MqttError> u16() {
        if (remaining() < 2) return std::unexpected(MqttError::of(MqttError::Kind::Truncated));
        const auto v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    // Returns a view into the packet's bytes behind a two-byte length. A caller that keeps the
    // data must copy it, as text() does.
    std::expected<std::span<const std::uint8_t>, MqttError> counted() {
        auto n = u16();
        if (!n) return std::unexpected(n.error());
        if (remaining() < *n) return std::unexpected(MqttError::of(MqttError::Kind::Truncated));
        auto out = b_.subspan(pos_, *n);
        pos_ += *n;
        return out;
    }
    std::expected<std::string, MqttError> text() {
        auto raw = counted();
        if (!raw) return std::unexpected(raw.error());
        std::string s(raw->begin(), raw->end());
        if (!is_valid_utf8(s)) return std::unexpected(MqttError::of(MqttError::Kind::InvalidUtf8));
        return s;
    }
    std::expected<void, MqttError> skip_props() {
        // A varint cut off here is an error, unlike in decode, where it only means that more bytes
        // are to come: the body is already complete when this reader sees it.
        auto len = read_remaining_length(b_, pos_);
        if (!len) return std::unexpected(len.error());
        if (!*len) return std::unexpected(MqttError::of(MqttError::Kind::Truncated));
        pos_ += (*len)->size;
        if (remaining() < (*len)->value) return std::unexpected(MqttError::of(MqttError::Kind::Truncated));
        pos_ += (*len)->value;
        return {};
    }
    Bytes rest() {
        Bytes out(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.end());
        pos_ = b_.size();
        return out;
    }

private:
    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

// Declares `var` in the surrounding scope for use as *var, and returns from the enclosing function
// on error. It expands to two statements, so it cannot be the unbraced body of an `if`;
// MQTT_TRY_VOID can.
#define MQTT_TRY(var, expr)                                   \
    auto var = (expr);                                        \
    if (!var) return std::unexpected(std::move(var.error()))
#define MQTT_TRY_VOID(expr)                                     \
    do {                                                        \
        auto r_ = (expr);                                       \
        if (!r_) return std::unexpected(std::move(r_.error())); \
    } while (0)

using BodyResult = std::expected<MqttPacket, MqttError>;

// Takes the version from the packet's own level byte, not from the caller of decode, because a
// CONNECT is what announces it. Levels other than 3 and 5 are read as 3.1.1. The protocol name is
// read only to get past it.
BodyResult read_connect(BodyReader& r) {
    MQTT_TRY(name, r.counted());
    MQTT_TRY(level, r.u8());
    MQTT_TRY(flags, r.u8());
    MQTT_TRY(keep, r.u16());
    Connect c;
    c.version = *level == 5 ? MqttVersion::V5 : *level == 3 ? MqttVersion::V3_1 : MqttVersion::V3_1_1;
    c.keep_alive = *keep;
    c.clean_session = (*flags & 0x02) != 0;
    const bool v5 = c.version == MqttVersion::V5;
    if (v5) MQTT_TRY_VOID(r.skip_props());
    MQTT_TRY(id, r.text());
    c.client_id = std::move(*id);
    if (*flags & 0x04) {
        if (v5) MQTT_TRY_VOID(r.skip_props());
        MQTT_TRY(topic, r.text());
        MQTT_TRY(payload, r.counted());
        c.will = MqttWill{std::move(*topic), Bytes(payload->begin(), payload->end()),
                          static_cast<std::uint8_t>((*flags >> 3) & 3), (*flags & 0x20) != 0};
    }
    if (*flags & 0x80) {
        MQTT_TRY(user, r.text());
        c.username = std::move(*user);
    }
    if (*flags & 0x40) {
        MQTT_TRY(pass, r.text());
        c.password = std::move(*pass);
    }
    return c;
}

BodyResult read_body(std::uint8_t first, BodyReader& r, MqttVersion version) {
    const bool v5 = version == MqttVersion::V5;
    const std::uint8_t type = first >> 4;
    // decode has already turned away types 0 and 15, the two values without a case here.
    switch (type) {
        case 1: return read_connect(r);
        case 2: {
            MQTT_TRY(flags, r.u8());
            MQTT_TRY(code, r.u8());
            // The section may be missing at the end of the body. Its contents are stepped over, so
            // a decoded Connack has no assigned client id even when the broker sent one.
            if (v5 && !r.at_end()) MQTT_TRY_VOID(r.skip_props());
            return Connack{(*flags & 1) != 0, *code, std::nullopt};
        }
        case 3: {
            Publish p;
            MQTT_TRY(topic, r.text());
            p.topic = std::move(*topic);
            p.qos = (first >> 1) & 3;
            p.dup = (first & 0x08) != 0;
            p.retain = (first & 0x01) != 0;
            // QoS 0 messages carry no id; reading one anyway would swallow the first two bytes of
            // the payload.
            if (p.qos != 0) {
                MQTT_TRY(id, r.u16());
                p.packet_id = *id;
            }
            if (v5) MQTT_TRY_VOID(r.skip_props());
            // The payload has no length of its own: it is whatever remains, which is why the
            // reader must be cut to exactly this packet's body.
            p.payload = r.rest();
            return p;
        }
        case 4:
        case 5:
        case 7: {
            MQTT_TRY(id, r.u16());
            // The dereference relies on the at_end() test, which leaves at least one byte for
            // u8(). Version 5 properties after the reason stay unread.
            const std::uint8_t reason = r.at_end() ? 0 : *r.u8();
            if (type == 4) return Puback{*id, reason};
            if (type == 5) return Pubrec{*id, reason};
            return Pubcomp{*id, reason};
        }
        case 6: {
            MQTT_TRY(id, r.u16());
            return Pubrel{*id};
        }
        case 8: {
            Subscribe s;
            MQTT_TRY(id, r.u16());
            s.packet_id = *id;
            if (v5) MQTT_TRY_VOID(r.skip_props());
            // The packet holds no entry count; entries run until the body ends, and one cut short
            // fails the whole packet.
            while (!r.at_end()) {
                MQTT_TRY(filter, r.text());
                MQTT_TRY(options, r.u8());
                s.subscriptions.push_back({std::move(*filter), static_cast<std::uint8_t>(*options & 3)});
            }
            return s;
        }
        case 9: {
            Suback s;
            MQTT_TRY(id, r.u16());
            s.packet_id = *id;
            if (v5) MQTT_TRY_VOID(r.skip_props());
            s.return_codes = r.rest();
            return s;
        }
        case 10: {
            Unsubscribe u;
            MQTT_TRY(id, r.u16());
            u.packet_id = *id;
            if (v5) MQTT_TRY_VOID(r.skip_props());
            while (!r.at_end()) {
                MQTT_TRY(topic, r.text());
                u.topics.push_back(std::move(*topic));
            }
            return u;
        }
        case 11: {
            MQTT_TRY(id, r.u16());
            return Unsuback{*id};
        }
        case 12: return Pingreq{};
        case 13: return Pingresp{};
        case 14: return Disconnect{r.at_end() ? std::uint8_t{0} : *r.u8()};
        default: return std::unexpected(MqttError::unknown_type(type));
    }
}

}  // namespace

// Three outcomes: a value with its size, an empty optional when the bytes stop before the last
// length byte, or an error when a fourth byte still announces another. 0xC1 0x02 gives 65 + (2 <<
// 7) = 321 with size 2.
std::expected<std::optional<RemainingLength>, MqttError> read_remaining_length(std::span<const std::uint8_t> bytes,
                                                                              std::size_t start) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (start + i >= bytes.size()) return std::nullopt;
        const std::uint8_t b = bytes[start + i];
        value |= static_cast<std::size_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return RemainingLength{value, i + 1};
    }
    return std::unexpected(MqttError::of(MqttError::Kind::MalformedRemainingLength));
}

std::expected<Bytes, MqttError> MqttPacket::encode(const MqttPacket& packet, MqttVersion version) {
    const Connect* connect = packet.get<Connect>();
    // A CONNECT is written in the version it names itself; the argument counts for other packets.
    BodyWriter w(connect ? connect->version : version);
    Encoder enc{w};
    std::visit(enc, packet.body);
    if (w.too_long) {
        MqttError e = MqttError::of(MqttError::Kind::TextTooLong);
        e.size = *w.too_long;
        return std::unexpected(std::move(e));
    }
    // Four groups of seven bits end at 268435455; a larger body would make write_varint emit a
    // fifth length byte, which no reader accepts.
    if (w.out.size() > kMaxRemainingLength) {
        MqttError e = MqttError::of(MqttError::Kind::BodyTooLong);
        e.size = w.out.size();
        return std::unexpected(std::move(e));
    }
    Bytes out;
    // One byte for the type and flags and at most four for the length.
    out.reserve(w.out.size() + 5);
    out.push_back(enc.first);
    write_varint(out, w.out.size());
    out.insert(out.end(), w.out.begin(), w.out.end());
    return out;
}

// An empty optional asks for more bytes, and an error means these bytes cannot be used. On success
// `consumed` covers header and body, so the next packet starts right after it.
DecodeResult MqttPacket::decode(std::span<const std::uint8_t> bytes, MqttVersion version,
                                std::size_t max_packet_size) {
    if (bytes.size() < 2) return std::nullopt;
    auto len = read_remaining_length(bytes, 1);
    if (!len) return std::unexpected(len.error());
    if (!*len) return std::nullopt;
    const std::size_t body_len = (*len)->value;
    // Tested on the announced length, before the body has arrived, so an oversized packet is
    // refused without being buffered first.
    if (body_len > max_packet_size) {
        MqttError e = MqttError::of(MqttError::Kind::PacketTooLarge);
        e.size = body_len;
        e.limit = max_packet_size;
        return std::unexpected(std::move(e));
    }
    const std::size_t total = 1 + (*len)->size + body_len;
    if (bytes.size() < total) return std::nullopt;
    const std::uint8_t type = bytes[0] >> 4;
    // Placed after the completeness test on purpose: when this error is returned the whole packet
    // is present, and the caller can step over it.
    if (type == 0 || type == 15) return std::unexpected(MqttError::unknown_type(type));
    BodyReader r(bytes.subspan(1 + (*len)->size, body_len));
    auto packet = read_body(bytes[0], r, version);
    if (!packet) return std::unexpected(std::move(packet.error()));
    return Decoded{std::move(*packet), total};
}

}  // namespace wb::io::mqtt
