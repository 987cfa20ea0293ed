/*
 * Checks the signal generator from its smallest part outwards: the seeded random function, the
 * level of one segment at a position, the conversion of a level to an output value, the sampling
 * of a whole program, and the source that reads its program from a shared slot. A sample takes the
 * time, subtracts the start delay, wraps the result when looping, picks a segment for each channel
 * and turns its level into a named value. Small helpers build the records, so that a test spells
 * out the fields it depends on.
 */
#include "wirebench/core/signal_gen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wb {
namespace {

using nlohmann::json;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// With these defaults a wave swings between 1 - 2 = -1 and 1 + 2 = 3, and a position p lies p / 4
// into the first period, so expected levels can be worked out by hand.
Segment seg(Waveform wave, double amplitude = 2, double offset = 1, double period = 4) {
    Segment s;
    s.wave = wave;
    s.amplitude = amplitude;
    s.offset = offset;
    s.period = period;
    s.length = 1000;
    return s;
}

// Amplitude and period keep their defaults because the level of a constant is its offset alone.
// The segment covers start up to, but not including, start + length.
Segment constant(double offset, double start, double length) {
    Segment s;
    s.wave = Waveform::Constant;
    s.offset = offset;
    s.start = start;
    s.length = length;
    return s;
}

Channel channel(std::string variable, std::vector<Segment> segments, Output output = {}) {
    Channel c;
    c.variable = std::move(variable);
    c.segments = std::move(segments);
    c.output = output;
    return c;
}

SignalProgram program(std::vector<Channel> channels) {
    SignalProgram p;
    p.channels = std::move(channels);
    return p;
}

// Keeps name and value in order, so that a whole sample can be compared with a literal list. json
// equality treats 1 and 1.0 as equal, so such a comparison does not prove the number type.
std::vector<std::pair<std::string, json>> pairs(const std::vector<WriteRequest>& ws) {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& w : ws) out.emplace_back(w.name, w.value);
    return out;
}

// The helpers above set a few fields and rely on these defaults for the others, so a changed
// default also shifts the meaning of later tests.
TEST(SignalProgramTest, DefaultsOfEveryRecord) {
    Segment s;
    EXPECT_EQ(s.start, 0);
    EXPECT_EQ(s.length, 1);
    EXPECT_EQ(s.wave, Waveform::Sine);
    EXPECT_EQ(s.period, 1);
    EXPECT_EQ(s.amplitude, 1);
    EXPECT_EQ(s.offset, 0);
    EXPECT_EQ(s.phase, 0);
    EXPECT_EQ(s.duty, 0.5);
    EXPECT_EQ(s.seed, 0u);
    EXPECT_TRUE(s.points.empty());
    Channel c;
    EXPECT_EQ(c.variable, "");
    EXPECT_EQ(c.output, Output::float_output());
    EXPECT_TRUE(c.enabled);
    EXPECT_TRUE(c.segments.empty());
    SignalProgram p;
    EXPECT_TRUE(p.enabled);
    EXPECT_EQ(p.start_delay, 0);
    EXPECT_EQ(p.length, 0);
    EXPECT_FALSE(p.loop);
    EXPECT_TRUE(p.channels.empty());
    EXPECT_EQ(Output::bool_output(0.5).type, Output::Type::Bool);
}

TEST(SignalProgramTest, WaveformNamesInOrder) {
    // A name's position must equal its enum value, because the loop casts the index to a Waveform.
    // If kWaveformCount grows, this list must grow with it, or the loop reads past its end.
    const char* names[] = {"sine", "square", "triangle", "sawtooth", "pulse", "constant", "noise", "gaussian", "step", "arbitrary"};
    for (std::size_t i = 0; i < kWaveformCount; ++i) {
        EXPECT_EQ(waveform_name(static_cast<Waveform>(i)), names[i]);
        EXPECT_EQ(waveform_from_name(names[i]), static_cast<Waveform>(i));
    }
    // The lookup is case-sensitive, and an unknown name gives nullopt instead of a default
    // waveform.
    EXPECT_EQ(waveform_from_name("Sine"), std::nullopt);
    EXPECT_EQ(waveform_from_name(""), std::nullopt);
}

// Compared exactly, without a tolerance: noise levels derive from these numbers, so a change in
// the mixing would change what a given seed plays. The second argument is a counter and may be
// negative.
TEST(SignalGenTest, SplitMixGoldenValues) {
    EXPECT_EQ(splitmix_uniform(0, 0), 0.0);  // the mix of 0 is 0
    EXPECT_EQ(splitmix_uniform(0, 1), 0.8833108082136426);  // 0xE220A8397B1DCDAF, SplitMix64's first output
    EXPECT_EQ(splitmix_uniform(42, 0), 0.6537157389870545);
    EXPECT_EQ(splitmix_uniform(42, 3), 0.27860113025513866);
    EXPECT_EQ(splitmix_uniform(12345, -1), 0.08639292742973748);
}

TEST(SignalGenTest, LevelOfEveryWaveform) {
    Segment pulse = seg(Waveform::Pulse);
    pulse.duty = 0.25;
    // A duty outside 0 to 1 acts like the nearer bound: 1.5 is still high at 3.9 of 4, and -1 is
    // low from the first instant.
    Segment pulse_high = seg(Waveform::Pulse);
    pulse_high.duty = 1.5;
    Segment pulse_low = seg(Waveform::Pulse);
    pulse_low.duty = -1;
    Segment ahead = seg(Waveform::Sine);
    ahead.phase = 0.25;
    Segment behind = seg(Waveform::Sine);
    behind.phase = -0.25;
    // signal_level takes the position in the program and subtracts the segment's start itself. At
    // 11 this sawtooth is (11 - 10) / 4 = 0.25 through its period, so its level is -1 + 4 * 0.25 =
    // 0.
    Segment late = seg(Waveform::Sawtooth);
    late.start = 10;
    Segment flat_period = seg(Waveform::Sawtooth, 2, 1, 0);  // a period of 0 counts as 1
    // Position 1.6 lies in period floor(1.6 / 0.5) = 3, and seed 42 with counter 3 draws about
    // 0.2786, so the level is 1 + 2 * (2 * 0.2786 - 1), about 0.1144. Position 1.99 is still in
    // period 3 and gives the same level.
    Segment noise = seg(Waveform::Noise, 2, 1, 0.5);
    noise.seed = 42;
    // Seed 0 draws exactly 0 in period 0, the bottom of the range: 1 + 5 * (2 * 0 - 1) = -4.
    Segment noise0 = seg(Waveform::Noise, 5, 1, 1);
    Segment gauss = seg(Waveform::Gaussian, 3, -1, 1);
    gauss.seed = 7;
    Segment big = seg(Waveform::Constant, 10, 3);
    Segment unplaced = seg(Waveform::Arbitrary, 2, 1, 1);  // a NaN position lies between no points
    unplaced.points = {{0, 0}, {1, 4}};
    // The expected 9 is the last point's value scaled: 1 + 2 * 4.
    unplaced.phase = kNaN;
    // With a period of 1 the position is directly the x of the points. Their y is scaled like any
    // wave: from {0, 0} to {1, 10}, position 0.25 gives 2.5, hence 1 + 2 * 2.5 = 6. Without points
    // the level is the offset.
    auto curve = [](std::vector<SignalPoint> pts) {
        Segment s = seg(Waveform::Arbitrary, 2, 1, 1);
        s.points = std::move(pts);
        return s;
    };

    struct Case {
        const char* what;
        Segment s;
        double p;
        double level;
    };
    // Step is low first and then high, the reverse of square, and triangle starts at its lowest
    // level while sine starts at the offset. Outside its points a curve holds the nearest one. In
    // the vertical edge the points are 1e-13 apart, and a position between them takes the right
    // one, 1 + 2 * 3 = 7, where interpolation would give 5.
    const Case cases[] = {
        {"sine quarter", seg(Waveform::Sine), 1, 3},
        {"sine eighth", seg(Waveform::Sine), 0.5, 1 + std::sqrt(2.0)},
        {"sine phase ahead", ahead, 0, 3},
        {"sine phase behind", behind, 0, -1},
        {"square first half", seg(Waveform::Square), 1, 3},
        {"square second half", seg(Waveform::Square), 3, -1},
        {"triangle start", seg(Waveform::Triangle), 0, -1},
        {"triangle rising", seg(Waveform::Triangle), 1, 1},
        {"triangle top", seg(Waveform::Triangle), 2, 3},
        {"triangle falling", seg(Waveform::Triangle), 3, 1},
        {"sawtooth", seg(Waveform::Sawtooth), 1, 0},
        {"sawtooth late", seg(Waveform::Sawtooth), 3, 2},
        {"sawtooth from segment start", late, 11, 0},
        {"period 0 counts as 1", flat_period, 0.25, 0},
        {"pulse high", pulse, 0.8, 3},
        {"pulse low at duty", pulse, 1, -1},
        {"pulse duty above 1", pulse_high, 3.9, 3},
        {"pulse duty below 0", pulse_low, 0, -1},
        {"constant", big, 123, 3},
        {"noise", noise, 1.6, 0.11440452102055465},
        {"noise same period", noise, 1.99, 0.11440452102055465},
        {"noise seed 0 first period", noise0, 0.5, -4},
        {"gaussian", gauss, 2.5, 7.573730828508065},
        {"step first half", seg(Waveform::Step), 1, -1},
        {"step second half", seg(Waveform::Step), 3, 3},
        {"arbitrary no points", curve({}), 0.3, 1},
        {"arbitrary one point", curve({{0.5, 4}}), 0.1, 9},
        {"arbitrary interpolated", curve({{0, 0}, {1, 10}}), 0.25, 6},
        {"arbitrary before first", curve({{0.2, 1}, {0.8, 2}}), 0.1, 3},
        {"arbitrary after last", curve({{0.2, 1}, {0.8, 2}}), 0.9, 5},
        {"arbitrary vertical edge", curve({{0, 0}, {0.5, 1}, {0.5 + 1e-13, 3}, {1, 3}}), 0.5 + 5e-14, 7},
        {"arbitrary without neighbours", unplaced, 0.3, 9},
    };
    for (const auto& c : cases) EXPECT_NEAR(signal_level(c.s, c.p), c.level, 1e-12) << c.what;
}

TEST(SignalGenTest, NoiseHoldsForOnePeriodAndSaturatesItsCounter) {
    Segment s = seg(Waveform::Noise, 1, 0, 1);
    s.seed = 9;
    EXPECT_EQ(signal_level(s, 3.1), signal_level(s, 3.9));
    EXPECT_NE(signal_level(s, 3.9), signal_level(s, 4.0));
    // A period number of 1e300 does not fit the 64-bit counter, so it stops at the maximum. The
    // position is also far beyond the segment's length of 1000, which signal_level does not check:
    // whether a segment covers a position is settled when a program is sampled.
    EXPECT_EQ(signal_level(s, 1e300), 2 * splitmix_uniform(9, std::numeric_limits<std::int64_t>::max()) - 1);
    // A NaN position has no period number and counts as period 0.
    EXPECT_EQ(signal_level(s, kNaN), 2 * splitmix_uniform(9, 0) - 1);
}

TEST(SignalGenTest, OutputConversions) {
    struct Case {
        Output out;
        double v;
        json expect;
    };
    // Integers round halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3. Finite values
    // beyond the range stop at its ends, while infinity and NaN become 0. A bool is true from its
    // threshold upwards, inclusive, and NaN fails that comparison even with a threshold of 0.
    // Floats that JSON cannot express become null.
    const Case cases[] = {
        {Output::float_output(), 1.5, 1.5},
        {Output::float_output(), kInf, nullptr},
        {Output::float_output(), kNaN, nullptr},
        {Output::integer_output(), 2.5, 3},
        {Output::integer_output(), -2.5, -3},
        {Output::integer_output(), 2.4, 2},
        {Output::integer_output(), kInf, 0},
        {Output::integer_output(), kNaN, 0},
        {Output::integer_output(), 1e300, std::numeric_limits<std::int64_t>::max()},
        {Output::integer_output(), -1e300, std::numeric_limits<std::int64_t>::min()},
        {Output::bool_output(0.5), 0.5, true},
        {Output::bool_output(0.5), 0.49, false},
        {Output::bool_output(0), kNaN, false},
    };
    for (const auto& c : cases) {
        auto got = signal_output(c.out, c.v);
        EXPECT_EQ(got, c.expect) << c.v;
        // Equality alone would accept 3.0 for 3, so the JSON type is compared too.
        EXPECT_EQ(got.type(), c.expect.type()) << c.v;
    }
    // The float output of an integral level is still a real.
    EXPECT_TRUE(signal_output(Output::float_output(), 3).is_number_float());
}

// Three channels can never appear: one is disabled, one has no variable name and one has a segment
// of negative length. "Later" covers 50 up to 60, so it is missing at 10 and present at 55, and
// the results keep the order of the channels.
TEST(SignalGenTest, SampleSkipsWhatIsOffOrUncovered) {
    Channel off = channel("Off", {constant(1, 0, 100)});
    off.enabled = false;
    auto p = program({
        channel("A", {constant(1, 0, 100)}),
        off,
        channel("", {constant(2, 0, 100)}),
        channel("Later", {constant(3, 50, 10)}),
        channel("Negative", {constant(4, 0, -5)}),
        channel("B", {constant(5, 0, 100)}, Output::integer_output()),
    });
    EXPECT_EQ(pairs(signal_sample(p, 10)), (std::vector<std::pair<std::string, json>>{{"A", 1.0}, {"B", 5}}));
    EXPECT_EQ(pairs(signal_sample(p, 55)), (std::vector<std::pair<std::string, json>>{{"A", 1.0}, {"Later", 3.0}, {"B", 5}}));
    // Past the end of every segment nothing is produced (no loop).
    EXPECT_TRUE(signal_sample(p, 100).empty());
    // Switching off the program silences channels that are themselves enabled; at 10 the same
    // program gave two values.
    p.enabled = false;
    EXPECT_TRUE(signal_sample(p, 10).empty());
}

TEST(SignalGenTest, StartDelayAndLoop) {
    auto p = program({channel("A", {constant(1, 0, 10), constant(2, 20, 10)})});
    p.start_delay = 2;
    // Before the delay has passed there is no value at all, not the first level held early. At
    // exactly 2 the position is 0 and the first segment starts.
    EXPECT_TRUE(signal_sample(p, 1.999).empty());
    EXPECT_EQ(signal_sample(p, 2).at(0).value, 1.0);
    // x = 25: the position is 25 without a loop length, 5 with a loop of 10.
    p.loop = true;
    p.length = 0;
    EXPECT_EQ(signal_sample(p, 27).at(0).value, 2.0);
    p.length = 10;
    EXPECT_EQ(signal_sample(p, 27).at(0).value, 1.0);
    // Without loop the length neither wraps nor ends the program: position 25 is beyond 10 and
    // still reaches the second segment.
    p.loop = false;
    EXPECT_EQ(signal_sample(p, 27).at(0).value, 2.0);
}

// Both segments cover 5 up to 10, and the one later in the list decides there. From 10 on the
// second is alone, and its own end at 15 counts.
TEST(SignalGenTest, LaterSegmentWinsWhereSegmentsOverlap) {
    auto p = program({channel("A", {constant(1, 0, 10), constant(2, 5, 10)})});
    EXPECT_EQ(signal_sample(p, 4.9).at(0).value, 1.0);
    EXPECT_EQ(signal_sample(p, 5).at(0).value, 2.0);
    EXPECT_EQ(signal_sample(p, 14.9).at(0).value, 2.0);
}

// At 1.5 the square is (1.5 - 1) / 2 = 0.25 through its period and high; at 2.5 it is at 0.75 and
// low. Counting from the program's start instead would give 0.75 and 0.25, so both levels would be
// swapped.
TEST(SignalGenTest, SegmentTimeCountsFromItsStart) {
    Segment sq = seg(Waveform::Square, 2, 1, 2);
    sq.start = 1;
    sq.length = 10;
    auto p = program({channel("A", {sq})});
    EXPECT_EQ(signal_sample(p, 1.5).at(0).value, 3.0);
    EXPECT_EQ(signal_sample(p, 2.5).at(0).value, -1.0);
}

TEST(SignalGenSourceTest, EvaluatesTheSlotAtTheCycleTime) {
    auto slot = make_signal_program_slot(program({channel("A", {constant(1, 0, 10)})}));
    SignalGenSource source(slot);
    EXPECT_EQ(source.name(), "signalgen");
    EXPECT_FALSE(source.flag());
    ValueSourceContext ctx;
    ctx.t = 5;
    EXPECT_EQ(pairs(source.values(ctx)), (std::vector<std::pair<std::string, json>>{{"A", 1.0}}));
    ctx.t = 15;
    EXPECT_TRUE(source.values(ctx).empty());
    // A replaced program is used from the next evaluation on, at the same time base.
    replace_signal_program(*slot, program({channel("B", {constant(2, 10, 10)})}));
    // The time is still 15, inside B's segment from 10 to 20. Had the replacement restarted the
    // time at 0, B would yield nothing here.
    EXPECT_EQ(pairs(source.values(ctx)), (std::vector<std::pair<std::string, json>>{{"B", 2.0}}));
}

// At time 1 the program would give A a value, so the empty result comes from the poisoning alone.
// A replacement is refused with false, yet the program held before stays readable.
TEST(SignalGenSourceTest, PoisonedSlotYieldsNothingAndKeepsItsProgram) {
    auto slot = make_signal_program_slot(program({channel("A", {constant(1, 0, 10)})}));
    slot->poison();
    SignalGenSource source(slot);
    ValueSourceContext ctx;
    ctx.t = 1;
    EXPECT_TRUE(source.values(ctx).empty());
    EXPECT_FALSE(slot->replace(SignalProgram{}));
    EXPECT_EQ(slot->current().channels.at(0).variable, "A");
}

}  // namespace
}  // namespace wb
