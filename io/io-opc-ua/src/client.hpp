#pragma once
// The session the connect builds: polling with one Read and writing with one Write per batch.

#include "wirebench/io/opcua/system.hpp"
#include "wirebench/io/opcua/service.hpp"
#include "wirebench/io/opcua/transport.hpp"

namespace wb::opcua {

class OpcUaSession final : public IoSession {
public:
    // `executor`: where the orderly close of a dropped session runs.
    OpcUaSession(Executor executor, SecureChannel channel, NodeId authentication_token, PreparedNodes prepared,
                 OperationLimits limits);
    ~OpcUaSession() override;

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    Task<std::vector<ValueUpdate>> poll() override;
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    bool is_connected() const override;
    // CloseSession and CLO, awaited by the host before it drops the session.
    Task<void> close() override;
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = {}; }

private:
    Executor executor_;
    SecureChannel channel_;
    NodeId token_;
    std::vector<PolledNode> nodes_;
    std::vector<NodeId> node_ids_;
    std::vector<ValueUpdate> rejected_;
    SessionStats stats_;
    OperationLimits limits_;
};

}  // namespace wb::opcua
