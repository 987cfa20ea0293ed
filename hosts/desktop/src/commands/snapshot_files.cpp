// snapshot_import_json_file: snapshots from a JSON file the user chose; snapshot_apply: a stored
// snapshot's values written back through the running session's write queue.

#include "file_io.hpp"
#include "groups.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/desktop/file_dialog.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/ops/session.hpp"
#include "wirebench/host/ops/stores.hpp"
#include "wirebench/host/snapshots.hpp"

#include <fmt/format.h>

namespace wb::desktop::commands {

Task<CommandResult> snapshot_import_json_file(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::ConnScopeParams>());
    WB_CO_ARG(store, args.runtime("store"));
    std::string title = "Import snapshots";
    std::string filter = "JSON";
    std::vector<std::string> extensions{"json"};
    const auto path = co_await open_file_dialog(std::move(title), std::move(filter), std::move(extensions));
    if (!path) co_return json_null();
    auto text = co_await read_whole_file(*path);
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (const auto bad = first_invalid_utf8(*text)) {
        co_return std::unexpected(fmt::format("invalid utf-8 sequence from index {}", *bad));
    }
    host::RuntimeStore& runtime = *store;
    auto added = co_await run_blocking([&runtime, &p, &text] { return host::import_snapshot_json(runtime, p.conn_id, *text); });
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return to_json_text(nlohmann::json(*added));
}

Task<CommandResult> snapshot_apply(const CommandArgs& args) {
    WB_CO_ARG(p, args.params<host::ops::StoredItemParams>());
    WB_CO_ARG(host, args.host("appState"));
    // The router's method runs the same operation, so both roads name an unknown snapshot,
    // refuse a connection that is not the running one and queue the same requests.
    auto applied = co_await host::ops::snapshot_apply(*host, host->runtime_store.get(), std::move(p));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return json_null();
}

}  // namespace wb::desktop::commands
