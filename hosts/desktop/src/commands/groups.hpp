/*
 * Declares the functions that carry out the desktop commands, all with one shape: they take the
 * call's arguments and give either an answer text, usually JSON, or an error text. Plain functions
 * finish on the calling thread, while those returning a Task are coroutines that can wait for the
 * host, a dialog or the worker pool. A coroutine keeps only a reference to its arguments, so these
 * must outlive the Task. Commands share state through named arguments: "store" gives the
 * connection store, and "state" gives the host or the capture slot, depending on the accessor
 * used.
 */
#pragma once
// The bodies of the command table, one group per file.

#include "wirebench/desktop/commands.hpp"

namespace wb::desktop::commands {

// registry
CommandResult get_registry(const CommandArgs& args);

// OPC DA browse
Task<CommandResult> opc_da_browse(const CommandArgs& args);

// connect and disconnect
Task<CommandResult> connect(const CommandArgs& args);
// Takes the id of a connection where connect takes full connect parameters; both answer the
// resulting status.
Task<CommandResult> connect_to_connection(const CommandArgs& args);
// Answers the status after the disconnect.
Task<CommandResult> disconnect(const CommandArgs& args);
// Answers true or false as JSON text; a refusal by the host operation comes back as an error
// instead.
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
// Answers a JSON array, which is [] when no device is found.
CommandResult list_capture_devices(const CommandArgs& args);
// One capture runs at a time. An existing output file is refused unless the slot holds a confirmed
// overwrite for exactly that path. An attempt uses up the confirmation even if it then fails, but
// one turned away because a capture is running leaves it in place.
CommandResult start_capture(const CommandArgs& args);
// Fails when nothing is running. The slot is emptied before the capture is stopped, so
// capture_status answers null while the stop is still under way.
CommandResult stop_capture(const CommandArgs& args);
// Answers null, not an error, when no capture is running. It takes the slot's lock and so waits
// while a start is in progress.
CommandResult capture_status(const CommandArgs& args);

// connection store
CommandResult list_connections(const CommandArgs& args);
CommandResult get_connection(const CommandArgs& args);
CommandResult create_connection(const CommandArgs& args);
CommandResult save_connection(const CommandArgs& args);
// A coroutine because it may have to wait for the connection's session to stop; it also works when
// no host is available.
Task<CommandResult> delete_connection(const CommandArgs& args);
CommandResult rename_connection(const CommandArgs& args);
// Reads a connection text without touching the store, so it can come before
// import_connection_from_json, which parses the text again and does not depend on the preview.
CommandResult parse_connection_preview(const CommandArgs& args);
CommandResult import_connection_from_json(const CommandArgs& args);

// settings
CommandResult runtime_set(const CommandArgs& args);
CommandResult mcp_get_config(const CommandArgs& args);

// snapshots and recordings in the store: store_command (store_commands.hpp)

// recording and playback
Task<CommandResult> replay_record_start(const CommandArgs& args);
Task<CommandResult> replay_record_stop(const CommandArgs& args);
Task<CommandResult> replay_from_log(const CommandArgs& args);
Task<CommandResult> replay_import_json_file(const CommandArgs& args);
Task<CommandResult> replay_play(const CommandArgs& args);
Task<CommandResult> replay_stop(const CommandArgs& args);
Task<CommandResult> replay_pause(const CommandArgs& args);
Task<CommandResult> replay_resume(const CommandArgs& args);
Task<CommandResult> replay_seek(const CommandArgs& args);
Task<CommandResult> replay_set_speed(const CommandArgs& args);
Task<CommandResult> replay_set_cycle(const CommandArgs& args);
Task<CommandResult> replay_state(const CommandArgs& args);

// variable-list loaders: listing and configuring
CommandResult list_loaders(const CommandArgs& args);
CommandResult list_all_loaders(const CommandArgs& args);
CommandResult loader_set_file(const CommandArgs& args);
CommandResult loader_set_files(const CommandArgs& args);
CommandResult loader_set_settings(const CommandArgs& args);

// variable-list loader steps
Task<CommandResult> loader_get_machines(const CommandArgs& args);
Task<CommandResult> loader_get_points(const CommandArgs& args);
Task<CommandResult> loader_get_variables(const CommandArgs& args);

// value log
Task<CommandResult> log_get_sources(const CommandArgs& args);
Task<CommandResult> log_add_file(const CommandArgs& args);
Task<CommandResult> log_add_file_content(const CommandArgs& args);
Task<CommandResult> log_table(const CommandArgs& args);
Task<CommandResult> log_scan_paths(const CommandArgs& args);
Task<CommandResult> log_query(const CommandArgs& args);
Task<CommandResult> log_value_at_time(const CommandArgs& args);
Task<CommandResult> log_variable_names(const CommandArgs& args);
Task<CommandResult> log_set_mark(const CommandArgs& args);
Task<CommandResult> log_get_ignored_variables(const CommandArgs& args);
Task<CommandResult> log_set_variable_ignored(const CommandArgs& args);
Task<CommandResult> log_remove_file(const CommandArgs& args);
Task<CommandResult> log_export(const CommandArgs& args);
Task<CommandResult> log_dump(const CommandArgs& args);
Task<CommandResult> log_dump_to_file(const CommandArgs& args);
Task<CommandResult> log_sink_info(const CommandArgs& args);

// answers without managed state
CommandResult connection_memory_decode(const CommandArgs& args);
// The bytes to decode arrive with the call, so no session has to be running.
CommandResult get_network_info(const CommandArgs& args);

// LAN share
CommandResult lan_share_get_config(const CommandArgs& args);
Task<CommandResult> lan_share_set_config(const CommandArgs& args);
Task<CommandResult> lan_share_status(const CommandArgs& args);

// OPC UA browse
Task<CommandResult> opc_ua_browse(const CommandArgs& args);

// the method router
Task<CommandResult> rpc(const CommandArgs& args);

// connection files, file pickers, MCP settings, snapshot file import and snapshot apply
Task<CommandResult> pick_connection_file(const CommandArgs& args);
// Answers null when the dialog is cancelled, otherwise the record as stored.
Task<CommandResult> open_connection_from_file(const CommandArgs& args);
// Writes a copy without secrets and answers which members were left out, or false when the dialog
// is cancelled.
Task<CommandResult> save_connection_to_file(const CommandArgs& args);
Task<CommandResult> pick_capture_file(const CommandArgs& args);
Task<CommandResult> pick_pem_file(const CommandArgs& args);
Task<CommandResult> pick_import_file(const CommandArgs& args);
Task<CommandResult> pick_import_files(const CommandArgs& args);
Task<CommandResult> history_pick_files(const CommandArgs& args);
Task<CommandResult> mcp_status(const CommandArgs& args);
Task<CommandResult> mcp_set_config(const CommandArgs& args);
Task<CommandResult> snapshot_import_json_file(const CommandArgs& args);
Task<CommandResult> snapshot_apply(const CommandArgs& args);

}  // namespace wb::desktop::commands
