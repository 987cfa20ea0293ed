// snapshot_import_json_file: snapshots from a JSON file the user chose; snapshot_apply: a stored
// snapshot's values written back through the running session's write queue.

#include "file_io.hpp"
#include "groups.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/desktop/file_dialog.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/host/snapshots.hpp"

#include <fmt/format.h>

namespace wb::desktop::commands {

Task<CommandResult> snapshot_import_json_file(const CommandArgs& args) {
    WB_CO_ARG(conn_id, args.text("connId"));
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
    auto added = co_await run_blocking([&runtime, &conn_id, &text] { return host::import_snapshot_json(runtime, conn_id, *text); });
    if (!added) co_return std::unexpected(std::move(added.error()));
    co_return to_json_text(nlohmann::json(*added));
}

Task<CommandResult> snapshot_apply(const CommandArgs& args) {
    WB_CO_ARG(conn_id, args.text("connId"));
    WB_CO_ARG(id, args.text("id"));
    WB_CO_ARG(host, args.host("appState"));
    // The router's method names an unknown snapshot, refuses a connection that is not the running
    // one and queues the values, so both roads write the same requests.
    host::RpcCaller local;
    host::RpcContext context = host::RpcContext::for_host(host, nullptr, local);
    nlohmann::json params = nlohmann::json::object();
    params["connId"] = conn_id;
    params["id"] = id;
    auto applied = co_await host::dispatch_rpc(std::move(context), "snapshot_apply", std::move(params));
    if (!applied) co_return std::unexpected(std::move(applied.error()));
    co_return json_null();
}

}  // namespace wb::desktop::commands
