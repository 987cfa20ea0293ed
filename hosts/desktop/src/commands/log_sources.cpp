// log_get_sources, log_add_file, log_add_file_content and log_table: the value log's sources
// and the value table across them.

#include "groups.hpp"
#include "log_support.hpp"
#include "wirebench/host/ops/log.hpp"
#include "wirebench/log/file_parser.hpp"

#include <fmt/format.h>

namespace wb::desktop::commands {

Task<CommandResult> log_get_sources(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    const auto sources = host->app_log->sources();
    co_return log_sources_text(sources);
}

Task<CommandResult> log_add_file(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LogPathParams>());
    WB_CO_ARG(host, args.host("state"));
    const std::string path = std::move(p.path);
    // The id is drawn before reading, as the store does, so a failed load uses one up too.
    const std::uint32_t id = log::next_source_id();
    using Loaded = std::expected<log::LogFileSource, std::string>;
    // Read and parsed on the worker pool without any lock; only the finished source is inserted,
    // and only when it came in time.
    std::function<Loaded(std::stop_token)> load = [path, id](std::stop_token) {
        return log::load_readable_log_file(path, id);
    };
    auto loaded = co_await run_blocking_within<Loaded>(
        std::move(load), kLogFileTimeLimit,
        fmt::format("cannot read {}: no result within {} s", path, kLogFileTimeLimit.count()));
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) co_return std::unexpected(std::move(loaded->error()));
    host->app_log->insert_source(std::move(**loaded));
    co_return fmt::format("{}", id);
}

Task<CommandResult> log_add_file_content(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LogContentParams>());
    WB_CO_ARG(host, args.host("state"));
    auto added = host::ops::log_add_file_content(*host->app_log, p);
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return fmt::format("{}", *added);
}

Task<CommandResult> log_table(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::LogTableParams>());
    WB_CO_ARG(host, args.host("state"));
    co_return log_table_text(host::ops::log_table(*host->app_log, std::move(p)));
}

}  // namespace wb::desktop::commands
