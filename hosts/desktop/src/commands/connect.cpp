// connect, connect_to_connection, disconnect and set_signal_program.

#include "groups.hpp"
#include "wirebench/host/ops/session.hpp"
#include "wirebench/host/rpc/host_ops.hpp"

namespace wb::desktop::commands {

Task<CommandResult> connect(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::ConnectParams>());
    // The host is fetched after the parameters have been decoded and is passed on by reference, so
    // it must stay alive until the awaited call below has finished.
    WB_CO_ARG(host, args.host("state"));
    auto status = co_await host::ops::connect(*host, std::move(p));
    // The operation's own error text goes out unchanged, so the page shows what the host reported.
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return to_json_text(*status);
}

Task<CommandResult> connect_to_connection(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::ConnectionIdParams>());
    WB_CO_ARG(host, args.host("state"));
    auto status = co_await host::ops::connect_to_connection(*host, std::move(p));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return to_json_text(*status);
}

Task<CommandResult> disconnect(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    // There is no failure branch here: whatever status disconnect_host returns is the answer.
    const auto status = co_await host::disconnect_host(*host);
    co_return to_json_text(status);
}

Task<CommandResult> set_signal_program(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::SignalProgramParams>());
    WB_CO_ARG(host, args.host("state"));
    const auto taken = co_await host::ops::set_signal_program(*host, std::move(p));
    if (!taken) co_return std::unexpected(taken.error());
    // False is still a successful answer, sent as the JSON text false; only a failed operation
    // takes the error path above.
    co_return std::string(*taken ? "true" : "false");
}

}  // namespace wb::desktop::commands
