/*
 * Describes a few sample types to the record layer and checks that they read and write the same
 * way along each route. Overloads taking Tag<T> supply the field table, enum names or codec for a
 * type; from_text, from_bytes and from_value use them to fill an object, and to_text and to_value
 * to write one. The order of the field table matters throughout: it sets the array form, which
 * missing key is reported first and the order of written text. Most tests compare complete
 * messages, since text input adds a line and column that a parsed value cannot give.
 */
#include "wirebench/core/json/record.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace wb::json::test {

// The enumerators count up from zero in the same order as the names in json_enum below. Keep the
// two lists in step, or a name would be read as the wrong colour.
enum class Color : std::uint8_t { Red, Green, Blue };

struct Inner {
    std::string id;
    std::string label;
    bool on = false;
    // Lets the array-form test compare whole items instead of field by field.
    friend bool operator==(const Inner&, const Inner&) = default;
};

// Gathers the different kinds of field in one record. The initialisers double as the defaults for
// keys absent from the input, so changing one changes what a short document reads as.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    bool flag = false;
    // An empty note is written as null, while an empty period leaves its key out; the difference
    // comes from the field table, not from the type.
    std::optional<std::string> note;
    std::vector<Inner> items;
    Color color = Color::Red;
    std::map<std::string, std::string> tags;
    nlohmann::json extra;
    // A default other than zero, so a test can tell a kept initialiser from a field that was
    // merely zeroed.
    double ratio = 0.5;
    std::optional<std::uint32_t> period;
    std::array<double, 2> point{};
    std::int64_t offset = 0;
    std::uint8_t bit = 0;
    // A default-constructed json is null, which the codec chosen for this field refuses on
    // reading. Starting from an empty object lets a default Sample be written and read back.
    nlohmann::json settings = nlohmann::json::object();
};

// The overloads for these types sit in the types' own namespace, where argument-dependent lookup
// through Tag's template argument can find them. The names also appear in this order in the
// "expected one of" message.
const Enum& json_enum(Tag<Color>) {
    static const Enum e{"Red", "Green", "Blue"};
    return e;
}

// The table is a function-local static: built on the first call, then shared by reference for the
// rest of the program. Inner appears as a list element inside Sample and also at top level.
const Record& json_record(Tag<Inner>) {
    static const Record r("Inner", {
        required<&Inner::id>("id"),
        defaulted<&Inner::label>("label"),
        defaulted<&Inner::on>("on"),
    });
    return r;
}

// Adding or moving a field here shifts the array form, changes the "with 14 elements" message and
// reorders the written text, so the expectations below must move with it. A defaulted field may be
// absent, but that alone does not make null acceptable: `"flag":null` is refused, while the
// optional note and period take it.
const Record& json_record(Tag<Sample>) {
    static const Record r("Sample", {
        required<&Sample::name>("name"),
        required<&Sample::count>("count"),
        defaulted<&Sample::flag>("flag"),
        defaulted<&Sample::note>("note"),
        defaulted<&Sample::items>("items"),
        defaulted<&Sample::color>("color"),
        defaulted<&Sample::tags>("tags"),
        defaulted<&Sample::extra>("extra"),
        defaulted<&Sample::ratio>("ratio"),
        defaulted<&Sample::period>("period").omitted_when_empty(),
        defaulted<&Sample::point>("point"),
        defaulted<&Sample::offset>("offset"),
        defaulted<&Sample::bit>("bit"),
        defaulted<&Sample::settings>("settings", object_codec()),
    });
    return r;
}

// A type with a codec of its own: a number with a rule of its own, whose failure is placed where
// the enclosing record stops reading.
struct Celsius {
    double value = 0;
};

// The comparison is strict, so exactly -273.15 passes. The failure is raised without a position,
// because nothing here knows where in the text the number stood.
void check_celsius(double v) {
    if (v < -273.15) fail(invalid_value(found_float(v), "a temperature above absolute zero"));
}

// The entries are matched by position: read from text, read from a value, write to text, write to
// a value. Each void pointer must point to a Celsius, since the casts are unchecked. The
// temperature rule runs on the two reading paths only; writing puts out whatever the object holds.
const Codec& json_codec(Tag<Celsius>) {
    static const Codec c{
        [](TextReader& r, void* o) {
            auto& t = *static_cast<Celsius*>(o);
            // The double codec reads first, so a wrong type is reported as for any f64 and the
            // range rule sees only a number that was read.
            codec_of<double>().read_text(r, &t.value);
            check_celsius(t.value);
        },
        [](const nlohmann::json& v, void* o) {
            auto& t = *static_cast<Celsius*>(o);
            // Does the same as the text path on a parsed value, so both routes give the same
            // wording for the same number.
            codec_of<double>().read_value(v, &t.value);
            check_celsius(t.value);
        },
        [](TextWriter& w, const void* i) { w.f64_value(static_cast<const Celsius*>(i)->value); },
        [](const void* i, nlohmann::json& o) { o = static_cast<const Celsius*>(i)->value; },
        nullptr,
    };
    return c;
}

// The key t is required and x is not, so `{"t":21.5}` is enough to read one.
struct Reading {
    std::uint32_t x = 0;
    Celsius t;
};

// x is declared before t, so it is written first even when the input gave only t.
const Record& json_record(Tag<Reading>) {
    static const Record r("Reading", {
        defaulted<&Reading::x>("x"),
        required<&Reading::t>("t"),
    });
    return r;
}

namespace {

using nlohmann::json;

TEST(JsonRecordTest, CustomCodecFailuresArePlacedByTheEnclosingRecord) {
    const std::string message = "invalid value: floating point `-300.0`, expected a temperature above absolute zero";
    // The number ends at column 9 and the comma after it has not been consumed, so the fault is
    // placed on the last digit.
    EXPECT_EQ(from_text<Reading>(R"({"t":-300,"x":1})").error().text(), message + " at line 1 column 9");
    // Here the record has gone past the space and consumed its closing brace, column 17, by the
    // time the position is added.
    EXPECT_EQ(from_text<Reading>(R"({"x":1,"t":-300 })").error().text(), message + " at line 1 column 17");
    // The integer -300 is converted to double before the check, which is why the message speaks of
    // floating point `-300.0`.
    EXPECT_EQ(from_value<Reading>(json{{"t", -300}}).error().text(), message);
    auto ok = from_text<Reading>(R"({"t":21.5})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(to_text(*ok), R"({"x":0,"t":21.5})");
}

// The message of reading `text` as a Sample from text and from the parsed value ("-" when the
// text is not JSON a parser accepts or when the read succeeds).
struct Outcome {
    std::string from_text;
    std::string from_value;
};

// Runs one text through both routes. The value route starts from nlohmann's parser, so its result
// does not depend on the text reader under test. A successful read is recorded as "ok", and "-"
// means there was no parsed value to read from.
Outcome read_both(const std::string& text) {
    Outcome o;
    auto t = from_text<Sample>(text);
    o.from_text = t ? "ok" : t.error().text();
    // With exceptions turned off, nlohmann returns a discarded value for malformed text instead of
    // throwing.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        o.from_value = "-";
    } else {
        auto v = from_value<Sample>(parsed);
        o.from_value = v ? "ok" : v.error().text();
    }
    return o;
}

// The two routes may differ in outcome as well as in position. A repeated key is a fault in text,
// but nlohmann has already merged it in a parsed value, so that route says "ok". A surplus array
// element is "trailing characters" in text and an invalid length in a value, where the whole
// length is known.
TEST(JsonRecordTest, MessagesFromTextAndFromValue) {
    struct Case {
        std::string text;
        std::string from_text;
        std::string from_value;
    };
    // A scalar of the wrong type is placed at its last byte, but a container at the byte before
    // its bracket: `"flag":[1]` gives column 29, the colon. A missing key is reported at the
    // closing brace. Limits come in pairs: 4294967295 fits count and 4294967296 does not. An array
    // may stop early once the required fields are present, so `["a",1]` reads and `["a"]` fails
    // with length 1.
    const Case cases[] = {
        {R"({"name":"a","count":1})", "ok", "ok"},
        {R"({"count":1})", "missing field `name` at line 1 column 11", "missing field `name`"},
        {R"({})", "missing field `name` at line 1 column 2", "missing field `name`"},
        {R"({"name":"a","name":"b","count":1})", "duplicate field `name` at line 1 column 18", "ok"},
        {R"({"name":"a","count":1,"items":[],"items":[]})", "duplicate field `items` at line 1 column 40", "ok"},
        {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 9",
         "invalid type: integer `5`, expected a string"},
        {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12",
         "invalid type: null, expected a string"},
        {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 23",
         "invalid type: floating point `1.0`, expected u32"},
        {R"({"name":"a","count":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 23",
         "invalid type: floating point `1000.0`, expected u32"},
        {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22",
         "invalid value: integer `-1`, expected u32"},
        {R"({"name":"a","count":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 30",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"name":"a","count":4294967295})", "ok", "ok"},
        {R"({"name":"a","count":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 40",
         "invalid type: floating point `1.8446744073709552e19`, expected u32"},
        {R"({"name":"a","count":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 23",
         "invalid type: string \"1\", expected u32"},
        {R"({"name":"a","count":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 33",
         "invalid type: null, expected a boolean"},
        {R"({"name":"a","count":1,"flag":[1]})", "invalid type: sequence, expected a boolean at line 1 column 29",
         "invalid type: sequence, expected a boolean"},
        {R"({"name":"a","count":1,"note":null})", "ok", "ok"},
        {R"({"name":"a","count":1,"note":true})", "invalid type: boolean `true`, expected a string at line 1 column 33",
         "invalid type: boolean `true`, expected a string"},
        {R"({"name":"a","count":1,"color":"Purple"})",
         "unknown variant `Purple`, expected one of `Red`, `Green`, `Blue` at line 1 column 38",
         "unknown variant `Purple`, expected one of `Red`, `Green`, `Blue`"},
        {R"({"name":"a","count":1,"color":"green"})",
         "unknown variant `green`, expected one of `Red`, `Green`, `Blue` at line 1 column 37",
         "unknown variant `green`, expected one of `Red`, `Green`, `Blue`"},
        {R"({"name":"a","count":1,"color":{"Green":null}})", "ok", "ok"},
        {R"({"name":"a","count":1,"color":{"Green":5}})", "invalid type: integer `5`, expected unit at line 1 column 40",
         "invalid type: integer `5`, expected unit"},
        {R"({"name":"a","count":1,"color":{}})", "expected value at line 1 column 32",
         "invalid value: map, expected map with a single key"},
        {R"({"name":"a","count":1,"color":{"Red":null,"Blue":null}})", "expected value at line 1 column 41",
         "invalid value: map, expected map with a single key"},
        {R"({"name":"a","count":1,"color":5})", "expected value at line 1 column 31",
         "invalid type: integer `5`, expected string or map"},
        {R"({"name":"a","count":1,"color":null})", "expected value at line 1 column 31",
         "invalid type: null, expected string or map"},
        {R"({"name":"a","count":1,"items":{}})", "invalid type: map, expected a sequence at line 1 column 30",
         "invalid type: map, expected a sequence"},
        {R"({"name":"a","count":1,"items":[{"label":"x"}]})", "missing field `id` at line 1 column 44",
         "missing field `id`"},
        {R"({"name":"a","count":1,"items":[{"id":"x"},5]})",
         "invalid type: integer `5`, expected struct Inner at line 1 column 43",
         "invalid type: integer `5`, expected struct Inner"},
        {R"({"name":"a","count":1,"items":[[]]})", "invalid length 0, expected struct Inner with 3 elements at line 1 column 33",
         "invalid length 0, expected struct Inner with 3 elements"},
        {R"({"name":"a","count":1,"items":[["x","y",true,1]]})", "trailing characters at line 1 column 46",
         "invalid length 4, expected fewer elements in array"},
        {R"({"name":"a","count":1,"items":[["x","y",true,]]})", "trailing comma at line 1 column 46", "-"},
        {R"({"name":"a","count":1,"tags":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 35",
         "invalid type: integer `1`, expected a string"},
        {R"({"name":"a","count":1,"tags":[]})", "invalid type: sequence, expected a map at line 1 column 29",
         "invalid type: sequence, expected a map"},
        {R"({"name":"a","count":1,"tags":null})", "invalid type: null, expected a map at line 1 column 33",
         "invalid type: null, expected a map"},
        {R"({"name":"a","count":1,"settings":null})", "invalid type: null, expected a map at line 1 column 37",
         "invalid type: null, expected a map"},
        {R"({"name":"a","count":1,"settings":[]})", "invalid type: sequence, expected a map at line 1 column 33",
         "invalid type: sequence, expected a map"},
        {R"({"name":"a","count":1,"ratio":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 33",
         "invalid type: string \"x\", expected f64"},
        {R"({"name":"a","count":1,"ratio":2})", "ok", "ok"},
        {R"({"name":"a","count":1,"point":[1]})", "invalid length 1, expected an array of length 2 at line 1 column 33",
         "invalid length 1, expected an array of length 2"},
        {R"({"name":"a","count":1,"point":[1,2,3]})", "trailing characters at line 1 column 36",
         "invalid length 3, expected fewer elements in array"},
        {R"({"name":"a","count":1,"point":"p"})",
         "invalid type: string \"p\", expected an array of length 2 at line 1 column 33",
         "invalid type: string \"p\", expected an array of length 2"},
        {R"({"name":"a","count":1,"offset":-9223372036854775808})", "ok", "ok"},
        {R"({"name":"a","count":1,"offset":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 50",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"name":"a","count":1,"bit":256})", "invalid value: integer `256`, expected u8 at line 1 column 31",
         "invalid value: integer `256`, expected u8"},
        {R"({"name":"a","count":1,"period":null})", "ok", "ok"},
        {R"({"name":"a","count":1,"period":100.5})",
         "invalid type: floating point `100.5`, expected u32 at line 1 column 36",
         "invalid type: floating point `100.5`, expected u32"},
        {R"(5)", "invalid type: integer `5`, expected struct Sample at line 1 column 1",
         "invalid type: integer `5`, expected struct Sample"},
        {R"("s")", "invalid type: string \"s\", expected struct Sample at line 1 column 3",
         "invalid type: string \"s\", expected struct Sample"},
        {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4",
         "invalid type: null, expected struct Sample"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 14 elements at line 1 column 5",
         "invalid length 1, expected struct Sample with 14 elements"},
        {R"(["a",1])", "ok", "ok"},
        {R"(["a",1,false,null,[],"Blue",{},null,1.5,null,[0,0],0,0,{},"extra"])", "trailing characters at line 1 column 59",
         "invalid length 15, expected fewer elements in array"},
        {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24", "-"},
        {R"({"name":"a","count":1,})", "trailing comma at line 1 column 23", "-"},
        {R"({"name":"a","count":1 "flag":true})", "expected `,` or `}` at line 1 column 23", "-"},
        {R"({"name":"a","count")", "EOF while parsing an object at line 1 column 19", "-"},
        // Text that ends where a value of each kind must start.
        {R"({"name":)", "EOF while parsing a value at line 1 column 8", "-"},
        {R"({"name":"a","count":1,"items":)", "EOF while parsing a value at line 1 column 30", "-"},
        {R"({"name":"a","count":1,"items":[)", "EOF while parsing a list at line 1 column 31", "-"},
        {R"({"name":"a","count":1,"tags":)", "EOF while parsing a value at line 1 column 29", "-"},
        {R"({"name":"a","count":1,"point":)", "EOF while parsing a value at line 1 column 30", "-"},
        {R"({"name":"a","count":1,"color":{"Green":)", "EOF while parsing a value at line 1 column 39", "-"},
        {R"({"name":"a","count":1,"flag":)", "EOF while parsing a value at line 1 column 29", "-"},
        {R"()", "EOF while parsing a value at line 1 column 0", "-"},
        {R"({"name":"a","count":1,"unknown":{"deep":[1,{"x":null}]},"other":"y"})", "ok", "ok"},
        {R"({"name":"a","count":1,"unknown":[1,})", "expected value at line 1 column 36", "-"},
        {R"({"name":"a","count":1,"unknown":{"a" 1}})", "expected `:` at line 1 column 38", "-"},
    };
    for (const auto& c : cases) {
        Outcome o = read_both(c.text);
        // Both routes are checked for each row, with the input printed on a mismatch because the
        // rows have no names.
        EXPECT_EQ(o.from_text, c.from_text) << c.text;
        EXPECT_EQ(o.from_value, c.from_value) << c.text;
    }
}

// The first text lacks both name and count, and only name is reported, as it comes first in the
// table. Missing keys are looked for when the object ends, which is why a bad value met on the way
// is reported instead.
TEST(JsonRecordTest, FirstMissingRequiredKeyInDeclaredOrder) {
    EXPECT_EQ(from_text<Sample>(R"({"flag":true})").error().message, "missing field `name`");
    EXPECT_EQ(from_text<Sample>(R"({"name":"n"})").error().message, "missing field `count`");
    // A failure inside a value wins over keys missing later.
    EXPECT_EQ(from_text<Sample>(R"({"flag":1})").error().message, "invalid type: integer `1`, expected a boolean");
}

TEST(JsonRecordTest, DefaultsFillMissingKeysInBothForms) {
    const Sample expected_defaults{};
    // The object and the array give the same two required values and leave the other fields to
    // their initialisers.
    for (const char* text : {R"({"name":"n","count":3})", R"(["n",3])"}) {
        auto s = from_text<Sample>(text);
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(s->name, "n");
        EXPECT_EQ(s->count, 3u);
        // Compares with a fresh Sample instead of a literal, so the test follows the struct if the
        // default changes.
        EXPECT_EQ(s->ratio, expected_defaults.ratio);
        EXPECT_FALSE(s->note);
        EXPECT_EQ(s->color, Color::Red);
        EXPECT_TRUE(s->settings.is_object());
        EXPECT_TRUE(s->extra.is_null());
    }
}

TEST(JsonRecordTest, ArrayFormReadsValuesInDeclaredOrder) {
    // Nested values have a choice of form too: the first item is an array and the second an
    // object, and the colour is written as a map with a single key and a null.
    auto s = from_text<Sample>(R"(["n",2,true,"note",[["i1"],{"id":"i2","on":true}],{"Blue":null},{"k":"v"},{"z":1,"a":[2]},0.25,7,[1.5,-2],-4,9,{"p":1}])");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->note, "note");
    ASSERT_EQ(s->items.size(), 2u);
    // The array `["i1"]` stops after the required id, so label and on keep their defaults.
    EXPECT_EQ(s->items[0], (Inner{"i1", "", false}));
    EXPECT_EQ(s->items[1], (Inner{"i2", "", true}));
    EXPECT_EQ(s->color, Color::Blue);
    EXPECT_EQ(s->tags.at("k"), "v");
    // nlohmann objects are ordered by key, so the order z, a in the text makes no difference to
    // equality.
    EXPECT_EQ(s->extra, json::parse(R"({"a":[2],"z":1})"));
    EXPECT_EQ(s->period, 7u);
    EXPECT_EQ(s->point, (std::array<double, 2>{1.5, -2}));
    EXPECT_EQ(s->offset, -4);
    EXPECT_EQ(s->bit, 9);
}

// The text writer walks the field table, whereas to_value fills an nlohmann object, which sorts
// its keys. The same record therefore comes out in two different orders.
TEST(JsonRecordTest, TextWriterKeepsDeclaredOrderAndValueIsKeyOrdered) {
    Sample s;
    s.name = "n";
    s.count = 1;
    s.items = {Inner{"x", "", false}};
    // Inserted as b, a on purpose: std::map sorts them, so the text has a first.
    s.tags = {{"b", "2"}, {"a", "1"}};
    s.extra = json::parse(R"({"port":502,"host":"h"})");
    // JSON has no form for NaN, so both writers put null here.
    s.ratio = NAN;
    // period is still empty at this point, so its key does not appear between ratio and point.
    const std::string compact = to_text(s);
    EXPECT_EQ(compact,
              R"({"name":"n","count":1,"flag":false,"note":null,"items":[{"id":"x","label":"","on":false}],)"
              R"("color":"Red","tags":{"a":"1","b":"2"},"extra":{"host":"h","port":502},"ratio":null,)"
              R"("point":[0.0,0.0],"offset":0,"bit":0,"settings":{}})");
    // Once period holds a number its key is written, which the second half of the test relies on.
    s.period = 100;
    json v = to_value(s);
    EXPECT_EQ(v["period"], 100);
    EXPECT_TRUE(v["ratio"].is_null());
    // The declared first field is name, but bit is the smallest key.
    EXPECT_EQ(v.begin().key(), "bit");
    EXPECT_EQ(v["color"], "Red");
    EXPECT_EQ(dump(v), R"({"bit":0,"color":"Red","count":1,"extra":{"host":"h","port":502},"flag":false,)"
                       R"("items":[{"id":"x","label":"","on":false}],"name":"n","note":null,"offset":0,)"
                       R"("period":100,"point":[0.0,0.0],"ratio":null,"settings":{},"tags":{"a":"1","b":"2"}})");
}

// Sample has no equality operator, so equality is judged by writing the copy again and comparing
// text. The fields hold values that are easy to lose on the way: escapes, integer limits, numbers
// with exponents and a negative zero.
TEST(JsonRecordTest, WrittenRecordReadsBackEqual) {
    Sample s;
    s.name = "tab\t\"q\" \xC3\xA9";
    s.count = 4294967295u;
    s.note = "n";
    s.items = {Inner{"a", "b", true}};
    s.color = Color::Green;
    s.extra = json::parse(R"([1,-2,1.5,"x",null,{"k":true}])");
    s.ratio = 1e-7;
    // Zero inside the optional is a present value, distinct from an empty one.
    s.period = 0;
    // Comparing doubles with == would not tell -0.0 from 0.0, so the comparison is made on the
    // written form.
    s.point = {2e16, -0.0};
    s.offset = INT64_MIN;
    s.settings = json::parse(R"({"n":{"deep":[1.0]}})");
    for (Style style : {Style::Compact, Style::Pretty}) {
        const std::string text = to_text(s, style);
        auto back = from_text<Sample>(text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(to_text(*back, style), text);
        // This route passes through no text, so the style matters only when the result is written
        // for comparison.
        auto from_v = from_value<Sample>(to_value(s));
        ASSERT_TRUE(from_v) << from_v.error().text();
        EXPECT_EQ(to_text(*from_v, style), text);
    }
}

TEST(JsonRecordTest, RecursionLimitCountsFromTheOutermostValue) {
    // The record itself is level one and the arrays under extra add the rest, so 126 arrays make
    // 127 levels, the deepest accepted.
    auto doc = [](int extra_levels) {
        std::string inner = std::string(extra_levels, '[') + std::string(extra_levels, ']');
        return R"({"name":"a","count":1,"extra":)" + inner + "}";
    };
    EXPECT_TRUE(from_text<Sample>(doc(126)));
    auto deep = from_text<Sample>(doc(127));
    ASSERT_FALSE(deep);
    // The text before the arrays takes 30 bytes, so the 127th bracket, which opens level 128, is
    // at column 30 + 127 = 157.
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 157");
    // The same holds for a value that is skipped.
    auto skipped = from_text<Sample>(R"({"name":"a","count":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}");
    ASSERT_FALSE(skipped);
    // Only the message is compared, because the shorter key x moves the bracket to another column.
    EXPECT_EQ(skipped.error().message, "recursion limit exceeded");
}

// A value under an unknown key is skipped, yet refused exactly where and as json::parse refuses
// the same text: skipping must not let through what the parser would not (a record read from text
// and one read from the parsed value would then disagree).
TEST(JsonRecordTest, SkippedValuesAreRefusedLikeParsedOnes) {
    // The key x is not in Sample's table, so its value is skipped and not stored anywhere.
    auto record_text = [](const std::string& v) { return R"({"name":"a","count":1,"x":)" + v + "}"; };
    // Covers numbers out of range, numbers cut short or malformed, unpaired surrogates, bad
    // escapes and broken UTF-8, in keys as well as values. Finding the end of a value would not be
    // enough to refuse many of these; the skipping code has to check the content as well.
    const std::vector<std::string> refused = {
        "1e999", "-1e999", "[1e400]", R"("\udc00")", R"("\ud800")", R"("\ud800\u0041")", "\"\xff\"",
        "\"\xc3\"", R"({"\udfff":1})", "{\"\xe2\x82\":1}", "-", "1.", "1e", "01", "-x", R"("\x")",
    };
    for (const auto& v : refused) {
        const std::string text = record_text(v);
        auto parsed = parse(text);
        ASSERT_FALSE(parsed) << text;
        auto skipped = from_text<Sample>(text);
        ASSERT_FALSE(skipped) << text;
        // Compares the whole errors, so a skipped value must fail at the same place and not just
        // with the same words.
        EXPECT_EQ(skipped.error(), parsed.error()) << text;
    }
    // What the parser takes, skipping takes too.
    for (const std::string v : {"1e-999", "-0", "18446744073709551616", R"("\ud83d\ude00")", "\"\xc3\xa9\""}) {
        // Confirms first that the parser accepts the text; otherwise the next check would compare
        // against nothing. 1e-999 belongs here because it underflows to zero, unlike 1e999 above.
        ASSERT_TRUE(parse(record_text(v))) << v;
        EXPECT_TRUE(from_text<Sample>(record_text(v))) << v;
    }
}

// Containers need no record around them, and their elements still use their own tables, so a list
// may mix object and array forms of Inner.
TEST(JsonRecordTest, ListsAndMapsAtTopLevel) {
    auto list = from_text<std::vector<Inner>>(R"([{"id":"a"},["b","B"]])");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    // The position is that of the second element's closing brace, column 14, and not the end of
    // the list.
    EXPECT_EQ(from_text<std::vector<Inner>>(R"([{"id":"a"},{}])").error().text(), "missing field `id` at line 1 column 14");
    EXPECT_EQ(from_value<std::vector<Inner>>(json::object()).error().text(), "invalid type: map, expected a sequence");
    auto tags = from_text<std::map<std::string, std::string>>(R"({"b":"1","a":"2","b":"3"})");
    ASSERT_TRUE(tags);
    // A plain map keeps the last of repeated keys, whereas a repeated field of a record is refused
    // when read from text.
    EXPECT_EQ(tags->at("b"), "3");
    EXPECT_EQ(to_text(*tags), R"({"a":"2","b":"3"})");
    EXPECT_EQ(to_text(std::vector<Inner>{}, Style::Pretty), "[]");
}

// The same characters given as bytes must produce an equal error. The bad value 5 is at column 30,
// which also pins the separate line and column members.
TEST(JsonRecordTest, BytesReaderMatchesTextReader) {
    const std::string text = R"({"name":"a","count":1,"note":5})";
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto b = from_bytes<Sample>(bytes);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), from_text<Sample>(text).error());
    EXPECT_EQ(b.error().line, 1u);
    EXPECT_EQ(b.error().column, 30u);
}

TEST(JsonRecordTest, FoundStringsAreQuotedWithEscapes) {
    auto r = from_value<Sample>(json{{"name", "a"}, {"count", "line\n\"q\"\t\\ \x01"}});
    EXPECT_EQ(r.error().message, R"(invalid type: string "line\n\"q\"\t\\ \u{1}", expected u32)");
}

}  // namespace
}  // namespace wb::json::test
