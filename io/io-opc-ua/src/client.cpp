#include "client.hpp"

#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/service.hpp"
#include "wirebench/io/opcua/session.hpp"

#include "wirebench/core/async.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace wb::opcua {

namespace {

bool retry_code(std::uint32_t code) {
    switch (code & 0xFFFF0000u) {
    case 0x80040000u: case 0x80050000u: case 0x800A0000u: case 0x800D0000u: case 0x800E0000u: case 0x80100000u:
        return true;
    default: return false;
    }
}

std::uint8_t element_type(const Variant& v) {
    if (const auto* a = std::get_if<VariantArray>(&v.value)) return a->element_type;
    return v.type_id();
}

Task<void> close_orderly(std::shared_ptr<SecureChannel> channel, std::shared_ptr<NodeId> token) {
    co_await opcua_close_session(*channel, *token);
    co_await opcua_close_channel(*channel);
}

}  // namespace

OpcUaSession::OpcUaSession(Executor executor, SecureChannel channel, NodeId authentication_token,
                           PreparedNodes prepared, OperationLimits limits)
    : executor_(std::move(executor)), channel_(std::move(channel)), token_(std::move(authentication_token)), nodes_(std::move(prepared.nodes)),
      rejected_(std::move(prepared.rejected)), limits_(limits) {
    for (const auto& n : nodes_) node_ids_.push_back(n.node_id);
}

OpcUaSession::~OpcUaSession() {
    if (!channel_.comm) return;
    if (!channel_.comm->is_connected()) {
        channel_.comm->close();
        return;
    }
    // The server would keep the session (and its slot) until it timed out: CloseSession and CLO
    // in a task of their own, given 2 s, after which the link is closed regardless.
    auto channel = std::make_shared<SecureChannel>(std::move(channel_));
    auto token = std::make_shared<NodeId>(std::move(token_));
    TaskHandle::spawn(executor_, [channel, token]() -> Task<void> {
        const bool done = co_await run_with_timeout(close_orderly(channel, token), std::chrono::seconds(2));
        if (!done && channel->comm) channel->comm->close();
    });
}

bool OpcUaSession::is_connected() const { return channel_.comm && channel_.comm->is_connected(); }

Task<void> OpcUaSession::close() {
    // The server frees the session's slot before the host drops us, not whenever the dropped
    // session's own task gets to it; the destructor then finds the link closed.
    if (!is_connected()) co_return;
    co_await opcua_close_session(channel_, token_);
    co_await opcua_close_channel(channel_);
}

Task<std::vector<ValueUpdate>> OpcUaSession::poll() {
    std::vector<ValueUpdate> out;
    if (!nodes_.empty()) {
        const auto start = std::chrono::steady_clock::now();
        auto values = co_await opcua_read_split(channel_, token_, node_ids_, limits_.max_nodes_per_read);
        if (!values) {
            kpi_record_read(stats_, elapsed_ms(start), false);
            const std::string text = opcua_error_text(values.error());
            for (const auto& n : nodes_) out.push_back(ValueUpdate{n.name, nullptr, false, text});
        } else {
            kpi_record_read(stats_, elapsed_ms(start), std::ranges::all_of(*values, [](const auto& v) { return v.has_value(); }));
            for (std::size_t i = 0; i < nodes_.size(); ++i) {
                auto& node = nodes_[i];
                ValueUpdate u{node.name, nullptr, false, {}};
                if (!(*values)[i]) {
                    u.error = "no value in the server's reply";
                } else if (auto unsupported = opcua_unsupported_value((*values)[i]->value)) {
                    u.error = *unsupported;
                } else if ((*values)[i]->status >= 0x40000000u) {
                    u.error = opcua_status_text((*values)[i]->status);
                } else {
                    const auto& v = (*values)[i]->value;
                    u.ok = true;
                    u.value = opcua_variant_to_json(v);
                    // The server's own type is the one later writes must use.
                    if (!v.empty()) {
                        node.type_known = true;
                        node.type_id = element_type(v);
                    }
                }
                out.push_back(std::move(u));
            }
        }
    }
    out.insert(out.end(), rejected_.begin(), rejected_.end());
    co_return out;
}

Task<SessionResult<void>> OpcUaSession::write_values(std::vector<WriteRequest> writes) {
    std::vector<WriteFailure> failures;
    std::vector<WriteValue> queued;
    std::vector<std::string> names;
    for (auto& w : writes) {
        auto node = std::ranges::find(nodes_, w.name, &PolledNode::name);
        if (node == nodes_.end()) {
            auto rejected = std::ranges::find(rejected_, w.name, &ValueUpdate::name);
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp,
                                  rejected == rejected_.end() ? std::string("not a polled variable")
                                                              : "not a polled variable: " + rejected->error);
            continue;
        }
        auto variant = json_to_variant(w.value, node->type_known, node->type_id);
        if (!variant) {
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp,
                                  opcua_error_text(variant.error()));
            continue;
        }
        queued.push_back(WriteValue{node->node_id, std::move(*variant)});
        names.push_back(w.name);
    }
    if (queued.empty()) {
        if (failures.empty()) co_return SessionResult<void>{};
        co_return std::unexpected(SessionError::multiple(std::move(failures)));
    }
    const auto start = std::chrono::steady_clock::now();
    auto statuses = co_await opcua_write_split(channel_, token_, queued, limits_.max_nodes_per_write);
    if (!statuses) {
        const auto& e = statuses.error();
        const WriteErrorClass cls = e.kind == OpcUaError::Kind::ServiceFault
                                        ? (retry_code(e.code) ? WriteErrorClass::Retry : WriteErrorClass::LinkFault)
                                        : WriteErrorClass::LinkFault;
        failures.emplace_back(names, cls, opcua_error_text(e));
    } else {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!(*statuses)[i]) {
                failures.emplace_back(std::vector<std::string>{names[i]}, WriteErrorClass::Retry,
                                      std::string("the server returned no status for this node"));
            } else if (const std::uint32_t code = *(*statuses)[i]; code >= 0x40000000u) {
                failures.emplace_back(std::vector<std::string>{names[i]},
                                      retry_code(code) ? WriteErrorClass::Retry : WriteErrorClass::GiveUp,
                                      opcua_status_text(code));
                failures.back().code = code;
            }
        }
    }
    kpi_record_write(stats_, elapsed_ms(start), failures.empty());
    if (failures.empty()) co_return SessionResult<void>{};
    co_return std::unexpected(SessionError::multiple(std::move(failures)));
}

}  // namespace wb::opcua
