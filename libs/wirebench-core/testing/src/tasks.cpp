/*
 * Keeps the background tasks of a test in a shared, locked list and ends them together. The accept
 * loop is itself such a task and adds one serving task for each client, so the list can grow while
 * it is being emptied.
 */
#include "wirebench/testing/tasks.hpp"

#include <boost/asio/this_coro.hpp>

#include <functional>
#include <utility>

namespace wb::testing {

void Tasks::List::add(TaskHandle t) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(t));
}

std::vector<TaskHandle> Tasks::List::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(tasks_, {});
}

Tasks::~Tasks() {
    auto tasks = list_->take();  // a task may hold the list: break the cycle
    for (auto& t : tasks) t.cancel();
}

Task<void> Tasks::stop() {
    // Takes again after each round, since an accept loop may add a client's task before its own
    // abort is done.
    for (auto tasks = list_->take(); !tasks.empty(); tasks = list_->take()) {
        for (auto& t : tasks) co_await t.abort_and_join();
    }
}

TaskHandle spawn_serve(Executor ex, std::shared_ptr<DeviceServer> server, CommPtr link, bool quiet) {
    // std::function needs a copyable callable, so the link sits behind a shared pointer. The body
    // moves it out and can serve only once.
    auto end = std::make_shared<CommPtr>(std::move(link));
    std::function<Task<void>()> body = [server, end, quiet]() { return server->serve(std::move(*end), quiet); };
    return TaskHandle::spawn(std::move(ex), std::move(body));
}

void serve_each_client(Tasks& tasks, Executor ex, std::function<Task<CommResult<CommPtr>>()> accept,
                       std::shared_ptr<DeviceServer> server) {
    std::function<Task<void>()> body = [accept = std::move(accept), server, list = tasks.shared()]() -> Task<void> {
        for (;;) {
            auto link = co_await accept();
            if (!link) co_return;
            const Executor here = co_await boost::asio::this_coro::executor;
            list->add(spawn_serve(here, server, std::move(*link), false));
        }
    };
    tasks.add(TaskHandle::spawn(std::move(ex), std::move(body)));
}

}  // namespace wb::testing
