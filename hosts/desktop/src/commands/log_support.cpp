// The JSON forms of the value log's records as the log commands answer them.

#include "log_support.hpp"

namespace wb::desktop::commands {

namespace {

// An absent text is written as null, which keeps it distinct from a present but empty one.
void optional_text(json::TextWriter& w, const std::optional<std::string>& v) {
    if (v) {
        w.string_value(*v);
    } else {
        w.null_value();
    }
}

// Builds a JSON array from any span. write_one must write exactly one complete value per item, or
// the array's structure breaks; an empty span gives [].
template <class T, class Fn>
std::string array_text(std::span<const T> items, Fn&& write_one) {
    std::string out;
    json::TextWriter w(out);
    w.begin_array();
    for (const auto& item : items) write_one(w, item);
    w.end_array();
    return out;
}

}  // namespace

// Each key is written even when its field is unset, with null as the value, so all entries have
// the same shape and the page needs no check for missing keys.
void write_log_entry(json::TextWriter& w, const log::LogEntry& e) {
    w.begin_object();
    w.key("id");
    w.u64_value(e.id);
    w.key("timestampMs");
    w.i64_value(e.timestamp_ms);
    w.key("rawText");
    w.string_value(e.raw_text);
    w.key("entryType");
    w.string_value(log::to_string(e.entry_type));
    w.key("variable");
    optional_text(w, e.variable);
    w.key("beforeValue");
    optional_text(w, e.before_value);
    w.key("afterValue");
    optional_text(w, e.after_value);
    w.key("mark");
    if (e.mark) {
        w.string_value(log::to_string(*e.mark));
    } else {
        w.null_value();
    }
    w.key("sourceId");
    w.u64_value(e.source_id);
    w.key("sourceLine");
    if (e.source_line) {
        w.u64_value(*e.source_line);
    } else {
        w.null_value();
    }
    w.end_object();
}

std::string log_entries_text(std::span<const log::LogEntry> entries) {
    return array_text(entries, [](json::TextWriter& w, const log::LogEntry& e) { write_log_entry(w, e); });
}

std::string log_sources_text(std::span<const log::SourceInfo> sources) {
    return array_text(sources, [](json::TextWriter& w, const log::SourceInfo& s) {
        w.begin_object();
        w.key("id");
        w.u64_value(s.id);
        w.key("label");
        w.string_value(s.label);
        w.key("kind");
        w.string_value(s.kind);
        w.key("entryCount");
        w.u64_value(s.entry_count);
        w.end_object();
    });
}

// Cells carry no variable name of their own, only their position in the row, so the order and the
// number of cells must be kept as the table has them.
std::string log_table_text(const log::LogTable& table) {
    std::string out;
    json::TextWriter w(out);
    w.begin_object();
    w.key("headers");
    w.begin_array();
    for (const auto& h : table.headers) w.string_value(h);
    w.end_array();
    w.key("rows");
    w.begin_array();
    for (const auto& row : table.rows) {
        w.begin_object();
        w.key("timestampMs");
        w.i64_value(row.timestamp_ms);
        w.key("cells");
        w.begin_array();
        for (const auto& cell : row.cells) {
            if (!cell) {
                // An empty cell still takes its place: a row with nothing in the first column and
                // a change in the second is written as null followed by an object. Skipping it
                // would shift the later cells to the left.
                w.null_value();
                continue;
            }
            w.begin_object();
            w.key("before");
            optional_text(w, cell->before);
            w.key("after");
            optional_text(w, cell->after);
            w.key("entryType");
            w.string_value(log::to_string(cell->entry_type));
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

std::string sink_info_text(const log::SinkInfo& info) {
    std::string out;
    json::TextWriter w(out);
    w.begin_object();
    w.key("persistent");
    w.bool_value(info.persistent);
    w.key("path");
    optional_text(w, info.path);
    w.key("bytes");
    w.u64_value(info.bytes);
    w.key("capacityBytes");
    // Without a capacity the key holds null rather than 0, which would read as a real limit of no
    // bytes.
    if (info.capacity_bytes) {
        w.u64_value(*info.capacity_bytes);
    } else {
        w.null_value();
    }
    w.end_object();
    return out;
}

std::string json_string_text(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes: abc needs 5 bytes. Escaped characters take more, and
    // the string then grows as needed.
    out.reserve(text.size() + 2);
    json::append_string(out, text);
    return out;
}

}  // namespace wb::desktop::commands
