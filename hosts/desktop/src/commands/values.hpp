#pragma once
// connection_values: the running session's last values, for a page opened while it runs.

#include "wirebench/desktop/commands.hpp"

namespace wb::desktop::commands {

Task<CommandResult> connection_values(const CommandArgs& args);

}  // namespace wb::desktop::commands
