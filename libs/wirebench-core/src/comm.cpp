/*
 * Keeps a bounded message log that threads can share through one mutex, formats endpoints as text,
 * and supplies the plain versions of the optional transport operations: most do nothing, draining
 * just discards input, and listening fails with an error.
 */
#include "wirebench/core/comm.hpp"

#include "wirebench/core/ether.hpp"

#include <fmt/format.h>

namespace wb {

void CommLog::append(std::string text, CommLogLevel level) {
    std::lock_guard lock(mutex_);
    // A poisoned log ignores new entries but still returns those it held before.
    if (poisoned_) return;
    // The oldest entry makes room, so the log never grows past kCapacity.
    if (entries_.size() == kCapacity) entries_.pop_front();
    entries_.push_back({std::move(text), static_cast<std::uint8_t>(level)});
}

std::vector<CommLogEntry> CommLog::entries() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

void CommLog::poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
}

bool CommLog::poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
}

std::string to_string(const Endpoint& e) {
    if (auto* mac = std::get_if<MacAddress>(&e)) return format_mac(*mac);
    const auto& ip = std::get<IpEndpoint>(e);
    // Brackets keep the colons of the address apart from the one before the port, as in [::1]:80.
    if (ip.address.is_v6()) return fmt::format("[{}]:{}", ip.address.to_string(), ip.port);
    return fmt::format("{}:{}", ip.address.to_string(), ip.port);
}

Task<void> Comm::discard_input() { co_return; }

Task<void> Comm::drain_input(Duration) { co_await discard_input(); }

Task<void> Comm::shutdown() { co_return; }

Task<CommResult<bool>> comm_read_exact(Comm& comm, std::span<std::uint8_t> buf) {
    std::size_t filled = 0;
    while (filled < buf.size()) {
        auto n = co_await comm.read(buf.subspan(filled));
        if (!n) co_return fail(std::move(n.error()));
        // A read of zero bytes means the link has ended. The result is false even if part of buf
        // is already filled, and the caller doesn't learn how much.
        if (*n == 0) co_return false;
        filled += *n;
    }
    co_return true;
}

Task<void> CommConnector::close() { co_return; }

// This is a success holding a null pointer, so callers must test the pointer as well as the
// result.
Task<CommResult<DatagramPtr>> CommConnector::open_datagram() { co_return DatagramPtr{}; }

Task<CommResult<CommListenerPtr>> CommFactory::listen(nlohmann::json, CommLogPtr log) const {
    log.reset();
    co_return fail(CommError::other(fmt::format("transport {} has no listener", comm_type_name(comm_type()))));
}

}  // namespace wb
