// log_query, log_value_at_time, log_variable_names, log_set_mark, log_get_ignored_variables,
// log_set_variable_ignored and log_remove_file: reading a source, marks, hidden variables and
// closing a loaded file.

#include "groups.hpp"
#include "log_support.hpp"
#include "wirebench/host/rpc/log_params.hpp"

namespace wb::desktop::commands {

namespace {

std::string names_text(const std::vector<std::string>& names) {
    std::string out;
    json::TextWriter w(out);
    w.begin_array();
    for (const auto& n : names) w.string_value(n);
    w.end_array();
    return out;
}

// Absent or null clears the mark; any other value must name a level exactly.
ArgResult<std::optional<log::LogMarkLevel>> read_mark(const CommandArgs& args) {
    auto given = args.optional_text("mark");
    if (given && !*given) return std::optional<log::LogMarkLevel>();
    auto mark = args.record<log::LogMarkLevel>("mark");
    if (!mark) return std::unexpected(std::move(mark.error()));
    return std::optional<log::LogMarkLevel>(*mark);
}

}  // namespace

Task<CommandResult> log_query(const CommandArgs& args) {
    WB_CO_ARG(source_id, args.id_number("sourceId"));
    WB_CO_ARG(query, args.record<log::LogQuery>("query"));
    WB_CO_ARG(host, args.host("state"));
    const auto entries = host->app_log->query(source_id, query);
    co_return log_entries_text(entries);
}

Task<CommandResult> log_value_at_time(const CommandArgs& args) {
    WB_CO_ARG(source_id, args.id_number("sourceId"));
    WB_CO_ARG(variable, args.text("variable"));
    WB_CO_ARG(at, args.signed_integer("timestampMs"));
    WB_CO_ARG(host, args.host("state"));
    const auto value = host->app_log->value_at_time(source_id, variable, at);
    if (!value) co_return json_null();
    co_return json_string_text(*value);
}

Task<CommandResult> log_variable_names(const CommandArgs& args) {
    WB_CO_ARG(source_id, args.id_number("sourceId"));
    WB_CO_ARG(host, args.host("state"));
    co_return names_text(host->app_log->variable_names(source_id));
}

Task<CommandResult> log_set_mark(const CommandArgs& args) {
    WB_CO_ARG(source_id, args.id_number("sourceId"));
    WB_CO_ARG(entry_id, args.integer("entryId"));
    WB_CO_ARG(mark, read_mark(args));
    WB_CO_ARG(host, args.host("state"));
    host->app_log->set_mark(source_id, entry_id, mark);
    co_return json_null();
}

Task<CommandResult> log_get_ignored_variables(const CommandArgs& args) {
    WB_CO_ARG(source_id, args.id_number("sourceId"));
    WB_CO_ARG(host, args.host("state"));
    co_return names_text(host->app_log->ignored_variables(source_id));
}

Task<CommandResult> log_set_variable_ignored(const CommandArgs& args) {
    WB_CO_ARG(source_id, args.id_number("sourceId"));
    WB_CO_ARG(variable, args.text("variable"));
    WB_CO_ARG(ignored, args.boolean("ignored"));
    WB_CO_ARG(host, args.host("state"));
    host->app_log->set_variable_ignored(source_id, variable, ignored);
    co_return json_null();
}

Task<CommandResult> log_remove_file(const CommandArgs& args) {
    WB_CO_ARG(id, args.id_number("id"));
    WB_CO_ARG(host, args.host("state"));
    host->app_log->remove_file(id);
    co_return json_null();
}

}  // namespace wb::desktop::commands
