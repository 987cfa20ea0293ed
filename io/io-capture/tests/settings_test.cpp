/*
 * Checks how JSON text becomes CaptureSettings and what the capture system reports about itself.
 * Most tests pass a small document through read(), which parses strictly but then tolerates bad
 * content: a key that cannot be read falls back to its default without an error and leaves its
 * neighbours alone. The last test needs no device, as it compares the system's descriptors,
 * default settings and refusals with fixed values.
 */
#include "wirebench/io/capture/settings.hpp"
#include "wirebench/io/capture/system.hpp"

#include "wirebench/core/json/read.hpp"
#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

namespace wb::io::capture {
namespace {

// Throws on text that is not JSON, so a typing mistake in a test cannot pass for a setting that
// fell back to its default.
nlohmann::json parse(std::string_view text) {
    auto v = wb::json::parse(text);
    if (!v) throw std::runtime_error(v.error().text());
    return *v;
}

CaptureSettings read(std::string_view text) { return read_capture_settings(parse(text)); }

TEST(CaptureSettingsTest, AbsentKeysTakeTheirDefaults) {
    // Documents that are not objects read like an empty object instead of failing.
    for (const char* text : {"{}", "null", "[]", "\"format\""}) {
        SCOPED_TRACE(text);
        const CaptureSettings s = read(text);
        EXPECT_EQ(s.format, CaptureFormat::RawText);
        EXPECT_FALSE(s.has_column_names);
        EXPECT_EQ(s.split_regex, ";");
        EXPECT_EQ(s.end_regex, "");
        EXPECT_TRUE(s.stream);
        EXPECT_FALSE(s.grid_data.auto_accept);
        EXPECT_TRUE(s.grid_data.items.empty());
        EXPECT_TRUE(s.key_mapping.empty());
    }
}

TEST(CaptureSettingsTest, FormatReadsOnlyItsExactNameOrUnitObject) {
    struct Case {
        const char* json;
        CaptureFormat format;
    };
    // Besides the plain name, an object with that name as its single member and null as the value
    // is accepted. Other case, a non-null value, a second member or an unknown name all end in
    // RawText, without an error.
    const Case cases[] = {
        {R"("Csv")", CaptureFormat::Csv},
        {R"("RegExSplit")", CaptureFormat::RegExSplit},
        {R"({"Csv": null})", CaptureFormat::Csv},
        {R"({"Yaml": null})", CaptureFormat::Yaml},
        {R"("csv")", CaptureFormat::RawText},
        {R"(1)", CaptureFormat::RawText},
        {R"({"Csv": 1})", CaptureFormat::RawText},
        {R"({"Csv": null, "Tsv": null})", CaptureFormat::RawText},
        {R"("Binary")", CaptureFormat::RawText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read(std::string(R"({"format": )") + c.json + "}").format, c.format);
    }
}

TEST(CaptureSettingsTest, ScalarKeysOfTheWrongTypeTakeTheirDefaults) {
    EXPECT_TRUE(read(R"({"stream": "false"})").stream);
    EXPECT_FALSE(read(R"({"stream": false})").stream);
    EXPECT_FALSE(read(R"({"hasColumnNames": 1})").has_column_names);
    EXPECT_TRUE(read(R"({"hasColumnNames": true})").has_column_names);
    // An empty string is a valid value and is kept; only a wrong type brings back ";".
    EXPECT_EQ(read(R"({"splitRegex": ""})").split_regex, "");
    EXPECT_EQ(read(R"({"splitRegex": 5})").split_regex, ";");
    EXPECT_EQ(read(R"({"endRegex": "#"})").end_regex, "#");
    EXPECT_EQ(read(R"({"endRegex": null})").end_regex, "");
}

TEST(CaptureSettingsTest, GridDataReadsObjectAndArrayForms) {
    // In array form the members go by position: grabber, useMapping, mapPrefix, key, value,
    // linesSkip, linesTake, linesNth, selections. Members left out at the end take their defaults,
    // so ["GrabDate"] is a whole item, and the unknown key "extra" is ignored. 4294967295 is the
    // largest line number that fits 32 bits.
    const CaptureSettings s = read(R"({"gridData": {
        "autoAccept": true, "extra": 1,
        "items": [
            {"grabber": "GrabSingleValue", "key": "temp",
             "selections": [{"isEnabled": true, "part": "Value", "line": 0, "left": 2, "right": 5}]},
            ["GrabMultipleKeyValues", true, "p_", "k", "v", 1, 2, 3, [[true, {"Key": null}, 4294967295]]],
            ["GrabDate"]
        ]}})");
    EXPECT_TRUE(s.grid_data.auto_accept);
    ASSERT_EQ(s.grid_data.items.size(), 3u);

    // Only the fields given in the JSON are set here, so the comparison also proves that the
    // others kept their defaults.
    GrabberItem first;
    first.grabber = "GrabSingleValue";
    first.key = "temp";
    first.selections = {GrabberSelection{true, SelectionPart::Value, 0, 2, 5}};
    EXPECT_EQ(s.grid_data.items[0], first);

    GrabberItem second;
    second.grabber = "GrabMultipleKeyValues";
    second.use_mapping = true;
    second.map_prefix = "p_";
    second.key = "k";
    second.value = "v";
    second.lines_skip = 1;
    second.lines_take = 2;
    second.lines_nth = 3;
    second.selections = {GrabberSelection{true, SelectionPart::Key, 4294967295u, 0, 0}};
    EXPECT_EQ(s.grid_data.items[1], second);

    GrabberItem third;
    third.grabber = "GrabDate";
    EXPECT_EQ(s.grid_data.items[2], third);
}

TEST(CaptureSettingsTest, OneBadElementEmptiesTheWholeKey) {
    // Each entry has a single fault, such as a missing or mistyped member, a part in the wrong
    // case, a number that is negative, fractional or one above the 32-bit range, or a tenth member
    // in an item array that has nine places. Items that are valid by themselves are lost with the
    // bad one, so a half-read grid is never returned.
    const char* bad_grid[] = {
        // The second item lacks its grabber.
        R"({"items": [{"grabber": "GrabDate"}, {"key": "x"}]})",
        R"({"items": [{"grabber": "GrabDate", "selections": [{"part": "Value", "line": -1}]}]})",
        R"({"items": [{"grabber": "GrabDate", "selections": [{"part": "value"}]}]})",
        R"({"items": [{"grabber": "GrabDate", "selections": [{"part": "Value", "left": 1.5}]}]})",
        R"({"items": [{"grabber": "GrabDate", "selections": [{"part": "Value", "right": 4294967296}]}]})",
        R"({"items": [{"grabber": "GrabDate", "linesSkip": "2"}]})",
        R"({"items": [{"grabber": "GrabDate", "useMapping": 1}]})",
        R"({"items": [{"grabber": 7}]})",
        R"({"items": [["GrabDate", false, "", "", "", 0, 0, 0, [], "one too many"]]})",
        R"({"items": [{"grabber": "GrabDate", "selections": [[true]]}]})",
        R"({"items": {"grabber": "GrabDate"}})",
        R"({"autoAccept": "yes", "items": [{"grabber": "GrabDate"}]})",
    };
    for (const char* grid : bad_grid) {
        SCOPED_TRACE(grid);
        // "stream" is set to the opposite of its default, so the check below can tell that it was
        // read and not just defaulted.
        const CaptureSettings s = read(std::string(R"({"stream": false, "gridData": )") + grid + "}");
        EXPECT_TRUE(s.grid_data.items.empty());
        EXPECT_FALSE(s.grid_data.auto_accept);
        EXPECT_FALSE(s.stream);  // the other keys still read
    }
    // An array form with every member left out is a valid, empty configuration.
    EXPECT_EQ(read(R"({"gridData": []})").grid_data, CaptureGridData{});

    // The second row has no value, which discards the good first row as well.
    EXPECT_TRUE(read(R"({"keyMapping": [{"key": "A", "value": "B"}, {"key": "A"}]})").key_mapping.empty());
    EXPECT_TRUE(read(R"({"keyMapping": {"key": "A", "value": "B"}})").key_mapping.empty());
    // Object and array rows may be mixed within one list.
    const auto mapping = read(R"({"keyMapping": [{"key": "A", "value": "B"}, ["C", "D"]]})").key_mapping;
    EXPECT_EQ(mapping, (std::vector<KeyStringValue>{{"A", "B"}, {"C", "D"}}));
}

TEST(CaptureSettingsTest, SelectionArrayFormEqualsObjectForm) {
    auto from_array = wb::json::from_text<GrabberSelection>(R"([true, "Value", 2, 0, 9])");
    auto from_object = wb::json::from_text<GrabberSelection>(
        R"({"isEnabled": true, "part": "Value", "line": 2, "left": 0, "right": 9})");
    // Stops the test here, because the comparison below dereferences both results.
    ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
    ASSERT_TRUE(from_object.has_value()) << from_object.error().text();
    EXPECT_EQ(*from_array, *from_object);
    EXPECT_FALSE(wb::json::from_text<GrabberSelection>("[true]").has_value());  // the part is required
    // A repeated member is an error; neither of the two values wins.
    EXPECT_FALSE(wb::json::from_text<GrabberSelection>(R"({"part": "Key", "part": "Value"})").has_value());
}

TEST(CaptureSystemTest, DescribesTheDriver) {
    const CaptureSystem& sys = capture_system();
    EXPECT_EQ(sys.kind(), IoKind::Capture);
    EXPECT_EQ(sys.io_type(), "Capture");
    EXPECT_EQ(sys.settings_view_id(), "io.capture.settings");
    EXPECT_EQ(sys.default_comm_type(), CommType::TcpClient);
    EXPECT_TRUE(sys.supported_comm_types().empty());
    EXPECT_FALSE(sys.supports_memory());
    EXPECT_FALSE(sys.supports_memory_write());
    EXPECT_FALSE(sys.manages_own_transport());
    IoConfig config;
    EXPECT_FALSE(sys.reply_timeout(config).has_value());
    EXPECT_FALSE(sys.keep_comm_on_timeout(config));

    const std::vector<FieldDescriptor> vars{FieldDescriptor("CaptureKey", "Capture key", FieldString{})};
    EXPECT_EQ(sys.variable_fields(), vars);
    const std::vector<FieldDescriptor> fields{
        FieldDescriptor("format", "Format",
                        FieldDropdown{{"RawText", "Csv", "Tsv", "Json", "Xml", "Ini", "Yaml", "RegExSplit"}}),
        FieldDescriptor("hasColumnNames", "Has column names", FieldBool{}),
        FieldDescriptor("splitRegex", "Split regex", FieldString{}),
        FieldDescriptor("endRegex", "Message end regex", FieldString{}),
        FieldDescriptor("stream", "Streaming source", FieldBool{}),
    };
    EXPECT_EQ(sys.settings_fields(), fields);

    IoSettings s = sys.default_settings();
    EXPECT_EQ(s.io_type(), "Capture");
    EXPECT_EQ(s.kind(), IoKind::Capture);
    EXPECT_EQ(s.settings_view_id(), "io.capture.settings");
    EXPECT_TRUE(s.is_polling());
    const std::vector<SettingsTab> tabs{SettingsTab{"Capture", "Capture", "io.capture.grid", "grid"}};
    EXPECT_EQ(s.extra_tabs(), tabs);
    EXPECT_TRUE(s.variables().empty());
    EXPECT_TRUE(s.settings().empty());
    // New settings are empty: the RawText default is supplied when the settings are read and is
    // not stored here, so asking for "format" finds nothing.
    EXPECT_FALSE(s.get_setting("format").has_value());
    // Setting the same key again replaces the first value.
    s.set_setting("format", "Csv");
    s.set_setting("format", "Json");
    EXPECT_EQ(s.get_setting("format"), nlohmann::json("Json"));

    // What the driver does not offer is refused with an error value, so a caller has to check the
    // result before using it.
    auto server = sys.create_server(config, request_log_new());
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(to_string(server.error()), "protocol has no server");
    auto own = testing::run_task([&]() { return sys.open_own_session(IoConfig{}); });
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(to_string(own.error()), "protocol does not manage its own transport");
}

}  // namespace
}  // namespace wb::io::capture
