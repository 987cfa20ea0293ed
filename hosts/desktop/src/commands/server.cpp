// server_stats, server_set_replies_enabled and server_request_log: the running simulator's
// request log, read and switched without waiting for its client tasks.

#include "groups.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/host/ops/session.hpp"

#include <algorithm>
#include <set>

namespace wb::desktop::commands {

namespace {

// These commands run to their end without suspending and answer from the request log of the host's
// current simulator. server_stats reads the log's counters directly and answers null when there is
// no log, while the other two go through host operations. server_request_log reshapes flat cell
// lists into one list of column names followed by the rows.
RequestLogPtr running_log(host::Host& host) { return host.current_request_log(); }

}  // namespace

CommandResult server_stats(const CommandArgs& args) {
    WB_ARG(host, args.host("state"));
    const RequestLogPtr log = running_log(*host);
    if (!log) return json_null();
    std::string out;
    json::TextWriter w(out);
    w.begin_object();
    w.key("connectedClients");
    // Each counter is loaded on its own, so the three values need not belong to the same instant.
    w.u64_value(log->clients.load());
    w.key("extReads");
    w.u64_value(log->requests.load());
    w.key("repliesEnabled");
    w.bool_value(log->enabled.load());
    w.end_object();
    return out;
}

CommandResult server_set_replies_enabled(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::RepliesEnabledParams>());
    WB_ARG(host, args.host("state"));
    // Not remembered: the next simulator starts with replies on.
    host::ops::set_replies_enabled(*host, p);
    return json_null();
}

CommandResult server_request_log(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::RequestLogParams>());
    WB_ARG(host, args.host("state"));
    const std::vector<RequestLogRow> rows = host::ops::request_log_rows(*host, p);

    // The cells are stored as name, value, name, value, ...
    std::set<std::string_view> columns;
    // The set merges the names of all rows, drops repeats and sorts them: rows naming b, a and
    // then a, c give a, b, c. Its views borrow the names from rows, which must stay unchanged
    // until the columns are written.
    for (const auto& row : rows) {
        // Testing i + 1 keeps an unpaired last name out, so five cells give two pairs, and it
        // holds for an empty row, where size() - 1 would wrap around.
        for (std::size_t i = 0; i + 1 < row.cells.size(); i += 2) columns.insert(row.cells[i]);
    }
    std::string out;
    json::TextWriter w(out);
    w.begin_object();
    w.key("columns");
    w.begin_array();
    for (auto c : columns) w.string_value(c);
    w.end_array();
    w.key("rows");
    w.begin_array();
    for (const auto& row : rows) {
        w.begin_object();
        w.key("timestampMs");
        w.i64_value(static_cast<std::int64_t>(row.timestamp_ms));
        w.key("data");
        w.begin_array();
        // Pairs are written as arrays in stored order, so a row may lack some columns and must be
        // matched by name, not by position.
        for (std::size_t i = 0; i + 1 < row.cells.size(); i += 2) {
            w.begin_array();
            w.string_value(row.cells[i]);
            w.string_value(row.cells[i + 1]);
            w.end_array();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace wb::desktop::commands
