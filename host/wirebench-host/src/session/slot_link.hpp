#pragma once
// A simulator client's link that holds the client's place among the simulator's connections and
// marks it busy once the client sent its first bytes: a client that spoke keeps its place; one
// that never did may give it up to a newcomer when every place is taken.

#include "wirebench/core/comm.hpp"
#include "wirebench/host/server_bounds.hpp"

#include <memory>

namespace wb::host {

class SlotLink final : public Comm {
public:
    SlotLink(CommPtr inner, std::shared_ptr<ConnectionSlots::Slot> slot)
        : inner_(std::move(inner)), slot_(std::move(slot)) {}

    // Once the client spoke, reads go straight to the inner link.
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        return shown_ ? inner_->read(buf) : first_read(buf);
    }
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override { return inner_->write(bytes); }
    bool is_connected() const override { return inner_->is_connected(); }
    CommAux* aux() override { return inner_->aux(); }
    void close() override { inner_->close(); }
    Task<void> discard_input() override { return inner_->discard_input(); }
    Task<void> drain_input(Duration quiet) override { return inner_->drain_input(quiet); }
    Task<void> shutdown() override { return inner_->shutdown(); }

private:
    Task<CommResult<std::size_t>> first_read(std::span<std::uint8_t> buf);

    CommPtr inner_;
    std::shared_ptr<ConnectionSlots::Slot> slot_;
    bool shown_ = false;
};

}  // namespace wb::host
