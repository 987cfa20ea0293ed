/*
 * Keeps a server's running connections in a map from id to task handle, guarded by one mutex. A
 * task enters the map in spawn and erases itself as its body unwinds; an evictor cancels one by
 * id, and end_all empties the map and waits.
 */
#include "accept_support.hpp"

#include <boost/asio/post.hpp>

namespace wb::host {

namespace asio = boost::asio;

std::uint64_t ConnectionSet::spawn(const Executor& ex, std::function<Task<void>()> serve) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_++;
    std::function<Task<void>()> body = [set = shared_from_this(), id, serve = std::move(serve)]() -> Task<void> {
        // A destructor does the erasing, so the entry goes even when serve throws; once end_all
        // has taken the map, the erase finds nothing.
        struct Leave {
            std::shared_ptr<ConnectionSet> set;
            std::uint64_t id;
            ~Leave() {
                std::lock_guard lock(set->mutex_);
                set->tasks_.erase(id);
            }
        } leave{set, id};
        co_await serve();
    };
    // Spawned under the lock, so a connection that ends at once finds itself in the set.
    tasks_.emplace(id, TaskHandle::spawn(ex, std::move(body)));
    return id;
}

std::function<void()> ConnectionSet::evictor(const Executor& ex, std::uint64_t id) {
    // Held weakly, so an evictor left in a slot does not keep the set alive.
    return [ex, weak = weak_from_this(), id] {
        asio::post(ex, [weak, id] {
            if (auto set = weak.lock()) set->cancel(id);
        });
    };
}

void ConnectionSet::spawn_in(const Executor& ex, ConnectionSlots::Slot& slot, std::function<Task<void>()> serve) {
    const std::uint64_t id = spawn(ex, std::move(serve));
    slot.set_evictor(evictor(ex, id));
}

void ConnectionSet::cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = tasks_.find(id); it != tasks_.end()) it->second.cancel();
}

Task<void> ConnectionSet::end_all() {
    std::map<std::uint64_t, TaskHandle> open;
    {
        std::lock_guard lock(mutex_);
        open.swap(tasks_);
    }
    // Runs without the lock, which each ending task needs in ~Leave. Cancelling all before the
    // first join lets them wind down together.
    for (auto& [id, task] : open) task.cancel();
    for (auto& [id, task] : open) co_await task.join();
}

}  // namespace wb::host
