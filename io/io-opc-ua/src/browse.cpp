/*
 * Browses one node of an OPC UA server over a connection of its own and returns the references
 * found, with data type and value rank filled in for variables. browse_opc_ua_server connects the
 * transport, opens the secure channel, establishes a session and parses the start node;
 * browse_and_close then runs the Browse, has read_variable_types add the types, and ends the
 * session before the channel. Connection, session and Browse failures come back as text, while a
 * failed type Read only leaves types unset. The two remaining exported functions render an entry
 * as JSON and a data type's node id as a name.
 */
#include "wirebench/io/opcua/browse.hpp"

#include "connect.hpp"

#include "wirebench/core/deadline.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/service.hpp"
#include "wirebench/io/opcua/session.hpp"
#include "wirebench/io/opcua/system.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace wb::io::opcua {

namespace {

using BrowseResult = std::expected<std::vector<BrowseEntry>, std::string>;

std::string session_text(const OpcUaError& e) { return to_string(opcua_to_session_error(e)); }

// The result is a view into the caller's characters and lives only as long as they do. Text made
// of blanks alone comes back empty, which browse_opc_ua_server treats like a missing node id.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

constexpr std::uint32_t kVariableClass = 2;
constexpr std::uint32_t kDataTypeAttribute = 14;
constexpr std::uint32_t kValueRankAttribute = 15;
// Read items per variable: its DataType and its ValueRank.
constexpr std::size_t kTypeItems = 2;

// One Read of the DataType and ValueRank of every node; the DataValues in request order.
Task<UaResult<std::vector<DataValue>>> read_type_attributes(SecureChannel& channel, const NodeId& token,
                                                            std::span<const NodeId> nodes) {
    ByteWriter w;
    opcua_request_header(w, token, 14, kServiceTimeoutHintMs);
    write_f64(w, 0);  // maxAge
    write_u32(w, 3);  // timestampsToReturn Neither
    // The length counts items, not nodes: 3 nodes give 6 items, ordered DataType, ValueRank,
    // DataType and so on. read_variable_types finds its answers by that order.
    write_i32(w, static_cast<std::int32_t>(nodes.size() * kTypeItems));
    for (const auto& n : nodes) {
        for (const std::uint32_t attribute : {kDataTypeAttribute, kValueRankAttribute}) write_read_item(w, n, attribute);
    }
    co_return co_await opcua_read_exchange(channel, w.take());
}

// The top two bits of a status code are its severity, so values below 0x40000000 are good;
// uncertain ones are refused along with bad ones.
bool good(const DataValue& dv) { return dv.status < 0x40000000u; }

// Fills in the types of the variables among `entries` (whose targets are `nodes`). The first Read
// that fails leaves the rest unknown: the entries are worth having without them.
Task<void> read_variable_types(SecureChannel& channel, const NodeId& token, std::vector<BrowseEntry>& entries,
                               const std::vector<NodeId>& nodes) {
    // Holds indexes into `entries`. `variables`, `targets` and `sizes` run in parallel, so the
    // answer for target k belongs to entries[variables[k]].
    std::vector<std::size_t> variables;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].is_variable) variables.push_back(i);
    }
    if (variables.empty()) co_return;
    std::vector<NodeId> targets;
    std::vector<std::size_t> sizes;
    for (const std::size_t i : variables) {
        ByteWriter w;
        write_node_id(w, nodes[i]);
        // Encoded bytes this variable adds to a Read: per item the node id, a 4-byte attribute id,
        // a 4-byte empty index range and a 6-byte empty data encoding. A 4-byte node id gives 2 *
        // (4 + 14) = 36.
        sizes.push_back(kTypeItems * (w.take().size() + 4 + 4 + 6));
        targets.push_back(nodes[i]);
    }
    const OperationLimits limits = co_await opcua_operation_limits(channel, token);
    // The server's limit counts read items, while a batch counts variables: a limit of 100 allows
    // 50. A limit of 1 would divide to 0, the value that stands for no limit, so it is raised to
    // 1.
    const std::size_t per_call = limits.max_nodes_per_read == 0 ? 0 : std::max<std::size_t>(1, limits.max_nodes_per_read / kTypeItems);
    for (const auto& [begin, end] : opcua_batches(sizes, per_call, opcua_request_budget(channel))) {
        auto values = co_await read_type_attributes(channel, token, std::span(targets).subspan(begin, end - begin));
        if (!values) co_return;
        for (std::size_t k = begin; k < end; ++k) {
            // Positions restart with each batch: for begin = 50 and k = 52 the type is at 4 and
            // the rank at 5.
            const std::size_t at = (k - begin) * kTypeItems;
            // A reply shorter than the request leaves the rest of this batch without types; the
            // next batch is still read.
            if (at + 1 >= values->size()) break;
            BrowseEntry& e = entries[variables[k]];
            const DataValue& type = (*values)[at];
            const DataValue& rank = (*values)[at + 1];
            // A value of another kind or without good status leaves the field at its default.
            if (const auto* id = std::get_if<NodeId>(&type.value.value); id && good(type)) e.data_type = opcua_data_type_name(*id);
            if (const auto* n = std::get_if<std::int32_t>(&rank.value.value); n && good(rank)) e.value_rank = *n;
        }
    }
}

// The Browse on an activated session, then the types of the variables it found; the session and
// channel are closed afterwards whatever the outcome.
Task<BrowseResult> browse_and_close(SecureChannel& channel, const SessionInfo& session, const NodeId& start) {
    auto refs = co_await opcua_browse(channel, session.authentication_token, start);
    std::vector<BrowseEntry> out;
    if (refs) {
        out.reserve(refs->size());
        // Kept index for index with `out`, because an entry holds its node id only as text and the
        // type Read needs the binary form.
        std::vector<NodeId> nodes;
        nodes.reserve(refs->size());
        for (const auto& r : *refs) {
            BrowseEntry e;
            e.node_id = opcua_node_id_text(r.node);
            e.display_name = r.display_name.text.value_or("");
            e.browse_name = r.browse_name.name.value_or("");
            e.node_class = r.node_class;
            e.is_variable = r.node_class == kVariableClass;
            out.push_back(std::move(e));
            nodes.push_back(r.node);
        }
        co_await read_variable_types(channel, session.authentication_token, out, nodes);
    }
    // CloseSession travels over the channel, so the channel has to go last. Neither outcome is
    // looked at: the Browse result alone decides what is returned.
    co_await opcua_close_session(channel, session.authentication_token);
    co_await opcua_close_channel(channel);
    if (!refs) co_return std::unexpected(session_text(refs.error()));
    co_return out;
}

}  // namespace

// The ordered JSON type keeps the keys in the order they are set here. Non-variables carry no type
// keys at all, rather than empty ones.
std::string browse_entry_json(const BrowseEntry& e) {
    nlohmann::ordered_json j;
    j["nodeId"] = e.node_id;
    j["displayName"] = e.display_name;
    j["browseName"] = e.browse_name;
    j["nodeClass"] = e.node_class;
    j["isVariable"] = e.is_variable;
    if (e.is_variable) {
        j["dataType"] = e.data_type;
        j["valueRank"] = e.value_rank;
    }
    return j.dump();
}

std::string opcua_data_type_name(const NodeId& data_type) {
    if (data_type.ns == 0 && data_type.is_numeric()) {
        const std::uint32_t n = data_type.numeric();
        // The range is checked before the cast to 8 bits, since 257 would otherwise wrap to 1 and
        // pass for a built-in type. Id 6 yields Int32.
        if (n >= 1 && n <= 25) return std::string(opcua_builtin_type_name(static_cast<std::uint8_t>(n)));
        // Standard subtypes travel as the built-in type they derive from.
        switch (n) {
            case 29: return "Int32";       // Enumeration
            case 288:                      // IntegerId
            case 289: return "UInt32";     // Counter
            case 290: return "Double";     // Duration
            case 293:                      // Date
            case 294: return "DateTime";   // UtcTime
            case 291:                      // NumericRange
            case 292:                      // Time
            case 295:                      // LocaleId
            case 12877:                    // NormalizedString
            case 12878:                    // DecimalString
            case 12879:                    // DurationString
            case 12880:                    // TimeString
            case 12881: return "String";   // DateString
            case 311: return "ByteString";  // ApplicationInstanceCertificate
            default: break;
        }
    }
    return opcua_node_id_text(data_type);
}

// The coroutine owns its JSON and node id arguments, but `factories` is only a view: the array and
// the factories must outlive the task.
Task<BrowseResult> browse_opc_ua_server(std::span<const CommFactory* const> factories, nlohmann::json connection,
                                        nlohmann::json settings, CommType comm_type,
                                        std::optional<std::string> node_id) {
    // Null or any other non-object is replaced by an empty object, so the lookups below work on an
    // object and fall back to their defaults.
    if (!connection.is_object()) connection = nlohmann::json::object();
    if (!settings.is_object()) settings = nlohmann::json::object();
    const CommFactory* factory = find_comm_factory(factories, comm_type);
    if (!factory) co_return std::unexpected(fmt::format("no transport factory for {}", comm_type_name(comm_type)));
    auto connector = factory->create_connector(connection, CommLog::make());
    if (!connector) co_return std::unexpected(to_string(connector.error()));
    IoConfig config;
    config.settings = std::move(settings);
    config.connection = std::move(connection);
    config.comm_type = comm_type;
    // A browse must never hang the form that asked for it.
    const auto timeout = opcua_reply_timeout(config);
    auto link = co_await opcua_connect_within(**connector, timeout);
    if (!link) co_return std::unexpected(to_string(link.error()));
    CommPtr comm = std::move(*link);
    // The wrapper takes ownership of the link, so the channel and session built on top go through
    // it. Without a timeout the link is used as it is.
    if (timeout) comm = std::make_unique<DeadlineComm>(std::move(comm), *timeout, false);

    const std::string user = setting_str_or(config.settings, "user", "");
    // An empty user name selects anonymous login, and a configured password is then not even
    // looked up.
    UserIdentity identity = user.empty() ? UserIdentity::anonymous()
                                         : UserIdentity::user_name(user, setting_str_or(config.settings, "password", ""));
    const bool allow_plain = setting_bool_or(config.settings, "allowPlainPassword", false);
    std::vector<const CommFactory*> lookup(factories.begin(), factories.end());
    auto channel = co_await opcua_open_configured_channel(std::move(comm), config, std::move(lookup));
    if (!channel) co_return std::unexpected(session_text(channel.error()));
    EndpointTrust trust{opcua_peer_key(config), std::nullopt};
    auto session = co_await opcua_establish_session(*channel, "WireBench", std::move(identity), allow_plain,
                                                    std::move(trust));
    if (!session) {
        const std::string text = session_text(session.error());
        // There is no session yet, so only the channel is closed. From here on, an early return
        // has to close both.
        co_await opcua_close_channel(*channel);
        co_return std::unexpected(text);
    }
    // A missing or blank id starts at i=85, the standard Objects folder; " i=2253 " is parsed
    // without its blanks.
    const std::string start_text(node_id && !trimmed(*node_id).empty() ? trimmed(*node_id) : std::string_view("i=85"));
    auto start = opcua_parse_node_id(start_text);
    if (!start) {
        co_await opcua_close_session(*channel, session->authentication_token);
        co_await opcua_close_channel(*channel);
        co_return std::unexpected("invalid NodeId: " + start.error());
    }
    // browse_and_close takes references to locals of this coroutine. Awaiting it here, instead of
    // handing its task out, keeps them alive until it ends.
    co_return co_await browse_and_close(*channel, *session, *start);
}

}  // namespace wb::io::opcua
