#pragma once
// Waiting in a test for something other tasks or threads bring about.

#include "wirebench/core/task.hpp"

#include <chrono>
#include <functional>

namespace wb::testing {

// Asks `ready` every few milliseconds, letting the other tasks run in between; false when
// `limit` passed first.
Task<bool> eventually(std::function<bool()> ready, Duration limit = std::chrono::seconds(10));

}  // namespace wb::testing
