#pragma once
// The session of the ORB driver (see system.hpp).

#include "wirebench/core/io.hpp"
#include "wirebench/wcf/manual_impls.hpp"

#include <memory>
#include <string>
#include <vector>

namespace wb::io::orb {

inline constexpr std::string_view kOrbWriteRefusal =
    "ORB write not yet implemented (IBlockAlgoManager.WriteParameters pending)";

struct OrbBinding {
    std::string name;
    std::string key;  // trimmed OrbKey
    wcf::Guid entity;
    bool boolean = false;  // a 1-bit variable
};

// The value of one binding in a record's values (exact key first, then the first key met in the
// reply that equals it with ASCII letters folded), or the failure text.
ValueUpdate orb_value(const OrbBinding& binding, const wcf::BlockValues* values);

class OrbSession final : public IoSession {
public:
    // Resolve, connect, CreateSequence, then the variable checks. Errors "ORB {step}: {detail}"
    // with the step resolve, connect, create_sequence or config.
    static Task<SessionResult<std::unique_ptr<OrbSession>>> open(IoConfig config);

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    // One GetBlockData for all distinct entities; the bindings' updates, then the configuration
    // errors. A failed request fails every binding and disconnects the session.
    Task<std::vector<ValueUpdate>> poll() override;
    // Refused, classified give up; nothing is sent.
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    bool is_connected() const override { return connected_; }
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = SessionStats{}; }

    const std::vector<OrbBinding>& bindings() const { return bindings_; }

    OrbSession(wcf::ReliableSession session, std::string via, std::vector<OrbBinding> bindings,
               std::vector<ValueUpdate> config_errors);

private:
    wcf::ReliableSession session_;
    std::string via_;
    std::vector<OrbBinding> bindings_;
    std::vector<ValueUpdate> config_errors_;
    SessionStats stats_;
    bool connected_ = true;
};

// The checks of one variable: a binding, or the configuration error text.
std::expected<OrbBinding, std::string> orb_binding(const VariableDef& variable);

}  // namespace wb::io::orb
