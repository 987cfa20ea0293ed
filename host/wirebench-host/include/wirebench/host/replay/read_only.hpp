#pragma once
// What a playback leaves out: values of variables the connection may only read.

#include "wirebench/core/variable.hpp"
#include "wirebench/host/replay/player.hpp"

#include <vector>

namespace wb::host {

// Takes out of the groups every value of a variable whose Write is "no": a recording may hold
// values the device only reports, and playing it must never write them. A key that names no
// variable stays (the write path answers it as it answers any unknown name). Groups left empty
// stay too, so item indexes and the timing of the playback do not move.
void drop_read_only_values(std::vector<ReplayGroup>& groups, const std::vector<VariableDef>& variables);

}  // namespace wb::host
