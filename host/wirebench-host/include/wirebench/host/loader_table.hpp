#pragma once
// The variable-list loaders registered at start-up, in registration order. The table itself never
// changes after set-up; each loader keeps the files and settings it was handed between calls, so
// the router and the commands reach the same loader state.

#include "wirebench/core/loader.hpp"

#include <memory>
#include <vector>

namespace wb::host {

using LoaderTable = std::vector<LoaderPtr>;
using LoaderTablePtr = std::shared_ptr<LoaderTable>;

}  // namespace wb::host
