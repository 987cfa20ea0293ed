#pragma once
// A connection's signal program: per variable, a timeline of waveform segments that the signal
// generator evaluates once per engine cycle. Plain records; every member has its default, so a
// default-made record is complete. Times are seconds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb {

// The shapes, in their stored order ("sine" is 0, "arbitrary" 9).
enum class Waveform : std::uint8_t {
    Sine = 0,
    Square = 1,
    Triangle = 2,
    Sawtooth = 3,
    Pulse = 4,
    Constant = 5,
    Noise = 6,
    Gaussian = 7,
    Step = 8,
    Arbitrary = 9,
};

inline constexpr std::size_t kWaveformCount = 10;

// The stored name of a shape ("sine", ..., "arbitrary").
std::string_view waveform_name(Waveform w);
// The shape with exactly this (lower-case) name, if any.
std::optional<Waveform> waveform_from_name(std::string_view name);

// How the generated number becomes the written value. JSON: {"type": "float" | "integer" |
// "bool"}, the bool kind with "threshold".
struct Output {
    enum class Type : std::uint8_t { Float = 0, Integer = 1, Bool = 2 };

    Type type = Type::Float;
    double threshold = 0;  // only the Bool kind has it

    static Output float_output() { return {}; }
    static Output integer_output() { return {Type::Integer, 0}; }
    static Output bool_output(double threshold) { return {Type::Bool, threshold}; }
    friend bool operator==(const Output&, const Output&) = default;
};

// One point of an "arbitrary" curve: position in the cycle (0..1) and the shape's value there.
// JSON: a two-element array [position, value].
struct SignalPoint {
    double position = 0;
    double value = 0;
    friend bool operator==(const SignalPoint&, const SignalPoint&) = default;
};

struct Segment {
    double start = 0;        // program time at which the segment begins
    double length = 1;       // applies while start <= T < start + max(length, 0)
    Waveform wave = Waveform::Sine;
    double period = 1;       // a period not above 1e-9 counts as 1
    double amplitude = 1;
    double offset = 0;       // for "constant" the whole value
    double phase = 0;        // in periods
    double duty = 0.5;       // "pulse": high part of each cycle, clamped to 0..1
    std::uint64_t seed = 0;  // "noise" and "gaussian"
    std::vector<SignalPoint> points;  // "arbitrary", ascending positions
    friend bool operator==(const Segment&, const Segment&) = default;
};

struct Channel {
    std::string variable;    // the variable written; empty: the channel yields nothing
    Output output;
    bool enabled = true;
    std::vector<Segment> segments;  // where segments overlap, the later one wins
    friend bool operator==(const Channel&, const Channel&) = default;
};

struct SignalProgram {
    bool enabled = true;
    double start_delay = 0;  // JSON "startDelay"
    double length = 0;       // one pass; matters only with loop
    bool loop = false;
    std::vector<Channel> channels;
    friend bool operator==(const SignalProgram&, const SignalProgram&) = default;
};

}  // namespace wb
