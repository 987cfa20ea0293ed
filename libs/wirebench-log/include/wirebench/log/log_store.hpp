#pragma once
// The live value log and the loaded log files beside it: pushing entries, the log file or memory
// ring behind them, queries, marks, ignored variables, tables and export.
//
// Locking: a LogStore guards itself. Every method takes the store's own mutex for as long as it
// touches the store and returns owned copies, so callers need no lock of their own and may call
// from any thread or task. add_file reads and parses its file before it takes the mutex and only
// inserts the finished source under it, so a large file never holds up the live log; callers
// should not wrap the store in an outer lock of their own, or a load would stall everybody
// waiting on that lock again. The calls are short and never block on I/O except add_file (file
// reading), dump (reads the log file back) and flush_file; asynchronous callers run add_file
// through the worker pool (run_blocking).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wirebench/log/entry.hpp"

namespace wb::log {

// Where the live log's lines go. JSON: {"persistent", "path", "bytes", "capacityBytes"}.
struct SinkInfo {
    bool persistent = false;                      // true for a file
    std::optional<std::string> path;              // the file's path
    std::uint64_t bytes = 0;                      // file: all bytes written; ring: bytes held
    std::optional<std::uint64_t> capacity_bytes;  // ring only
    friend bool operator==(const SinkInfo&, const SinkInfo&) = default;
};

// One row of the source list. JSON: {"id", "label", "kind", "entryCount"}.
struct SourceInfo {
    std::uint32_t id = 0;
    std::string label;  // "App Log" for source 1, else the loaded name
    std::string kind;   // "app" or "file"
    std::uint64_t entry_count = 0;
    friend bool operator==(const SourceInfo&, const SourceInfo&) = default;
};

// The filter of a query; every member left empty filters nothing. Read from JSON by the
// project's record kit (members "fromMs", "toMs", "variable", "textContains", "types",
// "marksOnly", "showIgnored", "limit", "offset").
struct LogQuery {
    std::optional<std::int64_t> from_ms;            // inclusive
    std::optional<std::int64_t> to_ms;              // inclusive
    std::optional<std::string> variable;            // exact, case-sensitive
    std::optional<std::string> text_contains;       // in the raw text or the variable, ignoring case
    std::optional<std::vector<LogEntryType>> types;  // an empty list keeps nothing
    bool marks_only = false;
    bool show_ignored = false;  // false: entries of the source's ignored variables are hidden
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};

// One column of a table. Read from JSON ("sourceId", "variable", "header") by the record kit.
struct TableRequest {
    std::uint32_t source_id = 0;
    std::optional<std::string> variable;  // none: every entry of the source that carries a value
    std::string header;
};

struct LogTableCell {
    std::optional<std::string> before;
    std::optional<std::string> after;
    LogEntryType entry_type = LogEntryType::IoRead;
    friend bool operator==(const LogTableCell&, const LogTableCell&) = default;
};

struct LogTableRow {
    std::int64_t timestamp_ms = 0;
    std::vector<std::optional<LogTableCell>> cells;  // one per request, in request order
    friend bool operator==(const LogTableRow&, const LogTableRow&) = default;
};

struct LogTable {
    std::vector<std::string> headers;
    std::vector<LogTableRow> rows;  // ascending timestamp
    friend bool operator==(const LogTable&, const LogTable&) = default;
};

// The process-wide source number of loaded files: first value 2, drawn at the start of every
// load (also one that then fails), never reused.
std::uint32_t next_source_id();

class LogStore {
public:
    static constexpr std::size_t kMaxEntries = 50000;
    static constexpr std::uint64_t kRingCapacityBytes = 262144;

    // The application's live log. Its lines go to a new file "wirebench-<pid>-<n>.log" in the
    // user's runtime directory ($XDG_RUNTIME_DIR) or else the temporary directory, created
    // exclusively with mode 0600 and never through a symbolic link; a name that exists is
    // skipped for the next n. When no file can be made the lines go to a memory ring of
    // 262144 bytes instead. Never fails.
    static LogStore open_app_log();
    // The same with the file made in dir (a missing or unusable dir gives the memory ring).
    static LogStore open_in(const std::filesystem::path& dir);

    LogStore(LogStore&&) noexcept;
    LogStore& operator=(LogStore&&) noexcept;
    ~LogStore();  // writes out buffered lines

    // Numbers the entry, writes its line ("YYYY-MM-DD " + raw text, line breaks inside the text
    // written as "\n" and "\r" escapes) and keeps it, dropping the oldest beyond 50000. Returns
    // the stored copy (id and source 1 set). A failing sink never keeps the entry out.
    LogEntry push(LogEntry entry);

    // Writes buffered lines out to the log file (errors ignored); nothing for the ring.
    void flush_file();
    SinkInfo sink_info() const;
    // The whole live log as text: the file read back (empty when unreadable or not UTF-8), or
    // the ring's lines each followed by "\n".
    std::string dump();
    // The same, for callers that may give up: the file is read after the store's lock is
    // released (the text ends where the file ended when the call began) and the read stops
    // early, answering none, once stop is requested.
    std::optional<std::string> dump(std::stop_token stop);

    std::vector<SourceInfo> sources() const;
    // Reads and parses the file (outside the lock) and adds it as a new source; the new id, or
    // "cannot read {path}: {reason}", or why_nothing_read's text for a file that gives no entry
    // (nothing is added then; the id is used up either way).
    std::expected<std::uint32_t, std::string> add_file(const std::string& path);
    // Parses text as if it were a file of that name and adds it; the new id, or why_nothing_read's
    // text when it gives no entry (nothing is added).
    std::expected<std::uint32_t, std::string> add_file_content(std::string_view name, std::string_view content);
    // Adds an already parsed source (made by load_log_file or parse_log_source with an id from
    // next_source_id()).
    void insert_source(LogFileSource source);
    // Removes the loaded source with that id; id 1 and unknown ids change nothing.
    void remove_file(std::uint32_t source_id);

    // The matching entries, newest (last stored) first. Hidden variables are removed before
    // offset and limit are applied, so a page is full whenever enough matches exist.
    std::vector<LogEntry> query(std::uint32_t source_id, const LogQuery& query) const;
    void set_variable_ignored(std::uint32_t source_id, std::string_view variable, bool ignored);
    std::vector<std::string> ignored_variables(std::uint32_t source_id) const;  // byte order
    // Sets or clears the mark of the first entry with that id; unknown ids change nothing.
    void set_mark(std::uint32_t source_id, std::uint64_t entry_id, std::optional<LogMarkLevel> mark);
    // The after value of the latest entry of the variable at or before the instant that has one.
    std::optional<std::string> value_at_time(std::uint32_t source_id, std::string_view variable,
                                             std::int64_t timestamp_ms) const;
    std::vector<std::string> variable_names(std::uint32_t source_id) const;  // byte order
    // The source's visible entries oldest first, each raw text with " [INFO]", " [WARN]" or
    // " [ERR]" for its mark, joined by "\n" without a final one. (The log's "export".)
    std::string export_text(std::uint32_t source_id) const;
    // Entries with a before or after value aligned by exact timestamp, one column per request;
    // with a limit only the latest rows remain.
    LogTable table(std::span<const TableRequest> requests, std::optional<std::uint64_t> limit) const;

private:
    struct Impl;
    explicit LogStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

void to_json(nlohmann::json& j, const SinkInfo& info);
void to_json(nlohmann::json& j, const SourceInfo& info);
void to_json(nlohmann::json& j, const LogTableCell& cell);
void to_json(nlohmann::json& j, const LogTableRow& row);
void to_json(nlohmann::json& j, const LogTable& table);

}  // namespace wb::log
