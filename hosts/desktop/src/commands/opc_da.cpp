// opc_da_browse: the item ids of an OPC DA server, for picking variables in the editor. The
// browse opens DCOM connections of its own and keeps nothing.

#include "groups.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/io/opc_da/system.hpp"

namespace wb::desktop::commands {

Task<CommandResult> opc_da_browse(const CommandArgs& args) {
    WB_CO_ARG(connection, args.object("connection"));
    WB_CO_ARG(settings, args.object("settings"));
    WB_CO_ARG(filter, args.optional_text("filter"));
    auto items = co_await io::opc_da::opcda_browse(connection, settings, filter.value_or(""));
    if (!items) co_return std::unexpected(to_string(items.error()));
    std::string out;
    json::TextWriter w(out);
    w.begin_array();
    for (const auto& item : *items) w.string_value(item);
    w.end_array();
    co_return out;
}

}  // namespace wb::desktop::commands
