#pragma once
// The MQTT client session: connects to a broker over a client link, subscribes to the
// variables' topic filters, turns the messages that arrive into values and publishes writes.
// Event-driven: poll waits a bounded time for incoming packets; acknowledgements and keep-alive
// pings are handled inside poll and write_values (no task of its own).

#include "wirebench/core/io.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::mqtt {

// Offered every PUBLISH the session receives (topic, payload, retain flag).
using PublishRecorder = std::function<void(std::string_view, std::span<const std::uint8_t>, bool)>;

// The waits of the open (CONNACK, SUBACK) and of each acknowledgement of a write.
inline constexpr std::chrono::milliseconds kMqttReplyWait{10'000};
// All acknowledgement waits of one write_values together: below the engine's cycle deadline.
inline constexpr std::chrono::milliseconds kMqttWriteBudget{20'000};

// The client id a session uses when its Client ID setting is empty: "wirebench-" and a tag of
// the stored connection (the first 8 hex digits of its UUID, else 8 of a hash of its id), so
// that it stays with the connection across reconnects and two connections never share one. The
// host gives a session without a stored connection an id of its own for all its reconnects; no
// connection id at all (a session opened outside the host) gets 8 random hex digits instead.
std::string default_client_id(std::string_view connection_id);

// Opens a session on a connected link (moved in): TLS when the settings ask for it, CONNECT,
// CONNACK, SUBSCRIBE, SUBACK. Errors: the link's own errors; "TLS: {}"; "CONNECT refused,
// reason code 0x.."; "SUBSCRIBE failed, reason code 0x.."; "no reply within 10000 ms" when the
// broker does not answer; a settings error for a password without a user name under 3.1/3.1.1.
Task<SessionResult<std::unique_ptr<IoSession>>> mqtt_open(CommPtr link, IoConfig config,
                                                          PublishRecorder recorder = {});

// ---------------------------------------------------------------------------------------------
// The broker topic scan: one session that subscribes to a filter and records what it hears.

struct SeenTopic {
    std::string topic;
    std::vector<std::uint8_t> payload;
    friend bool operator==(const SeenTopic&, const SeenTopic&) = default;
};

// The newest payload of every topic heard, by topic (byte order). A topic already held takes the
// new payload; a new topic is ignored once kMaxTopics are held or when its payload would take
// the kept bytes past kMaxBytes (a known topic whose new payload would do that keeps the old).
class TopicRecorder {
public:
    static constexpr std::size_t kMaxTopics = 5000;
    static constexpr std::size_t kMaxBytes = 64u * 1024 * 1024;

    void record(std::string_view topic, std::span<const std::uint8_t> payload, bool retain);
    std::vector<SeenTopic> topics() const;
    std::size_t kept_bytes() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> seen_;
    std::size_t bytes_ = 0;
};

// Subscribes to `filter` (trimmed; empty is "#") over a connected link (moved in) with the
// protocol settings (clientId made unique per scan, clean session, no keep-alive) and records
// every message for `listen` after the SUBACK; then sends DISCONNECT and shuts the link down.
// The open (TLS, CONNECT, SUBSCRIBE) is bounded by kMqttBrowseOpenWait. Result: the topics heard
// in topic order, also when the link failed after some were heard; else the failure; else none.
// Errors: "not a valid MQTT topic filter: {}", the open's errors (see mqtt_open), a link failure.
inline constexpr std::chrono::milliseconds kMqttBrowseOpenWait{30'000};
Task<SessionResult<std::vector<SeenTopic>>> browse_topics(CommPtr link, nlohmann::json protocol_settings,
                                                          nlohmann::json transport_settings, CommType kind,
                                                          std::string_view filter, Duration listen);

// The scan's client id: base (trimmed clientId, or a default_client_id without a connection),
// "-br", a tag from the clock's sub-second nanoseconds and the process id, and a process-wide
// scan counter.
std::string browse_client_id(std::string_view client_id_setting);

}  // namespace wb::io::mqtt
