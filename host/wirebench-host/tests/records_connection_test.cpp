/*
 * Pins the JSON form of the connection records: which texts are read, what is written back, and
 * the exact wording of refusals. Connection is read from text, from bytes and from a JSON value,
 * and the results are compared with each other. PollPackage and PollConfig are checked as narrower
 * relatives that need no identity. kFullFile is the shared sample, and the round trip, truncation
 * and package tests all depend on it being exactly what serialize_pretty writes.
 */
#include "wirebench/host/records/connection.hpp"

#include "records_test_util.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

namespace wb::host {
namespace {

using nlohmann::json;
using test::read_both;

// Every kind of member, nested settings, a signal program and a model: what the store writes.
const std::string kFullFile = R"({
  "id": "0b9c5a5e-33f1-4c52-9d7e-8d2b3f0c4a11",
  "name": "Press \"A\"",
  "ioName": "modbus",
  "commType": "TcpClient",
  "connection": {
    "host": "10.0.0.5",
    "port": 502
  },
  "pollPeriodMs": 250,
  "settings": {
    "gain": 1.5,
    "nested": {
      "a": [
        1,
        -2,
        0.0001,
        2e+16,
        1.5e-7
      ],
      "b": null,
      "c": {}
    },
    "unitId": 1
  },
  "variables": [
    {
      "name": "Speed",
      "typeName": "Int16",
      "sizeInBits": 16,
      "write": true,
      "comment": "rpm",
      "parameters": {},
      "customData": {
        "address": "40001",
        "area": "holding"
      }
    },
    {
      "name": "Run",
      "typeName": "Bool",
      "sizeInBits": 4294967295,
      "write": false,
      "comment": "",
      "parameters": {
        "bit": "3"
      },
      "customData": {}
    }
  ],
  "signalGen": {
    "enabled": true,
    "startDelay": 0.0,
    "length": 10.0,
    "loop": true,
    "channels": [
      {
        "variable": "Speed",
        "output": {
          "type": "bool",
          "threshold": 0.5
        },
        "enabled": true,
        "segments": [
          {
            "start": 0.0,
            "length": 1.0,
            "wave": "arbitrary",
            "period": 2.0,
            "amplitude": 1.0,
            "offset": 0.0,
            "phase": 0.25,
            "duty": 0.5,
            "seed": 18446744073709551615,
            "points": [
              [
                0.0,
                -1.0
              ],
              [
                1.0,
                1.0
              ]
            ]
          }
        ]
      }
    ]
  },
  "stModel": {
    "sources": [
      "PROGRAM MAIN END_PROGRAM"
    ],
    "sourceFiles": [],
    "reads": [],
    "writes": [],
    "dtVar": "Sim_DtSeconds",
    "entry": "MAIN",
    "renames": {
      "a": "b"
    },
    "units": [],
    "instances": [],
    "devices": [
      {
        "id": "d1",
        "kind": "lamp",
        "label": "",
        "params": {
          "color": "red",
          "size": 3
        },
        "bindings": []
      }
    ],
    "scanPeriodMs": 100,
    "commands": [
      {
        "id": "c1",
        "label": "Start",
        "procedure": "DoStart"
      }
    ]
  },
  "createdAt": 1700000000000,
  "updatedAt": 1700000001000
})";

// A view without ownership: the string must outlive the span and whatever is cut from it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The sample has to keep the writer's own form, down to key order, two-space indent, "0.0" for a
// whole float and "2e+16" for a large one. An edit that is merely valid JSON would fail here.
TEST(ConnectionRecordTest, FileTextRoundTripsByteForByte) {
    auto text = Connection::from_json_text(kFullFile);
    // The streamed error() is evaluated only when the assertion fails, so it is not called on a
    // successful read.
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->serialize_pretty(), kFullFile);

    auto bytes = Connection::from_json_slice(bytes_of(kFullFile));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, *text);

    // Through a JSON value (a router result and back) nothing is lost either.
    auto value = Connection::from_json_value(wb::json::to_value(*text));
    // The sample's seed, 18446744073709551615, is the largest unsigned 64-bit number. It would
    // come back changed if the value road went through a signed integer or a double.
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, *text);
    EXPECT_EQ(value->serialize_pretty(), kFullFile);

    // Equal text alone could hide a member kept in the wrong place, so a few typed members are
    // checked directly.
    EXPECT_EQ(text->comm_type, CommType::TcpClient);
    ASSERT_TRUE(text->signal_gen);
    EXPECT_EQ(text->signal_gen->channels.at(0).output, Output::bool_output(0.5));
    ASSERT_TRUE(text->st_model);
    EXPECT_EQ(text->st_model->scan_period_ms, 100u);
    // 4294967295 is the largest value 32 bits hold; one more is refused in the message cases
    // below.
    EXPECT_EQ(text->variables.at(1).size_in_bits, 4294967295u);
}

TEST(ConnectionRecordTest, AbsentMembersTakeDefaultsAndAreWrittenInFull) {
    // The members come in nearly reverse order, to show that the written order belongs to the
    // record and not to the input. The unknown "hostname" holds a nested value, which must be
    // skipped whole and not written back.
    const std::string stored =
        R"({"updatedAt":0,"variables":[{"name":"v","typeName":"Int16","sizeInBits":16}],"pollPeriodMs":0,)"
        R"("commType":"None","ioName":"virtual","name":"n","id":"x","hostname":{"any":[1,{"k":null}]}})";
    auto c = Connection::from_json_text(stored);
    ASSERT_TRUE(c) << c.error();
    // A left-out map becomes an empty object, not null, so the file written below has {} for it.
    EXPECT_EQ(c->connection, json::object());
    EXPECT_EQ(c->settings, json::object());
    // The optional parts are different: absent stays absent in the record and is written as null.
    EXPECT_FALSE(c->signal_gen);
    EXPECT_FALSE(c->st_model);
    EXPECT_EQ(c->created_at, 0u);
    EXPECT_EQ(c->serialize_pretty(), R"({
  "id": "x",
  "name": "n",
  "ioName": "virtual",
  "commType": "None",
  "connection": {},
  "pollPeriodMs": 0,
  "settings": {},
  "variables": [
    {
      "name": "v",
      "typeName": "Int16",
      "sizeInBits": 16,
      "write": false,
      "comment": "",
      "parameters": {},
      "customData": {}
    }
  ],
  "signalGen": null,
  "stModel": null,
  "createdAt": 0,
  "updatedAt": 0
})");

    // A record that was never read from a file must be writable as well.
    Connection empty;
    empty.id = "e";
    const std::string written = empty.serialize_pretty();
    // An empty list stays on one line, without a break between its brackets.
    EXPECT_NE(written.find("\"variables\": [],\n"), std::string::npos) << written;
    // The text ends at the closing brace, with no newline after it.
    EXPECT_EQ(written.back(), '}');
}

TEST(ConnectionRecordTest, SettingsNumbersAndNamesAreWrittenInTheFileForm) {
    const std::string in =
        R"({"id":"i","name":"a\tb\"c\u00e9\u001f/\u007f","ioName":"m","commType":"Udp","pollPeriodMs":1,)"
        R"("variables":[],"settings":{"port":502,"host":"h","one":1.0,"kilo":1e3,"big":2e16,"neg":-7,"nz":-0.0}})";
    auto c = Connection::from_json_text(in);
    ASSERT_TRUE(c) << c.error();
    const std::string out = c->serialize_pretty();
    // The decoded é is written as its two UTF-8 bytes, C3 A9. Control character 1F is escaped
    // again, while the slash and 7F go out as they are.
    EXPECT_NE(out.find("\"name\": \"a\\tb\\\"c\xC3\xA9\\u001f/\x7F\",\n"), std::string::npos) << out;
    // Settings are sorted by key, whatever order they came in. Numbers keep their kind: 1e3 was a
    // float and becomes 1000.0, 502 stays an integer, and -0.0 keeps its sign.
    EXPECT_NE(out.find(R"("settings": {
    "big": 2e+16,
    "host": "h",
    "kilo": 1000.0,
    "neg": -7,
    "nz": -0.0,
    "one": 1.0,
    "port": 502
  },)"),
              std::string::npos)
        << out;
}

TEST(ConnectionRecordTest, MessagesOfTheReaders) {
    // An open object that ends in a comma. A case adds the rest, then the closing brace, so
    // leaving the brace out gives the cut-off text.
    const std::string head = R"({"id":"i","name":"n","ioName":"m","commType":"TcpClient",)";
    const std::string body = R"("pollPeriodMs":1000,"variables":[])";
    struct Case {
        std::string text;
        std::string message;  // from text (without the position) and from the value
        std::string value;    // from the value when it differs ("" = the same)
    };
    // Compared as a whole, so a transport that is added, renamed or moved in the list changes this
    // text too.
    const std::string comm_names =
        "expected one of `None`, `TcpClient`, `TcpServer`, `Udp`, `Serial`, `WebSocket`, `WsServer`, "
        "`WebSerial`, `WebRtc`, `WebNfc`, `WebEvents`, `Bluetooth`, `NamedPipe`, `RawEther`, `MqttTopic`, "
        "`Program`, `QrScanner`, `Ssh`";
    // The roads part in a few cases. A repeated "name" is refused in text, but a JSON value holds
    // each key once and reads fine; inside settings a repeat passes on both. The cases with "-"
    // fail as JSON, so there is no value to read: the last nests 129 levels, two objects and 127
    // arrays. Whole floats such as 1000.0 are refused for integers, and -5 is an invalid value,
    // not an invalid type, because it is an integer outside the range.
    const Case cases[] = {
        {head + body + "}", "ok", ""},
        {head + body + R"(,"signalGen":null,"stModel":null})", "ok", ""},
        {head + body + R"(,"connection":null})", "invalid type: null, expected a map", ""},
        {head + body + R"(,"settings":null})", "invalid type: null, expected a map", ""},
        {head + body + R"(,"settings":[]})", "invalid type: sequence, expected a map", ""},
        {head + body + R"(,"createdAt":null})", "invalid type: null, expected u64", ""},
        {head + R"("pollPeriodMs":1000,"variables":null})", "invalid type: null, expected a sequence", ""},
        {head + R"("pollPeriodMs":1000})", "missing field `variables`", ""},
        {R"({"name":"n","ioName":"m","commType":"Udp","pollPeriodMs":1,"variables":[]})", "missing field `id`", ""},
        {"{}", "missing field `id`", ""},
        {R"({"id":"i","name":"n","ioName":"m","commType":"Udp","variables":[]})", "missing field `pollPeriodMs`", ""},
        {head + R"("pollPeriodMs":1000.0,"variables":[]})", "invalid type: floating point `1000.0`, expected u64", ""},
        {head + R"("pollPeriodMs":1e3,"variables":[]})", "invalid type: floating point `1000.0`, expected u64", ""},
        {head + R"("pollPeriodMs":-5,"variables":[]})", "invalid value: integer `-5`, expected u64", ""},
        {head + R"("pollPeriodMs":"1000","variables":[]})", "invalid type: string \"1000\", expected u64", ""},
        {head + R"("pollPeriodMs":18446744073709551615,"variables":[]})", "ok", ""},
        {R"({"id":"i","name":"n","ioName":"m","commType":"tcpclient",)" + body + "}",
         "unknown variant `tcpclient`, " + comm_names, ""},
        {R"({"id":"i","name":"n","ioName":"m","commType":"Tcp",)" + body + "}", "unknown variant `Tcp`, " + comm_names, ""},
        {R"({"id":"i","name":"n","ioName":"m","commType":1,)" + body + "}",
         "expected value", "invalid type: integer `1`, expected string or map"},
        {R"({"id":"i","name":"n","name":"o","ioName":"m","commType":"Udp",)" + body + "}", "duplicate field `name`", "ok"},
        {head + body + R"(,"settings":{"a":1,"a":2}})", "ok", ""},
        {head + R"("pollPeriodMs":1,"variables":[{"name":"v","typeName":"Int16","sizeInBits":4294967296}]})",
         "invalid value: integer `4294967296`, expected u32", ""},
        {head + R"("pollPeriodMs":1,"variables":[{"name":"v","typeName":"Int16"}]})", "missing field `sizeInBits`", ""},
        {head + R"("pollPeriodMs":1,"variables":[{"name":"v","typeName":"T","sizeInBits":1,"customData":{"a":5}}]})",
         "invalid type: integer `5`, expected a string", ""},
        {head + R"("pollPeriodMs":1,"variables":[{"name":"v","typeName":"T","sizeInBits":1,"customData":{"a":"5"}}]})",
         "ok", ""},
        {head + body + R"(,"stModel":{"units":[{"id":"u","name":"MAIN"}]}})", "missing field `kind`", ""},
        {head + body + R"(,"signalGen":{"channels":[{"output":"float"}]}})",
         "invalid type: string \"float\", expected internally tagged enum Output", ""},
        {R"("text")", "invalid type: string \"text\", expected struct Connection", ""},
        {head + body, "EOF while parsing an object", "-"},
        {head + body + "} x", "trailing characters", "-"},
        {head + body + R"(,"settings":{"a":)" + std::string(127, '[') + std::string(127, ']') + "}}",
         "recursion limit exceeded", "-"},
    };
    for (const auto& c : cases) {
        // Runs one text down both roads, so each case checks two messages.
        auto o = read_both<Connection>(c.text);
        EXPECT_EQ(o.text, c.message) << c.text;
        EXPECT_EQ(o.value, c.value.empty() ? c.message : c.value) << c.text;
    }
}

// A file cut short anywhere (a failed copy, a full disk) is refused with a message, never read
// in part.
TEST(ConnectionRecordTest, EveryTruncatedFileIsRefused) {
    const std::string whole = kFullFile;
    // Starts with empty input and ends with only the last brace missing. Every prefix lacks that
    // brace, so none of them is a complete document.
    for (std::size_t n = 0; n < whole.size(); ++n) {
        auto cut = bytes_of(whole).first(n);
        auto c = Connection::from_json_slice(cut);
        // Stops at the first length that is accepted and prints it; going on would call error() on
        // a good result.
        ASSERT_FALSE(c) << n;
        // The position shows that the refusal came from reading the text.
        EXPECT_NE(c.error().find(" at line "), std::string::npos) << c.error();
        ASSERT_FALSE(PollPackage::from_json_slice(cut)) << n;
    }
}

TEST(ConnectionRecordTest, PackageIsAConnectionWithoutIdentity) {
    const std::string package =
        R"({"name":"n","ioName":"m","commType":"Serial","pollPeriodMs":5,"variables":[],"stModel":{}})";
    // A missing member is noticed only when the object closes: the text is 90 characters long, and
    // column 90 is its final brace.
    EXPECT_EQ(Connection::from_json_text(package).error(), "missing field `id` at line 1 column 90");
    auto p = PollPackage::from_json_text(package);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->comm_type, CommType::Serial);
    ASSERT_TRUE(p->st_model);
    // The package gave an empty model, so "MAIN" is the default entry.
    EXPECT_EQ(p->st_model->entry, "MAIN");

    // A full file reads as both; its identity and time stamps are skipped by the package.
    auto full = PollPackage::from_json_slice(bytes_of(kFullFile));
    ASSERT_TRUE(full) << full.error();
    auto c = Connection::from_json_text(kFullFile);
    // The members both records have must come out equal, whichever of the two reads the file.
    EXPECT_EQ(full->name, c->name);
    EXPECT_EQ(full->settings, c->settings);
    EXPECT_EQ(full->signal_gen, c->signal_gen);
    EXPECT_EQ(full->st_model, c->st_model);

    // Leaving out identity does not loosen the rest: the poll period is still required. Column 57
    // is again the closing brace.
    EXPECT_EQ(PollPackage::from_json_text(R"({"name":"n","ioName":"m","commType":"Udp","variables":[]})").error(),
              "missing field `pollPeriodMs` at line 1 column 57");
}

TEST(ConnectionRecordTest, PollConfigHasAnOptionalIdAndNoName) {
    // Just the four members this test treats as required. Each variation below works on a copy, so
    // the changes do not add up.
    json base = {{"ioName", "modbus"}, {"commType", "TcpClient"}, {"pollPeriodMs", 100}, {"variables", json::array()}};
    auto absent = PollConfig::from_json_value(base);
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_FALSE(absent->id);
    EXPECT_EQ(absent->connection, json::object());

    json with_null = base;
    // A null id must read the same as one left out.
    with_null["id"] = nullptr;
    // This record has no name, so the key is skipped like an unknown one and is not an error.
    with_null["name"] = "skipped";
    auto null = PollConfig::from_json_value(with_null);
    ASSERT_TRUE(null) << null.error();
    EXPECT_FALSE(null->id);

    json with_id = base;
    with_id["id"] = "c-1";
    with_id["signalGen"] = json::object();
    EXPECT_EQ(PollConfig::from_json_value(with_id)->id, "c-1");
    // An empty object gives a program made of defaults, which is not the same as having no
    // program.
    EXPECT_EQ(PollConfig::from_json_value(with_id)->signal_gen, SignalProgram{});

    json without_variables = base;
    without_variables.erase("variables");
    // The value road has no text to point into, so the message carries no line or column.
    EXPECT_EQ(PollConfig::from_json_value(without_variables).error(), "missing field `variables`");
    json numeric_id = base;
    numeric_id["id"] = 7;
    // A number is refused, not turned into the text "7".
    EXPECT_EQ(PollConfig::from_json_value(numeric_id).error(), "invalid type: integer `7`, expected a string");
}

TEST(ConnectionRecordTest, TransportNamesAreExact) {
    // Relies on the codes running from 0 to kCommTypeCount - 1 without a gap, since each one is
    // cast straight to the enum.
    for (std::uint8_t code = 0; code < kCommTypeCount; ++code) {
        auto t = static_cast<CommType>(code);
        EXPECT_EQ(comm_type_from_text(comm_type_name(t)), t);
    }
    // The loop proves only that the two functions undo each other; a misspelt name would pass it.
    // These literals pin the spelling used in files.
    EXPECT_EQ(comm_type_from_text("TcpClient"), CommType::TcpClient);
    EXPECT_EQ(comm_type_from_text("Ssh"), CommType::Ssh);
    auto lower = comm_type_from_text("ssh");
    ASSERT_FALSE(lower);
    // Only the start is compared, so names added at the end of the list do not break this check.
    EXPECT_TRUE(lower.error().starts_with("unknown variant `ssh`, expected one of `None`, `TcpClient`,")) << lower.error();
    // Empty text is an error; it does not fall back to `None`.
    EXPECT_FALSE(comm_type_from_text(""));
}

}  // namespace
}  // namespace wb::host
