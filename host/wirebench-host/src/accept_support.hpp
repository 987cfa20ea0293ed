#pragma once
// What the host's accept loops (MCP, LAN share) share beyond the bounds themselves: the set of
// connection tasks a stopping server ends, and the back-off pause a stop cuts short.

#include "wirebench/core/async.hpp"
#include "wirebench/core/task.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

namespace wb::host {

// The connections one server accepted, so that stopping it can end them.
struct ConnectionSet {
    std::mutex mutex;
    std::map<std::uint64_t, TaskHandle> tasks;
    std::uint64_t next = 0;

    void cancel(std::uint64_t id) {
        std::lock_guard lock(mutex);
        if (auto it = tasks.find(id); it != tasks.end()) it->second.cancel();
    }
};

// Waits `wait` unless the server stops first; false when it stopped.
Task<bool> pause_unless_stopped(Notify& stop_signal, std::chrono::milliseconds wait);

}  // namespace wb::host
