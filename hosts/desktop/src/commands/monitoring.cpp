// connection_status, connection_stats, connection_stats_reset and connection_poll_blocks.

#include "groups.hpp"
#include "wirebench/host/rpc/host_ops.hpp"
#include "wirebench/host/records/results.hpp"
#include "wirebench/host/records/status.hpp"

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

}  // namespace wb::desktop::commands
