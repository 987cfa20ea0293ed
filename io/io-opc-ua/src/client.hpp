#pragma once
// The session the connect builds: polling with one Read (split to the server's limits) or, with
// subscribe on, one Publish per cycle on a subscription of one monitored item per variable; writing
// with one Write per batch.

#include "wirebench/io/opcua/system.hpp"
#include "wirebench/io/opcua/service.hpp"
#include "wirebench/io/opcua/session.hpp"
#include "wirebench/io/opcua/subscription.hpp"
#include "wirebench/io/opcua/transport.hpp"

#include <optional>
#include <string>

namespace wb::io::opcua {

// A session whose channel was lost (the link died under it): the server keeps it for its
// timeout, holding one of its session slots. The next connect to the same server with the same
// identity moves it to its new channel with ActivateSession instead of asking for another.
struct ParkedSession {
    SessionInfo info;
    std::optional<std::uint32_t> subscription_id;  // deleted once the session moved
};
// `key`: server, endpoint, security and user (opcua_resume_key). At most 64 are kept; one past its
// session timeout is forgotten.
void opcua_park_session(std::string key, ParkedSession parked);
std::optional<ParkedSession> opcua_take_parked_session(const std::string& key);

class OpcUaSession final : public IoSession {
public:
    // `executor`: where the orderly close of a dropped session runs. `publishing_interval_ms`
    // set: subscribe instead of reading each cycle.
    OpcUaSession(Executor executor, SecureChannel channel, NodeId authentication_token, PreparedNodes prepared,
                 OperationLimits limits, std::optional<double> publishing_interval_ms = std::nullopt);
    ~OpcUaSession() override;

    // Subscribed, the session learns of changes from the server's Publish answers, which the
    // server holds until it has some (or a keep-alive is due): it runs event-driven, with no pause
    // of its own between cycles, and a write goes out in the cycle that takes it.
    CycleMode cycle_mode() const override { return subscribing() ? CycleMode::EventDriven : CycleMode::Polled; }
    std::optional<EventTiming> event_timing() const override {
        if (!subscribing()) return std::nullopt;
        return EventTiming{0.0, 0.0};
    }
    Task<std::vector<ValueUpdate>> poll() override;
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    bool is_connected() const override;
    // CloseSession and CLO, awaited by the host before it drops the session.
    Task<void> close() override;
    const SessionStats& stats() const override { return stats_; }
    // The figures start again; the subscription the session holds is still counted.
    void reset_stats() override {
        stats_ = {};
        stats_.subscriptions = subscription_ ? 1 : 0;
    }

    struct MonitoredSlot {
        Variant value;
        std::uint32_t status = 0;
        bool created = false;
        bool has_value = false;
    };
    struct SubscriptionState {
        std::vector<MonitoredSlot> slots;  // one per node, in node order
        std::uint32_t subscription_id = 0;
        std::vector<Acknowledgement> acknowledgements;  // sent with the next Publish
    };
    const std::optional<SubscriptionState>& subscription() const { return subscription_; }
    // Parked under `key` when its channel is lost rather than closed.
    void set_resumable(std::string key, SessionInfo info) {
        resume_key_ = std::move(key);
        info_ = std::move(info);
    }

private:
    bool subscribing() const { return publishing_interval_ms_.has_value() && !nodes_.empty(); }
    // One read of the cycle's time; every row counts as one value read well or in error.
    void record_rows(double ms, const std::vector<ValueUpdate>& rows);
    std::vector<ValueUpdate> read_cycle_values(const std::vector<std::optional<DataValue>>& values);
    Task<std::vector<ValueUpdate>> read_cycle();
    Task<std::vector<ValueUpdate>> create_cycle();
    Task<std::vector<ValueUpdate>> publish_cycle();
    std::vector<ValueUpdate> subscription_values() const;
    std::vector<ValueUpdate> failed_cycle(const OpcUaError& error) const;
    // DeleteSubscriptions while the link lives; its answer is not needed.
    Task<void> delete_subscription(std::uint32_t subscription_id);
    void remember_type(PolledNode& node, const Variant& v);

    Executor executor_;
    SecureChannel channel_;
    NodeId token_;
    std::vector<PolledNode> nodes_;
    std::vector<NodeId> node_ids_;
    std::vector<ValueUpdate> rejected_;
    SessionStats stats_;
    OperationLimits limits_;
    std::optional<double> publishing_interval_ms_;
    std::optional<SubscriptionState> subscription_;
    bool resubscribe_pending_ = false;
    // Subscribing failed: the next attempt waits first, so a server that refuses is not asked
    // again at once, cycle after cycle (the session runs without a pause of its own).
    bool pause_before_create_ = false;
    bool broken_ = false;
    // Set while a request waits for its answer: a session dropped meanwhile reads that answer
    // before it closes.
    bool in_flight_ = false;
    std::string resume_key_;
    std::optional<SessionInfo> info_;
};

}  // namespace wb::io::opcua
