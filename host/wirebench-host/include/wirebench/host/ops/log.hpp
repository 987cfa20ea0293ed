#pragma once
// Operations on the value log, shared by the router's methods and the page's commands of the
// same names. The log guards itself (every call takes its own lock and returns copies).

#include "wirebench/host/records/requests.hpp"
#include "wirebench/host/rpc/log_params.hpp"
#include "wirebench/log/log_store.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host::ops {

// log_add_file {path}
struct LogPathParams {
    std::string path;
};
// log_add_file_content {name, content}
struct LogContentParams {
    std::string name;
    std::string content;
};
// log_table {requests, limit?}: a limit left out (or, over the router, one that does not read)
// is no limit
struct LogTableParams {
    std::vector<TableRequest> requests;
    std::optional<std::uint64_t> limit;
};
// log_remove_file {id}
struct LogFileIdParams {
    std::uint32_t id = 0;
};
// log_variable_names, log_export, log_get_ignored_variables {sourceId}
struct LogSourceParams {
    std::uint32_t source_id = 0;
};
// log_query {sourceId, query}
struct LogQueryParams {
    std::uint32_t source_id = 0;
    log::LogQuery query;
};
// log_value_at_time {sourceId, variable, timestampMs}
struct LogValueAtParams {
    std::uint32_t source_id = 0;
    std::string variable;
    std::int64_t timestamp_ms = 0;
};
// log_set_mark {sourceId, entryId, mark?}: absent or null clears the mark; a text that names no
// level is an error on both roads rather than a silent clear of a mark the caller meant to set.
struct LogMarkParams {
    std::uint32_t source_id = 0;
    std::uint64_t entry_id = 0;
    std::optional<log::LogMarkLevel> mark;
    static constexpr std::array<std::string_view, 1> kMustRead{"mark"};
};
// log_set_variable_ignored {sourceId, variable, ignored}
struct LogIgnoreParams {
    std::uint32_t source_id = 0;
    std::string variable;
    bool ignored = false;
};

const json::Record& json_record(json::Tag<LogPathParams>);
const json::Record& json_record(json::Tag<LogContentParams>);
const json::Record& json_record(json::Tag<LogTableParams>);
const json::Record& json_record(json::Tag<LogFileIdParams>);
const json::Record& json_record(json::Tag<LogSourceParams>);
const json::Record& json_record(json::Tag<LogQueryParams>);
const json::Record& json_record(json::Tag<LogValueAtParams>);
const json::Record& json_record(json::Tag<LogMarkParams>);
const json::Record& json_record(json::Tag<LogIgnoreParams>);

// The id of the new source, or why nothing could be read from the content (nothing is added).
std::expected<std::uint32_t, std::string> log_add_file_content(log::LogStore& store, const LogContentParams& p);
log::LogTable log_table(log::LogStore& store, LogTableParams p);
void log_remove_file(log::LogStore& store, const LogFileIdParams& p);
std::vector<log::LogEntry> log_query(log::LogStore& store, const LogQueryParams& p);
std::optional<std::string> log_value_at_time(log::LogStore& store, const LogValueAtParams& p);
void log_set_mark(log::LogStore& store, const LogMarkParams& p);
std::vector<std::string> log_variable_names(log::LogStore& store, const LogSourceParams& p);
std::string log_export(log::LogStore& store, const LogSourceParams& p);
void log_set_variable_ignored(log::LogStore& store, const LogIgnoreParams& p);
std::vector<std::string> log_ignored_variables(log::LogStore& store, const LogSourceParams& p);

}  // namespace wb::host::ops
