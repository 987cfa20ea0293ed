#pragma once
// The slot of a background server the host runs at most one of (the MCP endpoint, the LAN share).
// `Server` has `Task<void> stop()`, which ends its accept loop and waits until the loop has ended;
// everything else in it is fixed once it runs, so a holder of the pointer may read it unlocked.

#include "wirebench/core/async.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace wb::host {

template <class Server>
class ServerSlot {
public:
    using Started = std::expected<std::shared_ptr<Server>, std::string>;

    // Stops the running server, then runs `start` and keeps what it answers (null keeps the slot
    // empty), all under the slot's lock: overlapping replacements never leave a server running
    // outside the slot. `start`'s error leaves the slot empty.
    Task<std::expected<void, std::string>> replace(std::function<Task<Started>()> start) {
        auto guard = co_await mutex_.lock();
        co_await stop_locked();
        Started started = co_await start();
        if (!started) co_return std::unexpected(std::move(started.error()));
        server_ = std::move(*started);
        co_return std::expected<void, std::string>{};
    }

    // Stops the running server, if any, and waits until it has ended.
    Task<void> stop() {
        auto guard = co_await mutex_.lock();
        co_await stop_locked();
    }

    // The running server; null while none runs.
    Task<std::shared_ptr<Server>> running() {
        auto guard = co_await mutex_.lock();
        co_return server_;
    }

    // running() without waiting; none while a replacement or a stop is under way.
    std::optional<std::shared_ptr<Server>> try_running() {
        auto guard = mutex_.try_lock();
        if (!guard) return std::nullopt;
        return server_;
    }

private:
    Task<void> stop_locked() {
        auto server = std::exchange(server_, nullptr);
        if (server) co_await server->stop();
    }

    AsyncMutex mutex_;
    std::shared_ptr<Server> server_;
};

}  // namespace wb::host
