/*
 * Turns four kinds of log text into LogEntry lists: XML value lists, timestamped service-host
 * lines, property records and blocks that begin with a Timestamp: line. The readers share no
 * state; each takes the whole text and a source id that is set on its entries. Input that lacks a
 * needed part, such as a readable time, is left out without an error, so an empty list is the one
 * sign that nothing was read. The property and block readers sort by time at the end, the XML
 * reader sorts before it makes entries, and the service-host reader keeps line order.
 */
#include "wirebench/log/vendor_readers.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "change_patterns.hpp"
#include "text_util.hpp"
#include "timestamped_lines.hpp"
#include "wirebench/log/file_parser.hpp"
#include "xml_util.hpp"

namespace wb::log {

namespace {

// Stable, so entries with the same time stay in the order they were read.
void sort_by_time(std::vector<LogEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const LogEntry& a, const LogEntry& b) { return a.timestamp_ms < b.timestamp_ms; });
}

// The text after a prefix, trimmed; none when the line does not start with it.
std::optional<std::string_view> after_prefix(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return std::nullopt;
    return trim(line.substr(prefix.size()));
}

}  // namespace

std::vector<LogEntry> read_value_xml(std::string_view content, std::uint32_t source_id) {
    pugi::xml_document doc;
    if (!parse_xml(doc, content)) return {};

    struct Record {
        std::string variable;
        std::string value;
        std::int64_t t = 0;
    };
    std::vector<Record> records;
    for (const pugi::xml_node tag : collect_elements_named(doc, "TagData")) {
        const auto variable = element_child_text(tag, "Designation");
        if (!variable || variable->empty()) continue;
        for (const pugi::xml_node list : child_elements_named(tag, "valueEntries")) {
            for (const pugi::xml_node entry : child_elements_named(list, "ValueEntry")) {
                // A missing Time is parsed as empty text, which gives no time, so the entry is
                // dropped; a missing Value is kept as an empty one.
                const auto t = parse_iso_datetime(element_child_text(entry, "Time").value_or(std::string()));
                if (!t) continue;
                records.push_back(Record{*variable, element_child_text(entry, "Value").value_or(std::string()), *t});
            }
        }
    }
    // Must come before the entries are built: the before values below follow this order, also for
    // a variable whose records are spread over several elements or lists.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.t < b.t; });

    std::vector<LogEntry> entries;
    entries.reserve(records.size());
    std::map<std::string, std::string, std::less<>> last_value;
    for (Record& r : records) {
        LogEntry e;
        e.id = next_entry_id();
        e.timestamp_ms = r.t;
        e.raw_text = fmt::format("{}: {}", r.variable, r.value);
        e.entry_type = LogEntryType::IoRead;
        e.source_id = source_id;
        // The last value seen of a variable becomes the next entry's before value. With 3 and then
        // 4, the first entry has no before value and the second goes from 3 to 4. The map takes
        // copies, since r is moved from right after.
        auto it = last_value.find(r.variable);
        if (it != last_value.end()) {
            e.before_value = it->second;
            it->second = r.value;
        } else {
            last_value.emplace(r.variable, r.value);
        }
        e.variable = std::move(r.variable);
        e.after_value = std::move(r.value);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<LogEntry> read_service_host_log(std::string_view content, const CivilDate& default_date,
                                            std::uint32_t source_id) {
    return read_timestamped_lines(content, default_date, source_id, [](LogEntry& e, std::string_view body) {
        e.entry_type = LogEntryType::Event;
        // A line counts as a change when a pattern yields both a non-empty item and an after
        // value; a before value is not required. Other lines stay plain events.
        if (auto m = match_change_patterns(trim(body)); m && m->item && m->after && !m->item->empty()) {
            e.entry_type = LogEntryType::StateChange;
            // Just the variable name is rewritten ("A::B" becomes "A:B"); raw_text keeps the
            // line's own spelling.
            e.variable = replace_all(*m->item, "::", ":");
            e.before_value = std::move(m->before);
            e.after_value = std::move(m->after);
        }
    });
}

void push_property_entry(std::vector<LogEntry>& entries, std::int64_t timestamp_ms, std::string variable,
                         std::string value, std::uint32_t line, std::uint32_t source_id) {
    LogEntry e;
    e.id = next_entry_id();
    e.timestamp_ms = timestamp_ms;
    e.raw_text = fmt::format("{} -> {}", variable, value);
    e.entry_type = LogEntryType::StateChange;
    e.variable = std::move(variable);
    e.after_value = std::move(value);
    e.source_id = source_id;
    e.source_line = line;
    entries.push_back(std::move(e));
}

// Works as a small state machine over title, time and the extended flag, all reset by a dashed
// line. Title: and a readable Timestamp: must come before Message: in a record, since an entry is
// made at once with what is known by then.
std::vector<LogEntry> read_property_log(std::string_view content, std::uint32_t source_id) {
    std::vector<LogEntry> entries;
    std::string title;
    // The record time as a flag and a value rather than an optional: g++ 12 warns falsely about
    // the optional in release builds.
    bool has_time = false;
    std::int64_t record_ms = 0;
    bool extended = false;
    std::uint32_t number = 0;
    for (const std::string_view raw_line : split_lines(content)) {
        ++number;
        const std::string_view line = trim_start(raw_line);
        if (line.starts_with("----")) {
            title.clear();
            has_time = false;
            extended = false;
            continue;
        }
        // From Extended Properties: up to the next dashed line, lines are read as properties, so
        // one that begins with Title: or Timestamp: does not alter the record. The first " - "
        // splits: "Path - a - b" gives the key "Path" and the value "a - b".
        if (extended) {
            const std::size_t sep = line.find(" - ");
            if (sep == std::string_view::npos) continue;
            const std::string_view key = trim(line.substr(0, sep));
            const std::string_view value = trim(line.substr(sep + 3));
            if (!key.empty() && has_time) {
                push_property_entry(entries, record_ms, fmt::format("{}: {}", title, key), std::string(value),
                                    number, source_id);
            }
            continue;
        }
        if (const auto rest = after_prefix(line, "Timestamp:")) {
            const auto t = parse_iso_datetime(*rest);
            // An unreadable time clears the flag, so the record's later lines give no entries
            // rather than ones with the time of an earlier line.
            has_time = t.has_value();
            record_ms = t.value_or(0);
        } else if (const auto rest = after_prefix(line, "Title:")) {
            title = std::string(*rest);
        } else if (const auto rest = after_prefix(line, "Message:")) {
            if (!title.empty() && has_time) {
                push_property_entry(entries, record_ms, title, std::string(*rest), number, source_id);
            }
        } else {
            extended = line.starts_with("Extended Properties:");
        }
    }
    sort_by_time(entries);
    return entries;
}

// Gives at most one entry. A line that begins with "An exception of type" switches the rest of the
// block to the exception labels, which have a space before the colon; a Message: line read before
// it no longer counts for the result.
std::optional<LogEntry> parse_log_block(std::span<const std::string_view> lines, std::uint32_t first_line,
                                        std::uint32_t source_id) {
    std::optional<std::int64_t> record_time;
    bool exception = false;
    std::optional<std::string> message;
    std::optional<std::string> exception_type;
    std::optional<std::string> exception_message;
    for (const std::string_view raw_line : lines) {
        const std::string_view line = trim_start(raw_line);
        if (const auto rest = after_prefix(line, "Timestamp:")) {
            record_time = parse_iso_datetime(*rest);
        } else if (line.starts_with("An exception of type")) {
            exception = true;
        } else if (exception) {
            if (const auto rest = after_prefix(line, "Type :")) {
                // Cuts at the first comma: "A.B, C" gives "A.B". Without a comma, find returns
                // npos and the whole text stays.
                exception_type = std::string(trim(rest->substr(0, rest->find(','))));
            } else if (const auto rest = after_prefix(line, "Message :")) {
                exception_message = std::string(*rest);
            }
        } else if (!message) {
            if (const auto rest = after_prefix(line, "Message:")) message = std::string(*rest);
        }
    }
    if (!record_time) return std::nullopt;

    LogEntry e;
    if (exception) {
        if (!exception_type) return std::nullopt;
        const std::string text = exception_message.value_or(std::string());
        e.raw_text = fmt::format("{}: {}", *exception_type, text);
        e.entry_type = LogEntryType::StateChange;
        e.variable = *exception_type;
        e.after_value = text;
    } else {
        if (!message) return std::nullopt;
        e.raw_text = *message;
        e.entry_type = LogEntryType::Event;
    }
    // Drawn after the checks above, so a refused block uses up no id.
    e.id = next_entry_id();
    e.timestamp_ms = *record_time;
    e.source_id = source_id;
    e.source_line = first_line;
    return e;
}

std::vector<LogEntry> read_block_log(std::string_view content, std::uint32_t source_id) {
    const std::vector<std::string_view> lines = split_lines(content);
    std::vector<LogEntry> entries;
    std::size_t start = 0;
    auto flush_block = [&](std::size_t end) {
        if (end <= start) return;
        const std::span<const std::string_view> block(lines.data() + start, end - start);
        if (auto e = parse_log_block(block, static_cast<std::uint32_t>(start + 1), source_id)) {
            entries.push_back(std::move(*e));
        }
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0 && trim_start(lines[i]).starts_with("Timestamp:")) {
            flush_block(i);
            start = i;
        }
    }
    flush_block(lines.size());
    sort_by_time(entries);
    return entries;
}

}  // namespace wb::log
