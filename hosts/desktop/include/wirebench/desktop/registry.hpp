#pragma once
// The registry of the transports and protocol drivers this program is built with, and the
// description of it that the page draws its forms from.

#include "wirebench/host/loader_table.hpp"
#include "wirebench/host/registry.hpp"

#include <string>

namespace wb::desktop {

// A fresh registry: the transports in their fixed order (the raw-Ethernet one only while a
// capture backend is installed) and every protocol driver of this build in its fixed order.
// Cheap: the elements are process-wide singletons. Never fails.
host::Registry build_registry();

// The variable-list loaders of this build in their registration order, each in its initial state
// with nothing selected.
host::LoaderTable build_loader_table();

// The `get_registry` answer as JSON text: {"comm_types": [...], "io_systems": [...]}, the
// drivers sorted by their lower-cased names.
std::string registry_snapshot_json(const host::Registry& registry);

}  // namespace wb::desktop
