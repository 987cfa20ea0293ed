#pragma once
// What the host's accept loops (MCP, LAN share, simulators) share beyond the accept loop itself:
// the set of connection tasks a stopping server ends.

#include "wirebench/core/async.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/host/accept_loop.hpp"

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
    // spawn, with the connection's slot made able to end it (evictor).
    void spawn_in(const Executor& ex, ConnectionSlots::Slot& slot, std::function<Task<void>()> serve);
    // Cancels every connection and waits until each has ended.
    Task<void> end_all();

private:
    void cancel(std::uint64_t id);

    std::mutex mutex_;
    std::map<std::uint64_t, TaskHandle> tasks_;
    std::uint64_t next_ = 0;
};

}  // namespace wb::host
