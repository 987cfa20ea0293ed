// rpc: the page's road to the method router, for its own calls of the methods without a command
// and for the requests of the peers of a shared session it hosts.

#include "groups.hpp"
#include "wirebench/host/rpc/router.hpp"

#include <fmt/format.h>

#include <array>

namespace wb::desktop::commands {

namespace {

// The router methods the page itself reaches only through rpc. Every other call is treated as a
// relayed peer's: the router then keeps this machine's files, loaders and link targets away from
// it, as it does for the LAN share.
constexpr std::array<std::string_view, 3> kPageOwnMethods{"trust_pins", "trust_forget_pin", "tls_server_certificate"};

bool is_page_own(std::string_view method) {
    for (auto m : kPageOwnMethods) {
        if (m == method) return true;
    }
    return false;
}

}  // namespace

Task<CommandResult> rpc(const CommandArgs& args) {
    WB_CO_ARG(method, args.text("method"));
    WB_CO_ARG(params, args.value("params"));
    WB_CO_ARG(role, args.record<host::ShareRole>("role"));
    WB_CO_ARG(host, args.host("state"));
    WB_CO_ARG(loaders, args.loaders("loaders"));
    if (!host::is_method_allowed(role, method)) co_return std::unexpected(host::method_denied_message(role, method));

    host::RpcCaller caller;
    caller.remote = !is_page_own(method);
    caller.role = role;
    // The write switch of a relayed session is the relaying page's to apply.
    caller.allow_writes = true;
    host::RpcContext context = host::RpcContext::for_host(host, loaders, caller);
    auto result = co_await host::dispatch_rpc(std::move(context), method, std::move(params));
    if (!result) {
        if (host::is_unknown_method(result.error())) co_return std::unexpected(fmt::format("unknown method: {}", method));
        co_return std::unexpected(std::move(result.error()));
    }
    co_return json::dump(*result);
}

}  // namespace wb::desktop::commands
