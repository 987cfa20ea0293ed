#pragma once
// The MQTT client session: connects to a broker over a client link, subscribes to the
// variables' topic filters, turns the messages that arrive into values and publishes writes.
// Event-driven: poll waits a bounded time for incoming packets; acknowledgements and keep-alive
// pings are handled inside poll and write_values (no task of its own).

#include "wirebench/core/io.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace wb::io::mqtt {

// Offered every PUBLISH the session receives (topic, payload, retain flag).
using PublishRecorder = std::function<void(std::string_view, std::span<const std::uint8_t>, bool)>;

// The waits of the open (CONNACK, SUBACK) and of each acknowledgement of a write.
inline constexpr std::chrono::milliseconds kMqttReplyWait{10'000};
// All acknowledgement waits of one write_values together: below the engine's cycle deadline.
inline constexpr std::chrono::milliseconds kMqttWriteBudget{20'000};

// Opens a session on a connected link (moved in): TLS when the settings ask for it, CONNECT,
// CONNACK, SUBSCRIBE, SUBACK. Errors: the link's own errors; "TLS: {}"; "CONNECT refused,
// reason code 0x.."; "SUBSCRIBE failed, reason code 0x.."; "no reply within 10000 ms" when the
// broker does not answer; a settings error for a password without a user name under 3.1/3.1.1.
Task<SessionResult<std::unique_ptr<IoSession>>> mqtt_open(CommPtr link, IoConfig config,
                                                          PublishRecorder recorder = {});

}  // namespace wb::io::mqtt
