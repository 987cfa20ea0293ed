// Host operations built from the Host's public cells.

#include "wirebench/core/signal_gen.hpp"
#include "wirebench/desktop/commands_host.hpp"

#include <fmt/format.h>

namespace wb::desktop {

Task<host::ConnectionStatus> disconnect(host::Host& host) {
    co_await host.stop_session();
    {
        auto g = co_await host.active_connection_id.mutex.lock();
        host.active_connection_id.value.reset();
    }
    {
        // The first cycle of a later session then publishes every value, changed or not.
        auto g = co_await host.latest_values.mutex.lock();
        host.latest_values.value.clear();
    }
    {
        auto g = co_await host.variables.mutex.lock();
        host.variables.value.clear();
    }
    co_await host.set_connection_status(host::LinkState::Disconnected, "Disconnected");
    host::HostEvent event;
    event.value = host::HostEvent::ActiveConnection{std::nullopt};
    host.publish_event(std::move(event));
    co_return co_await host.connection_status();
}

Task<void> submit_write(host::Host& host, WriteRequest request) {
    std::vector<WriteRequest> one;
    one.push_back(std::move(request));
    co_await host.write_many(std::move(one));
}

Task<std::expected<void, std::string>> queue_memory_write(host::Host& host, MemoryWriteRequest request) {
    bool running = false;
    {
        auto g = co_await host.session.mutex.lock();
        running = host.session.value.has_value();
    }
    if (running) {
        const auto areas = co_await host.memory_areas();
        if (request.area_index >= areas.size()) {
            co_return std::unexpected(fmt::format("memory write: no area at index {}", request.area_index));
        }
    }
    auto g = co_await host.pending_memory_writes.mutex.lock();
    host.pending_memory_writes.value.push_back(std::move(request));
    co_return std::expected<void, std::string>{};
}

Task<void> reset_stats(host::Host& host) {
    // Raised before any wait, so a cycle that starts meanwhile already clears the session's own.
    host.request_stats_reset();
    auto g = co_await host.stats.mutex.lock();
    const auto& old = host.stats.value;
    host::ConnectionStats fresh;
    fresh.poll_period_ms = old.poll_period_ms;
    fresh.connected_since_ms = old.connected_since_ms;
    fresh.delivery = old.delivery;
    host.stats.value = fresh;
}

Task<bool> set_signal_program(host::Host& host, SignalProgram program) {
    auto g = co_await host.signal_program.mutex.lock();
    if (!host.signal_program.value) co_return false;
    replace_signal_program(*host.signal_program.value, std::move(program));
    co_return true;
}

}  // namespace wb::desktop
