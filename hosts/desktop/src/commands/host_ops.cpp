// The memory write check of the page's command.

#include "wirebench/desktop/commands_host.hpp"
#include "wirebench/host/rpc/host_ops.hpp"

#include <fmt/format.h>

namespace wb::desktop {

Task<std::expected<void, std::string>> queue_checked_memory_write(host::Host& host, MemoryWriteRequest request) {
    const bool running = co_await host.session_held();
    if (running) {
        // The image as the session last stored it: its area list is what the indices address.
        const auto areas = co_await host.memory_areas();
        if (request.area_index >= areas.size()) {
            co_return std::unexpected(fmt::format("memory write: no area at index {}", request.area_index));
        }
    }
    co_await host::queue_memory_write(host, std::move(request));
    co_return std::expected<void, std::string>{};
}

}  // namespace wb::desktop
