/*
 * Takes signal programs through reading and writing as JSON, and through the check that decides
 * whether a program is active. Many inputs are read twice, once straight from text and once from a
 * parsed value, because the two readers word some faults differently. The tables hold the expected
 * message for each reader. Reads that succeed are compared with records built in C++, so the
 * reader's defaults and those of the structs have to agree.
 */
#include "wirebench/host/records/signal_program.hpp"

#include "records_test_util.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace wb::host {
namespace {

using nlohmann::json;
using test::read_both;

// Missing members take the defaults of the C++ structs at each level: the program, its one channel
// and its one segment. The expected record is default-constructed, so changing a default in a
// struct also changes what an empty object reads as.
TEST(SignalProgramRecordTest, EmptyObjectsAreCompleteRecords) {
    auto p = wb::json::from_text<SignalProgram>(R"({"channels":[{"segments":[{}]}]})");
    ASSERT_TRUE(p) << p.error().text();
    SignalProgram expected;
    expected.channels.emplace_back().segments.emplace_back();
    EXPECT_EQ(*p, expected);
    const Segment& s = p->channels[0].segments[0];
    EXPECT_EQ(s.length, 1);
    EXPECT_EQ(s.wave, Waveform::Sine);
    EXPECT_EQ(s.duty, 0.5);
    EXPECT_EQ(p->channels[0].output, Output::float_output());
    EXPECT_TRUE(p->channels[0].enabled);

    // Written back with every member of every record, in member order.
    EXPECT_EQ(wb::json::to_text(*p),
              R"({"enabled":true,"startDelay":0.0,"length":0.0,"loop":false,"channels":[{"variable":"",)"
              R"("output":{"type":"float"},"enabled":true,"segments":[{"start":0.0,"length":1.0,"wave":"sine",)"
              R"("period":1.0,"amplitude":1.0,"offset":0.0,"phase":0.0,"duty":0.5,"seed":0,"points":[]}]}]})");

    // A partly filled object keeps the defaults for the rest, and the integer 2 is accepted for a
    // floating point member.
    auto square = wb::json::from_value<Segment>(json{{"wave", "square"}, {"amplitude", 2}});
    ASSERT_TRUE(square);
    Segment sq;
    sq.wave = Waveform::Square;
    sq.amplitude = 2.0;
    EXPECT_EQ(*square, sq);
}

// An array gives the members by position: enabled, startDelay, length, loop, channels. It may stop
// early, so [true] leaves four members at their defaults. Both readers refuse a sixth element, but
// the text reader only sees that something follows, while the value reader can state the full
// length, 6.
TEST(SignalProgramRecordTest, ArrayFormTakesMembersInOrder) {
    auto arr = wb::json::from_text<SignalProgram>("[true, 0, 10, true, []]");
    auto obj = wb::json::from_text<SignalProgram>(R"({"enabled":true,"startDelay":0,"length":10,"loop":true,"channels":[]})");
    ASSERT_TRUE(arr);
    ASSERT_TRUE(obj);
    EXPECT_EQ(*arr, *obj);
    EXPECT_EQ(*wb::json::from_text<SignalProgram>("[true]"), SignalProgram{});
    auto six = read_both<SignalProgram>("[true, 0, 10, true, [], 1]");
    EXPECT_EQ(six.text, "trailing characters");
    EXPECT_EQ(six.value, "invalid length 6, expected fewer elements in array");
}

// An output is an object whose type member selects the variant, or an array with the type first.
// In an object threshold may come before type, so it has to be kept until the type is known and
// can only then be judged.
TEST(SignalProgramRecordTest, OutputIsTaggedByTypeAnywhereInTheObject) {
    const std::string types = "expected one of `float`, `integer`, `bool`";
    struct Case {
        std::string output;
        std::string message;   // "ok" or the message from text (without its position)
        std::string value;     // from the parsed value ("" = the same)
        Output read{};         // when "ok"
    };
    // For float the threshold is ignored, even when it is a string or given twice. For bool it
    // must be a number, and it is 0 when left out. A repeated member is an error in text, but a
    // parsed value holds just the last one, so threshold 1 followed by 2 reads as 2. The array
    // form is stricter: ["float",1] has one element too many.
    const Case cases[] = {
        {R"({"type":"bool"})", "ok", "", Output::bool_output(0)},
        {R"({"type":"bool","threshold":0.5})", "ok", "", Output::bool_output(0.5)},
        {R"({"threshold":0.5,"type":"bool"})", "ok", "", Output::bool_output(0.5)},
        {R"({"threshold":2,"name":{"x":[1]},"type":"bool"})", "ok", "", Output::bool_output(2)},
        {R"({"type":"float","threshold":3})", "ok", "", Output::float_output()},
        {R"({"threshold":"x","threshold":1,"type":"float"})", "ok", "", Output::float_output()},
        {R"({"type":"integer","extra":[{"a":null}]})", "ok", "", Output::integer_output()},
        {R"(["bool",0.25])", "ok", "", Output::bool_output(0.25)},
        {R"(["bool"])", "ok", "", Output::bool_output(0)},
        {R"(["integer"])", "ok", "", Output::integer_output()},
        {R"({})", "missing field `type`", ""},
        {R"({"threshold":1})", "missing field `type`", ""},
        {R"([])", "missing field `type`", ""},
        {R"({"type":"Float"})", "unknown variant `Float`, " + types, ""},
        {R"({"type":"double"})", "unknown variant `double`, " + types, ""},
        {R"(["Bool"])", "unknown variant `Bool`, " + types, ""},
        {R"({"type":"bool","type":"bool"})", "duplicate field `type`", "ok", Output::bool_output(0)},
        {R"({"type":"bool","threshold":1,"threshold":2})", "duplicate field `threshold`", "ok", Output::bool_output(2)},
        {R"({"threshold":1,"type":"bool","threshold":2})", "duplicate field `threshold`", "ok", Output::bool_output(2)},
        {R"({"type":"bool","threshold":"x"})", "invalid type: string \"x\", expected f64", ""},
        {R"({"type":"bool","threshold":null})", "invalid type: null, expected f64", ""},
        {R"(["bool",true])", "invalid type: boolean `true`, expected f64", ""},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier", ""},
        {R"({"type":{"bool":null}})", "invalid type: map, expected variant identifier", ""},
        {R"({"type":null})", "invalid type: null, expected variant identifier", ""},
        {R"("float")", "invalid type: string \"float\", expected internally tagged enum Output", ""},
        {R"(null)", "invalid type: null, expected internally tagged enum Output", ""},
        {R"(1.5)", "invalid type: floating point `1.5`, expected internally tagged enum Output", ""},
        {R"(false)", "invalid type: boolean `false`, expected internally tagged enum Output", ""},
        {R"(["float",1])", "trailing characters", "invalid length 2, expected fewer elements in array"},
        {R"(["bool",1,2])", "trailing characters", "invalid length 3, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        const std::string text = R"({"output":)" + c.output + "}";
        auto o = read_both<Channel>(text);
        EXPECT_EQ(o.text, c.message) << text;
        EXPECT_EQ(o.value, c.value.empty() ? c.message : c.value) << text;
        // Matching messages say nothing about the content, so the record is read again and
        // compared. The two guards are separate because a repeated member fails as text yet
        // succeeds as a value.
        if (o.value == "ok") {
            auto v = wb::json::from_value<Channel>(*wb::json::parse(text));
            EXPECT_EQ(v->output, c.read) << text;
        }
        if (o.text == "ok") {
            auto t = wb::json::from_text<Channel>(text);
            EXPECT_EQ(t->output, c.read) << text;
        }
    }
}

// The column shows when a fault is noticed. A bad type fails at column 24, the closing quote of
// "Bool", before threshold is looked at. A threshold that came first is kept, so its fault appears
// only at column 42, the last brace of the text.
TEST(SignalProgramRecordTest, OutputFailuresArePlacedWhereTheReaderStopped) {
    // The type is judged as soon as it is read ...
    EXPECT_EQ(wb::json::from_text<Channel>(R"({"output":{"type":"Bool","threshold":1}})").error().text(),
              "unknown variant `Bool`, expected one of `float`, `integer`, `bool` at line 1 column 24");
    // ... the kept members once the output is complete, where the enclosing record stops.
    EXPECT_EQ(wb::json::from_text<Channel>(R"({"output":{"threshold":"x","type":"bool"}})").error().text(),
              "invalid type: string \"x\", expected f64 at line 1 column 42");
    // Column 25 is the closing brace of output: only there is it certain that no type will follow.
    EXPECT_EQ(wb::json::from_text<Channel>(R"({"output":{"threshold":1}, "enabled":true})").error().text(),
              "missing field `type` at line 1 column 25");
}

TEST(SignalProgramRecordTest, MessagesOfTheOtherMembers) {
    const std::string waves =
        "expected one of `sine`, `square`, `triangle`, `sawtooth`, `pulse`, `constant`, `noise`, `gaussian`, "
        "`step`, `arbitrary`";
    struct Case {
        std::string text;      // a SignalProgram
        std::string message;   // from text, without the position
        std::string value;     // from the parsed value ("" = the same)
    };
    // Wraps the members into a program with one channel and one segment, so a case spells out only
    // what it tests.
    auto seg = [](const std::string& members) { return R"({"channels":[{"segments":[{)" + members + "}]}]}"; };
    // The largest seed is 18446744073709551615; one more no longer fits an integer, is parsed as
    // floating point and is refused for its type, not its value. 1e3 is floating point as well. A
    // wave may be a plain name or an object with that name as its single key and null as its
    // value. Unknown members are ignored, and a point takes exactly two numbers.
    const Case cases[] = {
        {seg(R"("seed":18446744073709551615)"), "ok", ""},
        {seg(R"("seed":-1)"), "invalid value: integer `-1`, expected u64", ""},
        {seg(R"("seed":1.0)"), "invalid type: floating point `1.0`, expected u64", ""},
        {seg(R"("seed":1e3)"), "invalid type: floating point `1000.0`, expected u64", ""},
        {seg(R"("seed":18446744073709551616)"), "invalid type: floating point `1.8446744073709552e19`, expected u64", ""},
        {seg(R"("period":"1")"), "invalid type: string \"1\", expected f64", ""},
        {seg(R"("amplitude":null)"), "invalid type: null, expected f64", ""},
        {R"({"startDelay":null})", "invalid type: null, expected f64", ""},
        {R"({"enabled":null})", "invalid type: null, expected a boolean", ""},
        {R"({"enabled":true,"enabled":false})", "duplicate field `enabled`", "ok"},
        {R"({"channels":{}})", "invalid type: map, expected a sequence", ""},
        {R"({"channels":[{"variable":1}]})", "invalid type: integer `1`, expected a string", ""},
        {R"({"channels":[{"output":null}]})", "invalid type: null, expected internally tagged enum Output", ""},
        {R"({"channels":[{"segments":null}]})", "invalid type: null, expected a sequence", ""},
        {R"({"channels":[{"name":"ch","segments":[{"color":"red"}]}],"version":2})", "ok", ""},
        {R"("program")", "invalid type: string \"program\", expected struct SignalProgram", ""},
        {R"({"channels":[5]})", "invalid type: integer `5`, expected struct Channel", ""},
        {R"({"channels":[{"segments":[true]}]})", "invalid type: boolean `true`, expected struct Segment", ""},
        {seg(R"("points":[])"), "ok", ""},
        {seg(R"("points":[[0,-1],[0.5,1.5]])"), "ok", ""},
        {seg(R"("points":[[1]])"), "invalid length 1, expected an array of length 2", ""},
        {seg(R"("points":[[]])"), "invalid length 0, expected an array of length 2", ""},
        {seg(R"("points":[[1,2,3]])"), "trailing characters", "invalid length 3, expected fewer elements in array"},
        {seg(R"("points":[1])"), "invalid type: integer `1`, expected an array of length 2", ""},
        {seg(R"("points":[["0",1]])"), "invalid type: string \"0\", expected f64", ""},
        {seg(R"("points":{})"), "invalid type: map, expected a sequence", ""},
        {seg(R"("wave":"Sine")"), "unknown variant `Sine`, " + waves, ""},
        {seg(R"("wave":"ramp")"), "unknown variant `ramp`, " + waves, ""},
        {seg(R"("wave":{"pulse":null})"), "ok", ""},
        {seg(R"("wave":{"pulse":1})"), "invalid type: integer `1`, expected unit", ""},
        {seg(R"("wave":{})"), "expected value", "invalid value: map, expected map with a single key"},
        {seg(R"("wave":3)"), "expected value", "invalid type: integer `3`, expected string or map"},
        {seg(R"("start":0,"start":1)"), "duplicate field `start`", "ok"},
    };
    for (const auto& c : cases) {
        auto o = read_both<SignalProgram>(c.text);
        EXPECT_EQ(o.text, c.message) << c.text;
        EXPECT_EQ(o.value, c.value.empty() ? c.message : c.value) << c.text;
    }
    // The table compares messages only, so the two less usual forms are read again to check what
    // they produce.
    auto pulse = wb::json::from_text<Segment>(R"({"wave":{"pulse":null}})");
    EXPECT_EQ(pulse->wave, Waveform::Pulse);
    auto pts = wb::json::from_text<Segment>(R"({"points":[[0,-1],[0.5,1.5]]})");
    EXPECT_EQ(pts->points, (std::vector<SignalPoint>{{0, -1}, {0.5, 1.5}}));
}

TEST(SignalProgramRecordTest, WrittenFormsAndRoundTrip) {
    SignalProgram p;
    p.start_delay = 2;
    p.loop = true;
    p.length = 7.5;
    Channel& b = p.channels.emplace_back();
    b.variable = "Lamp";
    b.output = Output::bool_output(0.5);
    Segment& s = b.segments.emplace_back();
    s.wave = Waveform::Arbitrary;
    // JSON has no infinity or NaN, so this and the NaN in the second point are both written as
    // null.
    s.amplitude = std::numeric_limits<double>::infinity();
    s.seed = 42;
    s.points = {{0, 1}, {1, std::numeric_limits<double>::quiet_NaN()}};
    Channel& i = p.channels.emplace_back();
    i.variable = "Count";
    i.output = Output::integer_output();
    i.enabled = false;

    const std::string text = wb::json::to_text(p);
    EXPECT_EQ(text,
              R"({"enabled":true,"startDelay":2.0,"length":7.5,"loop":true,"channels":[{"variable":"Lamp",)"
              R"("output":{"type":"bool","threshold":0.5},"enabled":true,"segments":[{"start":0.0,"length":1.0,)"
              R"("wave":"arbitrary","period":1.0,"amplitude":null,"offset":0.0,"phase":0.0,"duty":0.5,"seed":42,)"
              R"("points":[[0.0,1.0],[1.0,null]]}]},{"variable":"Count","output":{"type":"integer"},"enabled":false,)"
              R"("segments":[]}]})");

    // The tree carries the same content as the text; the integer output has no threshold key at
    // all.
    json v = serialize(p);
    EXPECT_EQ(v["channels"][0]["output"], json::parse(R"({"type":"bool","threshold":0.5})"));
    EXPECT_EQ(v["channels"][1]["output"], json::parse(R"({"type":"integer"})"));
    EXPECT_TRUE(v["channels"][0]["segments"][0]["amplitude"].is_null());
    EXPECT_EQ(v["channels"][0]["segments"][0]["seed"], 42u);
    EXPECT_EQ(serialize(SignalProgram{})["channels"], json::array());

    // Finite programs come back whole, through text and through a value; the pretty text too.
    s.amplitude = 3;
    // Both non-finite numbers are replaced before reading back, since the null written for
    // amplitude would be refused as an f64.
    s.points[1].value = -1;
    for (const std::string& t : {wb::json::to_text(p), wb::json::to_text(p, wb::json::Style::Pretty)}) {
        auto back = wb::json::from_text<SignalProgram>(t);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, p);
    }
    const std::string pretty = wb::json::to_text(p, wb::json::Style::Pretty);
    // Reading the pretty text and writing it again has to reproduce it exactly, layout included.
    EXPECT_EQ(wb::json::to_text(*wb::json::from_text<SignalProgram>(pretty), wb::json::Style::Pretty), pretty);
    EXPECT_EQ(*wb::json::from_value<SignalProgram>(serialize(p)), p);
}

// Builds a minimal usable channel: a variable name and one default segment, with enabled left at
// its default of true. Passing an empty name gives a channel that fails on the name alone.
Channel usable(std::string variable) {
    Channel c;
    c.variable = std::move(variable);
    c.segments.emplace_back();
    return c;
}

// The result is empty unless the program exists, is enabled and has at least one channel that is
// enabled, names a variable and has a segment. A default program is enabled, yet fails for lack of
// channels.
TEST(SignalProgramRecordTest, ActiveProgramNeedsAnEnabledProgramWithAUsableChannel) {
    EXPECT_FALSE(active_signal_program(std::nullopt));
    EXPECT_FALSE(active_signal_program(SignalProgram{}));

    // Each of the three channels breaks exactly one condition, so dropping any one of those checks
    // would let this program through.
    SignalProgram one;
    one.channels.push_back(usable(""));           // no variable
    Channel off = usable("B");
    off.enabled = false;
    one.channels.push_back(off);                  // disabled
    Channel empty;
    empty.variable = "C";
    one.channels.push_back(empty);                // no segment
    EXPECT_FALSE(active_signal_program(one));

    // One usable channel is enough, whatever state the others are in.
    one.channels.push_back(usable("D"));
    auto active = active_signal_program(one);
    ASSERT_TRUE(active);
    EXPECT_EQ(*active, one);  // the whole program, unusable channels included

    // The program's own switch overrides its channels: D is still usable here.
    one.enabled = false;
    EXPECT_FALSE(active_signal_program(one));
}

}  // namespace
}  // namespace wb::host
