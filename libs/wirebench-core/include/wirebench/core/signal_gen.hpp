#pragma once
// Evaluation of signal programs and the "signalgen" value source that feeds their values to the
// session engine.

#include "wirebench/core/io.hpp"
#include "wirebench/core/signal_program.hpp"
#include "wirebench/core/variable.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace wb {

// The values of a program at t seconds since the engine started: at most one {variable, value}
// per channel, in channel order. Never fails: levels that are not finite become null (float),
// 0 (integer) or false (bool).
std::vector<WriteRequest> signal_sample(const SignalProgram& program, double t);

// The level of one segment at program position p (seconds), before the output conversion.
double signal_level(const Segment& segment, double p);

// The written value of a level under an output kind.
nlohmann::json signal_output(const Output& output, double v);

// A uniform number in [0, 1) for (seed, n): a stateless, counter-based SplitMix64, so the same
// seed gives the same noise for the same period number whatever the cycle timing.
double splitmix_uniform(std::uint64_t seed, std::int64_t n);

// The program slot of a running session, shared between its "signalgen" source and the host.
// A task that fails while holding the lock poisons the slot: evaluation then yields nothing and
// replacements are refused, the old program staying in place.
class SignalProgramSlot {
public:
    explicit SignalProgramSlot(SignalProgram program) : program_(std::move(program)) {}

    // signal_sample of the current program, or nothing once poisoned.
    std::vector<WriteRequest> sample(double t);
    // Puts the new program in place of the old; false (the new one dropped) once poisoned.
    bool replace(SignalProgram program);
    SignalProgram current() const;
    bool poisoned() const;
    // Marks the lock poisoned, as a failure inside it would.
    void poison();

private:
    mutable std::mutex mutex_;
    SignalProgram program_;
    bool poisoned_ = false;
};

using SignalProgramSlotPtr = std::shared_ptr<SignalProgramSlot>;

inline SignalProgramSlotPtr make_signal_program_slot(SignalProgram program) {
    return std::make_shared<SignalProgramSlot>(std::move(program));
}

// Replaces the program of a running session; its time keeps counting from the session's start.
inline void replace_signal_program(SignalProgramSlot& slot, SignalProgram program) {
    slot.replace(std::move(program));
}

// The host's value source "signalgen": the program in the slot, evaluated at the cycle's t.
class SignalGenSource final : public ValueSource {
public:
    explicit SignalGenSource(SignalProgramSlotPtr slot) : slot_(std::move(slot)) {}

    std::vector<WriteRequest> values(const ValueSourceContext& ctx) override { return slot_->sample(ctx.t); }
    std::string_view name() const override { return "signalgen"; }

private:
    SignalProgramSlotPtr slot_;
};

}  // namespace wb
