// connection_status, connection_stats, connection_stats_reset, connection_poll_blocks and
// connection_values.

#include "groups.hpp"
#include "values.hpp"
#include "wirebench/host/ops/stores.hpp"
#include "wirebench/host/rpc/host_ops.hpp"
#include "wirebench/host/records/results.hpp"
#include "wirebench/host/records/status.hpp"
#include "wirebench/host/snapshots.hpp"

namespace wb::desktop::commands {

Task<CommandResult> connection_status(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    const auto status = co_await host->connection_status();
    co_return to_json_text(status);
}

Task<CommandResult> connection_stats(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    const auto stats = co_await host->connection_stats();
    co_return to_json_text(stats);
}

Task<CommandResult> connection_stats_reset(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    co_await host::reset_connection_stats(*host);
    co_return json_null();
}

Task<CommandResult> connection_poll_blocks(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    const auto blocks = co_await host->poll_blocks();
    co_return to_json_text(blocks);
}

// The last good value of each variable of the running connection, in variable order, as
// {key, typeName, value} records: what a page opened (or reloaded) while a session runs shows
// before the next change arrives. Refused as a snapshot capture is when `connId` does not run.
Task<CommandResult> connection_values(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::ConnScopeParams>());
    WB_CO_ARG(host, args.host("state"));
    auto running = co_await host::collect_running_values(*host, std::move(p.conn_id));
    if (!running) co_return std::unexpected(std::move(running.error()));
    co_return to_json_text(running->values);
}

}  // namespace wb::desktop::commands
