#pragma once
// A simulator client's link that holds the client's place among the simulator's connections and
// marks it busy once the client sent its first bytes: a client that spoke keeps its place; one
// that never did may give it up to a newcomer when every place is taken.

#include "wirebench/core/forwarding_comm.hpp"
#include "wirebench/host/server_bounds.hpp"

#include <memory>

namespace wb::host {

class SlotLink final : public ForwardingComm {
public:
    SlotLink(CommPtr inner, std::shared_ptr<ConnectionSlots::Slot> slot)
        : ForwardingComm(std::move(inner)), slot_(std::move(slot)) {}

    // Once the client spoke, reads go straight to the inner link.
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        return shown_ ? inner().read(buf) : first_read(buf);
    }

private:
    Task<CommResult<std::size_t>> first_read(std::span<std::uint8_t> buf);

    std::shared_ptr<ConnectionSlots::Slot> slot_;
    bool shown_ = false;
};

}  // namespace wb::host
