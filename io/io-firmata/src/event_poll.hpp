#pragma once
// The poll of an event-driven session: gather what the device reported since the last poll,
// waiting a while for the first report and reading on while reports keep coming, within bounds.
// (Not Firmata-specific; it lives here until a second event-driven driver needs it.)

#include "wirebench/core/error.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/core/task.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace wb::firmata {

struct EventPollLimits {
    std::uint32_t max_bursts = 16;
    Duration first_wait = std::chrono::seconds(1);
    Duration burst_wait = std::chrono::milliseconds(60);
};

// What one fetch delivered.
struct EventBatch {
    std::vector<std::pair<std::string, nlohmann::json>> events;  // in arrival order
    std::uint64_t count = 0;  // messages that produced values
    bool activity = false;    // bytes arrived that may still complete a message
};

// Fetches with a wait: zero means only what is already buffered.
using EventFetch = std::function<Task<SessionResult<EventBatch>>(Duration wait)>;

// One poll: fetch what is buffered; without activity wait up to first_wait; then, while the last
// batch showed activity, fetch again with burst_wait, at most max_bursts more times (the poll is
// then marked capped). A failed fetch ends the fetching and counts a bad read; the result is the
// store's values either way.
Task<std::vector<ValueUpdate>> event_poll_loop(const EventPollLimits& limits, const EventFetch& fetch,
                                               EventStore& store, SessionStats& stats);

}  // namespace wb::firmata
