/*
 * Builds log entries in memory and turns sample file names into paths, for tests to share.
 */
#pragma once
// Small helpers shared by the value-log tests.

#include <optional>
#include <string>

#include "wirebench/log/entry.hpp"
#include "wirebench/testing/temp_dir.hpp"

namespace wb::log::testing {

using wb::testing::TempDir;

inline LogEntry make_entry(std::int64_t ts, std::string raw, LogEntryType type = LogEntryType::IoRead,
                           std::optional<std::string> variable = std::nullopt,
                           std::optional<std::string> before = std::nullopt,
                           std::optional<std::string> after = std::nullopt) {
    // Fields not assigned here, such as id and source_line, keep the defaults of LogEntry.
    LogEntry e;
    e.timestamp_ms = ts;
    e.raw_text = std::move(raw);
    e.entry_type = type;
    e.variable = std::move(variable);
    e.before_value = std::move(before);
    e.after_value = std::move(after);
    return e;
}

// The build must define WB_TEST_DATA_DIR as a string; name is relative to it.
inline std::string data_file(const std::string& name) { return std::string(WB_TEST_DATA_DIR) + "/" + name; }

}  // namespace wb::log::testing
