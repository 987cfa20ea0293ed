#pragma once
// The status and statistics of the active connection, as every client sees them.
//
// Both records are written with every key present: floats that are NaN or infinite as null, an
// absent connection id as null, enumerations by name. Keys follow the declaration order below
// when written as text; as JSON values they are ordered by key like every JSON value.

#include "wirebench/core/json/record.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace wb::host {

enum class LinkState : std::uint8_t { Undefined, Connecting, Connected, Idle, Error, Disconnected };

// "Undefined", "Connecting", "Connected", "Idle", "Error", "Disconnected".
std::string_view link_state_name(LinkState state);

struct ConnectionStatus {
    LinkState state = LinkState::Undefined;
    std::string detail;                          // a line that goes with the state
    std::optional<std::string> connection_id;    // JSON "connectionId"; null: none
    friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};

// How a session obtains its values: "Poll" (0), "Datagram" (1), "Event" (2), the session's cycle mode.
enum class DeliveryMode : std::uint8_t { Poll, Datagram, Event };

// A running statistic over durations in milliseconds.
struct KpiArraySnapshot {
    std::uint64_t count = 0;
    double current = 0;
    double min = 0;
    double max = 0;
    double avg = 0;
    double std_dev = 0;  // JSON "stdDev"
    friend bool operator==(const KpiArraySnapshot&, const KpiArraySnapshot&) = default;
};

struct KpiGoodBadSnapshot {
    std::uint64_t good = 0;
    std::uint64_t bad = 0;
    double quality = 0;
    friend bool operator==(const KpiGoodBadSnapshot&, const KpiGoodBadSnapshot&) = default;
};

struct EventStatsSnapshot {
    std::uint64_t messages = 0;
    double burst_avg = 0;           // JSON "burstAvg"
    std::uint64_t keepalives = 0;
    std::uint64_t capped_bursts = 0;  // JSON "cappedBursts"
    std::uint32_t subscriptions = 0;
    friend bool operator==(const EventStatsSnapshot&, const EventStatsSnapshot&) = default;
};

struct ConnectionStats {
    KpiArraySnapshot read_time;      // JSON "readTime"
    KpiArraySnapshot write_time;     // JSON "writeTime"
    KpiGoodBadSnapshot read_quality;   // JSON "readQuality"
    KpiGoodBadSnapshot write_quality;  // JSON "writeQuality"
    std::uint64_t missed_count = 0;  // JSON "missedCount"
    std::uint64_t lost_count = 0;    // JSON "lostCount"
    double loss_rate = 0;            // JSON "lossRate"
    double read_usage = 0;           // JSON "readUsage"
    std::uint64_t poll_period_ms = 0;       // JSON "pollPeriodMs"
    std::uint64_t connected_since_ms = 0;   // JSON "connectedSinceMs"
    DeliveryMode delivery = DeliveryMode::Poll;
    EventStatsSnapshot event;
    std::uint64_t last_message_ms = 0;      // JSON "lastMessageMs"
    friend bool operator==(const ConnectionStats&, const ConnectionStats&) = default;
};

// The value form (router, MCP, LAN share).
nlohmann::json serialize(const ConnectionStatus& status);
nlohmann::json serialize(const ConnectionStats& stats);
// The text form of the `connection-state` event: the same object as compact JSON text.
std::string to_json(const ConnectionStatus& status);

const json::Enum& json_enum(json::Tag<LinkState>);
const json::Enum& json_enum(json::Tag<DeliveryMode>);
const json::Record& json_record(json::Tag<ConnectionStatus>);
const json::Record& json_record(json::Tag<KpiArraySnapshot>);
const json::Record& json_record(json::Tag<KpiGoodBadSnapshot>);
const json::Record& json_record(json::Tag<EventStatsSnapshot>);
const json::Record& json_record(json::Tag<ConnectionStats>);

}  // namespace wb::host
