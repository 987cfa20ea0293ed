/*
 * Gives log entries their type and mark names, their numbers and their JSON form. The name tables
 * serve both directions, so a name written by to_json is one that the lookup functions read back.
 */
#include "wirebench/log/entry.hpp"

#include <array>
#include <atomic>

#include <nlohmann/json.hpp>

#include "wirebench/log/date_util.hpp"

namespace wb::log {

namespace {

// The position of a name is the numeric value of its enumerator. A new enumerator needs its name
// at the same position, or to_string throws or answers with the wrong name.
constexpr std::array<std::string_view, 5> kTypeNames = {"ioRead", "ioWrite", "stateChange", "event", "system"};
constexpr std::array<std::string_view, 3> kMarkNames = {"info", "warning", "error"};

std::atomic<std::uint64_t> g_next_entry_id{1};

// An absent value is written as null, so the key stays present in the object.
template <class T>
nlohmann::json optional_json(const std::optional<T>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view to_string(LogEntryType type) { return kTypeNames.at(static_cast<std::size_t>(type)); }
std::string_view to_string(LogMarkLevel mark) { return kMarkNames.at(static_cast<std::size_t>(mark)); }

std::optional<LogEntryType> entry_type_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
        if (kTypeNames[i] == name) return static_cast<LogEntryType>(i);
    }
    return std::nullopt;
}

std::optional<LogMarkLevel> mark_level_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kMarkNames.size(); ++i) {
        if (kMarkNames[i] == name) return static_cast<LogMarkLevel>(i);
    }
    return std::nullopt;
}

// Relaxed order is enough: the atomic addition alone gives each caller a different number, and no
// other data is published through the counter.
std::uint64_t next_entry_id() { return g_next_entry_id.fetch_add(1, std::memory_order_relaxed); }

// Timestamp 0 with "started" gives the raw text "00:00:00.000 started"; the date is left out. No
// id is drawn here.
LogEntry system_entry(std::int64_t timestamp_ms, std::string_view message) {
    LogEntry e;
    e.timestamp_ms = timestamp_ms;
    e.raw_text = format_time_of_day(timestamp_ms);
    e.raw_text.push_back(' ');
    e.raw_text.append(message);
    e.entry_type = LogEntryType::System;
    e.source_id = kAppSourceId;
    return e;
}

void to_json(nlohmann::json& j, LogEntryType type) { j = std::string(to_string(type)); }
void to_json(nlohmann::json& j, LogMarkLevel mark) { j = std::string(to_string(mark)); }

void to_json(nlohmann::json& j, const LogEntry& e) {
    j = nlohmann::json::object();
    j["id"] = e.id;
    j["timestampMs"] = e.timestamp_ms;
    j["rawText"] = e.raw_text;
    j["entryType"] = e.entry_type;
    j["variable"] = optional_json(e.variable);
    j["beforeValue"] = optional_json(e.before_value);
    j["afterValue"] = optional_json(e.after_value);
    j["mark"] = optional_json(e.mark);
    j["sourceId"] = e.source_id;
    j["sourceLine"] = optional_json(e.source_line);
}

}  // namespace wb::log
