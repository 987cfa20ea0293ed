#pragma once
// The method router: the one place where a host operation is called by name with a JSON value
// of parameters. The `rpc` command of the page and the LAN share both use it; its method names,
// parameter keys and result shapes are the wire protocol of shared sessions.
//
// Methods live in groups: a group is a table of {name, handler} in its own source file
// (src/rpc/methods_*.cpp) behind a function `std::span<const RpcMethod> rpc_group_<name>()` in
// namespace wb::host, and the list of groups is the one line WB_RPC_METHOD_GROUPS in
// src/rpc/router.cpp: adding a group is adding its function's name there. Every handler's name
// must be one of kRpcMethodNames, and each name may have one handler only (the first call stops
// the process otherwise, so a test that calls the router finds the mistake).
//
// The caller of a call comes from the session that authenticated it (RpcCaller), never from the
// parameters. dispatch_rpc applies the role rule and the write switch itself; handlers apply the
// rules for remote callers that depend on parameters (no directories, no "__app__" scope,
// secrets of connection records hidden, no loaders).

#include "wirebench/core/task.hpp"
#include "wirebench/host/connections_store.hpp"
#include "wirebench/host/loader_table.hpp"
#include "wirebench/host/rpc/params.hpp"
#include "wirebench/host/rpc/permissions.hpp"
#include "wirebench/host/runtime_store.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host {

class Host;

// What a call runs against. Remote callers always see an empty loader table: loaders open files
// and reach hosts that the caller names, so no loader is ever found over a shared session, relayed
// or not.
struct RpcContext {
    std::shared_ptr<Host> host;
    ConnectionStorePtr connections;
    RuntimeStorePtr runtime;
    LoaderTablePtr loaders;  // null: an empty table
    RpcCaller caller;

    // The loader table; empty when none was given or the caller is remote.
    const LoaderTable& loader_table() const;

    // The host's own stores, the given loader table and caller.
    static RpcContext for_host(std::shared_ptr<Host> host, LoaderTablePtr loaders, RpcCaller caller);
};

// The error text that says "no method by that name" (24 characters).
inline constexpr std::string_view kUnknownMethodMarker = "wirebench:unknown-method";

// True when the text is the unknown-method marker, byte for byte. Callers turn it into
// "unknown method: {}" with the method name.
bool is_unknown_method(std::string_view error);

// The 85 method names in the order the router compares them.
inline constexpr std::array<std::string_view, 85> kRpcMethodNames = {
    "get_registry", "get_network_info", "connect", "connect_to_connection", "disconnect", "set_signal_program",
    "connection_status", "connection_stats", "connection_stats_reset", "trust_pins", "trust_forget_pin",
    "tls_server_certificate", "connection_poll_blocks", "connection_memory", "connection_memory_search",
    "connection_memory_decode", "connection_memory_write", "write", "write_many", "list_connections",
    "get_connection", "create_connection", "save_connection", "delete_connection", "rename_connection",
    "import_connection_from_json", "parse_connection_preview", "runtime_get", "runtime_set", "mcp_get_config",
    "mcp_set_config", "mcp_status", "snapshot_list", "snapshot_get", "snapshot_take", "snapshot_delete",
    "snapshot_rename", "snapshot_apply", "snapshot_diff", "snapshot_export_json", "snapshot_import_json",
    "replay_list", "replay_get", "replay_delete", "replay_rename", "replay_export_json", "replay_import_json",
    "replay_save", "replay_record_start", "replay_record_stop", "replay_from_log", "replay_create_snapshot",
    "replay_play", "replay_stop", "replay_pause", "replay_resume", "replay_seek", "replay_set_speed",
    "replay_set_cycle", "replay_state", "server_stats", "server_set_replies_enabled", "server_request_log",
    "log_get_sources", "log_add_file", "log_add_file_content", "log_table", "log_remove_file", "log_query",
    "log_value_at_time", "log_set_mark", "log_variable_names", "log_export", "log_dump", "log_sink_info",
    "log_set_variable_ignored", "log_get_ignored_variables", "list_loaders", "list_all_loaders",
    "loader_set_file", "loader_set_files", "loader_set_settings", "loader_get_machines", "loader_get_points",
    "loader_get_variables",
};

// A method body. `params` is the call's parameters, `ctx` the call's context; both outlive the
// handler's task.
using RpcHandler = Task<RpcResult> (*)(const RpcContext& ctx, const nlohmann::json& params);

struct RpcMethod {
    std::string_view name;
    RpcHandler handler;
};

// One group of methods, as its source file declares it:
//
//   std::span<const RpcMethod> rpc_group_snapshots() {
//       static const RpcMethod methods[] = {{"snapshot_list", &snapshot_list}, ...};
//       return methods;
//   }
using RpcGroup = std::span<const RpcMethod> (*)();

// The names that have a handler, in the order of kRpcMethodNames.
std::vector<std::string_view> rpc_methods_with_handlers();

// Runs one call: first the caller check (check_caller: the role rule, the write switch, the
// methods only the local page may call), then the method by its exact name (none: the marker),
// then its handler. Parameters are read in the order the method lists them; the first one that
// does not read ends the call with its "bad argument" text before anything changes. Keeps no
// state between calls.
Task<RpcResult> dispatch_rpc(RpcContext ctx, std::string method, nlohmann::json params);

}  // namespace wb::host
