#pragma once
// Reading log files back: loading a file, choosing its reader by name, the shared timestamp
// parsers and the reader of the program's own log lines. The readers of the plant vendor's
// files are in vendor_readers.hpp. Everything here is pure apart from the entry-id counter and
// may run on any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wirebench/log/date_util.hpp"
#include "wirebench/log/entry.hpp"

namespace wb::log {

// Files larger than this are refused rather than read whole into memory.
inline constexpr std::uint64_t kMaxLogFileBytes = 256ull * 1024 * 1024;

// Reads the whole file as UTF-8 and parses it; the source's path is the given path. Fails with
// "cannot read {path}: {reason}" (the system's message, or "stream did not contain valid UTF-8").
std::expected<LogFileSource, std::string> load_log_file(const std::string& path, std::uint32_t source_id);

// Parses content as a file of that name; never fails (unreadable content gives fewer entries).
LogFileSource parse_log_source(std::string_view name, std::string_view content, std::uint32_t source_id);

// What a user loads to read: load_log_file and parse_log_source, except that a file that gives no
// entry at all fails too, with why_nothing_read's text, rather than becoming an empty source.
std::expected<LogFileSource, std::string> load_readable_log_file(const std::string& path, std::uint32_t source_id);
std::expected<LogFileSource, std::string> parse_readable_log_source(std::string_view name, std::string_view content,
                                                                    std::uint32_t source_id);

// The reader a file's name selects (parse_log_entries).
enum class LogReader : std::uint8_t { ValueXml, ServiceHost, Property, Block, OwnLines };
LogReader reader_for(std::string_view name);
// "value file (XML)", "service-host log", "property log", "block log", "WireBench log".
std::string_view reader_name(LogReader reader);

// Why content read as a file of that name gives no entry, in the user's words:
// "nothing read from {name}: {why}", where why is that the file is empty, that no line has a date
// (an export, which leaves the date out and cannot be loaded back), that the program's own lines
// sit in a file whose name chose another reader, or that no line has the form its reader reads.
std::string why_nothing_read(std::string_view name, std::string_view content);

// The entries of one file, by the reader that the name selects.
std::vector<LogEntry> parse_log_entries(std::string_view name, std::string_view content, std::uint32_t source_id);

// The first "_YYYY_MM_DD" in the name followed by at least two more characters; 1970-01-01 when
// there is none.
CivilDate date_from_file_name(std::string_view name);

// Carried from line to line of one file: the last timestamp and the days added so far by
// crossings of midnight in lines that carry only a time of day.
struct RollOver {
    std::int64_t last_ms = 0;
    std::int64_t carry_ms = 0;
};

struct LineTimestamp {
    std::int64_t timestamp_ms = 0;
    std::string_view message;  // the text after the time, leading spaces removed
};

// "[YYYY-MM-DD|YYYY/MM/DD ]HH:MM:SS(.|,)mmm message". A line with only a time takes the default
// date plus the days carried so far; when its time lies more than 23 hours before the previous
// line's, one more day is carried. A line with its own date is taken as written and resets the
// carry.
std::optional<LineTimestamp> parse_line_timestamp(std::string_view line, const CivilDate& default_date,
                                                  RollOver& state);

// "YYYY-MM-DD(T| )HH:MM:SS[(.|,)fraction][anything]" taken as UTC; none when malformed.
std::optional<std::int64_t> parse_iso_datetime(std::string_view text);

// Decimal digits only, not empty, within 32 bits.
std::optional<std::uint32_t> parse_digits_u32(std::string_view text);

struct Change {
    std::string variable;
    std::string before;
    std::string after;
    friend bool operator==(const Change&, const Change&) = default;
};

// "variable: before -> after", each part trimmed; none without ": ", " -> " or a variable.
std::optional<Change> parse_change(std::string_view text);

// The entries of a file in the program's own line format.
std::vector<LogEntry> read_own_lines(std::string_view content, const CivilDate& default_date,
                                     std::uint32_t source_id);

}  // namespace wb::log
