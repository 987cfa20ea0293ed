#pragma once
// The poll of an event-driven session (a device that reports on its own, such as a line-based
// device or a scanner): gather what the device reported since the last poll, waiting a while for
// the first report and reading on while reports keep coming, within bounds.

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

namespace wb {

struct EventPollLimits {
    std::uint32_t max_bursts = 16;
    Duration first_wait = std::chrono::seconds(1);
    Duration burst_wait = std::chrono::milliseconds(60);
};

// What one fetch delivered.
struct EventBatch {
    std::vector<std::pair<std::string, nlohmann::json>> events;  // in arrival order
    std::uint64_t count = 0;  // messages that produced values
    bool activity = false;    // bytes arrived or a message was taken
};

// Fetches with a wait: zero means only what is already buffered, without reading.
using EventFetch = std::function<Task<SessionResult<EventBatch>>(Duration wait)>;

// One poll: fetch what is buffered; without activity wait up to first_wait; then, while the last
// batch showed activity, fetch again with burst_wait, at most max_bursts more times (the poll is
// then marked capped). Each batch's events go to the store in order. A failed fetch ends the
// fetching, counts a bad read and is not returned. The result is the store's values either way
// (a lost link shows through the session's is_connected).
Task<std::vector<ValueUpdate>> event_poll_loop(const EventPollLimits& limits, const EventFetch& fetch,
                                               EventStore& store, SessionStats& stats);

// Adds a name to the store (once), with no value yet.
void event_store_register(EventStore& store, const std::string& name);

}  // namespace wb
