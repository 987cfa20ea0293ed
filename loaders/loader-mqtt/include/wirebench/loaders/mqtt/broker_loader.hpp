#pragma once
// The "mqtt-broker" loader: the variables of an MQTT connection from the topics a live broker
// carries, heard in a timed scan of the filter "#".

#include "wirebench/core/loader.hpp"
#include "wirebench/io/mqtt/mqtt_browse.hpp"
#include "wirebench/io/mqtt/mqtt_session.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace wb::loaders::mqtt {

// The broker's address after parsing: a WebSocket URL kept as typed, or host, port and TLS.
struct BrokerUrl {
    std::string url;
    friend bool operator==(const BrokerUrl&, const BrokerUrl&) = default;
};
struct BrokerHostPort {
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
    friend bool operator==(const BrokerHostPort&, const BrokerHostPort&) = default;
};
using BrokerTarget = std::variant<BrokerUrl, BrokerHostPort>;

// The URL itself, or "mqtt://{host}:{port}" ("mqtts://" with TLS).
std::string display_text(const BrokerTarget& target);

// From the `hostname` setting (else the `endpoint` setting), with `tls` and `port` where the
// address leaves them open. Errors: "enter the broker's address", "{}: use mqtt://, mqtts://,
// ws:// or wss:// (or just host:port)", "unclosed [ in {}", "not a port number: {}".
LoaderValue<BrokerTarget> parse_broker_address(const nlohmann::json& settings);

struct HostAndPort {
    std::string host;
    std::optional<std::uint16_t> port;
    friend bool operator==(const HostAndPort&, const HostAndPort&) = default;
};
// "[v6]:port", "host:port", a bare host or a bare IPv6 address.
LoaderValue<HostAndPort> split_host_port(std::string_view text);

// One point of a scan.
struct TopicRow {
    std::string topic;
    std::string path;  // the JSON pointer of a leaf; empty for the whole payload
    std::string sample;
    std::string type_name;
    std::uint32_t size_in_bits = 0;
    friend bool operator==(const TopicRow&, const TopicRow&) = default;
};

// The rows of the topics heard, in topic order and, within a topic, in leaf order.
std::vector<TopicRow> rows_for_topics(const std::vector<io::mqtt::SeenTopic>& topics, io::mqtt::PayloadFormat format);
// "{topic}", then " → {path}" when there is a path, then "   = {sample}" when there is a sample.
std::string point_label(const TopicRow& row);

// The listening time of a scan mode's machine: its listenSecs (unsigned decimal, "+" allowed),
// else 3; at most one day.
std::uint64_t listen_seconds(const VarMachineDto& machine);
inline constexpr std::uint64_t kMaxListenSecs = 86'400;

class MqttBrokerLoader final : public Loader {
public:
    std::string_view id() const override { return "mqtt-broker"; }
    std::string_view group() const override { return "MQTT"; }
    std::string_view label() const override { return "Topics on a broker (live)"; }
    bool accepts_io_system(std::string_view io_type) const override { return io_type == "MQTT"; }
    bool needs_file() const override { return false; }
    bool supports_multi_file() const override { return false; }
    bool needs_host() const override { return true; }
    std::optional<HostPrompt> host_prompt() const override;
    // The connection's transport and protocol settings merged, `hostname` the typed address.
    LoaderResult set_settings(const nlohmann::json& settings) override;
    // The two scan modes ("Quick scan" 3 s, "Long scan" 20 s); never touches the network.
    Task<LoaderValue<std::vector<VarMachineDto>>> get_machines() override;
    // The scan: its own link and session for the listening time; the rows replace the last scan's.
    Task<LoaderValue<std::vector<std::string>>> get_points(VarMachineDto machine) override;
    // Variables of the chosen point labels of the latest scan, and metadata that points the
    // connection at the scanned broker.
    Task<LoaderValue<LoadVariablesResult>> get_variables(VarMachineDto machine, std::vector<std::string> points) override;

private:
    nlohmann::json settings() const;

    mutable std::mutex settings_mutex_;
    nlohmann::json settings_;
    std::mutex rows_mutex_;
    std::map<std::string, TopicRow> rows_;
};

}  // namespace wb::loaders::mqtt
