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

}  // namespace wb::desktop::commands
