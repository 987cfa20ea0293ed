/*
 * Bounds how many connections are held at once. take gives a new connection a Slot, either listed
 * against cap_ or parked outside; when the list is full, the listed slot that came due first is
 * evicted, else the newcomer waits outside or is refused. The connection reports waiting, busy and
 * idle on its slot, and that state with since_ decides when the slot is due. The set's mutex_
 * guards the slots' fields as well, and on_change_ is called when the answer of room_at may have
 * changed. Two further functions deal with the process's descriptor limit.
 */
#include "wirebench/host/server_bounds.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wb::host {

// The probe holds only the number, so the descriptor must stay open while the probe is in use.
// Data received 5000 ms ago and sent 200 ms ago gives a quiet time of 200 ms.
PeerProbe tcp_peer_probe(int descriptor) {
    return [descriptor]() -> std::optional<PeerActivity> {
        int unread = 0;
        if (::ioctl(descriptor, FIONREAD, &unread) != 0) return std::nullopt;
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
        // Data either way counts: after our answer or our part of a handshake, the peer's turn
        // starts when we sent.
        const auto quiet = std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent);
        return PeerActivity{unread > 0, std::chrono::milliseconds(quiet)};
    };
}

// Keeps an eighth of the soft limit free, but at least 64: with 1024 the reserve is 128 and
// descriptor 895 is the last to pass; with 256 it is 64 and 191 is the last.
bool descriptors_to_spare(int descriptor) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
    const auto soft = static_cast<std::uint64_t>(limit.rlim_cur);
    const std::uint64_t reserve = std::max<std::uint64_t>(64, soft / 8);
    return static_cast<std::uint64_t>(descriptor) + reserve < soft;
}

// A slot already evicted or still outside holds no place, so it reports no change. The lock ends
// before changed(), which takes the same mutex.
ConnectionSlots::Slot::~Slot() {
    {
        std::lock_guard lock(owner_->mutex_);
        if (outside_) --owner_->outside_;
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

bool ConnectionSlots::Slot::outside() const {
    std::lock_guard lock(owner_->mutex_);
    return outside_;
}

namespace {

// When a probed connection was last heard of: now while bytes wait unread.
ConnectionSlots::Clock::time_point heard_at(const PeerActivity& seen, ConnectionSlots::Clock::time_point now) {
    return seen.unread ? now : now - seen.quiet;
}

}  // namespace

// Restarts the grace period even when the state stays the same; the result tells only whether the
// state changed.
bool ConnectionSlots::Slot::enter(State state, std::optional<State> from) {
    std::lock_guard lock(owner_->mutex_);
    if (from && state_ != *from) return false;
    const bool changed = state_ != state;
    state_ = state;
    since_ = owner_->clock_();
    return changed;
}

void ConnectionSlots::Slot::waiting() {
    if (enter(State::Waiting)) owner_->changed();
}

// A busy slot is never due, so this makes no room and reports no change.
void ConnectionSlots::Slot::busy() { enter(State::Busy); }

void ConnectionSlots::Slot::idle() {
    // Only from Busy: a connection still Waiting keeps its silent grace.
    if (enter(State::Idle, State::Busy)) owner_->changed();
}

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(SlotRules rules, std::function<Clock::time_point()> clock) {
    return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(rules, std::move(clock)));
}

ConnectionSlots::Clock::time_point ConnectionSlots::due(const Slot& slot) const {
    // The set has no means to end a slot without an evictor, so it is never due.
    if (!slot.evictor_) return Clock::time_point::max();
    switch (slot.state_) {
        case Slot::State::Waiting: return slot.since_ + silent_grace_;
        case Slot::State::Idle: return slot.since_ + idle_grace_;
        case Slot::State::Busy: break;
    }
    return Clock::time_point::max();
}

ConnectionSlots::Slot* ConnectionSlots::first_due() const {
    Slot* first = nullptr;
    Clock::time_point first_at = Clock::time_point::max();
    for (Slot* s : slots_) {
        const Clock::time_point at = due(*s);
        if (at < first_at) {
            first = s;
            first_at = at;
        }
    }
    return first;
}

// since_ may be out of date, so a due slot is probed before it is given up. With a grace of 10 s,
// since_ at 0 and now at 12, a peer quiet for 3 s was heard at 9: the slot is now due at 19 and
// the next one is examined. Without a probe or an answer the slot is given up as due.
ConnectionSlots::Slot* ConnectionSlots::due_now(Clock::time_point now) {
    for (;;) {
        Slot* s = first_due();
        if (!s || due(*s) > now) return nullptr;
        const std::optional<PeerActivity> seen = s->probe_ ? s->probe_() : std::nullopt;
        if (!seen) return s;
        // Heard of since the set last knew: it keeps its place, and the next one due is asked.
        const Clock::time_point heard = heard_at(*seen, now);
        if (heard <= s->since_) return s;
        s->since_ = heard;
    }
}

bool ConnectionSlots::evict_one(Clock::time_point now) {
    Slot* given_up = due_now(now);
    if (!given_up) return false;
    // Unlisted at once: the evicted connection ends on its own time, its place is free now.
    given_up->listed_ = false;
    std::erase(slots_, given_up);
    ++evicted_;
    // Runs while mutex_ is held, so the evictor must not call back into the set or destroy the
    // slot itself.
    given_up->evictor_();
    return true;
}

std::unique_ptr<ConnectionSlots::Slot> ConnectionSlots::take(PeerProbe probe, bool may_wait_outside) {
    const Clock::time_point now = clock_();
    // Declared before the lock, so that on refusal the lock is released before ~Slot takes the
    // same mutex.
    std::unique_ptr<Slot> slot(new Slot(shared_from_this(), now));
    std::lock_guard lock(mutex_);
    // What the system saw replaces the accept time, also when it is earlier: a socket that
    // waited silent in the backlog has been silent since its handshake.
    const std::optional<PeerActivity> seen = probe ? probe() : std::nullopt;
    if (seen) slot->since_ = heard_at(*seen, now);
    slot->probe_ = std::move(probe);
    const bool full = slots_.size() >= cap_;
    const bool spoke = seen && seen->unread;
    if (!spoke && may_wait_outside && (full || silent_newcomers_ == SilentNewcomers::WaitOutside)) {
        slot->listed_ = false;
        slot->outside_ = true;
        ++outside_;
        return slot;
    }
    if (full) {
        if (!evict_one(now)) {
            ++refused_;
            slot->listed_ = false;
            return nullptr;
        }
    }
    slots_.push_back(slot.get());
    return slot;
}

// Moves an outside slot into the list, evicting if needed; false means it has to go on waiting.
// since_ restarts, so the time spent outside does not count against its grace.
bool ConnectionSlots::take_place(Slot& slot) {
    const Clock::time_point now = clock_();
    std::lock_guard lock(mutex_);
    if (!slot.outside_) return true;
    if (slots_.size() >= cap_ && !evict_one(now)) return false;
    slot.outside_ = false;
    --outside_;
    slot.listed_ = true;
    slot.since_ = now;
    slots_.push_back(&slot);
    return true;
}

// min() means there is room now, max() that no listed slot can come due as things stand; otherwise
// it is the earliest due time, before probing.
ConnectionSlots::Clock::time_point ConnectionSlots::room_at() const {
    std::lock_guard lock(mutex_);
    if (slots_.size() < cap_) return Clock::time_point::min();
    const Slot* first = first_due();
    return first ? due(*first) : Clock::time_point::max();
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
    // Called outside the lock, so the callback may itself ask room_at or take_place.
    if (call) call();
}

std::size_t ConnectionSlots::open() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

std::size_t ConnectionSlots::outside() const {
    std::lock_guard lock(mutex_);
    return outside_;
}

std::size_t ConnectionSlots::evicted() const {
    std::lock_guard lock(mutex_);
    return evicted_;
}

std::size_t ConnectionSlots::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

// Raises the soft limit to the hard one and returns the limit then in force.
std::expected<std::uint64_t, std::string> raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (limit.rlim_cur == limit.rlim_max) return static_cast<std::uint64_t>(limit.rlim_cur);
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace wb::host
