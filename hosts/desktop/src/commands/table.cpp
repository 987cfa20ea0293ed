// The command table, sorted by name for the dispatcher's lookup.

#include "groups.hpp"
#include "store_commands.hpp"
#include "wirebench/host/ops/stores.hpp"
#include "values.hpp"

#include <algorithm>
#include <array>

namespace wb::desktop {

namespace {

using namespace commands;

// Fills the synchronous slot and leaves the asynchronous one null. Dispatcher::dispatch tests
// entry->sync first and falls through to entry->async without a further check, so an entry needs
// exactly one of the two set. A body registered here runs on the thread that called dispatch and
// has answered by the time dispatch returns, so a slow one holds up that caller.
constexpr CommandEntry sync(std::string_view name, SyncCommand body) { return {name, body, nullptr}; }
// The counterpart for coroutine bodies: the synchronous slot stays null, which is what sends
// dispatch down its task branch. Such a body is spawned on the dispatcher's executor and dispatch
// does not wait for it, so its answer may come after dispatch has returned. Moving a command
// between the two helpers therefore changes the thread it runs on as well as its signature.
constexpr CommandEntry async(std::string_view name, AsyncCommand body) { return {name, nullptr, body}; }

// The lambda is called on the spot, so the table is filled and sorted once, during static
// initialisation, and is const from then on. Lookups from several threads need no lock for that
// reason. Nothing here forces the initialisation to happen at compile time, so a static
// initialiser in another source file must not rely on finding the table ready.
const auto kTable = [] {
    // The element count is deduced from the list, so a new command is one added line, at whatever
    // position reads best, since the sort below fixes the final order. Names must be unique: two
    // equal names would both stay in the table and the lookup would reach just one of them. The
    // store_command entries pair a parameter type with a host operation, and the two must fit;
    // snapshot_get, snapshot_delete, replay_get and replay_delete share StoredItemParams, for
    // example.
    std::array table{
        sync("get_registry", &get_registry),
        async("connect", &commands::connect),
        async("connect_to_connection", &connect_to_connection),
        async("disconnect", &commands::disconnect),
        async("set_signal_program", &commands::set_signal_program),
        async("connection_status", &connection_status),
        async("connection_stats", &connection_stats),
        async("connection_stats_reset", &connection_stats_reset),
        async("connection_poll_blocks", &connection_poll_blocks),
        async("connection_values", &connection_values),
        async("connection_memory", &connection_memory),
        async("connection_memory_search", &connection_memory_search),
        async("connection_memory_write", &connection_memory_write),
        async("write", &commands::write),
        async("write_many", &commands::write_many),
        sync("server_stats", &server_stats),
        sync("server_set_replies_enabled", &server_set_replies_enabled),
        sync("server_request_log", &server_request_log),
        sync("capture_available", &capture_available),
        sync("list_capture_devices", &list_capture_devices),
        sync("start_capture", &start_capture),
        sync("stop_capture", &stop_capture),
        sync("capture_status", &capture_status),
        sync("list_connections", &list_connections),
        sync("get_connection", &get_connection),
        sync("create_connection", &create_connection),
        sync("save_connection", &save_connection),
        async("delete_connection", &delete_connection),
        sync("rename_connection", &rename_connection),
        sync("parse_connection_preview", &parse_connection_preview),
        sync("import_connection_from_json", &import_connection_from_json),
        sync("runtime_get", &store_command<host::ops::RuntimeKeyParams, &host::ops::runtime_get>),
        sync("runtime_set", &runtime_set),
        sync("mcp_get_config", &mcp_get_config),
        sync("snapshot_list", &store_command<host::ops::ConnScopeParams, &host::ops::snapshot_list>),
        sync("snapshot_get", &store_command<host::ops::StoredItemParams, &host::ops::snapshot_get>),
        sync("snapshot_take", &store_command<host::ops::SnapshotTakeParams, &host::ops::snapshot_take>),
        sync("snapshot_delete", &store_command<host::ops::StoredItemParams, &host::ops::snapshot_delete>),
        sync("snapshot_rename", &store_command<host::ops::RenameItemParams, &host::ops::snapshot_rename>),
        sync("snapshot_diff", &store_command<host::ops::SnapshotDiffParams, &host::ops::snapshot_diff>),
        sync("snapshot_export_json", &store_command<host::ops::ExportItemsParams, &host::ops::snapshot_export_json>),
        sync("snapshot_import_json", &store_command<host::ops::ImportItemsParams, &host::ops::snapshot_import_json>),
        sync("replay_list", &store_command<host::ops::ConnScopeParams, &host::ops::replay_list>),
        sync("replay_get", &store_command<host::ops::StoredItemParams, &host::ops::replay_get>),
        sync("replay_delete", &store_command<host::ops::StoredItemParams, &host::ops::replay_delete>),
        sync("replay_rename", &store_command<host::ops::RenameItemParams, &host::ops::replay_rename>),
        sync("replay_export_json", &store_command<host::ops::ExportItemsParams, &host::ops::replay_export_json>),
        sync("replay_import_json", &store_command<host::ops::ImportItemsParams, &host::ops::replay_import_json>),
        sync("replay_save", &store_command<host::ops::ReplaySaveParams, &host::ops::replay_save>),
        sync("replay_create_snapshot", &store_command<host::ops::ReplaySnapshotParams, &host::ops::replay_create_snapshot>),
        async("replay_record_start", &replay_record_start),
        async("replay_record_stop", &replay_record_stop),
        async("replay_from_log", &replay_from_log),
        async("replay_import_json_file", &replay_import_json_file),
        async("replay_play", &replay_play),
        async("replay_stop", &replay_stop),
        async("replay_pause", &replay_pause),
        async("replay_resume", &replay_resume),
        async("replay_seek", &replay_seek),
        async("replay_set_speed", &replay_set_speed),
        async("replay_set_cycle", &replay_set_cycle),
        async("replay_state", &replay_state),
        sync("list_loaders", &list_loaders),
        sync("list_all_loaders", &list_all_loaders),
        sync("loader_set_file", &loader_set_file),
        sync("loader_set_files", &loader_set_files),
        sync("loader_set_settings", &loader_set_settings),
        async("loader_get_machines", &loader_get_machines),
        async("loader_get_points", &loader_get_points),
        async("loader_get_variables", &loader_get_variables),
        async("log_get_sources", &log_get_sources),
        async("log_add_file", &log_add_file),
        async("log_add_file_content", &log_add_file_content),
        async("log_table", &log_table),
        async("log_scan_paths", &log_scan_paths),
        async("log_query", &log_query),
        async("log_value_at_time", &log_value_at_time),
        async("log_variable_names", &log_variable_names),
        async("log_set_mark", &log_set_mark),
        async("log_get_ignored_variables", &log_get_ignored_variables),
        async("log_set_variable_ignored", &log_set_variable_ignored),
        async("log_remove_file", &log_remove_file),
        async("log_export", &log_export),
        async("log_dump", &log_dump),
        async("log_dump_to_file", &log_dump_to_file),
        async("log_sink_info", &log_sink_info),
        sync("connection_memory_decode", &connection_memory_decode),
        sync("get_network_info", &get_network_info),
        sync("lan_share_get_config", &lan_share_get_config),
        async("lan_share_set_config", &lan_share_set_config),
        async("lan_share_status", &lan_share_status),
        async("opc_ua_browse", &opc_ua_browse),
        async("rpc", &commands::rpc),
        async("pick_connection_file", &pick_connection_file),
        async("open_connection_from_file", &open_connection_from_file),
        async("save_connection_to_file", &save_connection_to_file),
        async("pick_capture_file", &pick_capture_file),
        async("pick_pem_file", &pick_pem_file),
        async("pick_import_file", &pick_import_file),
        async("pick_import_files", &pick_import_files),
        async("history_pick_files", &history_pick_files),
        async("mcp_status", &commands::mcp_status),
        async("mcp_set_config", &commands::mcp_set_config),
        async("snapshot_import_json_file", &snapshot_import_json_file),
        async("snapshot_apply", &commands::snapshot_apply),
        async("opc_da_browse", &opc_da_browse),
    };
    // find_command runs a binary search with this same string_view comparison, so the two must
    // change together or existing names stop being found. The order is by character code, not by
    // dictionary: '_' comes before the lowercase letters, which puts "connect_to_connection" ahead
    // of "connection_memory", because the two first differ at '_' against 'i'. A name that is a
    // prefix of another comes first, as "write" does before "write_many".
    std::sort(table.begin(), table.end(), [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
    return table;
}();

}  // namespace

// The span views kTable and copies nothing. It stays usable for the life of the program, and so do
// pointers to its entries; dispatch relies on this when it keeps a raw entry pointer in a task
// that may run long after the lookup.
std::span<const CommandEntry> command_table() { return kTable; }

}  // namespace wb::desktop
