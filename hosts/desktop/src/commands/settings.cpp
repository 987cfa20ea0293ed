// runtime_set: the page's own values in the runtime store (runtime_get is a store command);
// mcp_get_config: the MCP settings as the program reads them.

#include "groups.hpp"

#include "wirebench/host/mcp/server.hpp"
#include "wirebench/host/ops/stores.hpp"

#include <fmt/format.h>

#include <array>

namespace wb::desktop::commands {

namespace {

// The application's server settings hold the LAN-share key and decide what listens on the
// network; they change only through their own commands, which also check and apply them.
constexpr std::array<std::string_view, 2> kOwnCommandKeys{"mcp", "share_lan"};

}  // namespace

CommandResult runtime_set(const CommandArgs& args) {
    WB_ARG(p, args.params<host::ops::RuntimeSetParams>());
    WB_ARG(store, args.runtime("store"));
    if (p.conn_id == host::kAppScope) {
        for (auto own : kOwnCommandKeys) {
            if (p.key == own) {
                return std::unexpected(fmt::format(
                    "the setting '{}' of scope '{}' is changed through its own command, not runtime_set", p.key,
                    p.conn_id));
            }
        }
    }
    auto stored = host::ops::runtime_set(*store, std::move(p));
    if (!stored) return std::unexpected(std::move(stored.error()));
    return json_null();
}

CommandResult mcp_get_config(const CommandArgs& args) {
    WB_ARG(store, args.runtime("runtime"));
    return to_json_text(host::mcp::load_mcp_config(*store));
}

}  // namespace wb::desktop::commands
