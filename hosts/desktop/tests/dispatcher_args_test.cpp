// The dispatcher's routing and argument decoding, command by command, through dispatch alone.

#include "dispatcher_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/desktop/commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace wb::desktop {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::DesktopFixture;

// Every command of the table with the key it decodes first (empty: no JSON argument).
struct TableRow {
    // The views point at string literals, so a row owns nothing and can be copied or kept for the
    // whole run.
    std::string_view name;
    // The key that must be reported when no usable argument is sent, even if the command takes
    // more: connection_memory_write also reads offset and bytes, but its row says areaIndex. Two
    // tests below build their whole expected message from this field, so the order in which a
    // command decodes its keys is pinned here.
    std::string_view first_key;
    // True when the command's entry must carry a sync handler, false when it must carry an async
    // one.
    bool sync;
};

// Written out by hand rather than derived from command_table(), so that the two can disagree.
// Adding, removing or renaming a command, or changing its mode or first key, needs the same change
// here.
const std::vector<TableRow>& expected_table() {
    static const std::vector<TableRow> rows{
        {"get_registry", "", true},
        {"connect", "config", false},
        {"connect_to_connection", "id", false},
        {"disconnect", "", false},
        {"set_signal_program", "connId", false},
        {"connection_status", "", false},
        {"connection_stats", "", false},
        {"connection_stats_reset", "", false},
        {"connection_poll_blocks", "", false},
        {"connection_values", "connId", false},
        {"connection_memory", "", false},
        {"connection_memory_search", "query", false},
        {"connection_memory_write", "areaIndex", false},
        {"write", "request", false},
        {"write_many", "requests", false},
        {"server_stats", "", true},
        {"server_set_replies_enabled", "enabled", true},
        {"server_request_log", "limit", true},
        {"capture_available", "", true},
        {"list_capture_devices", "", true},
        {"start_capture", "device", true},
        {"stop_capture", "", true},
        {"capture_status", "", true},
        {"list_connections", "", true},
        {"get_connection", "id", true},
        {"create_connection", "input", true},
        {"save_connection", "conn", true},
        {"delete_connection", "id", false},
        {"rename_connection", "id", true},
        {"parse_connection_preview", "json", true},
        {"import_connection_from_json", "json", true},
        {"runtime_get", "connId", true},
        {"runtime_set", "connId", true},
        {"mcp_get_config", "", true},
        {"snapshot_list", "connId", true},
        {"snapshot_get", "connId", true},
        {"snapshot_take", "connId", true},
        {"snapshot_delete", "connId", true},
        {"snapshot_rename", "connId", true},
        {"snapshot_diff", "connId", true},
        {"snapshot_export_json", "connId", true},
        {"snapshot_import_json", "connId", true},
        {"replay_list", "connId", true},
        {"replay_get", "connId", true},
        {"replay_delete", "connId", true},
        {"replay_rename", "connId", true},
        {"replay_export_json", "connId", true},
        {"replay_import_json", "connId", true},
        {"replay_save", "connId", true},
        {"replay_create_snapshot", "connId", true},
        {"replay_record_start", "name", false},
        {"replay_record_stop", "connId", false},
        {"replay_from_log", "connId", false},
        {"replay_import_json_file", "connId", false},
        {"replay_play", "connId", false},
        {"replay_stop", "", false},
        {"replay_pause", "", false},
        {"replay_resume", "", false},
        {"replay_seek", "index", false},
        {"replay_set_speed", "speed", false},
        {"replay_set_cycle", "cycle", false},
        {"replay_state", "", false},
        {"list_loaders", "ioSystem", true},
        {"list_all_loaders", "", true},
        {"loader_set_file", "loaderId", true},
        {"loader_set_files", "loaderId", true},
        {"loader_set_settings", "loaderId", true},
        {"loader_get_machines", "loaderId", false},
        {"loader_get_points", "loaderId", false},
        {"loader_get_variables", "loaderId", false},
        {"log_get_sources", "", false},
        {"log_add_file", "path", false},
        {"log_add_file_content", "name", false},
        {"log_table", "requests", false},
        {"log_scan_paths", "paths", false},
        {"log_query", "sourceId", false},
        {"log_value_at_time", "sourceId", false},
        {"log_variable_names", "sourceId", false},
        {"log_set_mark", "sourceId", false},
        {"log_get_ignored_variables", "sourceId", false},
        {"log_set_variable_ignored", "sourceId", false},
        {"log_remove_file", "id", false},
        {"log_export", "sourceId", false},
        {"log_dump", "", false},
        {"log_dump_to_file", "", false},
        {"log_sink_info", "", false},
        {"connection_memory_decode", "bytes", true},
        {"get_network_info", "", true},
        {"lan_share_get_config", "", true},
        {"lan_share_set_config", "config", false},
        {"lan_share_status", "", false},
        {"opc_ua_browse", "connection", false},
        {"rpc", "method", false},
        {"pick_connection_file", "", false},
        {"open_connection_from_file", "", false},
        {"save_connection_to_file", "id", false},
        {"pick_capture_file", "suggestedName", false},
        {"pick_pem_file", "", false},
        {"pick_import_file", "", false},
        {"pick_import_files", "", false},
        {"history_pick_files", "", false},
        {"mcp_status", "", false},
        {"mcp_set_config", "config", false},
        {"opc_da_browse", "connection", false},
        {"snapshot_import_json_file", "connId", false},
        {"snapshot_apply", "connId", false},
    };
    return rows;
}

// Checks the table in both directions: each expected row must be found by find_command with the
// right mode, and the set of real names must equal the set of expected ones.
TEST(DispatcherTable, HoldsExactlyTheCommandsOfThisBuildWithTheirModes) {
    std::set<std::string_view> names;
    for (const auto& e : command_table()) {
        // Exactly one handler must be set. With both null or both set, the two comparisons give
        // the same result and the check fails.
        EXPECT_TRUE((e.sync == nullptr) != (e.async == nullptr)) << e.name;
        names.insert(e.name);
    }
    std::set<std::string_view> expected;
    for (const auto& row : expected_table()) {
        expected.insert(row.name);
        const CommandEntry* e = find_command(row.name);
        // Fatal on purpose: the next line dereferences the entry, so a missing command has to end
        // the test here.
        ASSERT_NE(e, nullptr) << row.name;
        EXPECT_EQ(e->sync != nullptr, row.sync) << row.name;
    }
    // The loop above only finds rows that the program lacks. This comparison also catches the
    // reverse, a command in the program that has no row.
    EXPECT_EQ(names, expected);
}

// A bytes payload fails every JSON argument; commands without one run as usual.
TEST(DispatcherTable, BytesPayloadFailsTheFirstKeyOfEveryCommandThatHasOne) {
    // One fixture serves the whole table, so commands without a key run one after another on the
    // same host, and each sees whatever the earlier ones left behind.
    DesktopFixture f;
    for (const auto& row : expected_table()) {
        // Goes through call_body because call takes JSON, where the same vector would become the
        // array [1,2,3] instead of a bytes payload.
        auto a = f.call_body(std::string(row.name), std::vector<std::uint8_t>{1, 2, 3});
        // An empty optional means that dispatch knew no such name. Stopping here keeps the lines
        // below from reading an answer that does not exist.
        ASSERT_TRUE(a) << row.name;
        // AnswerBox counts each resolve and reject, so a command that had both rejected and
        // resolved by the time the answer was copied would show 2.
        EXPECT_EQ(a->count, 1) << row.name;
        if (row.first_key.empty()) {
            // Such a command may succeed or fail for reasons of its own. Only a complaint about
            // arguments is ruled out, and rfind with position 0 looks for that text at the very
            // start of the message.
            EXPECT_TRUE(a->ok || a->text.rfind("invalid args", 0) == std::string::npos) << row.name << ": " << a->text;
        } else {
            // The whole text is compared, with key and command each appearing twice. For connect
            // it begins "invalid args `config` for command `connect`: command connect expected a
            // value for key config".
            EXPECT_EQ(a->text, fmt::format("invalid args `{}` for command `{}`: command {} expected a value for key {} "
                                           "but the IPC call used a bytes payload",
                                           row.first_key, row.name, row.name, row.first_key));
        }
    }
}

TEST(DispatcherTable, EmptyArgumentsFailTheFirstKeyWithTheMissingKeyReason) {
    DesktopFixture f;
    for (const auto& row : expected_table()) {
        // Without a key there is nothing to miss, and the call would simply run the command.
        if (row.first_key.empty()) continue;
        // Its only argument, the recording's name, may be left out.
        if (row.name == std::string_view("replay_record_start")) continue;
        // An empty object is a JSON body that lacks the key, so the reason differs from the one
        // for a bytes payload even though the wrapper around it is the same.
        auto a = f.call(std::string(row.name), json::object());
        ASSERT_TRUE(a) << row.name;
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->text, fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                                       row.first_key, row.name, row.name, row.first_key));
    }
}

TEST(DispatcherTable, NamesMatchByteForByte) {
    DesktopFixture f;
    // Near misses of a real name: other case, a trailing or leading space, one letter short, then
    // a foreign name and the empty one. None may be trimmed, folded or completed into a match.
    for (std::string name : {"Get_registry", "get_registry ", " get_registry", "get_registr", "plugin:event|listen", ""}) {
        EXPECT_FALSE(f.call(name)) << name;
    }
    // The control: the exact name is answered by the same fixture, so the refusals above are due
    // to the names alone.
    EXPECT_TRUE(f.call("get_registry"));
}

TEST(DispatcherTable, MissingManagedStateIsNamedByItsParameterKey) {
    // With false the fixture builds the dispatcher over an empty ManagedState and creates no host,
    // so its destructor also skips the closing disconnect.
    DesktopFixture f(false);
    // Two async commands (connection_status, disconnect) and two sync ones (server_stats,
    // capture_status), so both modes must report missing state with the same text.
    for (std::string name : {"connection_status", "server_stats", "disconnect", "capture_status"}) {
        auto a = f.call(name);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->text, fmt::format("state not managed for field `state` on command `{}`. You must call "
                                       "`.manage()` before using this command",
                                       name));
    }
    // The JSON arguments come first: their failure wins.
    auto a = f.call("connection_memory_search");
    // This call lacks both its query key and the managed state. Only one failure can be reported,
    // which makes the order of the two checks visible.
    EXPECT_EQ(a->text, "invalid args `query` for command `connection_memory_search`: command "
                       "connection_memory_search missing required key query");
    // A command without managed state works without any.
    EXPECT_TRUE(f.call("get_registry")->ok);
}

// Reader failures: the wrapper names the key and the command, the reason is the reader's.
struct BadArgs {
    std::string command;
    json args;
    // The key the message must blame, which need not be one that was sent: the first
    // connection_memory_write case passes only areaIndex and is refused for offset.
    std::string key;
    std::string reason;  // empty: any reader message
};

TEST(DispatcherArgs, ReaderFailuresAreWrappedWithKeyAndCommand) {
    DesktopFixture f;
    // Each case is valid up to the key it blames, because decoding stops at the first failure.
    // Some sit right at a limit: 256 is one more than a byte holds, and the connect array has ten
    // values where the next test shows nine being accepted. In the write_many case with three
    // requests only the last lacks its value, yet the whole batch must be refused.
    const std::vector<BadArgs> cases{
        {"server_request_log", {{"limit", -1}}, "limit", ""},
        {"server_request_log", {{"limit", "10"}}, "limit", ""},
        {"server_request_log", {{"limit", 2.5}}, "limit", ""},
        {"server_request_log", {{"limit", nullptr}}, "limit", ""},
        {"server_set_replies_enabled", {{"enabled", "yes"}}, "enabled", ""},
        {"connection_memory_search", {{"query", 5}}, "query", ""},
        {"connection_memory_write", {{"areaIndex", 0}}, "offset", "command connection_memory_write missing required key offset"},
        {"connection_memory_write", {{"areaIndex", -1}, {"offset", 0}, {"bytes", json::array()}}, "areaIndex", ""},
        {"connection_memory_write", {{"areaIndex", 0}, {"offset", 1.5}, {"bytes", json::array()}}, "offset", ""},
        {"connection_memory_write", {{"areaIndex", 0}, {"offset", 0}, {"bytes", {1, 256}}}, "bytes", ""},
        {"connection_memory_write", {{"areaIndex", 0}, {"offset", 0}, {"bytes", {-1}}}, "bytes", ""},
        {"connection_memory_write", {{"areaIndex", 0}, {"offset", 0}, {"bytes", "AQI="}}, "bytes", ""},
        {"write", {{"request", {{"name", "a"}}}}, "request", "missing field `value`"},
        {"write_many", {{"requests", {{"name", "a"}, {"value", 1}}}}, "requests", ""},
        {"write_many",
         {{"requests", json::array({{{"name", "a"}, {"value", 1}}, {{"name", "b"}, {"value", 2}}, {{"name", "c"}}})}},
         "requests",
         "missing field `value`"},
        {"connect", {{"config", {{"ioName", "Modbus"}, {"commType", "TcpClient"}, {"variables", json::array()}}}},
         "config",
         "missing field `pollPeriodMs`"},
        {"connect",
         {{"config",
           {{"ioName", "Modbus"}, {"commType", "TcpClient"}, {"pollPeriodMs", 100}, {"variables", json::array()},
            {"connection", nullptr}}}},
         "config",
         ""},
        {"connect",
         {{"config", {{"ioName", "Modbus"}, {"commType", "Tcp"}, {"pollPeriodMs", 100}, {"variables", json::array()}}}},
         "config",
         ""},
        {"connect", {{"config", json::array({nullptr, "Modbus", "TcpClient", json::object(), 100, json::object(),
                                             json::array(), nullptr, nullptr, 1})}},
         "config",
         ""},
        {"set_signal_program", {{"program", json::object()}}, "connId", ""},
        {"set_signal_program", {{"connId", "c"}, {"program", nullptr}}, "program", ""},
        {"connect_to_connection", {{"id", 7}}, "id", ""},
    };
    for (const auto& c : cases) {
        auto a = f.call(c.command, c.args);
        ASSERT_TRUE(a) << c.command;
        EXPECT_FALSE(a->ok) << c.command << " " << c.args.dump();
        const std::string prefix = fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command);
        EXPECT_EQ(a->text.substr(0, prefix.size()), prefix) << a->text;
        // Where a case gives no reason, the reader must still have said something after the
        // prefix.
        EXPECT_GT(a->text.size(), prefix.size()) << a->text;
        if (!c.reason.empty()) {
            // Compares what follows the wrapper. For the write case the prefix ends after
            // "`write`: " and exactly "missing field `value`" must remain.
            EXPECT_EQ(a->text.substr(prefix.size()), c.reason) << a->text;
        }
    }
    // Nothing of the refused writes reached the queue.
    EXPECT_TRUE(host::HostProbe::pending_writes(*f.host).value.empty());
    // Memory writes wait in a queue of their own, so the connection_memory_write cases need this
    // second check; the one above covers write and write_many, including the two good requests of
    // the refused batch.
    EXPECT_TRUE(host::HostProbe::pending_memory_writes(*f.host).value.empty());
}

TEST(DispatcherArgs, AcceptedFormsAndIgnoredKeys) {
    DesktopFixture f;
    // limit 0 is accepted; extra keys are ignored.
    EXPECT_EQ(f.ok("server_request_log", {{"limit", 0}, {"other", true}}), json::parse(R"({"columns":[],"rows":[]})"));
    EXPECT_EQ(f.ok("server_request_log", {{"limit", 10}}), json::parse(R"({"columns":[],"rows":[]})"));
    // Nothing is connected in this test, and the result is JSON null. The helper ok also returns
    // null for a refused call, but it records a test failure first, so a refusal cannot pass as
    // this result.
    EXPECT_EQ(f.ok("server_stats"), nullptr);
    EXPECT_EQ(f.ok("server_set_replies_enabled", {{"enabled", false}}), nullptr);
    // A PollConfig as an array of its nine values decodes like the object.
    auto a = f.call("connect", {{"config", json::array({"c1", "Modbus", "Ssh", json::object(), 100, json::object(),
                                                        json::array(), nullptr, nullptr})}});
    // The call is still rejected, but by the transport check and not as "invalid args". Ssh is the
    // third array element, so seeing it in the message shows that the array was decoded by
    // position.
    EXPECT_EQ(a->text, "transport Ssh is not available yet on this host");
    // write with null, array and object values is queued as given.
    for (json v : {json(nullptr), json::array({1, 2}), json{{"k", 1}}}) {
        // A value that is present but null is accepted, unlike the missing one refused in the test
        // above. The extra key shows that unknown keys are also ignored inside the request object,
        // not just beside it.
        EXPECT_EQ(f.ok("write", {{"request", {{"name", "x"}, {"value", v}, {"extra", 1}}}}), nullptr);
    }
    // An empty batch is valid and answers null like a single write.
    EXPECT_EQ(f.ok("write_many", {{"requests", json::array()}}), nullptr);
}

}  // namespace
}  // namespace wb::desktop
