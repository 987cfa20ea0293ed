#pragma once
// The session of the History driver: the recorded values of each variable, ordered by time, and
// the replay cursor.

#include "wirebench/core/io.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wb::io::history {

class HistorySession final : public IoSession {
public:
    // One variable's recorded values (texts trimmed), ordered by time; of equal times the one
    // read later comes later.
    struct Track {
        std::string name;
        std::vector<std::int64_t> times;
        std::vector<std::string> texts;
    };

    HistorySession(std::vector<Track> tracks, std::int64_t tmin, std::int64_t tmax);

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    // The value of every variable at the cursor, then __time__, __tmin__ and __tmax__.
    Task<std::vector<ValueUpdate>> poll() override;
    // Only __time__ can be written; it moves the cursor.
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    std::optional<std::vector<VariableDef>> take_discovered_variables() override;
    bool is_connected() const override { return true; }
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = SessionStats{}; }

    std::int64_t cursor() const { return cursor_; }

private:
    std::vector<Track> tracks_;  // in byte order of the names
    std::optional<std::vector<VariableDef>> discovered_;
    std::int64_t tmin_ = 0;
    std::int64_t tmax_ = 0;
    std::int64_t cursor_ = 0;
    SessionStats stats_;
};

// Reads the files of the settings' "files" list and builds the session (see history.hpp).
// Blocks while it reads.
SessionResult<std::unique_ptr<HistorySession>> history_load(const nlohmann::json& settings);

// The type a variable's recorded texts suggest: "Bool" (1 bit) when all are boolean words, "DEC"
// when all are floating-point numbers, else (or without texts) "UTF-8".
VariableDef history_infer_variable(const std::string& name, const std::vector<std::string>& texts);

}  // namespace wb::io::history
