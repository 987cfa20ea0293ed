/*
 * Finds MQTT variables by listening to a live broker. get_machines offers the scan modes, and the
 * chosen machine carries its listening time to get_points, which connects, browses "#" and turns
 * the messages into rows. Those rows are stored under the labels shown to the user, and
 * get_variables looks the chosen labels up again, so it yields variables only after a successful
 * scan on the same loader. Each of these calls parses the address from a fresh copy of the
 * settings. Settings and rows have a mutex each.
 */
#include "wirebench/loaders/mqtt/broker_loader.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/ws.hpp"
#include "wirebench/core/ascii.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/json/read.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/io/mqtt/mqtt_browse.hpp"
#include "wirebench/io/mqtt/system.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

namespace wb::loaders::mqtt {

namespace {

using io::mqtt::PayloadFormat;
using io::mqtt::SeenTopic;

struct ScanMode {
    std::string_view name;
    std::uint64_t seconds;
};
// The seconds travel to get_points as text in the machine's listenSecs parameter, not through this
// table.
constexpr std::array<ScanMode, 2> kScanModes{{{"Quick scan", 3}, {"Long scan", 20}}};
constexpr std::uint64_t kDefaultListenSecs = 3;
constexpr std::size_t kBinarySampleBytes = 16;

// Settings that are no object, a missing key, a value that is not a string and blank text all give
// "", so callers have one case to check.
std::string text_setting(const nlohmann::json& s, const char* key) {
    if (!s.is_object()) return {};
    auto it = s.find(key);
    if (it == s.end() || !it->is_string()) return {};
    return io::mqtt::trimmed_text(it->get<std::string>()).value_or("");
}

// Used to compare schemes. The length does not change, so offsets found in the lower-case copy
// also hold in the original.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_lower_ascii(c);
    return out;
}

// An unsigned decimal number, "+" allowed in front, nothing around it.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // After one "+" no second sign may follow: "+5" is 5, while "++5" and "+-5" are refused.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Overflow and trailing characters count as failures, so "12 s" is not read as 12.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Shared by the scan and the metadata, so the connection is set up with the subprotocol rule the
// scan used.
std::string subprotocol_of(const nlohmann::json& s) {
    std::string p = text_setting(s, "subprotocol");
    return p.empty() ? std::string("mqtt") : p;
}

// Prefers the transport's own error when the session error holds one.
std::string session_error_text(const SessionError& e) { return e.comm() ? to_string(*e.comm()) : to_string(e); }

// Two-digit bytes with spaces between: 01 and AB give "01 AB". An 18-byte payload shows its first
// 16 bytes and an ellipsis; an empty one gives "", which point_label leaves out.
std::string hex_sample(std::span<const std::uint8_t> payload) {
    std::string out;
    const std::size_t n = std::min(payload.size(), kBinarySampleBytes);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += fmt::format("{:02X}", payload[i]);
    }
    if (payload.size() > kBinarySampleBytes) out += " \u2026";
    return out;
}

// The bytes are made valid UTF-8 first, because the sample becomes part of a label. The size stays
// 0 here; rows_for_topics sets it from the guessed type.
TopicRow text_row(const std::string& topic, std::span<const std::uint8_t> payload) {
    const std::string text =
        io::mqtt::trimmed_text(to_valid_utf8(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())))
            .value_or("");
    TopicRow row;
    row.topic = topic;
    row.type_name = io::mqtt::guess_type_name(text);
    row.sample = io::mqtt::payload_preview(text);
    return row;
}

// The name a variable gets from a topic and a JSON pointer.
std::string variable_name(const TopicRow& row) {
    // Topic levels and pointer steps become one dotted name: topic "plant/line1" with path
    // "/temp/value" gives "plant.line1.temp.value". Empty pieces, such as the one before a leading
    // "/", are dropped.
    std::vector<std::string> pieces;
    auto add = [&](std::string_view text) {
        std::size_t start = 0;
        for (;;) {
            // Splitting comes before unescaping, so a "/" that was written as "~1" stays inside
            // its piece: "/a~1b" gives the single piece "a/b".
            const std::size_t slash = text.find('/', start);
            std::string piece(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
            std::string unescaped;
            // "~1" must be replaced before "~0", as JSON Pointer requires. "~01" passes this loop
            // unchanged and becomes "~1" in the next one; in the reverse order it would end up as
            // "/".
            for (std::size_t i = 0; i < piece.size(); ++i) {
                if (piece[i] == '~' && i + 1 < piece.size() && piece[i + 1] == '1') {
                    unescaped += '/';
                    ++i;
                } else {
                    unescaped += piece[i];
                }
            }
            std::string name;
            for (std::size_t i = 0; i < unescaped.size(); ++i) {
                if (unescaped[i] == '~' && i + 1 < unescaped.size() && unescaped[i + 1] == '0') {
                    name += '~';
                    ++i;
                } else {
                    name += unescaped[i];
                }
            }
            if (!name.empty()) pieces.push_back(std::move(name));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    };
    add(row.topic);
    add(row.path);
    // A topic made of slashes alone, such as "/", leaves no piece, yet a variable needs a name.
    if (pieces.empty()) return "topic";
    std::string out = pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) out += "." + pieces[i];
    return out;
}

}  // namespace

std::string display_text(const BrokerTarget& target) {
    if (const auto* url = std::get_if<BrokerUrl>(&target)) return url->url;
    const auto& hp = std::get<BrokerHostPort>(target);
    return fmt::format("{}://{}:{}", hp.tls ? "mqtts" : "mqtt", hp.host, hp.port);
}

LoaderValue<HostAndPort> split_host_port(std::string_view text) {
    HostAndPort out;
    std::string_view port_text;
    // Tells "broker:" from "broker": the first has an empty port and is an error, the second has
    // none and leaves the choice to the caller.
    bool has_port = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::unexpected(fmt::format("unclosed [ in {}", text));
        // The brackets are not part of the host: "[::1]:1883" gives "::1" and 1883.
        out.host = std::string(text.substr(1, close - 1));
        if (close + 1 < text.size() && text[close + 1] == ':') {
            port_text = text.substr(close + 2);
            has_port = true;
        }
    } else {
        const std::size_t colon = text.rfind(':');
        // More than one colon without brackets means a bare IPv6 address, so "fe80::1" is a host
        // as a whole and its last group is not taken for a port.
        if (colon == std::string_view::npos || text.substr(0, colon).find(':') != std::string_view::npos) {
            out.host = std::string(text);
        } else {
            out.host = std::string(text.substr(0, colon));
            port_text = text.substr(colon + 1);
            has_port = true;
        }
    }
    if (has_port) {
        auto port = parse_unsigned(port_text);
        if (!port || *port > 0xFFFF) return std::unexpected(fmt::format("not a port number: {}", port_text));
        out.port = static_cast<std::uint16_t>(*port);
    }
    return out;
}

LoaderValue<BrokerTarget> parse_broker_address(const nlohmann::json& settings) {
    const std::string a = text_setting(settings, "hostname");
    // Only for recognising the scheme; the host or URL is taken from the text as typed.
    const std::string lower = lower_ascii(a);
    if (lower.starts_with("ws://") || lower.starts_with("wss://")) return BrokerTarget{BrokerUrl{a}};
    // Without a hostname the endpoint setting is used, and it counts as a WebSocket URL without a
    // check of its scheme.
    if (a.empty()) {
        const std::string e = text_setting(settings, "endpoint");
        if (e.empty()) return std::unexpected(std::string("enter the broker's address"));
        return BrokerTarget{BrokerUrl{e}};
    }
    std::string rest;
    bool tls = false;
    bool scheme = true;
    if (lower.starts_with("mqtts://")) {
        rest = a.substr(8);
        tls = true;
    } else if (lower.starts_with("mqtt://")) {
        rest = a.substr(7);
    } else if (a.find("://") != std::string::npos) {
        return std::unexpected(fmt::format("{}: use mqtt://, mqtts://, ws:// or wss:// (or just host:port)", a));
    } else {
        rest = a;
        scheme = false;
        auto it = settings.is_object() ? settings.find("tls") : settings.end();
        tls = settings.is_object() && it != settings.end() && it->is_boolean() && it->get<bool>();
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    auto split = split_host_port(rest);
    if (!split) return std::unexpected(std::move(split.error()));
    std::uint16_t port = tls ? 8883 : 1883;
    if (split->port) {
        port = *split->port;
    } else if (!scheme && settings.is_object()) {
        auto it = settings.find("port");
        if (it != settings.end() && it->is_number_integer()) {
            // A huge unsigned value could turn negative or wrap into the valid range when
            // converted. Capping it at 1048576 keeps it above 65535, so the check below ignores it
            // and the default stays.
            const auto p = it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1u << 20))
                                                    : it->get<std::int64_t>();
            if (p >= 1 && p <= 65535) port = static_cast<std::uint16_t>(p);
        }
    }
    return BrokerTarget{BrokerHostPort{split->host, port, tls}};
}

std::vector<TopicRow> rows_for_topics(const std::vector<SeenTopic>& topics, PayloadFormat format) {
    std::vector<TopicRow> rows;
    for (const SeenTopic& seen : topics) {
        const std::span<const std::uint8_t> payload(seen.payload);
        // Binary payloads are not interpreted: one row for each topic, sized by the message heard.
        // Four bytes give 32 bits, and the size is capped at the 32-bit maximum.
        if (format == PayloadFormat::Binary) {
            TopicRow row;
            row.topic = seen.topic;
            row.type_name = "bytes";
            row.size_in_bits = static_cast<std::uint32_t>(std::min<std::size_t>(payload.size() * 8, UINT32_MAX));
            row.sample = hex_sample(payload);
            rows.push_back(std::move(row));
            continue;
        }
        // Read as the session reads it: a payload nested past the reader's depth is text, never a
        // tree so deep that copying or printing it would recurse without end.
        std::optional<nlohmann::json> doc;
        if (format == PayloadFormat::Json) {
            // A payload that is not JSON is no error; doc stays empty and the topic is shown as
            // text below.
            if (auto parsed = json::parse(payload)) doc = std::move(*parsed);
        }
        if (!doc) {
            TopicRow row = text_row(seen.topic, payload);
            row.size_in_bits = io::mqtt::type_bit_width(row.type_name);
            rows.push_back(std::move(row));
            continue;
        }
        if (doc->is_array() || doc->is_object()) {
            std::vector<std::pair<std::string, nlohmann::json>> leaves;
            io::mqtt::flatten_json_leaves(*doc, std::string(), 0, leaves);
            // A container that yields no leaves still gets a row, so its topic can be chosen. The
            // sample is the document itself, and the size stays 0.
            if (leaves.empty()) {
                TopicRow row;
                row.topic = seen.topic;
                row.type_name = "string";
                row.sample = io::mqtt::payload_preview(doc->dump());
                rows.push_back(std::move(row));
                continue;
            }
            // Each leaf becomes its own row with its own type and size. The path lets
            // get_variables tell leaves of one topic apart.
            for (auto& [path, leaf] : leaves) {
                TopicRow row;
                row.topic = seen.topic;
                row.path = path;
                row.type_name = io::mqtt::json_type_name(leaf);
                row.sample = io::mqtt::payload_preview(io::mqtt::value_text(leaf));
                row.size_in_bits = io::mqtt::type_bit_width(row.type_name);
                rows.push_back(std::move(row));
            }
            continue;
        }
        // A bare JSON value, such as a number, is the whole payload, so its path stays empty.
        TopicRow row;
        row.topic = seen.topic;
        row.type_name = io::mqtt::json_type_name(*doc);
        row.sample = io::mqtt::payload_preview(io::mqtt::value_text(*doc));
        row.size_in_bits = io::mqtt::type_bit_width(row.type_name);
        rows.push_back(std::move(row));
    }
    return rows;
}

// The label is also the key under which the row is stored. Topic "plant/line1" with path "/temp"
// and sample "21.5" reads "plant/line1 → /temp   = 21.5". Because the sample is part of it, a new
// scan may give the same topic another label.
std::string point_label(const TopicRow& row) {
    std::string out = row.topic;
    if (!row.path.empty()) out += " \u2192 " + row.path;
    if (!row.sample.empty()) out += "   = " + row.sample;
    return out;
}

std::uint64_t listen_seconds(const VarMachineDto& machine) {
    auto it = machine.parameters.find("listenSecs");
    if (it == machine.parameters.end()) return kDefaultListenSecs;
    auto secs = parse_unsigned(it->second);
    if (!secs) return kDefaultListenSecs;
    // "100000" is cut to 86400, while unreadable text such as "5 s" falls back to 3 above.
    return std::min(*secs, kMaxListenSecs);
}

std::optional<HostPrompt> MqttBrokerLoader::host_prompt() const {
    return HostPrompt{"Enter the broker's address:", "broker.local  or  mqtts://broker:8883  or  wss://broker:8084/mqtt"};
}

// Stored without a check; an unusable address is reported by the next call that parses it.
LoaderResult MqttBrokerLoader::set_settings(const nlohmann::json& settings) {
    std::lock_guard lock(settings_mutex_);
    settings_ = settings;
    return {};
}

// Returns a copy, so the coroutines work on one state of the settings and hold no lock while they
// wait for the network.
nlohmann::json MqttBrokerLoader::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

Task<LoaderValue<std::vector<VarMachineDto>>> MqttBrokerLoader::get_machines() {
    // Parsing the address here reports a mistyped one before any scan is started.
    auto target = parse_broker_address(settings());
    if (!target) co_return std::unexpected(std::move(target.error()));
    std::string host;
    if (const auto* hp = std::get_if<BrokerHostPort>(&*target)) {
        host = hp->host;
    } else {
        std::string_view url = std::get<BrokerUrl>(*target).url;
        const std::size_t scheme = url.find("://");
        std::string_view part = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
        part = part.substr(0, part.find('/'));
        auto split = split_host_port(part);
        host = split ? split->host : std::string(part);
    }
    std::vector<VarMachineDto> machines;
    for (const ScanMode& mode : kScanModes) {
        VarMachineDto m;
        m.name = host;
        m.hostname = fmt::format("{}: listen {} s at {}", mode.name, mode.seconds, display_text(*target));
        m.parameters["listenSecs"] = std::to_string(mode.seconds);
        machines.push_back(std::move(m));
    }
    co_return machines;
}

Task<LoaderValue<std::vector<std::string>>> MqttBrokerLoader::get_points(VarMachineDto machine) {
    const nlohmann::json s = settings();
    auto target = parse_broker_address(s);
    if (!target) co_return std::unexpected(std::move(target.error()));
    const std::string shown = display_text(*target);
    const std::uint64_t secs = listen_seconds(machine);

    nlohmann::json protocol = s.is_object() ? s : nlohmann::json::object();
    nlohmann::json transport;
    CommType kind = CommType::TcpClient;
    // The empty error is just a starting value; both branches below replace it with a connector or
    // a real error.
    LoaderValue<CommConnectorPtr> connector = std::unexpected(std::string());
    if (const auto* url = std::get_if<BrokerUrl>(&*target)) {
        kind = CommType::WebSocket;
        // The WebSocket transport starts from the full settings, so other options given there
        // reach the connector; the endpoint and subprotocol are then set to the parsed values.
        transport = protocol;
        transport["endpoint"] = url->url;
        transport["subprotocol"] = subprotocol_of(s);
        auto made = ws_client_factory().create_connector(transport, CommLog::make());
        if (made) connector = std::move(*made);
        else connector = std::unexpected(to_string(made.error()));
    } else {
        const auto& hp = std::get<BrokerHostPort>(*target);
        transport = nlohmann::json{{"hostname", hp.host}, {"port", hp.port}};
        // The TLS choice goes with the protocol settings, so the value from the parsed address
        // replaces whatever the settings held.
        protocol["tls"] = hp.tls;
        auto made = tcp_client_factory().create_connector(transport, CommLog::make());
        if (made) connector = std::move(*made);
        else connector = std::unexpected(to_string(made.error()));
    }
    if (!connector) co_return std::unexpected(std::move(connector.error()));

    // The connect is bounded like the session's open: a WebSocket connect has no bound of its own.
    const Duration connect_wait = io::mqtt::kMqttBrowseOpenWait;
    auto link = co_await with_timeout((*connector)->connect(), connect_wait);
    // Two layers can fail: an empty outer result means the wait ran out, while the check after it
    // handles an error from the connect itself.
    if (!link) {
        co_return std::unexpected(fmt::format(
            "connect to {} failed: {}", shown,
            to_string(CommError::timeout(static_cast<std::uint64_t>(io::mqtt::kMqttBrowseOpenWait.count())))));
    }
    if (!*link) co_return std::unexpected(fmt::format("connect to {} failed: {}", shown, to_string(link->error())));

    auto seen = co_await io::mqtt::browse_topics(std::move(**link), std::move(protocol), std::move(transport), kind, "#",
                                                  std::chrono::seconds(secs));
    // Closed before the result is examined, so the connector is released after a failed or silent
    // scan as well.
    co_await (*connector)->close();
    if (!seen) co_return std::unexpected(fmt::format("{}: {}", shown, session_error_text(seen.error())));
    // Silence is reported as an error with a hint, not as an empty list. Like the failures above,
    // it returns before rows_ is cleared, so the rows of the last successful scan stay available.
    if (seen->empty()) {
        co_return std::unexpected(fmt::format(
            "{}: no messages in {} s. Nothing is retained there and nothing published meanwhile \u2014 try the long "
            "scan, or check that the user may subscribe to #.",
            shown, secs));
    }

    const PayloadFormat format = io::mqtt::parse_payload_format(text_setting(s, "payloadFormat"));
    const std::vector<TopicRow> rows = rows_for_topics(*seen, format);
    std::vector<std::string> labels;
    labels.reserve(rows.size());
    // Taken after the last co_await, so the mutex is not held while the coroutine is suspended.
    // Clearing and filling happen under one lock, and get_variables can't see a half-filled map.
    std::lock_guard lock(rows_mutex_);
    rows_.clear();
    for (const TopicRow& row : rows) {
        std::string label = point_label(row);
        // Should two rows have the same label, the later one is kept.
        rows_.insert_or_assign(label, row);
        labels.push_back(std::move(label));
    }
    co_return labels;
}

Task<LoaderValue<LoadVariablesResult>> MqttBrokerLoader::get_variables(VarMachineDto /*machine*/,
                                                                       std::vector<std::string> points) {
    const nlohmann::json s = settings();
    auto target = parse_broker_address(s);
    if (!target) co_return std::unexpected(std::move(target.error()));
    LoadVariablesResult result;
    {
        std::lock_guard lock(rows_mutex_);
        std::set<std::string> used;
        // Variables come out in the order of the chosen points, not in the map's order.
        for (const std::string& point : points) {
            auto it = rows_.find(point);
            // A label that the latest scan did not produce is skipped without an error.
            if (it == rows_.end()) continue;
            const TopicRow& row = it->second;
            const std::string base = variable_name(row);
            std::string name = base;
            // Different rows can give the same name: topic "a/b" and topic "a" with path "/b" are
            // both "a.b". The second becomes "a.b_2" and a third "a.b_3"; checking against used
            // also avoids a name that already ends that way.
            for (int n = 2; used.contains(name); ++n) name = fmt::format("{}_{}", base, n);
            used.insert(name);
            VariableDef v;
            v.name = std::move(name);
            v.type_name = row.type_name;
            v.size_in_bits = row.size_in_bits;
            v.parameters["Topic"] = row.topic;
            // Left out when the variable stands for the whole payload.
            if (!row.path.empty()) v.parameters["Path"] = row.path;
            result.variables.push_back(std::move(v));
        }
    }
    // The two transports use different layouts: the WebSocket values sit under "connection", while
    // host and port of a TCP link are at the top level with tls under "settings".
    if (const auto* url = std::get_if<BrokerUrl>(&*target)) {
        result.metadata = nlohmann::json{{"commType", "WebSocket"},
                                         {"connection", {{"endpoint", url->url}, {"subprotocol", subprotocol_of(s)}}}};
    } else {
        const auto& hp = std::get<BrokerHostPort>(*target);
        result.metadata = nlohmann::json{
            {"commType", "TcpClient"}, {"CommNetHostname", hp.host}, {"port", hp.port}, {"settings", {{"tls", hp.tls}}}};
    }
    co_return result;
}

}  // namespace wb::loaders::mqtt
