/*
 * Gives connection state and statistics their JSON form and supplies the display name of a link
 * state. One name table serves both link_state_name and the LinkState enum description, so the
 * text shown and the text serialized cannot drift apart. The record tables are built once on first
 * use, and the functions at the end pass status or statistics to the JSON layer, either as a JSON
 * value or as text.
 */
#include "wirebench/host/records/status.hpp"

namespace wb::host {

namespace {
// Indexed by the numeric value of LinkState, so the order must follow the enumerators: value 0
// gives "Undefined" and value 5 gives "Disconnected".
constexpr std::string_view kLinkStateNames[] = {"Undefined", "Connecting", "Connected",
                                                "Idle",      "Error",      "Disconnected"};
}  // namespace

// The bounds check covers values cast from outside the enum: 6 is past the six names and yields an
// empty view, and a negative value would wrap to a huge index and do the same. The returned view
// points at a string literal, so callers may keep it.
std::string_view link_state_name(LinkState state) {
    auto i = static_cast<std::size_t>(state);
    return i < std::size(kLinkStateNames) ? kLinkStateNames[i] : std::string_view{};
}

// Built from the shared array rather than a second list of literals, so a name added there reaches
// this description as well. Copying the views is enough because the characters they refer to have
// static storage.
const json::Enum& json_enum(json::Tag<LinkState>) {
    static const json::Enum e(std::vector<std::string_view>(std::begin(kLinkStateNames), std::end(kLinkStateNames)));
    return e;
}

const json::Enum& json_enum(json::Tag<DeliveryMode>) {
    static const json::Enum e{"Poll", "Datagram", "Event"};
    return e;
}

// Only connection_id is defaulted; state and detail are registered as required.
const json::Record& json_record(json::Tag<ConnectionStatus>) {
    static const json::Record r("ConnectionStatus", {
        json::required<&ConnectionStatus::state>("state"),
        json::required<&ConnectionStatus::detail>("detail"),
        json::defaulted<&ConnectionStatus::connection_id>("connectionId"),
    });
    return r;
}

const json::Record& json_record(json::Tag<KpiArraySnapshot>) {
    static const json::Record r("KpiArraySnapshot", {
        json::required<&KpiArraySnapshot::count>("count"),
        json::required<&KpiArraySnapshot::current>("current"),
        json::required<&KpiArraySnapshot::min>("min"),
        json::required<&KpiArraySnapshot::max>("max"),
        json::required<&KpiArraySnapshot::avg>("avg"),
        json::required<&KpiArraySnapshot::std_dev>("stdDev"),
    });
    return r;
}

const json::Record& json_record(json::Tag<KpiGoodBadSnapshot>) {
    static const json::Record r("KpiGoodBadSnapshot", {
        json::required<&KpiGoodBadSnapshot::good>("good"),
        json::required<&KpiGoodBadSnapshot::bad>("bad"),
        json::required<&KpiGoodBadSnapshot::quality>("quality"),
    });
    return r;
}

const json::Record& json_record(json::Tag<EventStatsSnapshot>) {
    static const json::Record r("EventStatsSnapshot", {
        json::required<&EventStatsSnapshot::messages>("messages"),
        json::required<&EventStatsSnapshot::burst_avg>("burstAvg"),
        json::required<&EventStatsSnapshot::keepalives>("keepalives"),
        json::required<&EventStatsSnapshot::capped_bursts>("cappedBursts"),
        json::required<&EventStatsSnapshot::subscriptions>("subscriptions"),
    });
    return r;
}

// All thirteen keys are required, so a member added here as required also becomes part of what a
// reader of this record expects.
const json::Record& json_record(json::Tag<ConnectionStats>) {
    static const json::Record r("ConnectionStats", {
        json::required<&ConnectionStats::read_time>("readTime"),
        json::required<&ConnectionStats::write_time>("writeTime"),
        json::required<&ConnectionStats::read_quality>("readQuality"),
        json::required<&ConnectionStats::write_quality>("writeQuality"),
        json::required<&ConnectionStats::missed_count>("missedCount"),
        json::required<&ConnectionStats::lost_count>("lostCount"),
        json::required<&ConnectionStats::loss_rate>("lossRate"),
        json::required<&ConnectionStats::read_usage>("readUsage"),
        json::required<&ConnectionStats::poll_period_ms>("pollPeriodMs"),
        json::required<&ConnectionStats::connected_since_ms>("connectedSinceMs"),
        json::required<&ConnectionStats::delivery>("delivery"),
        json::required<&ConnectionStats::event>("event"),
        json::required<&ConnectionStats::last_message_ms>("lastMessageMs"),
    });
    return r;
}

nlohmann::json serialize(const ConnectionStatus& status) { return json::to_value(status); }
nlohmann::json serialize(const ConnectionStats& stats) { return json::to_value(stats); }
// Returns JSON text, whereas the serialize overloads return a nlohmann::json value that can still
// be placed inside a larger document.
std::string to_json(const ConnectionStatus& status) { return json::to_text(status); }

}  // namespace wb::host
