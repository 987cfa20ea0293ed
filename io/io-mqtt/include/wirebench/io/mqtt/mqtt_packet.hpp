#pragma once
// The MQTT control-packet codec for 3.1, 3.1.1 and 5.0: pure functions over byte buffers, shared
// by the client session and the broker side. MQTT 5 property blocks are written empty and
// skipped unread; AUTH (type 15) is not supported and decodes as an unknown packet type.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wb::io::mqtt {

enum class MqttVersion : std::uint8_t { V3_1 = 0, V3_1_1 = 1, V5 = 2 };

using Bytes = std::vector<std::uint8_t>;

struct MqttWill {
    std::string topic;
    Bytes payload;
    std::uint8_t qos = 0;
    bool retain = false;
    friend bool operator==(const MqttWill&, const MqttWill&) = default;
};

struct Connect {
    std::string client_id;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<MqttWill> will;
    std::uint16_t keep_alive = 0;
    bool clean_session = true;
    MqttVersion version = MqttVersion::V3_1_1;
    friend bool operator==(const Connect&, const Connect&) = default;
};
struct Connack {
    bool session_present = false;
    std::uint8_t code = 0;  // return code (3.x) or reason code (5.0)
    // 5.0 only: the id a broker gives a client that connected without one (property 0x12).
    // Written when set; not read back (a decoded CONNACK carries none).
    std::optional<std::string> assigned_client_id = std::nullopt;
    friend bool operator==(const Connack&, const Connack&) = default;
};
struct Subscription {
    std::string filter;
    std::uint8_t qos = 0;
    friend bool operator==(const Subscription&, const Subscription&) = default;
};
struct Subscribe {
    std::vector<Subscription> subscriptions;
    std::uint16_t packet_id = 0;
    friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
struct Suback {
    Bytes return_codes;
    std::uint16_t packet_id = 0;
    friend bool operator==(const Suback&, const Suback&) = default;
};
struct Unsubscribe {
    std::vector<std::string> topics;
    std::uint16_t packet_id = 0;
    friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};
struct Unsuback {
    std::uint16_t packet_id = 0;
    friend bool operator==(const Unsuback&, const Unsuback&) = default;
};
struct Publish {
    std::string topic;
    Bytes payload;
    std::optional<std::uint16_t> packet_id;
    bool dup = false;
    bool retain = false;
    std::uint8_t qos = 0;  // the two flag bits as read: 3 is kept, not refused
    friend bool operator==(const Publish&, const Publish&) = default;
};
struct Puback {
    std::uint16_t packet_id = 0;
    std::uint8_t reason = 0;
    friend bool operator==(const Puback&, const Puback&) = default;
};
struct Pubrec {
    std::uint16_t packet_id = 0;
    std::uint8_t reason = 0;
    friend bool operator==(const Pubrec&, const Pubrec&) = default;
};
struct Pubrel {
    std::uint16_t packet_id = 0;
    friend bool operator==(const Pubrel&, const Pubrel&) = default;
};
struct Pubcomp {
    std::uint16_t packet_id = 0;
    std::uint8_t reason = 0;
    friend bool operator==(const Pubcomp&, const Pubcomp&) = default;
};
struct Pingreq {
    friend bool operator==(const Pingreq&, const Pingreq&) = default;
};
struct Pingresp {
    friend bool operator==(const Pingresp&, const Pingresp&) = default;
};
struct Disconnect {
    std::uint8_t reason = 0;
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

// The codec's error. Texts come only from to_string.
struct MqttError {
    enum class Kind : std::uint8_t {
        MalformedRemainingLength,  // "malformed remaining-length varint"
        Truncated,                 // "truncated packet body"
        InvalidUtf8,               // "invalid UTF-8 string in packet"
        UnknownPacketType,         // "unknown control packet type {code}"
        ConnectRefused,            // "CONNECT refused, reason code 0x{code:02X}"
        SubscribeFailed,           // "SUBSCRIBE failed, reason code 0x{code:02X}"
        Protocol,                  // "protocol error: {text}"
        TextTooLong,               // "text of {size} bytes exceeds the 65535-byte limit of MQTT strings"
        BodyTooLong,               // "packet body of {size} bytes exceeds the MQTT limit of 268435455 bytes"
        PacketTooLarge,            // "packet of {size} bytes exceeds the maximum packet size of {limit} bytes"
    };
    Kind kind = Kind::Protocol;
    std::uint8_t code = 0;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    std::string text;

    static MqttError of(Kind k) { return MqttError{k, 0, 0, 0, {}}; }
    static MqttError unknown_type(std::uint8_t type) { return MqttError{Kind::UnknownPacketType, type, 0, 0, {}}; }
    static MqttError connect_refused(std::uint8_t c) { return MqttError{Kind::ConnectRefused, c, 0, 0, {}}; }
    static MqttError subscribe_failed(std::uint8_t c) { return MqttError{Kind::SubscribeFailed, c, 0, 0, {}}; }
    static MqttError protocol(std::string t) { return MqttError{Kind::Protocol, 0, 0, 0, std::move(t)}; }
    friend bool operator==(const MqttError&, const MqttError&) = default;
};

std::string to_string(const MqttError& e);

// The largest remaining length MQTT can express, and the longest text.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;
inline constexpr std::size_t kMaxTextBytes = 65'535;
// The decoder's default limit on one packet's remaining length.
inline constexpr std::size_t kDefaultMaxPacketSize = 16u * 1024 * 1024;

struct MqttPacket;

// A whole packet taken from the front of the input, and how many bytes it took.
struct Decoded;

// nullopt: the input does not yet hold one whole packet.
using DecodeResult = std::expected<std::optional<Decoded>, MqttError>;

struct MqttPacket {
    using Body = std::variant<Connect, Connack, Subscribe, Suback, Unsubscribe, Unsuback, Publish, Puback, Pubrec,
                              Pubrel, Pubcomp, Pingreq, Pingresp, Disconnect>;
    Body body;

    MqttPacket() : body(Pingreq{}) {}
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, MqttPacket> && std::is_constructible_v<Body, T &&>)
    MqttPacket(T&& alternative) : body(std::forward<T>(alternative)) {}

    template <class T>
    const T* get() const { return std::get_if<T>(&body); }
    // The control packet type, 1 to 14.
    std::uint8_t type() const;

    // The packet's bytes under `version` (a Connect uses its own). Refuses a text longer than
    // 65535 bytes (TextTooLong) and a body longer than 268435455 bytes (BodyTooLong) instead of
    // writing a length that does not say what follows.
    static std::expected<Bytes, MqttError> encode(const MqttPacket& packet, MqttVersion version);
    // The first packet of `bytes`, read under `version` (a Connect under its own level). A
    // remaining length above `max_packet_size` is refused (PacketTooLarge) as soon as the fixed
    // header is in, before the body is waited for. Consumes nothing on error or need-more.
    static DecodeResult decode(std::span<const std::uint8_t> bytes, MqttVersion version,
                               std::size_t max_packet_size = kDefaultMaxPacketSize);

    friend bool operator==(const MqttPacket&, const MqttPacket&) = default;
};

struct Decoded {
    MqttPacket packet;
    std::size_t consumed = 0;
};

// A remaining length read from `start`: the value and the bytes it took.
struct RemainingLength {
    std::size_t value = 0;
    std::size_t size = 0;
};
// nullopt: need more. Fails with MalformedRemainingLength after four continuation bytes.
std::expected<std::optional<RemainingLength>, MqttError> read_remaining_length(std::span<const std::uint8_t> bytes,
                                                                              std::size_t start);

// The packet identifier after `last`: 65535 is followed by 1, 0 is never used.
inline std::uint16_t next_packet_id(std::uint16_t last) { return last == 65535 ? 1 : static_cast<std::uint16_t>(last + 1); }

}  // namespace wb::io::mqtt
