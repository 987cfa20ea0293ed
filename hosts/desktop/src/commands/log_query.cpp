// log_query, log_value_at_time, log_variable_names, log_set_mark, log_get_ignored_variables,
// log_set_variable_ignored and log_remove_file: reading a source, marks, hidden variables and
// closing a loaded file.

#include "groups.hpp"
#include "log_support.hpp"
#include "wirebench/host/ops/log.hpp"

namespace wb::desktop::commands {

namespace {

// Shared by the two commands that answer a list of names, so both have the same shape: a JSON
// array in the order given, duplicates kept, and [] for an empty list.
std::string names_text(const std::vector<std::string>& names) {
    std::string out;
    json::TextWriter w(out);
    w.begin_array();
    for (const auto& n : names) w.string_value(n);
    w.end_array();
    return out;
}

}  // namespace

Task<CommandResult> log_query(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LogQueryParams>());
    WB_CO_ARG(host, args.host("state"));
    co_return log_entries_text(host::ops::log_query(*host->app_log, p));
}

Task<CommandResult> log_value_at_time(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LogValueAtParams>());
    WB_CO_ARG(host, args.host("state"));
    const auto value = host::ops::log_value_at_time(*host->app_log, p);
    // A missing value becomes null, while a value that is an empty text still becomes a quoted
    // empty string, so the page can tell the two apart.
    if (!value) co_return json_null();
    co_return json_string_text(*value);
}

Task<CommandResult> log_variable_names(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LogSourceParams>());
    WB_CO_ARG(host, args.host("state"));
    co_return names_text(host::ops::log_variable_names(*host->app_log, p));
}

Task<CommandResult> log_set_mark(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LogMarkParams>());
    WB_CO_ARG(host, args.host("state"));
    // The answer is null whatever the mark did; a caller that wants to see the effect has to query
    // the entries again.
    host::ops::log_set_mark(*host->app_log, p);
    co_return json_null();
}

Task<CommandResult> log_get_ignored_variables(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LogSourceParams>());
    WB_CO_ARG(host, args.host("state"));
    // Takes the same source parameters as log_variable_names, but lists only the names that are
    // currently hidden.
    co_return names_text(host::ops::log_ignored_variables(*host->app_log, p));
}

Task<CommandResult> log_set_variable_ignored(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LogIgnoreParams>());
    WB_CO_ARG(host, args.host("state"));
    // Works on the store in place, as log_set_mark does, so later reads of the same store are what
    // show the change.
    host::ops::log_set_variable_ignored(*host->app_log, p);
    co_return json_null();
}

Task<CommandResult> log_remove_file(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LogFileIdParams>());
    WB_CO_ARG(host, args.host("state"));
    host::ops::log_remove_file(*host->app_log, p);
    co_return json_null();
}

}  // namespace wb::desktop::commands
