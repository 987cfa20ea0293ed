#pragma once
// Tasks a test starts beside its body: simulators serving their clients, accept loops.

#include "wirebench/core/async.hpp"
#include "wirebench/core/comm.hpp"
#include "wirebench/core/io.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace wb::testing {

// Tasks a test started; whatever way the test ends, they are cancelled (a failed assertion that
// leaves the test body early must not leave them running).
class Tasks {
public:
    Tasks() = default;
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;
    ~Tasks();

    // Tasks add to the list from the threads they run on (an accept loop adding its clients)
    // while the test's own thread may be stopping them.
    class List {
    public:
        void add(TaskHandle t);
        std::vector<TaskHandle> take();

    private:
        std::mutex mutex_;
        std::vector<TaskHandle> tasks_;
    };

    void add(TaskHandle t) { list_->add(std::move(t)); }
    std::shared_ptr<List> shared() const { return list_; }
    // Cancels every task and waits for it; tasks added meanwhile are stopped too.
    Task<void> stop();

private:
    std::shared_ptr<List> list_ = std::make_shared<List>();
};

// Serves `link` with the simulator in a task of its own on `ex`.
TaskHandle spawn_serve(Executor ex, std::shared_ptr<DeviceServer> server, CommPtr link, bool quiet);

// An accept loop on `ex`, added to `tasks`: every link `accept` hands out is served by the
// simulator in a task of its own, added to `tasks` too; the loop ends when `accept` fails.
void serve_each_client(Tasks& tasks, Executor ex, std::function<Task<CommResult<CommPtr>>()> accept,
                       std::shared_ptr<DeviceServer> server);

}  // namespace wb::testing
