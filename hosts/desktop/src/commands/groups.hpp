#pragma once
// The bodies of the command table, one group per file.

#include "wirebench/desktop/commands.hpp"

namespace wb::desktop::commands {

// registry
CommandResult get_registry(const CommandArgs& args);

// connect and disconnect
Task<CommandResult> connect(const CommandArgs& args);
Task<CommandResult> connect_to_connection(const CommandArgs& args);
Task<CommandResult> disconnect(const CommandArgs& args);
Task<CommandResult> set_signal_program(const CommandArgs& args);

// monitoring
Task<CommandResult> connection_status(const CommandArgs& args);
Task<CommandResult> connection_stats(const CommandArgs& args);
Task<CommandResult> connection_stats_reset(const CommandArgs& args);
Task<CommandResult> connection_poll_blocks(const CommandArgs& args);

// memory image
Task<CommandResult> connection_memory(const CommandArgs& args);
Task<CommandResult> connection_memory_search(const CommandArgs& args);
Task<CommandResult> connection_memory_write(const CommandArgs& args);

// writes
Task<CommandResult> write(const CommandArgs& args);
Task<CommandResult> write_many(const CommandArgs& args);

// simulator server
CommandResult server_stats(const CommandArgs& args);
CommandResult server_set_replies_enabled(const CommandArgs& args);
CommandResult server_request_log(const CommandArgs& args);

// packet capture
CommandResult capture_available(const CommandArgs& args);
CommandResult list_capture_devices(const CommandArgs& args);
CommandResult start_capture(const CommandArgs& args);
CommandResult stop_capture(const CommandArgs& args);
CommandResult capture_status(const CommandArgs& args);

// connection store
CommandResult list_connections(const CommandArgs& args);
CommandResult get_connection(const CommandArgs& args);
CommandResult create_connection(const CommandArgs& args);
CommandResult save_connection(const CommandArgs& args);
CommandResult delete_connection(const CommandArgs& args);
CommandResult rename_connection(const CommandArgs& args);
CommandResult parse_connection_preview(const CommandArgs& args);
CommandResult import_connection_from_json(const CommandArgs& args);

// settings
CommandResult runtime_get(const CommandArgs& args);
CommandResult runtime_set(const CommandArgs& args);
CommandResult mcp_get_config(const CommandArgs& args);

// snapshots and recordings
CommandResult snapshot_list(const CommandArgs& args);
CommandResult snapshot_get(const CommandArgs& args);
CommandResult snapshot_take(const CommandArgs& args);
CommandResult snapshot_delete(const CommandArgs& args);
CommandResult snapshot_rename(const CommandArgs& args);
CommandResult snapshot_diff(const CommandArgs& args);
CommandResult snapshot_export_json(const CommandArgs& args);
CommandResult snapshot_import_json(const CommandArgs& args);
CommandResult replay_list(const CommandArgs& args);
CommandResult replay_get(const CommandArgs& args);
CommandResult replay_delete(const CommandArgs& args);
CommandResult replay_rename(const CommandArgs& args);
CommandResult replay_export_json(const CommandArgs& args);
CommandResult replay_import_json(const CommandArgs& args);
CommandResult replay_save(const CommandArgs& args);
CommandResult replay_create_snapshot(const CommandArgs& args);

// answers without managed state
CommandResult connection_memory_decode(const CommandArgs& args);
CommandResult get_network_info(const CommandArgs& args);

// LAN share
CommandResult lan_share_get_config(const CommandArgs& args);
Task<CommandResult> lan_share_set_config(const CommandArgs& args);
Task<CommandResult> lan_share_status(const CommandArgs& args);

// the method router
Task<CommandResult> rpc(const CommandArgs& args);

}  // namespace wb::desktop::commands
