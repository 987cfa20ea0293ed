#pragma once
// The session of the Virtual driver: values in memory, polled in variable order.

#include "wirebench/core/io.hpp"

#include <map>
#include <string>
#include <vector>

namespace wb::io::virtual_io {

class VirtualSession final : public IoSession {
public:
    explicit VirtualSession(const std::vector<VariableDef>& variables);

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    // One good value per variable in list order; duplicate names all show the later variable's value.
    Task<std::vector<ValueUpdate>> poll() override;
    // Stores every value under its name, unchecked (a name that is no variable is kept but never polled).
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    bool is_connected() const override { return true; }
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = SessionStats{}; }

private:
    std::vector<std::string> names_;
    std::map<std::string, nlohmann::json, std::less<>> values_;
    SessionStats stats_;
};

}  // namespace wb::io::virtual_io
