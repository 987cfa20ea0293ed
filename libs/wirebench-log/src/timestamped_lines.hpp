#pragma once
// The line loop shared by the readers of timestamped text logs (the program's own lines and the
// service-host logs): split, trim, skip blank and unstamped lines, carry the day across midnight.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text_util.hpp"
#include "wirebench/log/entry.hpp"
#include "wirebench/log/file_parser.hpp"

namespace wb::log {

// One entry per non-blank line that starts with a timestamp, in line order. Each comes numbered,
// stamped, with the trimmed line as raw text and its source and 1-based line set; classify(entry,
// message) then fills in the rest from the text after the time (leading spaces removed).
template <class Classify>
std::vector<LogEntry> read_timestamped_lines(std::string_view content, const CivilDate& default_date,
                                             std::uint32_t source_id, Classify&& classify) {
    std::vector<LogEntry> entries;
    RollOver state;
    std::uint32_t number = 0;
    for (const std::string_view raw_line : split_lines(content)) {
        ++number;
        const std::string_view line = trim(raw_line);
        if (line.empty()) continue;
        const auto stamp = parse_line_timestamp(line, default_date, state);
        if (!stamp) continue;

        LogEntry e;
        e.id = next_entry_id();
        e.timestamp_ms = stamp->timestamp_ms;
        e.raw_text = std::string(line);
        e.source_id = source_id;
        e.source_line = number;
        classify(e, stamp->message);
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace wb::log
