// The store commands through the dispatcher: connections, runtime values, snapshots, recordings,
// memory decoding, network information and rpc.

#include "dispatcher_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace wb::desktop {
namespace {

using nlohmann::json;
using testing::DesktopFixture;
using testing::wait_for;

// A null transport is left out of the request instead of being sent as null, so the I/O system's
// own default applies. Firmata, for example, comes back with Serial.
json created(DesktopFixture& f, std::string name, std::string io, json comm = nullptr) {
    json input{{"name", std::move(name)}, {"ioName", std::move(io)}};
    if (!comm.is_null()) input["commType"] = comm;
    return f.ok("create_connection", {{"input", input}});
}

TEST(ConnectionCommands, CreateReadRenameSaveDelete) {
    DesktopFixture f;
    const json firmata = created(f, "Board", "Firmata");
    EXPECT_EQ(firmata["commType"], "Serial");
    EXPECT_EQ(firmata["pollPeriodMs"], 500);
    const std::string id = firmata["id"];
    EXPECT_EQ(f.call("create_connection", {{"input", {{"name", "x"}, {"ioName", "Nope"}}}})->text,
              "unknown I/O system: Nope");
    // The input may also be an array, read by position as name, I/O system and transport. That the
    // complaint is about Bluetooth shows the first two were accepted.
    EXPECT_EQ(f.call("create_connection", {{"input", json::array({"x", "Modbus", "Bluetooth"})}})->text,
              "unknown transport: Bluetooth");

    EXPECT_EQ(f.ok("get_connection", {{"id", id}}), firmata);
    EXPECT_EQ(f.call("get_connection", {{"id", "missing"}})->text, "connection missing not found");

    // The answer to a rename is a short row, so a caller that needs the variables has to read the
    // record again.
    const json row = f.ok("rename_connection", {{"id", id}, {"name", "Bench board"}});
    EXPECT_EQ(row["name"], "Bench board");
    EXPECT_EQ(row["ioName"], "Firmata");
    EXPECT_FALSE(row.contains("variables"));  // the summary, not the record
    auto a = f.call("rename_connection", {{"id", id}});
    EXPECT_EQ(a->text, "invalid args `name` for command `rename_connection`: command rename_connection missing "
                       "required key name");
    // A blank name is refused, and the blanks around a name are not kept.
    EXPECT_EQ(f.call("rename_connection", {{"id", id}, {"name", " \t "}})->text, "a connection name cannot be blank");
    EXPECT_EQ(f.ok("rename_connection", {{"id", id}, {"name", "  Bench board "}})["name"], "Bench board");

    // A save takes the whole record, so the test edits a copy read back after the renames. The I/O
    // type is fixed at creation and has to be put back before the next save can pass.
    json changed = f.ok("get_connection", {{"id", id}});
    changed["ioName"] = "Modbus";
    EXPECT_EQ(f.call("save_connection", {{"conn", changed}})->text,
              "cannot change I/O type after creation (was Firmata, attempted Modbus)");
    changed["ioName"] = "Firmata";
    changed["pollPeriodMs"] = 250;
    EXPECT_EQ(f.ok("save_connection", {{"conn", changed}}), nullptr);
    EXPECT_EQ(f.ok("get_connection", {{"id", id}})["pollPeriodMs"], 250);

    EXPECT_EQ(f.ok("list_connections").size(), 1u);
    // Unknown arguments are ignored, and deleting an id that is already gone succeeds as well, so
    // a repeated delete does no harm.
    EXPECT_EQ(f.ok("delete_connection", {{"id", id}, {"extra", 1}}), nullptr);
    EXPECT_EQ(f.ok("delete_connection", {{"id", id}}), nullptr);
    EXPECT_TRUE(f.ok("list_connections").empty());
}

// The page is not the only way in: save_connection itself refuses what a connect would refuse,
// in the connect's words, and keeps the stored record as it was.
// No session outlives its connection: deleting the one whose session runs stops that session, by
// the command and by the router (through rpc) alike; deleting another leaves the session running.
TEST(ConnectionCommands, DeletingTheRunningConnectionStopsItsSession) {
    DesktopFixture f;
    // Virtual with transport None can be connected without a device or a peer.
    const auto stored = [&](std::string name) {
        return f.ok("create_connection", {{"input", {{"name", std::move(name)}, {"ioName", "Virtual"}, {"commType", "None"}}}})["id"]
            .get<std::string>();
    };
    // Both parts are needed: the state alone would not show that the connection id has been given
    // up too.
    const auto stopped = [&] {
        const json s = f.ok("connection_status");
        return s["state"] == "Disconnected" && s["connectionId"].is_null();
    };
    // Each pass deletes both of its connections, so the second starts from an empty list and the
    // emptiness check at the end holds for it as well.
    for (const std::string road : {"command", "router"}) {
        // The two roads differ only in how the delete arrives. Over rpc it is sent with the
        // operator role, which lets it through to the router.
        const auto remove = [&](const std::string& id) {
            if (road == "command") return f.ok("delete_connection", {{"id", id}});
            return f.ok("rpc", {{"method", "delete_connection"}, {"params", {{"id", id}}}, {"role", "operator"}});
        };
        const std::string running = stored(road + " running");
        const std::string other = stored(road + " other");
        EXPECT_EQ(f.ok("connect_to_connection", {{"id", running}})["connectionId"], running);
        // The idle connection goes first, while the other still runs; in the reverse order there
        // would be no session left to prove untouched.
        EXPECT_EQ(remove(other), nullptr);
        EXPECT_EQ(f.ok("connection_status")["connectionId"], running) << road;

        // Earlier steps in the pass may have published an active connection. Clearing the recorder
        // makes sure that what is found below comes from the delete.
        f.events->clear();
        EXPECT_EQ(remove(running), nullptr);
        // Both roads answer once the session has stopped.
        EXPECT_TRUE(stopped()) << road << ": " << f.ok("connection_status");
        // The status is checked at once, but the event is waited for, so the test does not depend
        // on it being recorded by the time the answer returns.
        EXPECT_TRUE(wait_for([&] { return !f.events->payloads_of("active-connection").empty(); }));
        EXPECT_EQ(f.events->payloads_of("active-connection").back(), "null") << road;
        EXPECT_TRUE(f.ok("list_connections").empty()) << road;
    }
}

TEST(ConnectionCommands, SaveRefusesAPortOrATypeAConnectWouldRefuse) {
    DesktopFixture f;
    const json stored = created(f, "Line 1", "Modbus", "TcpClient");
    const std::string id = stored["id"];
    const json server = created(f, "Sim", "Modbus", "TcpServer");
    // Int17 is the only thing wrong with this variable. The accepted save at the end uses a copy
    // with just the type name replaced, which ties the refusal to the type.
    const json variable{{"name", "R0"}, {"typeName", "Int17"}, {"sizeInBits", 16}, {"write", true}, {"comment", ""},
                        {"parameters", {{"ModbusArea", "HoldingRegister"}, {"ModbusAddress", "0"}}}, {"customData", json::object()}};
    // The change is applied to a copy of the base record, so the base itself remains the expected
    // content of the store after the refusal.
    struct Case {
        const json* base;
        std::function<void(json&)> change;
        std::string error;
    };
    // A port given as the text "502" is answered like a missing one, since only a number counts.
    // 70000 is a number but lies above 65535, the highest port, and gets a text of its own. The
    // server case shows that listening needs a port as much as connecting does.
    const std::vector<Case> cases{
        {&stored, [](json& c) { c["connection"].erase("port"); }, "missing or invalid setting: 'port' is required"},
        {&stored, [](json& c) { c["connection"]["port"] = "502"; }, "missing or invalid setting: 'port' is required"},
        {&stored, [](json& c) { c["connection"]["port"] = 70000; }, "missing or invalid setting: 'port' out of range: 70000"},
        {&server, [](json& c) { c["connection"].erase("port"); }, "missing or invalid setting: 'port' is required"},
        {&stored, [&](json& c) { c["variables"] = json::array({variable}); }, "variable R0: unknown type 'Int17'"},
    };
    for (const Case& k : cases) {
        json changed = *k.base;
        k.change(changed);
        EXPECT_EQ(f.call("save_connection", {{"conn", changed}})->text, k.error) << changed.dump();
        // The whole record is compared, so a save that stored some fields before refusing would be
        // caught.
        EXPECT_EQ(f.ok("get_connection", {{"id", changed["id"]}}), *k.base);
    }
    // Both kinds of mistake are now put right in one save, which shows that a changed port and an
    // added variable are accepted as such.
    json good = stored;
    json typed = variable;
    typed["typeName"] = "Int16 BigEndian";
    good["variables"] = json::array({typed});
    good["connection"]["port"] = 1502;
    EXPECT_EQ(f.ok("save_connection", {{"conn", good}}), nullptr);
    EXPECT_EQ(f.ok("get_connection", {{"id", id}})["connection"]["port"], 1502);
}

// Each driver declares its protocol's port per transport; a new connection starts on it, and the
// registry tells the page the same, with the TLS port and the settings a broker reads.
TEST(ConnectionCommands, NewConnectionsStartOnTheirProtocolsPort) {
    DesktopFixture f;
    struct Case {
        std::string io;
        std::string comm;
        json where;  // the port, or the WebSocket endpoint
    };
    const std::vector<Case> cases{
        {"MQTT", "TcpClient", 1883},     {"MQTT", "TcpServer", 1883},         {"MQTT", "WsServer", 1883},
        {"MQTT", "WebSocket", "ws://127.0.0.1:1883"},                           {"Modbus", "TcpClient", 502},
        {"Modbus", "Udp", 502},          {"Modbus", "WebSocket", "ws://127.0.0.1:502"},
        {"Siemens S7", "TcpServer", 102}, {"Siemens S7 Plus", "TcpClient", 102}, {"ADS", "TcpClient", 48898},
        {"CLX", "TcpClient", 44818},     {"CLX", "TcpServer", 44818},          {"ABx", "TcpServer", 2222},
        {"OPC UA", "TcpClient", 4840},   {"OPC UA", "WebSocket", "ws://127.0.0.1:4840"},
        {"ORB", "TcpClient", 808},       {"OPC DA", "TcpClient", 135},
    };
    for (const Case& c : cases) {
        const json record = created(f, c.io + " " + c.comm, c.io, c.comm);
        const json& conn = record["connection"];
        EXPECT_EQ(c.where.is_string() ? conn["endpoint"] : conn["port"], c.where) << c.io << " over " << c.comm;
    }
    // The broker simulator stores only the settings it reads; a client stores them all.
    auto keys = [](const json& o) {
        // A JSON object iterates in the order of its keys, so the expected lists below are
        // alphabetical whatever order the settings were declared in.
        std::vector<std::string> out;
        for (const auto& [k, v] : o.items()) out.push_back(k);
        return out;
    };
    EXPECT_EQ(keys(created(f, "b1", "MQTT", "TcpServer")["settings"]),
              (std::vector<std::string>{"password", "payloadFormat", "tls", "username"}));
    // Over WebSocket the broker has no tls setting, so the stored settings depend on the transport
    // and not only on the protocol.
    EXPECT_EQ(keys(created(f, "b2", "MQTT", "WsServer")["settings"]),
              (std::vector<std::string>{"password", "payloadFormat", "username"}));
    EXPECT_TRUE(created(f, "c1", "MQTT", "TcpClient")["settings"].contains("clientId"));

    const json registry = f.ok("get_registry");
    // Searches the registry by name and transport and returns a copy of the entry, or null if
    // there is none. A null result has no port or setting to offer, so the expectations for a pair
    // that has gone missing fail.
    auto transport = [&](std::string_view io, std::string_view comm) {
        for (const json& s : registry["io_systems"]) {
            if (s["name"] != io) continue;
            for (const json& t : s["transports"]) {
                if (t["commType"] == comm) return t;
            }
        }
        return json();
    };
    const json client = transport("MQTT", "TcpClient");
    EXPECT_EQ(client["connection"]["port"], 1883);
    EXPECT_EQ(client["tlsPort"], 8883);
    EXPECT_EQ(client["tlsSetting"], "tls");
    // The field list is there only where the settings are narrowed. A client has no such list, and
    // its stored record above does contain clientId.
    EXPECT_FALSE(client.contains("settingsFields"));
    std::vector<std::string> broker;
    for (const json& field : transport("MQTT", "TcpServer")["settingsFields"]) broker.push_back(field["name"]);
    // This list comes from an array and keeps its own order, with username first, unlike the
    // sorted keys of the stored settings above.
    EXPECT_EQ(broker, (std::vector<std::string>{"username", "password", "payloadFormat", "tls"}));
    EXPECT_EQ(transport("ADS", "TcpClient")["tlsPort"], 8016);
    // The setting that switches TLS on goes by a different name in each driver, so the page has to
    // take it from the registry and cannot count on "tls".
    EXPECT_EQ(transport("ADS", "TcpClient")["tlsSetting"], "secureAds");
    // A transport without TLS leaves the key out altogether; it is not sent as null or 0.
    EXPECT_FALSE(transport("Modbus", "TcpClient").contains("tlsPort"));
}

TEST(ConnectionCommands, ConnectionTextsAsPreviewAndImport) {
    DesktopFixture f;
    const json stored = created(f, "Line 1", "Modbus", "TcpClient");
    // The text is simply the stored record as JSON, id included. That makes it possible to check
    // below that the id is replaced.
    const std::string text = f.ok("get_connection", {{"id", stored["id"]}}).dump();

    // An empty object and an array are valid JSON, yet they get the same answer as text that does
    // not parse. The caller learns only that the file is no connection.
    for (std::string bad : {"", "{}", "[1,2]", "not json"}) {
        EXPECT_EQ(f.call("parse_connection_preview", {{"json", bad}})->text,
                  "File is not a valid WireBench connection or package")
            << bad;
    }
    const json p1 = f.ok("parse_connection_preview", {{"json", text}});
    const json p2 = f.ok("parse_connection_preview", {{"json", text}});
    // A preview makes up a new id each time, even for the same text, so an id taken from a preview
    // identifies nothing in the store.
    EXPECT_NE(p1["id"], stored["id"]);
    EXPECT_NE(p1["id"], p2["id"]);
    EXPECT_EQ(f.ok("list_connections").size(), 1u);  // a preview stores nothing

    // A missing name and a null name are different requests, and the flag keeps them apart,
    // because a null in the table could stand for either.
    struct Case {
        json name;  // absent when discarded
        bool present;
        std::string stored_name;
    };
    // A missing, null or blank name falls back to the one in the text. Other names are trimmed,
    // and not only of ASCII blanks: the no-break space U+00A0 and the ideographic space U+3000
    // around Pump go as well.
    const std::vector<Case> cases{
        {nullptr, false, "Line 1"},
        {nullptr, true, "Line 1"},
        {"   ", true, "Line 1"},
        {" Line 2 ", true, "Line 2"},
        {"\u00a0Pump\u3000", true, "Pump"},
    };
    for (const auto& c : cases) {
        json args{{"json", text}};
        if (c.present) args["name"] = c.name;
        const json imported = f.ok("import_connection_from_json", args);
        EXPECT_EQ(imported["name"], c.stored_name) << args.dump();
        // A new id is what lets the same text be imported again and again without overwriting the
        // original.
        EXPECT_NE(imported["id"], stored["id"]);
        EXPECT_EQ(f.ok("get_connection", {{"id", imported["id"]}}), imported);
    }
    // A package (no id, no time stamps) imports too.
    json package = json::parse(text);
    package.erase("id");
    package.erase("createdAt");
    package.erase("updatedAt");
    EXPECT_EQ(f.ok("import_connection_from_json", {{"json", package.dump()}})["name"], "Line 1");
    // One created, five imported by the cases and one package make 7. The previews and the four
    // refused texts have added nothing.
    EXPECT_EQ(f.ok("list_connections").size(), 7u);
}

TEST(SettingsCommands, RuntimeValuesRoundTripAndServerSettingsAreRefused) {
    DesktopFixture f;
    // A key that was never set answers null and is no error, so a reader cannot tell it from a key
    // set to null, as the steps below show.
    EXPECT_EQ(f.ok("runtime_get", {{"connId", "c1"}, {"key", "layout"}}), nullptr);
    EXPECT_EQ(f.ok("runtime_set", {{"connId", "c1"}, {"key", "layout"}, {"value", {{"w", 3}}}}), nullptr);
    EXPECT_EQ(f.ok("runtime_get", {{"connId", "c1"}, {"key", "layout"}}), json({{"w", 3}}));
    EXPECT_EQ(f.ok("runtime_set", {{"connId", "c1"}, {"key", "layout"}, {"value", nullptr}}), nullptr);
    EXPECT_EQ(f.ok("runtime_get", {{"connId", "c1"}, {"key", "layout"}}), nullptr);
    // Null is a value that may be stored, but leaving the value out is an error. The two must not
    // be mixed up, or a forgotten argument would wipe a setting.
    EXPECT_EQ(f.call("runtime_set", {{"connId", "c1"}, {"key", "layout"}})->text,
              "invalid args `value` for command `runtime_set`: command runtime_set missing required key value");
    // The application's scope is open to ordinary keys. "share" passes although "share_lan" is
    // refused below, so the whole key is compared and not its beginning.
    EXPECT_EQ(f.ok("runtime_set", {{"connId", "__app__"}, {"key", "share"}, {"value", true}}), nullptr);
    for (std::string key : {"mcp", "share_lan"}) {
        auto a = f.call("runtime_set", {{"connId", "__app__"}, {"key", key}, {"value", {{"enabled", true}}}});
        EXPECT_FALSE(a->ok);
        EXPECT_NE(a->text.find(key), std::string::npos) << a->text;
        // Reading a refused key still answers null, which shows that the refusal came before the
        // store was touched.
        EXPECT_EQ(f.ok("runtime_get", {{"connId", "__app__"}, {"key", key}}), nullptr);
    }
    // A scope that could leave the store's folder is refused and writes nothing.
    auto outside = f.call("runtime_set", {{"connId", "../x"}, {"key", "k"}, {"value", 1}});
    EXPECT_FALSE(outside->ok);
    EXPECT_EQ(outside->text, "scope \"../x\" cannot be used as a file name");
    EXPECT_FALSE(std::filesystem::exists(f.dir() / "x.json"));
}

// The MCP settings as the program reads them: the defaults until a readable record is stored.
TEST(SettingsCommands, McpConfigIsReadInItsDefaultedForm) {
    DesktopFixture f;
    const json defaults = {{"enabled", false}, {"port", 3900}, {"bindAll", false}};
    EXPECT_EQ(f.ok("mcp_get_config", json::object()), defaults);
    // The record is put straight into the store, because runtime_set refuses this key.
    ASSERT_TRUE(f.dispatcher->state().runtime->set("__app__", "mcp", {{"enabled", true}, {"port", 4000}}));
    // The stored record lacks bindAll. A missing field takes its default while the fields that are
    // present are kept.
    EXPECT_EQ(f.ok("mcp_get_config", json::object()), json({{"enabled", true}, {"port", 4000}, {"bindAll", false}}));
    // The port 3900.0 is a floating-point number and does not count as a port. One unreadable
    // field discards the whole record: enabled was stored as true, yet the answer is the defaults
    // with false.
    ASSERT_TRUE(f.dispatcher->state().runtime->set("__app__", "mcp", {{"enabled", true}, {"port", 3900.0}}));
    EXPECT_EQ(f.ok("mcp_get_config", json::object()), defaults);
}

TEST(SnapshotCommands, TakeListDiffExportImport) {
    DesktopFixture f;
    const json v1 = json::array({{{"key", "a"}, {"typeName", "Int16"}, {"value", 1}},
                                 {{"key", "b"}, {"typeName", "Bool"}, {"value", true}}});
    // Only the value of a changes between the two snapshots. The diff must therefore hold a single
    // row with 1 and 2, and leave out b, which is equal in both.
    json v2 = v1;
    v2[0]["value"] = 2;
    const json h1 = f.ok("snapshot_take", {{"connId", "c"}, {"values", v1}, {"name", "before"}});
    const json h2 = f.ok("snapshot_take", {{"connId", "c"}, {"values", v2}, {"name", "after"}});
    EXPECT_EQ(h1["valueCount"], 2);
    EXPECT_EQ(f.call("snapshot_take", {{"connId", "c"}, {"values", v1}})->text,
              "invalid args `name` for command `snapshot_take`: command snapshot_take missing required key name");
    const json list = f.ok("snapshot_list", {{"connId", "c"}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "after");  // newest first

    // Reading an unknown snapshot answers null, whereas the diff below treats an unknown id as an
    // error, since it cannot compare without both sides.
    EXPECT_EQ(f.ok("snapshot_get", {{"connId", "c"}, {"id", "nope"}}), nullptr);
    EXPECT_EQ(f.ok("snapshot_get", {{"connId", "c"}, {"id", h1["id"]}})["values"], v1);
    const json diff = f.ok("snapshot_diff", {{"connId", "c"}, {"idA", h1["id"]}, {"idB", h2["id"]}});
    EXPECT_EQ(diff, json::parse(R"([{"key":"a","typeName":"Int16","valA":1,"valB":2}])"));
    EXPECT_EQ(f.call("snapshot_diff", {{"connId", "c"}, {"idA", h1["id"]}, {"idB", "gone"}})->text,
              "snapshot gone not found");

    // Export: every snapshot without an id or with null, one with its id; a JSON string each.
    const json all = f.ok("snapshot_export_json", {{"connId", "c"}});
    ASSERT_TRUE(all.is_string());
    EXPECT_EQ(json::parse(all.get<std::string>()).size(), 2u);
    EXPECT_EQ(f.ok("snapshot_export_json", {{"connId", "c"}, {"id", nullptr}}), all);
    const json one = f.ok("snapshot_export_json", {{"connId", "c"}, {"id", h1["id"]}});
    EXPECT_EQ(json::parse(one.get<std::string>()).size(), 1u);
    // An unknown id is no error for the export; it gives the text of an empty array, which is
    // still valid input for an import.
    EXPECT_EQ(f.ok("snapshot_export_json", {{"connId", "c"}, {"id", "nope"}}), "[]");
    // Both snapshots are already in c, so none is added and the count is 0. The same text adds 2
    // under another connection, so duplicates are judged within one connection.
    EXPECT_EQ(f.ok("snapshot_import_json", {{"connId", "c"}, {"jsonStr", all}}), 0);
    EXPECT_EQ(f.ok("snapshot_import_json", {{"connId", "other"}, {"jsonStr", all}}), 2);
    EXPECT_EQ(f.call("snapshot_import_json", {{"connId", "c"}, {"jsonStr", "{"}})->text.rfind("invalid JSON: ", 0), 0u);

    // The name is stored without the blanks around it, and the snapshot keeps its second place in
    // the list: a rename does not make it newer.
    EXPECT_EQ(f.ok("snapshot_rename", {{"connId", "c"}, {"id", h1["id"]}, {"name", " first "}}), nullptr);
    EXPECT_EQ(f.ok("snapshot_list", {{"connId", "c"}})[1]["name"], "first");
    // Taking and renaming follow the same rule for names. The checks after the loop show that a
    // refused take adds no snapshot and a refused rename keeps the old name.
    for (const char* blank : {"", "  ", "\t"}) {
        EXPECT_EQ(f.call("snapshot_rename", {{"connId", "c"}, {"id", h1["id"]}, {"name", blank}})->text,
                  "a snapshot name cannot be blank");
        EXPECT_EQ(f.call("snapshot_take", {{"connId", "c"}, {"values", v1}, {"name", blank}})->text,
                  "a snapshot name cannot be blank");
    }
    EXPECT_EQ(f.ok("snapshot_list", {{"connId", "c"}}).size(), 2u);
    EXPECT_EQ(f.ok("snapshot_list", {{"connId", "c"}})[1]["name"], "first");
    EXPECT_EQ(f.ok("snapshot_delete", {{"connId", "c"}, {"id", h1["id"]}}), nullptr);
    EXPECT_EQ(f.ok("snapshot_list", {{"connId", "c"}}).size(), 1u);
}

TEST(SnapshotCommands, RecordingsSaveExportAndBecomeSnapshots) {
    DesktopFixture f;
    // A recording without items is accepted and has a duration of 0, although there is no first or
    // last time to subtract.
    const json empty = f.ok("replay_save", {{"connId", "c"}, {"name", "none"}, {"items", json::array()}});
    EXPECT_EQ(empty["itemCount"], 0);
    EXPECT_EQ(empty["durationMs"], 0);
    const json items = json::array({{{"tMs", 100}, {"key", "a"}, {"value", 1}},
                                    {{"tMs", 150}, {"key", "a"}, {"value", 2}}});
    const json h = f.ok("replay_save", {{"connId", "c"}, {"name", "run"}, {"items", items}});
    EXPECT_EQ(h["itemCount"], 2);
    EXPECT_EQ(f.ok("replay_list", {{"connId", "c"}}).size(), 2u);
    EXPECT_EQ(f.ok("replay_get", {{"connId", "c"}, {"id", h["id"]}})["items"], items);
    EXPECT_EQ(f.ok("replay_get", {{"connId", "c"}, {"id", "x"}}), nullptr);

    // The index is refused as an argument: the text names upToIndex and not the recording, which
    // does exist.
    const auto bad = f.call("replay_create_snapshot", {{"connId", "c"}, {"replayId", h["id"]}, {"upToIndex", -1}});
    EXPECT_EQ(bad->text.rfind("invalid args `upToIndex` for command `replay_create_snapshot`: ", 0), 0u) << bad->text;
    EXPECT_EQ(f.call("replay_create_snapshot", {{"connId", "c"}, {"replayId", "x"}, {"upToIndex", 0}})->text,
              "recording x not found");
    // The answer is null and does not carry the new snapshot's id, so a caller has to look for it
    // in the list.
    EXPECT_EQ(f.ok("replay_create_snapshot", {{"connId", "c"}, {"replayId", h["id"]}, {"upToIndex", 0}}), nullptr);
    const json snaps = f.ok("snapshot_list", {{"connId", "c"}});
    ASSERT_EQ(snaps.size(), 1u);

    const json exported = f.ok("replay_export_json", {{"connId", "c"}, {"id", h["id"]}});
    // Imports count as they do for snapshots: 0 where the recording is already present, 1 under a
    // connection that does not have it.
    EXPECT_EQ(f.ok("replay_import_json", {{"connId", "c"}, {"jsonStr", exported}}), 0);
    EXPECT_EQ(f.ok("replay_import_json", {{"connId", "d"}, {"jsonStr", exported}}), 1);
    EXPECT_EQ(f.ok("replay_rename", {{"connId", "c"}, {"id", h["id"]}, {"name", "renamed"}}), nullptr);
    EXPECT_EQ(f.ok("replay_delete", {{"connId", "c"}, {"id", h["id"]}}), nullptr);
    // Of the two recordings saved under c only the empty one is left; the import into c added
    // none.
    EXPECT_EQ(f.ok("replay_list", {{"connId", "c"}}).size(), 1u);
}

TEST(InfoCommands, MemoryDecodeAndNetworkInformation) {
    DesktopFixture f(false);
    // The bytes 1 and 0 read as 0x0001 = 1 with the low byte first, and as 0x0100 = 256 with the
    // high byte first. Two bytes are too few for an Int32, so that row is left out and not padded.
    const json rows = f.ok("connection_memory_decode", {{"bytes", {1, 0}}});
    // Looking up a missing name gives an empty string, so a row that is not there fails the
    // comparison and does not stop the test.
    std::map<std::string, std::string> by_name;
    for (const auto& r : rows) by_name[r["name"]] = r["value"];
    EXPECT_EQ(by_name["Int16 LittleEndian"], "1");
    EXPECT_EQ(by_name["Int16 BigEndian"], "256");
    EXPECT_FALSE(by_name.contains("Int32 BigEndian"));
    EXPECT_TRUE(f.ok("connection_memory_decode", {{"bytes", json::array()}}).is_array());
    // 256 does not fit in a byte. It is refused and not cut down to 0.
    EXPECT_FALSE(f.call("connection_memory_decode", {{"bytes", {256}}})->ok);

    const json info = f.ok("get_network_info");
    EXPECT_TRUE(info["hostname"].is_string());
    // Names and numbers of interfaces differ between machines, so the test asks only for one that
    // is marked as loopback.
    bool loopback = false;
    for (const auto& i : info["interfaces"]) loopback = loopback || i["isLoopback"] == true;
    EXPECT_TRUE(loopback) << info.dump();
}

TEST(RpcCommand, RoleRuleBeforeTheRouter) {
    DesktopFixture f;
    // The answer is copied out, so its text and value can be read after the call has ended.
    auto rpc = [&](std::string method, std::string role, json params = json::object()) {
        return *f.call("rpc", {{"method", method}, {"params", params}, {"role", role}});
    };
    // The operator role does not help here, and the viewer below gets the same wording and not the
    // one about operator access. The check for methods closed to shared sessions thus comes before
    // the one for the role.
    EXPECT_EQ(rpc("log_add_file", "operator").text, "'log_add_file' is not available over a shared session");
    EXPECT_EQ(rpc("pick_connection_file", "viewer").text,
              "'pick_connection_file' is not available over a shared session");
    EXPECT_EQ(rpc("write", "viewer").text, "'write' needs operator access; this session is view-only (role: Viewer)");
    // A viewer is refused before the router sees the method, so an unknown name is answered like a
    // forbidden one. An operator passes the role check and gets the router's own answer, that the
    // method is unknown.
    EXPECT_EQ(rpc("no_such", "viewer").text, "'no_such' needs operator access; this session is view-only (role: Viewer)");
    EXPECT_EQ(rpc("no_such", "operator").text, "unknown method: no_such");
    EXPECT_EQ(rpc("start_capture", "operator").text, "unknown method: start_capture");
    const auto status = rpc("connection_status", "viewer");
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_EQ(status.value()["state"], "Disconnected");
    // null parameters reach the router unchanged.
    EXPECT_EQ(rpc("get_connection", "operator", nullptr).text.rfind("bad argument 'id': ", 0), 0u);
    // Null parameters trouble only a method that needs an argument: get_connection fails for want
    // of its id, while list_connections has nothing to read from them.
    EXPECT_TRUE(rpc("list_connections", "operator", nullptr).ok);
    // The role has to be written in lower case. The refusals above print it as Viewer, but that
    // spelling is for display, and "Operator" is not accepted as input.
    const auto bad = *f.call("rpc", {{"method", "connection_status"}, {"params", nullptr}, {"role", "Operator"}});
    EXPECT_EQ(bad.text.rfind("invalid args `role` for command `rpc`: ", 0), 0u) << bad.text;
    // Leaving params out is refused although null is allowed, so a caller without parameters still
    // has to send the key.
    const auto no_params = *f.call("rpc", {{"method", "connection_status"}, {"role", "operator"}});
    EXPECT_EQ(no_params.text, "invalid args `params` for command `rpc`: command rpc missing required key params");
}

}  // namespace
}  // namespace wb::desktop
