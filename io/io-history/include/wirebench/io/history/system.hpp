#pragma once
// The History driver: recorded value-log files served as a connection.
//
// The setting "files" lists the log files (texts; other elements are skipped). Opening reads them
// all once with the value log's file reader; every variable they mention becomes a variable of
// the connection (typed "Bool", "DEC" or "UTF-8" from its recorded texts), followed by three
// pseudo-variables: `__time__` (the replay cursor, writable), `__tmin__` and `__tmax__` (the
// first and last recorded timestamps, ms since the UNIX epoch). Each poll answers, for every
// variable, its last recorded value at or before the cursor (null before its first one); only
// writing `__time__` (milliseconds or an ISO date-time) moves the cursor, clamped to the
// recorded range. The cursor starts at the end of the data.
//
// Opening fails with "History: no log files selected (settings.files is empty)", or with
// "History: could not load any log file: " and the reasons joined by "; " when no file could be
// read; files that fail beside one that loads are dropped silently.

#include "wirebench/core/io.hpp"

#include <cstddef>

namespace wb::io::history {

// More files than this are refused at opening.
inline constexpr std::size_t kMaxHistoryFiles = 1000;

class HistoryIoSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Other; }
    std::string_view io_type() const override { return "History"; }
    std::string_view settings_view_id() const override { return "io.history.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    std::vector<CommType> supported_comm_types() const override { return {}; }
    // No variables and an empty settings object.
    IoSettings default_settings() const override;
    std::vector<FieldDescriptor> variable_fields() const override { return {}; }
    // New variables: "DEC": a recorded number as written in the log.
    std::vector<NewVariableType> new_variable_types() const override;
    std::vector<FieldDescriptor> settings_fields() const override { return {}; }
    bool manages_own_transport() const override { return true; }
    // Reads the files on the blocking pool.
    Task<SessionResult<IoSessionPtr>> open_own_session(IoConfig config) const override;
};

const HistoryIoSystem& history_io_system();

}  // namespace wb::io::history
