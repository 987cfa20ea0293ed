/*
 * Connects JSON log requests to a LogStore. The json_record overloads describe how each parameter
 * struct is read, and the functions unpack a filled struct into one store call. All log state
 * lives in the store that the caller passes in, so what one call changes there, such as added
 * content, marks or ignored variables, is kept by the store and not here. Only log_table reshapes
 * its input first; the others pass the members straight on.
 */
#include "wirebench/host/ops/log.hpp"

namespace wb::host::ops {

const json::Record& json_record(json::Tag<LogPathParams>) {
    static const json::Record r("LogPathParams", {json::required<&LogPathParams::path>("path")});
    return r;
}

const json::Record& json_record(json::Tag<LogContentParams>) {
    static const json::Record r("LogContentParams", {
        json::required<&LogContentParams::name>("name"),
        json::required<&LogContentParams::content>("content"),
    });
    return r;
}

const json::Record& json_record(json::Tag<LogTableParams>) {
    static const json::Record r("LogTableParams", {
        json::required<&LogTableParams::requests>("requests"),
        json::defaulted<&LogTableParams::limit>("limit"),
    });
    return r;
}

const json::Record& json_record(json::Tag<LogFileIdParams>) {
    static const json::Record r("LogFileIdParams", {json::required<&LogFileIdParams::id>("id")});
    return r;
}

const json::Record& json_record(json::Tag<LogSourceParams>) {
    static const json::Record r("LogSourceParams", {json::required<&LogSourceParams::source_id>("sourceId")});
    return r;
}

const json::Record& json_record(json::Tag<LogQueryParams>) {
    static const json::Record r("LogQueryParams", {
        json::required<&LogQueryParams::source_id>("sourceId"),
        json::required<&LogQueryParams::query>("query"),
    });
    return r;
}

const json::Record& json_record(json::Tag<LogValueAtParams>) {
    static const json::Record r("LogValueAtParams", {
        json::required<&LogValueAtParams::source_id>("sourceId"),
        json::required<&LogValueAtParams::variable>("variable"),
        json::required<&LogValueAtParams::timestamp_ms>("timestampMs"),
    });
    return r;
}

const json::Record& json_record(json::Tag<LogMarkParams>) {
    static const json::Record r("LogMarkParams", {
        json::required<&LogMarkParams::source_id>("sourceId"),
        json::required<&LogMarkParams::entry_id>("entryId"),
        json::defaulted<&LogMarkParams::mark>("mark"),
    });
    return r;
}

const json::Record& json_record(json::Tag<LogIgnoreParams>) {
    static const json::Record r("LogIgnoreParams", {
        json::required<&LogIgnoreParams::source_id>("sourceId"),
        json::required<&LogIgnoreParams::variable>("variable"),
        json::required<&LogIgnoreParams::ignored>("ignored"),
    });
    return r;
}

// On success the caller receives the number the store returned; on failure it receives the store's
// error text.
std::expected<std::uint32_t, std::string> log_add_file_content(log::LogStore& store, const LogContentParams& p) {
    return store.add_file_content(p.name, p.content);
}

// Takes the parameters by value because the loop moves strings out of them. A caller that passes
// an lvalue keeps its own copy intact.
log::LogTable log_table(log::LogStore& store, LogTableParams p) {
    std::vector<log::TableRequest> columns;
    columns.reserve(p.requests.size());
    // Must bind by non-const reference: a const element would turn the moves below into silent
    // copies. Columns keep the request order, and duplicate requests stay separate columns.
    for (auto& r : p.requests) {
        log::TableRequest c;
        c.source_id = r.source_id;
        c.variable = std::move(r.variable);
        c.header = std::move(r.header);
        columns.push_back(std::move(c));
    }
    // The limit is still valid here, since only strings inside the requests were moved from.
    return store.table(columns, p.limit);
}

void log_remove_file(log::LogStore& store, const LogFileIdParams& p) { store.remove_file(p.id); }

std::vector<log::LogEntry> log_query(log::LogStore& store, const LogQueryParams& p) {
    return store.query(p.source_id, p.query);
}

// An empty optional is distinct from an empty string, so callers must test for a value before
// reading the text.
std::optional<std::string> log_value_at_time(log::LogStore& store, const LogValueAtParams& p) {
    return store.value_at_time(p.source_id, p.variable, p.timestamp_ms);
}

void log_set_mark(log::LogStore& store, const LogMarkParams& p) { store.set_mark(p.source_id, p.entry_id, p.mark); }

std::vector<std::string> log_variable_names(log::LogStore& store, const LogSourceParams& p) {
    return store.variable_names(p.source_id);
}

std::string log_export(log::LogStore& store, const LogSourceParams& p) { return store.export_text(p.source_id); }

void log_set_variable_ignored(log::LogStore& store, const LogIgnoreParams& p) {
    store.set_variable_ignored(p.source_id, p.variable, p.ignored);
}

std::vector<std::string> log_ignored_variables(log::LogStore& store, const LogSourceParams& p) {
    return store.ignored_variables(p.source_id);
}

}  // namespace wb::host::ops
