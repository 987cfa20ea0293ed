// get_registry: a registry built for the call, described for the page.

#include "groups.hpp"
#include "wirebench/desktop/registry.hpp"

namespace wb::desktop::commands {

CommandResult get_registry(const CommandArgs&) { return registry_snapshot_json(build_registry()); }

}  // namespace wb::desktop::commands
