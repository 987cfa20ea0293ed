// lan_share_get_config, lan_share_set_config and lan_share_status: the LAN share's settings and
// lifecycle, with the embedded front end as the files it serves.

#include "groups.hpp"

#include "wirebench/desktop/context.hpp"
#include "wirebench/host/share/server.hpp"

namespace wb::desktop::commands {

namespace {

// The embedded front end for a share request; a path without a file of its own gets the page
// itself, so the page's own routes load.
std::optional<host::share::ShareAsset> resolve_share_asset(std::string_view path) {
    static const AppContext context = generate_context(embedded_assets());
    auto asset = context.asset(path);
    if (!asset) asset = context.asset("/index.html");
    if (!asset) return std::nullopt;
    return host::share::ShareAsset{std::move(asset->bytes), std::string(asset->content_type)};
}

}  // namespace

CommandResult lan_share_get_config(const CommandArgs& args) {
    WB_ARG(host, args.host("state"));
    return to_json_text(host::share::load_lan_share_config(*host));
}

Task<CommandResult> lan_share_set_config(const CommandArgs& args) {
    WB_CO_ARG(config, args.record<host::share::LanShareConfig>("config"));
    WB_CO_ARG(host, args.host("state"));
    auto applied = co_await host::share::set_lan_share_config(host, std::move(config), &resolve_share_asset);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return json_null();
}

Task<CommandResult> lan_share_status(const CommandArgs& args) {
    WB_CO_ARG(host, args.host("state"));
    const auto status = co_await host::share::lan_share_status(host);
    co_return to_json_text(status);
}

}  // namespace wb::desktop::commands
