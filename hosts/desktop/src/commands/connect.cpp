// connect, connect_to_connection, disconnect and set_signal_program.

#include "groups.hpp"
#include "wirebench/host/rpc/host_ops.hpp"
#include "wirebench/host/records/connection.hpp"
#include "wirebench/host/records/signal_program.hpp"

namespace wb::desktop::commands {

Task<CommandResult> connect(const CommandArgs& args) {
    WB_CO_ARG(config, args.record<host::PollConfig>("config"));
    WB_CO_ARG(host, args.host("state"));
    auto status = co_await host->connect(std::move(config));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return to_json_text(*status);
}

Task<CommandResult> connect_to_connection(const CommandArgs& args) {
    WB_CO_ARG(id, args.text("id"));
    WB_CO_ARG(host, args.host("state"));
    auto status = co_await host->connect_stored_connection(std::move(id));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return to_json_text(*status);
}

Task<CommandResult> disconnect(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    const auto status = co_await host::disconnect_host(*host);
    co_return to_json_text(status);
}

Task<CommandResult> set_signal_program(const CommandArgs& args) {
    WB_CO_ARG(program, args.record<SignalProgram>("program"));
    WB_CO_ARG(host, args.host("state"));
    const bool replaced = co_await host::replace_running_signal_program(*host, std::move(program));
    co_return std::string(replaced ? "true" : "false");
}

}  // namespace wb::desktop::commands
