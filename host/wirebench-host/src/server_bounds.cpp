#include "wirebench/host/server_bounds.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wb::host {

ConnectionSlots::Slot::~Slot() {
    {
        std::lock_guard lock(owner_->mutex_);
        if (!listed_) return;
        std::erase(owner_->slots_, this);
    }
    owner_->changed();
}

void ConnectionSlots::Slot::set_evictor(std::function<void()> evictor) {
    {
        std::lock_guard lock(owner_->mutex_);
        evictor_ = std::move(evictor);
    }
    owner_->changed();
}

void ConnectionSlots::Slot::waiting() {
    {
        std::lock_guard lock(owner_->mutex_);
        if (waiting_) return;
        waiting_ = true;
        since_ = owner_->clock_();
    }
    owner_->changed();
}

void ConnectionSlots::Slot::busy() {
    std::lock_guard lock(owner_->mutex_);
    waiting_ = false;
}

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(std::size_t cap, std::chrono::milliseconds silent_grace,
                                                         std::function<Clock::time_point()> clock) {
    return std::shared_ptr<ConnectionSlots>(
        new ConnectionSlots(std::max<std::size_t>(cap, 1), silent_grace, std::move(clock)));
}

ConnectionSlots::Slot* ConnectionSlots::longest_waiting() const {
    Slot* oldest = nullptr;
    for (Slot* s : slots_) {
        if (!s->waiting_ || !s->evictor_) continue;
        if (!oldest || s->since_ < oldest->since_) oldest = s;
    }
    return oldest;
}

std::unique_ptr<ConnectionSlots::Slot> ConnectionSlots::take() {
    const Clock::time_point now = clock_();
    std::unique_ptr<Slot> slot(new Slot(shared_from_this(), now));
    std::lock_guard lock(mutex_);
    if (slots_.size() >= cap_) {
        Slot* oldest = longest_waiting();
        if (!oldest || now - oldest->since_ < silent_grace_) {
            ++refused_;
            slot->listed_ = false;
            return nullptr;
        }
        // Unlisted at once: the evicted connection ends on its own time, its slot is free now.
        oldest->listed_ = false;
        std::erase(slots_, oldest);
        ++evicted_;
        oldest->evictor_();
    }
    slots_.push_back(slot.get());
    return slot;
}

ConnectionSlots::Clock::time_point ConnectionSlots::room_at() const {
    std::lock_guard lock(mutex_);
    if (slots_.size() < cap_) return Clock::time_point::min();
    const Slot* oldest = longest_waiting();
    if (!oldest) return Clock::time_point::max();
    return oldest->since_ + silent_grace_;
}

void ConnectionSlots::on_change(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(changed);
}

void ConnectionSlots::changed() {
    std::function<void()> call;
    {
        std::lock_guard lock(mutex_);
        call = on_change_;
    }
    if (call) call();
}

std::size_t ConnectionSlots::open() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

std::size_t ConnectionSlots::evicted() const {
    std::lock_guard lock(mutex_);
    return evicted_;
}

std::size_t ConnectionSlots::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

std::expected<std::uint64_t, std::string> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (limit.rlim_cur == limit.rlim_max) return static_cast<std::uint64_t>(limit.rlim_cur);
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace wb::host
