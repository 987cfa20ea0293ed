#pragma once
// What the host's accept loops (MCP, LAN share) share beyond the bounds themselves: the set of
// connection tasks a stopping server ends, and the back-off pause a stop cuts short.

#include "wirebench/core/async.hpp"
#include "wirebench/core/task.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace wb::host {

// The connections one server accepted, so that stopping it can end them.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
public:
    // Runs `serve` as a connection of the set on `ex`; it leaves the set when it ends. Answers
    // the connection's id.
    std::uint64_t spawn(const Executor& ex, std::function<Task<void>()> serve);
    // What an evicted connection's slot runs: cancels connection `id`, posted to `ex` because the
    // evictor runs under the slots' lock and the set's lock must never come after it.
    std::function<void()> evictor(const Executor& ex, std::uint64_t id);
    // Cancels every connection and waits until each has ended.
    Task<void> end_all();

private:
    void cancel(std::uint64_t id);

    std::mutex mutex_;
    std::map<std::uint64_t, TaskHandle> tasks_;
    std::uint64_t next_ = 0;
};

// Waits `wait` unless the server stops first; false when it stopped.
Task<bool> pause_unless_stopped(Notify& stop_signal, std::chrono::milliseconds wait);

}  // namespace wb::host
