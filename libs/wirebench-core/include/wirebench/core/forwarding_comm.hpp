#pragma once
// A link that hands every operation on to the link it wraps, so that a wrapper only overrides
// what it changes (a first read that marks something, a read that can be cut) and everything
// else, the transport's extras through aux() included, still reaches the link underneath.

#include "wirebench/core/comm.hpp"

#include <utility>

namespace wb {

class ForwardingComm : public Comm {
public:
    explicit ForwardingComm(CommPtr inner) : inner_(std::move(inner)) {}

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override { return inner_->read(buf); }
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override { return inner_->write(bytes); }
    bool is_connected() const override { return inner_->is_connected(); }
    CommAux* aux() override { return inner_->aux(); }
    void close() override { inner_->close(); }
    Task<void> discard_input() override { return inner_->discard_input(); }
    Task<void> drain_input(Duration quiet) override { return inner_->drain_input(quiet); }
    Task<void> shutdown() override { return inner_->shutdown(); }

protected:
    Comm& inner() { return *inner_; }

private:
    CommPtr inner_;
};

}  // namespace wb
