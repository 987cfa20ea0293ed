/*
 * Computes what a signal program writes at a given time and guards a shared program with a mutex.
 * signal_sample picks one segment per channel, signal_level evaluates its waveform, and
 * signal_output turns the number into JSON. A sample depends only on the program and the time:
 * even noise is a hash of seed and period number, so asking again for the same time gives the same
 * value. SignalProgramSlot stops sampling and replacing once it is poisoned.
 */
#include "wirebench/core/signal_gen.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace wb {

namespace {

// Names are found by casting the enum to an index and back, so the order must match Waveform.
constexpr std::array<std::string_view, kWaveformCount> kWaveformNames = {
    "sine", "square", "triangle", "sawtooth", "pulse", "constant", "noise", "gaussian", "step", "arbitrary",
};

constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

// floor(q) as a signed 64-bit number, saturating at both ends; NaN gives 0.
std::int64_t period_number(double q) {
    if (std::isnan(q)) return 0;
    double f = std::floor(q);
    // 2^63 is exactly representable; anything at or above it saturates.
    constexpr double kTop = 9223372036854775808.0;
    // Casting a double outside the int64 range is undefined behaviour, so both ends are handled
    // before the cast. -2^63 itself fits and passes through.
    if (f >= kTop) return std::numeric_limits<std::int64_t>::max();
    if (f < -kTop) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

// Interpolates linearly between neighbouring points and holds the end values outside them, without
// wrapping round. With points (0, 0) and (0.5, 10), f = 0.25 gives 0 + 10 * 0.25 / 0.5 = 5.
double arbitrary_shape(const std::vector<SignalPoint>& pts, double f) {
    if (pts.empty()) return 0;
    if (pts.size() == 1) return pts.front().value;
    if (f <= pts.front().position) return pts.front().value;
    if (f >= pts.back().position) return pts.back().value;
    for (std::size_t k = 0; k + 1 < pts.size(); ++k) {
        const auto& a = pts[k];
        const auto& b = pts[k + 1];
        if (a.position <= f && f <= b.position) {
            double span = b.position - a.position;
            // Two points at practically the same position form a jump; dividing by their span
            // would blow up.
            if (span <= 1e-12) return b.value;
            return a.value + (b.value - a.value) * (f - a.position) / span;
        }
    }
    // Points out of order can leave f between no neighbours.
    return pts.back().value;
}

double periodic_shape(const Segment& s, double f) {
    switch (s.wave) {
    case Waveform::Sine: return std::sin(2 * std::numbers::pi * f);
    case Waveform::Square: return f < 0.5 ? 1.0 : -1.0;
    // Rises from -1 at f = 0 to 1 at f = 0.5 and falls back, crossing 0 at 0.25 and 0.75.
    case Waveform::Triangle: return f < 0.5 ? 4 * f - 1 : 3 - 4 * f;
    case Waveform::Sawtooth: return 2 * f - 1;
    case Waveform::Pulse: return f < std::clamp(s.duty, 0.0, 1.0) ? 1.0 : -1.0;
    case Waveform::Step: return f < 0.5 ? -1.0 : 1.0;
    case Waveform::Arbitrary: return arbitrary_shape(s.points, f);
    default: return 0;
    }
}

}  // namespace

std::string_view waveform_name(Waveform w) {
    auto i = static_cast<std::size_t>(w);
    return i < kWaveformNames.size() ? kWaveformNames[i] : std::string_view("sine");
}

std::optional<Waveform> waveform_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kWaveformNames.size(); ++i)
        if (kWaveformNames[i] == name) return static_cast<Waveform>(i);
    return std::nullopt;
}

double splitmix_uniform(std::uint64_t seed, std::int64_t n) {
    // The period number is hashed directly instead of advancing a generator, so periods can be
    // sampled in any order. A negative n wraps modulo 2^64.
    std::uint64_t z = seed + static_cast<std::uint64_t>(n) * kGolden;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z = z ^ (z >> 31);
    // The top 53 bits fill a double's mantissa exactly, which gives a value in [0, 1).
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

double signal_level(const Segment& s, double p) {
    if (s.wave == Waveform::Constant) return s.offset;
    // A zero, negative or NaN period falls back to 1, which keeps the division below defined.
    double period = s.period > 1e-9 ? s.period : 1.0;
    double q = (p - s.start) / period;
    if (s.wave == Waveform::Noise) {
        // One value is held for a whole period: with start 0 and period 0.5, p = 1.2 gives q = 2.4
        // and n = 2. Phase plays no part for noise or gaussian.
        double u = splitmix_uniform(s.seed, period_number(q));
        return (2 * u - 1) * s.amplitude + s.offset;
    }
    if (s.wave == Waveform::Gaussian) {
        std::int64_t n = period_number(q);
        double u1 = splitmix_uniform(s.seed, n);
        // The Box-Muller transform needs two uniform numbers, so the changed seed provides a
        // second sequence for the same period.
        double u2 = splitmix_uniform(s.seed ^ kGolden, n);
        // The floor on u1 avoids log(0) and limits g to about 7.4 in either direction.
        double g = std::cos(2 * std::numbers::pi * u2) * std::sqrt(-2 * std::log(std::max(u1, 1e-12)));
        return g * s.amplitude + s.offset;
    }
    double f = std::fmod(q + s.phase, 1.0);
    // fmod keeps the sign of its argument, so times or phases below zero need shifting: -0.25
    // becomes 0.75.
    if (f < 0) f += 1;
    return s.amplitude * periodic_shape(s, f) + s.offset;
}

nlohmann::json signal_output(const Output& output, double v) {
    switch (output.type) {
    case Output::Type::Float:
        if (!std::isfinite(v)) return nullptr;
        return v;
    case Output::Type::Integer: {
        double r = std::round(v);  // halves away from zero
        // Infinity and NaN give 0, while finite values that are too large are clamped to the
        // nearest end.
        if (!std::isfinite(r)) return std::int64_t{0};
        constexpr double kTop = 9223372036854775808.0;  // 2^63
        if (r >= kTop) return std::numeric_limits<std::int64_t>::max();
        if (r < -kTop) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(r);
    }
    case Output::Type::Bool: return v >= output.threshold;  // NaN compares false
    }
    return nullptr;
}

std::vector<WriteRequest> signal_sample(const SignalProgram& program, double t) {
    std::vector<WriteRequest> out;
    if (!program.enabled) return out;
    double x = t - program.start_delay;
    if (x < 0) return out;
    // With length 10 and looping on, x = 23 samples position 3. Without looping, p runs on and
    // channels fall silent after their last segment.
    double p = (program.length > 1e-9 && program.loop) ? std::fmod(x, program.length) : x;
    for (const auto& ch : program.channels) {
        if (!ch.enabled || ch.variable.empty()) continue;
        // Searched from the back, so the later segment in the list wins where two overlap. The end
        // is exclusive, and a segment of zero or negative length never matches. A channel with no
        // matching segment produces no write.
        for (auto it = ch.segments.rbegin(); it != ch.segments.rend(); ++it) {
            if (p >= it->start && p < it->start + std::max(it->length, 0.0)) {
                WriteRequest w;
                w.name = ch.variable;
                w.value = signal_output(ch.output, signal_level(*it, p));
                out.push_back(std::move(w));
                break;
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Marks the slot poisoned when an exception unwinds through the locked section.
class PoisonOnUnwind {
public:
    // The count is compared with its starting value because the guard may be created while another
    // exception is already unwinding.
    explicit PoisonOnUnwind(bool& flag) : flag_(flag), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > exceptions_) flag_ = true;
    }

private:
    bool& flag_;
    int exceptions_;
};

}  // namespace

std::vector<WriteRequest> SignalProgramSlot::sample(double t) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return {};
    // Declared after the lock and so destroyed before it: the flag is set while the mutex is still
    // held.
    PoisonOnUnwind guard(poisoned_);
    return signal_sample(program_, t);
}

bool SignalProgramSlot::replace(SignalProgram program) {
    SignalProgram old;
    {
        std::lock_guard lock(mutex_);
        if (poisoned_) return false;
        old = std::exchange(program_, std::move(program));
    }
    return true;  // the old program is released outside the lock
}

SignalProgram SignalProgramSlot::current() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, and does so for a poisoned slot as well.
    return program_;
}

bool SignalProgramSlot::poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
}

void SignalProgramSlot::poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
}

}  // namespace wb
