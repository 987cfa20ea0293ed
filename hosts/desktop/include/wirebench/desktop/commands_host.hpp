#pragma once
// What the commands add to the host operations they share with the method router.

#include "wirebench/core/poll_view.hpp"
#include "wirebench/host/host.hpp"

#include <expected>
#include <string>

namespace wb::desktop {

// Queues one raw memory write for the next cycle. While a session runs, an area index that the
// session's memory image does not have is refused at once with "memory write: no area at index
// {}" instead of being reported as written; with no session the write waits for the next one.
Task<std::expected<void, std::string>> queue_checked_memory_write(host::Host& host, MemoryWriteRequest request);

}  // namespace wb::desktop
