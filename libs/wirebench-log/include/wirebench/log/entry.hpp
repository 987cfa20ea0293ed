#pragma once
// One value-log entry, its kinds and marks, and their JSON forms.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace wb::log {

// What an entry records. The numbers are the codes; the JSON form is the name.
enum class LogEntryType : std::uint8_t {
    IoRead = 0,       // "ioRead": a value read from the device or from a value file
    IoWrite = 1,      // "ioWrite": a write to the device
    StateChange = 2,  // "stateChange": a change of a variable's value found in a log file
    Event = 3,        // "event": a message or structured event found in a log file
    System = 4,       // "system": a status line, or an exchange line without a value change
};

// A user's mark on an entry. No mark is std::nullopt, a state of its own.
enum class LogMarkLevel : std::uint8_t { Info = 0, Warning = 1, Error = 2 };

std::string_view to_string(LogEntryType type);  // "ioRead", "ioWrite", ...
std::string_view to_string(LogMarkLevel mark);  // "info", "warning", "error"
std::optional<LogEntryType> entry_type_from_name(std::string_view name);
std::optional<LogMarkLevel> mark_level_from_name(std::string_view name);

// Source 1 is the live log; loaded files get ids from next_source_id() (log_store.hpp).
inline constexpr std::uint32_t kAppSourceId = 1;

struct LogEntry {
    std::uint64_t id = 0;  // 0 until the store or a file reader numbers it
    std::int64_t timestamp_ms = 0;
    std::string raw_text;  // the line as shown, starting with "HH:MM:SS.mmm "; no date
    LogEntryType entry_type = LogEntryType::System;
    std::optional<std::string> variable;
    std::optional<std::string> before_value;
    std::optional<std::string> after_value;
    std::optional<LogMarkLevel> mark;
    std::uint32_t source_id = kAppSourceId;
    std::optional<std::uint32_t> source_line;  // 1-based line of a loaded file; none for live entries

    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// One loaded log file (or loaded text) held as a further source beside the live log.
struct LogFileSource {
    std::string name;                        // the file's name, or the name given with loaded text
    std::string path;                        // the path it was read from (the name for loaded text)
    std::vector<LogEntry> entries;           // in the order the reader produced them
    std::set<std::string> variable_names;    // distinct variables of the entries, byte order
    std::uint32_t id = 0;
};

// The process-wide entry number: first value 1, never reused. The live store and the file
// readers both draw from it, so ids are unique across every source.
std::uint64_t next_entry_id();

// A status line of the live log: raw text "HH:MM:SS.mmm message", type system, id 0 (not yet
// pushed), source 1, no variable, values, mark or line.
LogEntry system_entry(std::int64_t timestamp_ms, std::string_view message);

// JSON forms. An entry is an object of ten members; absent optionals are written as null.
void to_json(nlohmann::json& j, LogEntryType type);
void to_json(nlohmann::json& j, LogMarkLevel mark);
void to_json(nlohmann::json& j, const LogEntry& entry);

}  // namespace wb::log
