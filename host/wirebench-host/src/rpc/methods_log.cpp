// Router methods of the value log. The log guards itself (every call takes its own lock and
// returns copies), so the methods call it directly; the two that touch files run on the worker
// pool.

#include "wirebench/host/host.hpp"
#include "wirebench/host/records/requests.hpp"
#include "wirebench/host/rpc/log_params.hpp"
#include "wirebench/host/rpc/router.hpp"

namespace wb::log {

const json::Enum& json_enum(json::Tag<LogEntryType>) {
    static const json::Enum names{"ioRead", "ioWrite", "stateChange", "event", "system"};
    return names;
}

const json::Enum& json_enum(json::Tag<LogMarkLevel>) {
    static const json::Enum names{"info", "warning", "error"};
    return names;
}

const json::Record& json_record(json::Tag<LogQuery>) {
    static const json::Record r("LogQuery", {
        json::defaulted<&LogQuery::from_ms>("fromMs"),
        json::defaulted<&LogQuery::to_ms>("toMs"),
        json::defaulted<&LogQuery::variable>("variable"),
        json::defaulted<&LogQuery::text_contains>("textContains"),
        json::defaulted<&LogQuery::types>("types"),
        json::defaulted<&LogQuery::marks_only>("marksOnly"),
        json::defaulted<&LogQuery::show_ignored>("showIgnored"),
        json::defaulted<&LogQuery::limit>("limit"),
        json::defaulted<&LogQuery::offset>("offset"),
    });
    return r;
}

}  // namespace wb::log

namespace wb::host {

namespace {

using Params = const nlohmann::json&;

log::LogStore& value_log(const RpcContext& ctx) { return *ctx.host->app_log; }

Task<RpcResult> log_get_sources(const RpcContext& ctx, Params) {
    co_return nlohmann::json(value_log(ctx).sources());
}

Task<RpcResult> log_add_file(const RpcContext& ctx, Params params) {
    auto path = required_param<std::string>(params, "path");
    if (!path) co_return std::unexpected(std::move(path.error()));
    log::LogStore& store = value_log(ctx);
    auto added = co_await run_blocking([&store, &path] { return store.add_file(*path); });
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return nlohmann::json(*added);
}

Task<RpcResult> log_add_file_content(const RpcContext& ctx, Params params) {
    auto name = required_param<std::string>(params, "name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto content = required_param<std::string>(params, "content");
    if (!content) co_return std::unexpected(std::move(content.error()));
    co_return nlohmann::json(value_log(ctx).add_file_content(*name, *content));
}

Task<RpcResult> log_table(const RpcContext& ctx, Params params) {
    auto requests = required_param<std::vector<TableRequest>>(params, "requests");
    if (!requests) co_return std::unexpected(std::move(requests.error()));
    // A limit that is not a non-negative integer counts as no limit.
    const auto limit = optional_param<std::uint64_t>(params, "limit");
    std::vector<log::TableRequest> columns;
    columns.reserve(requests->size());
    for (auto& r : *requests) {
        log::TableRequest c;
        c.source_id = r.source_id;
        c.variable = std::move(r.variable);
        c.header = std::move(r.header);
        columns.push_back(std::move(c));
    }
    co_return nlohmann::json(value_log(ctx).table(columns, limit));
}

Task<RpcResult> log_remove_file(const RpcContext& ctx, Params params) {
    auto id = required_param<std::uint32_t>(params, "id");
    if (!id) co_return std::unexpected(std::move(id.error()));
    value_log(ctx).remove_file(*id);
    co_return nlohmann::json();
}

Task<RpcResult> log_query(const RpcContext& ctx, Params params) {
    auto source_id = required_param<std::uint32_t>(params, "sourceId");
    if (!source_id) co_return std::unexpected(std::move(source_id.error()));
    auto query = required_param<log::LogQuery>(params, "query");
    if (!query) co_return std::unexpected(std::move(query.error()));
    co_return nlohmann::json(value_log(ctx).query(*source_id, *query));
}

Task<RpcResult> log_value_at_time(const RpcContext& ctx, Params params) {
    auto source_id = required_param<std::uint32_t>(params, "sourceId");
    if (!source_id) co_return std::unexpected(std::move(source_id.error()));
    auto variable = required_param<std::string>(params, "variable");
    if (!variable) co_return std::unexpected(std::move(variable.error()));
    auto at = required_param<std::int64_t>(params, "timestampMs");
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto value = value_log(ctx).value_at_time(*source_id, *variable, *at);
    co_return value ? nlohmann::json(std::move(*value)) : nlohmann::json();
}

Task<RpcResult> log_set_mark(const RpcContext& ctx, Params params) {
    auto source_id = required_param<std::uint32_t>(params, "sourceId");
    if (!source_id) co_return std::unexpected(std::move(source_id.error()));
    auto entry_id = required_param<std::uint64_t>(params, "entryId");
    if (!entry_id) co_return std::unexpected(std::move(entry_id.error()));
    // Absent or null clears the mark; a text that names no level is an error rather than a
    // silent clear of a mark the caller meant to set.
    auto mark = nullable_param<log::LogMarkLevel>(params, "mark");
    if (!mark) co_return std::unexpected(std::move(mark.error()));
    value_log(ctx).set_mark(*source_id, *entry_id, *mark);
    co_return nlohmann::json();
}

Task<RpcResult> log_variable_names(const RpcContext& ctx, Params params) {
    auto source_id = required_param<std::uint32_t>(params, "sourceId");
    if (!source_id) co_return std::unexpected(std::move(source_id.error()));
    co_return nlohmann::json(value_log(ctx).variable_names(*source_id));
}

Task<RpcResult> log_export(const RpcContext& ctx, Params params) {
    auto source_id = required_param<std::uint32_t>(params, "sourceId");
    if (!source_id) co_return std::unexpected(std::move(source_id.error()));
    co_return nlohmann::json(value_log(ctx).export_text(*source_id));
}

Task<RpcResult> log_dump(const RpcContext& ctx, Params) {
    log::LogStore& store = value_log(ctx);
    std::string text = co_await run_blocking([&store] { return store.dump(); });
    co_return nlohmann::json(std::move(text));
}

Task<RpcResult> log_sink_info(const RpcContext& ctx, Params) {
    co_return nlohmann::json(value_log(ctx).sink_info());
}

Task<RpcResult> log_set_variable_ignored(const RpcContext& ctx, Params params) {
    auto source_id = required_param<std::uint32_t>(params, "sourceId");
    if (!source_id) co_return std::unexpected(std::move(source_id.error()));
    auto variable = required_param<std::string>(params, "variable");
    if (!variable) co_return std::unexpected(std::move(variable.error()));
    auto ignored = required_param<bool>(params, "ignored");
    if (!ignored) co_return std::unexpected(std::move(ignored.error()));
    value_log(ctx).set_variable_ignored(*source_id, *variable, *ignored);
    co_return nlohmann::json();
}

Task<RpcResult> log_get_ignored_variables(const RpcContext& ctx, Params params) {
    auto source_id = required_param<std::uint32_t>(params, "sourceId");
    if (!source_id) co_return std::unexpected(std::move(source_id.error()));
    co_return nlohmann::json(value_log(ctx).ignored_variables(*source_id));
}

}  // namespace

std::span<const RpcMethod> rpc_group_log() {
    static const RpcMethod methods[] = {
        {"log_get_sources", &log_get_sources},
        {"log_add_file", &log_add_file},
        {"log_add_file_content", &log_add_file_content},
        {"log_table", &log_table},
        {"log_remove_file", &log_remove_file},
        {"log_query", &log_query},
        {"log_value_at_time", &log_value_at_time},
        {"log_set_mark", &log_set_mark},
        {"log_variable_names", &log_variable_names},
        {"log_export", &log_export},
        {"log_dump", &log_dump},
        {"log_sink_info", &log_sink_info},
        {"log_set_variable_ignored", &log_set_variable_ignored},
        {"log_get_ignored_variables", &log_get_ignored_variables},
    };
    return methods;
}

}  // namespace wb::host
