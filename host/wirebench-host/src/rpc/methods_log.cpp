// Router methods of the value log. The log guards itself (every call takes its own lock and
// returns copies), so the methods call it directly; the two that touch files run on the worker
// pool.

#include "op_method.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/ops/log.hpp"
#include "wirebench/host/records/requests.hpp"
#include "wirebench/host/rpc/log_params.hpp"
#include "wirebench/host/rpc/router.hpp"

namespace wb::log {

// Sits in `wb::log` so that argument-dependent lookup through the tag's template argument can find
// it. The table is built on the first call and lives to the end of the program, so the returned
// reference stays valid.
const json::Enum& json_enum(json::Tag<LogEntryType>) {
    static const json::Enum names{"ioRead", "ioWrite", "stateChange", "event", "system"};
    return names;
}

const json::Enum& json_enum(json::Tag<LogMarkLevel>) {
    static const json::Enum names{"info", "warning", "error"};
    return names;
}

// Ties each query member to its camelCase JSON key. These strings are what callers send, so
// renaming a member is harmless to them, but changing a key is not.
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

// Dereferences `app_log` without a check, so the host must have its log set before a method of
// this group runs.
log::LogStore& value_log(const RpcContext& ctx) { return *ctx.host->app_log; }

Task<RpcResult> log_get_sources(const RpcContext& ctx, Params) {
    co_return nlohmann::json(value_log(ctx).sources());
}

Task<RpcResult> log_add_file(const RpcContext& ctx, ops::LogPathParams p) {
    log::LogStore& store = value_log(ctx);
    // The lambda holds references to the store and to `p`. Both stay usable because `p` lives in
    // this coroutine's frame, which is suspended here until the work is done.
    auto added = co_await run_blocking([&store, &p] { return store.add_file(p.path); });
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return nlohmann::json(*added);
}

Task<RpcResult> log_add_file_content(const RpcContext& ctx, ops::LogContentParams p) {
    // The content arrives in the request itself, so there is no file to read and the call runs in
    // place instead of on the worker pool.
    auto added = ops::log_add_file_content(value_log(ctx), p);
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return nlohmann::json(*added);
}

Task<RpcResult> log_table(const RpcContext& ctx, ops::LogTableParams p) {
    // The parameters are moved in because nothing here reads them afterwards.
    co_return nlohmann::json(ops::log_table(value_log(ctx), std::move(p)));
}

Task<RpcResult> log_remove_file(const RpcContext& ctx, ops::LogFileIdParams p) {
    // The operation's outcome is not passed on: the caller gets null whether or not the id named a
    // file.
    ops::log_remove_file(value_log(ctx), p);
    co_return nlohmann::json();
}

Task<RpcResult> log_query(const RpcContext& ctx, ops::LogQueryParams p) {
    co_return nlohmann::json(ops::log_query(value_log(ctx), p));
}

Task<RpcResult> log_value_at_time(const RpcContext& ctx, ops::LogValueAtParams p) {
    auto value = ops::log_value_at_time(value_log(ctx), p);
    // Having no value at that time is a normal answer, sent as null and not as an error.
    co_return value ? nlohmann::json(std::move(*value)) : nlohmann::json();
}

Task<RpcResult> log_set_mark(const RpcContext& ctx, ops::LogMarkParams p) {
    ops::log_set_mark(value_log(ctx), p);
    // A default-constructed JSON value is null, which is how the methods without a result answer.
    co_return nlohmann::json();
}

Task<RpcResult> log_variable_names(const RpcContext& ctx, ops::LogSourceParams p) {
    co_return nlohmann::json(ops::log_variable_names(value_log(ctx), p));
}

Task<RpcResult> log_export(const RpcContext& ctx, ops::LogSourceParams p) {
    // The export is part of the reply. It does not go through the worker pool, unlike `log_dump`.
    co_return nlohmann::json(ops::log_export(value_log(ctx), p));
}

Task<RpcResult> log_dump(const RpcContext& ctx, Params) {
    log::LogStore& store = value_log(ctx);
    // Only the store is captured. The text comes back by value and is then moved into the reply,
    // which avoids copying a large dump.
    std::string text = co_await run_blocking([&store] { return store.dump(); });
    co_return nlohmann::json(std::move(text));
}

Task<RpcResult> log_sink_info(const RpcContext& ctx, Params) {
    co_return nlohmann::json(value_log(ctx).sink_info());
}

Task<RpcResult> log_set_variable_ignored(const RpcContext& ctx, ops::LogIgnoreParams p) {
    ops::log_set_variable_ignored(value_log(ctx), p);
    co_return nlohmann::json();
}

// Takes the same parameter type as `log_variable_names` and `log_export`, so a change to
// `LogSourceParams` reaches all three methods.
Task<RpcResult> log_get_ignored_variables(const RpcContext& ctx, ops::LogSourceParams p) {
    co_return nlohmann::json(ops::log_ignored_variables(value_log(ctx), p));
}

}  // namespace

std::span<const RpcMethod> rpc_group_log() {
    // Static because the span returned below refers to it. `log_get_sources`, `log_dump` and
    // `log_sink_info` take no arguments and are entered without `with_params`; a method with typed
    // parameters must be wrapped to fit the table.
    static const RpcMethod methods[] = {
        {"log_get_sources", &log_get_sources},
        {"log_add_file", &with_params<ops::LogPathParams, &log_add_file>},
        {"log_add_file_content", &with_params<ops::LogContentParams, &log_add_file_content>},
        {"log_table", &with_params<ops::LogTableParams, &log_table>},
        {"log_remove_file", &with_params<ops::LogFileIdParams, &log_remove_file>},
        {"log_query", &with_params<ops::LogQueryParams, &log_query>},
        {"log_value_at_time", &with_params<ops::LogValueAtParams, &log_value_at_time>},
        {"log_set_mark", &with_params<ops::LogMarkParams, &log_set_mark>},
        {"log_variable_names", &with_params<ops::LogSourceParams, &log_variable_names>},
        {"log_export", &with_params<ops::LogSourceParams, &log_export>},
        {"log_dump", &log_dump},
        {"log_sink_info", &log_sink_info},
        {"log_set_variable_ignored", &with_params<ops::LogIgnoreParams, &log_set_variable_ignored>},
        {"log_get_ignored_variables", &with_params<ops::LogSourceParams, &log_get_ignored_variables>},
    };
    return methods;
}

}  // namespace wb::host
