#pragma once
// Readers of the plant vendor's files: XML value files, service-host text logs, property logs
// and block logs. None of them fails: what does not fit is skipped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wirebench/log/date_util.hpp"
#include "wirebench/log/entry.hpp"

namespace wb::log {

// Every TagData element's values ("Designation", valueEntries/ValueEntry with "Time" and
// "Value") as ioRead entries in time order, each with the variable's previous value.
std::vector<LogEntry> read_value_xml(std::string_view content, std::uint32_t source_id);

// Timestamped lines; a message that one of the 36 change patterns recognises is a stateChange
// of its item (the last matching pattern decides), any other an event. Line order is kept.
std::vector<LogEntry> read_service_host_log(std::string_view content, const CivilDate& default_date,
                                            std::uint32_t source_id);

// Titled records ("Timestamp:", "Title:", "Message:", "Extended Properties:" lists, "----"
// ends a record) as stateChange entries, sorted by time.
std::vector<LogEntry> read_property_log(std::string_view content, std::uint32_t source_id);

// Records each starting with a "Timestamp:" line: one message event or one exception report
// per record, sorted by time.
std::vector<LogEntry> read_block_log(std::string_view content, std::uint32_t source_id);

// One record of a block log; first_line is the number of lines[0].
std::optional<LogEntry> parse_log_block(std::span<const std::string_view> lines, std::uint32_t first_line,
                                        std::uint32_t source_id);

// Appends a property entry: raw text "{variable} -> {value}", type stateChange.
void push_property_entry(std::vector<LogEntry>& entries, std::int64_t timestamp_ms, std::string variable,
                         std::string value, std::uint32_t line, std::uint32_t source_id);

}  // namespace wb::log
