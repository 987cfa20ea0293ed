/*
 * Covers the configuration of an ST model as JSON: its defaults, its written form, the round trip
 * and the messages for input that is refused. A configuration is read from text or from a parsed
 * value, and faults are checked through both routes because their wording can differ. Writing
 * fills in defaults and leaves out a few members when they are empty, so the written text may
 * differ from the input while still reading back as an equal record.
 */
#include "wirebench/host/records/st_model.hpp"

#include "records_test_util.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace wb::host {
namespace {

using nlohmann::json;
using test::read_both;

// Complete text of a default model. These nine members are written even when empty, while devices,
// commands and scanPeriodMs are left out when they hold nothing.
const std::string kDefaultWritten =
    R"({"sources":[],"sourceFiles":[],"reads":[],"writes":[],"dtVar":"Sim_DtSeconds","entry":"MAIN",)"
    R"("renames":{},"units":[],"instances":[]})";

TEST(StModelRecordTest, EmptyObjectAndEmptyArrayAreTheDefaultModel) {
    // The third text names the three omissible members with empty content and adds an unknown one.
    // It still reads as the default model, and all four are gone when it is written again.
    for (const char* text : {"{}", "[]", R"({"devices":[],"commands":[],"scanPeriodMs":null,"other":[1,{"x":2}]})"}) {
        auto m = wb::json::from_text<StModelConfig>(text);
        ASSERT_TRUE(m) << text << ": " << m.error().text();
        EXPECT_EQ(*m, StModelConfig{}) << text;
        EXPECT_EQ(m->entry, "MAIN");
        EXPECT_EQ(m->dt_var, "Sim_DtSeconds");
        EXPECT_FALSE(m->scan_period_ms);
        EXPECT_EQ(wb::json::to_text(*m), kDefaultWritten) << text;
    }
    EXPECT_EQ(serialize(StModelConfig{}), json::parse(kDefaultWritten));
    // There are two levels here: the read itself succeeds, and the optional it yields is empty.
    auto none = wb::json::from_text<std::optional<StModelConfig>>("null");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(StModelRecordTest, EveryRecordRoundTripsWithDefaultsFilledIn) {
    // The input mixes object and array forms, leaves out optional members, adds unknown ones and
    // repeats the key alpha. Array forms depend on member order: in ["d3", "knob", "Knob", 4.5]
    // the fourth place is params, and the bindings after it stay empty.
    const std::string in = R"({
      "renames": {"zeta": "z", "alpha": "a", "alpha": "A"},
      "units": [{"id": "u1", "name": "MAIN", "kind": {"globals": null}, "extra": true},
                ["u2", "FB_Motor", "functionBlock", "FUNCTION_BLOCK FB_Motor END_FUNCTION_BLOCK"]],
      "instances": [{"name": "m1", "bindings": [{"field": "run", "variable": "Run"}, ["speed", "Speed", true]]}],
      "devices": [{"id": "d1", "kind": "lamp", "params": {"size": 3, "color": {"b": 1, "a": [true, null]}},
                   "bindings": [{"property": "on", "variable": "Lamp"},
                                {"property": "on2", "variable": "x", "source": "st", "write": true, "invert": true}]},
                  {"id": "d2", "kind": "gauge", "params": [1, "two"]},
                  ["d3", "knob", "Knob", 4.5]],
      "commands": [["c1"], {"id": "c2", "label": "Stop", "procedure": "DoStop"}],
      "scanPeriodMs": 4294967295,
      "sources": ["a", "a"]
    })";
    auto m = wb::json::from_text<StModelConfig>(in);
    ASSERT_TRUE(m) << m.error().text();
    // The renames are a map and not a record, so a repeated key is accepted and the last value
    // wins: alpha ends as A.
    EXPECT_EQ(m->renames, (TextMap{{"alpha", "A"}, {"zeta", "z"}}));
    EXPECT_EQ(m->units.at(0).kind, StUnitKind::Globals);
    EXPECT_EQ(m->units.at(0).source, "");
    EXPECT_EQ(m->units.at(1).kind, StUnitKind::FunctionBlock);
    EXPECT_EQ(m->instances.at(0).bindings.at(1).write, true);
    // A binding that gives no source takes io.
    EXPECT_EQ(m->devices.at(0).bindings.at(0).source, StBindingSource::Io);
    EXPECT_EQ(m->devices.at(0).bindings.at(1).source, StBindingSource::St);
    // params accepts any JSON, here a bare number where the other devices have an object and an
    // array.
    EXPECT_EQ(m->devices.at(2).params, json(4.5));
    EXPECT_EQ(m->commands.at(0), (StCommand{"c1", "", ""}));
    EXPECT_EQ(m->scan_period_ms, 4294967295u);

    // Records are written in member order, with scanPeriodMs between devices and commands. Keys in
    // renames and in objects inside params come out sorted instead, so color stands before size
    // although size was read first. Unknown members such as extra are not carried over.
    const std::string written = wb::json::to_text(*m);
    EXPECT_EQ(written,
              R"({"sources":["a","a"],"sourceFiles":[],"reads":[],"writes":[],"dtVar":"Sim_DtSeconds","entry":"MAIN",)"
              R"("renames":{"alpha":"A","zeta":"z"},)"
              R"("units":[{"id":"u1","name":"MAIN","kind":"globals","source":""},)"
              R"({"id":"u2","name":"FB_Motor","kind":"functionBlock","source":"FUNCTION_BLOCK FB_Motor END_FUNCTION_BLOCK"}],)"
              R"("instances":[{"name":"m1","typeName":"","bindings":[{"field":"run","variable":"Run","write":false},)"
              R"({"field":"speed","variable":"Speed","write":true}]}],)"
              R"("devices":[{"id":"d1","kind":"lamp","label":"","params":{"color":{"a":[true,null],"b":1},"size":3},)"
              R"("bindings":[{"property":"on","variable":"Lamp","source":"io","write":false,"invert":false},)"
              R"({"property":"on2","variable":"x","source":"st","write":true,"invert":true}]},)"
              R"({"id":"d2","kind":"gauge","label":"","params":[1,"two"],"bindings":[]},)"
              R"({"id":"d3","kind":"knob","label":"Knob","params":4.5,"bindings":[]}],)"
              R"("scanPeriodMs":4294967295,)"
              R"("commands":[{"id":"c1","label":"","procedure":""},{"id":"c2","label":"Stop","procedure":"DoStop"}]})");

    // Writing is stable: defaults are already filled in and keys sorted, so another round through
    // text changes nothing. The route through a value has to give an equal record too.
    auto again = wb::json::from_text<StModelConfig>(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *m);
    EXPECT_EQ(wb::json::to_text(*again), written);
    auto from_value = wb::json::from_value<StModelConfig>(serialize(*m));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, *m);

    // A device without params keeps null and writes it.
    auto d = wb::json::from_text<StDevice>(R"({"id":"d","kind":"k"})");
    EXPECT_EQ(wb::json::to_text(*d), R"({"id":"d","kind":"k","label":"","params":null,"bindings":[]})");
}

// null means that no period is set, whereas 0 is a period like any other and is kept.
TEST(StModelRecordTest, ScanPeriodIsAnOptionalU32) {
    struct Case {
        std::string value;
        std::string message;  // "ok" or the message of both readers
        std::optional<std::uint32_t> period;
    };
    // Integers outside 0 to 4294967295 fail on their value. 1e3 is refused for its form, being
    // floating point although it is whole, and 18446744073709551616 because it is too large for an
    // integer and is parsed as floating point.
    const Case cases[] = {
        {"null", "ok", std::nullopt},
        {"0", "ok", 0u},
        {"4294967295", "ok", 4294967295u},
        {"-1", "invalid value: integer `-1`, expected u32", std::nullopt},
        {"4294967296", "invalid value: integer `4294967296`, expected u32", std::nullopt},
        {"100.5", "invalid type: floating point `100.5`, expected u32", std::nullopt},
        {"1e3", "invalid type: floating point `1000.0`, expected u32", std::nullopt},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u32", std::nullopt},
        {"\"100\"", "invalid type: string \"100\", expected u32", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string text = R"({"scanPeriodMs":)" + c.value + "}";
        auto o = read_both<StModelConfig>(text);
        EXPECT_EQ(o.text, c.message) << text;
        EXPECT_EQ(o.value, c.message) << text;
        if (c.message != "ok") continue;
        auto m = wb::json::from_text<StModelConfig>(text);
        EXPECT_EQ(m->scan_period_ms, c.period);
        // The member is written only when a period is set: present for 0, absent for null.
        EXPECT_EQ(wb::json::to_text(*m).find("scanPeriodMs") != std::string::npos, c.period.has_value()) << text;
    }
}

// An object that lacks a required member gets a message naming it, while an array that is too
// short gets its length reported: ["u","n"] ends before kind, so the message is invalid length 2.
// For a command ["c1"] is enough, since only id is required.
TEST(StModelRecordTest, MessagesOfTheReaders) {
    const std::string kinds = "expected one of `program`, `functionBlock`, `function`, `type`, `globals`";
    // The text stops right after "kind":, so a row adds the value and the closing brackets. The
    // binding prefix works the same way, up to "source":.
    const std::string unit = R"({"units":[{"id":"u","name":"n","kind":)";
    const std::string binding = R"({"devices":[{"id":"d","kind":"k","bindings":[{"property":"p","variable":"v","source":)";
    struct Case {
        std::string text;
        std::string message;  // from text, without the position
        std::string value;    // from the parsed value ("" = the same)
    };
    // Rows with "-" are texts that fail to parse, so there is no value to read. The nesting limit
    // counts the surrounding brackets: three are open before params, so 124 more make 127 and
    // pass, while 125 make 128 and fail. A repeated record member such as entry fails in text
    // only, a repeated key in renames in neither reader. The whole model has twelve places as an
    // array, so a thirteenth is surplus.
    const Case cases[] = {
        {R"({"units":[{"id":"u","name":"n"}]})", "missing field `kind`", ""},
        {R"({"units":[{"source":""}]})", "missing field `id`", ""},
        {unit + R"("Program"}]})", "unknown variant `Program`, " + kinds, ""},
        {unit + R"("globals"}]})", "ok", ""},
        {unit + R"({"type":null}}]})", "ok", ""},
        {unit + R"({}}]})", "expected value", "invalid value: map, expected map with a single key"},
        {unit + R"({"type":null,"globals":null}}]})", "expected value", "invalid value: map, expected map with a single key"},
        {unit + R"({"type":1}}]})", "invalid type: integer `1`, expected unit", ""},
        {unit + R"({"Type":null}}]})", "unknown variant `Type`, " + kinds, ""},
        {unit + R"(5}]})", "expected value", "invalid type: integer `5`, expected string or map"},
        {unit + R"(null}]})", "expected value", "invalid type: null, expected string or map"},
        {binding + R"("st"}]}]})", "ok", ""},
        {binding + R"("plc"}]}]})", "unknown variant `plc`, expected one of `io`, `st`", ""},
        {binding + R"(null}]}]})", "expected value", "invalid type: null, expected string or map"},
        {R"({"devices":[{"id":"d","kind":"k","bindings":[{"property":"p","variable":"v","write":null}]}]})",
         "invalid type: null, expected a boolean", ""},
        {R"({"entry":"A","entry":"B"})", "duplicate field `entry`", "ok"},
        {R"({"renames":{"a":"1","a":"2"}})", "ok", ""},
        {R"({"renames":{"a":5}})", "invalid type: integer `5`, expected a string", ""},
        {R"({"renames":[]})", "invalid type: sequence, expected a map", ""},
        {R"({"renames":null})", "invalid type: null, expected a map", ""},
        {R"({"sources":"x"})", "invalid type: string \"x\", expected a sequence", ""},
        {R"({"sources":[1]})", "invalid type: integer `1`, expected a string", ""},
        {R"({"units":null})", "invalid type: null, expected a sequence", ""},
        {R"({"entry":null})", "invalid type: null, expected a string", ""},
        {R"("model")", "invalid type: string \"model\", expected struct StModelConfig", ""},
        {R"(true)", "invalid type: boolean `true`, expected struct StModelConfig", ""},
        {R"({"units":[5]})", "invalid type: integer `5`, expected struct StUnit", ""},
        {R"({"units":[["u","n"]]})", "invalid length 2, expected struct StUnit with 4 elements", ""},
        {R"({"instances":[[]]})", "invalid length 0, expected struct StInstance with 3 elements", ""},
        {R"({"instances":[{"name":"i","bindings":[["f"]]}]})", "invalid length 1, expected struct StBinding with 3 elements", ""},
        {R"({"devices":[["d"]]})", "invalid length 1, expected struct StDevice with 5 elements", ""},
        {R"({"devices":[{"id":"d","kind":"k","bindings":[["p"]]}]})",
         "invalid length 1, expected struct StDeviceBinding with 5 elements", ""},
        {R"({"commands":[["c1"]]})", "ok", ""},
        {R"({"commands":[[]]})", "invalid length 0, expected struct StCommand with 3 elements", ""},
        {R"({"commands":[["a","b","c","d"]]})", "trailing characters", "invalid length 4, expected fewer elements in array"},
        {R"({"commands":[["a","b","c",]]})", "trailing comma", "-"},
        {R"([[],[],[],[],"dt","MAIN",{},[],[],[],null,[]])", "ok", ""},
        {R"([[],[],[],[],"dt","MAIN",{},[],[],[],null,[],1])", "trailing characters",
         "invalid length 13, expected fewer elements in array"},
        {R"({"devices":[{"id":"d","kind":"k","params":)" + std::string(124, '[') + std::string(124, ']') + "}]}",
         "ok", ""},
        {R"({"devices":[{"id":"d","kind":"k","params":)" + std::string(125, '[') + std::string(125, ']') + "}]}",
         "recursion limit exceeded", "-"},
    };
    for (const auto& c : cases) {
        auto o = read_both<StModelConfig>(c.text);
        EXPECT_EQ(o.text, c.message) << c.text;
        // An empty second message means that both readers must give the same one.
        EXPECT_EQ(o.value, c.value.empty() ? c.message : c.value) << c.text;
    }
}

TEST(StModelRecordTest, AValueHoldsKeysInByteOrderWithTheSameOmissions) {
    StModelConfig m;
    // Given in reverse, so that finding a first below shows the keys are sorted and not kept in
    // the order given.
    m.renames = {{"b", "2"}, {"a", "1"}};
    m.scan_period_ms = 100;
    json v = serialize(m);
    EXPECT_EQ(v["scanPeriodMs"], 100);
    // Empty devices and commands are left out of the tree just as they are left out of the text.
    EXPECT_FALSE(v.contains("devices"));
    EXPECT_FALSE(v.contains("commands"));
    EXPECT_EQ(v["renames"].begin().key(), "a");
    // The nine members of a default model plus scanPeriodMs.
    EXPECT_EQ(v.size(), 10u);
}

}  // namespace
}  // namespace wb::host
