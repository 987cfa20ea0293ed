// The router methods of snapshots, recordings and playback, the value log, the loaders and the
// MCP settings: their argument texts and what each answers.

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/host/replay/replay.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace wb::host {
namespace {

using namespace wb::host::testing;
using nlohmann::json;

// Sends calls through the RPC router to a real host and compares the JSON answers and the exact
// error texts. Each test creates its own Fixture, whose host has an empty registry and a store in
// a temporary directory, so no connection runs and nothing carries over between tests. Calls go
// through ok or error, which state the expected outcome and hand back the answer or the message;
// both rely on call to build the context and dispatch. The sink and the queue of pending writes
// show side effects that an answer alone would not reveal.
struct Fixture {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    wb::testing::TempDir dir;
    // Declared after the sink and the directory, so it is released before them and the directory
    // is still there while the host goes.
    HostPtr host;

    explicit Fixture(Executor ex) {
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = sink;
        // No loaders, I/O systems or connections are registered. The loader tests below depend on
        // this for their empty lists and "loader not found" answers.
        setup.registry = [] { return Registry{}; };
        setup.runtime_store = *RuntimeStore::open(dir.path());
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        host = Host::create(std::move(setup));
    }

    // The parameters as JSON text with "<" and ">" for the braces of objects, so that the calls
    // below read like the JSON they send without a brace next to an awaiting call.
    Task<RpcResult> call(std::string method, std::string params) {
        RpcContext ctx = RpcContext::for_host(host, nullptr, RpcCaller{});
        // The swap covers the whole text, string values included. One test relies on that: its
        // jsonStr of "<" reaches the router as "{". Text that must keep its angle brackets cannot
        // be sent this way.
        std::replace(params.begin(), params.end(), '<', '{');
        std::replace(params.begin(), params.end(), '>', '}');
        json value = json::parse(params);
        co_return co_await dispatch_rpc(std::move(ctx), std::move(method), std::move(value));
    }
    // Expects success. On a failure it records the error text and returns a placeholder string
    // instead of stopping, so the caller's comparison fails as well and the rest of the test still
    // runs.
    Task<json> ok(std::string method, std::string params) {
        const RpcResult r = co_await call(method, params);
        EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error());
        co_return r ? *r : json("(failed)");
    }
    // The counterpart of ok: it expects a refusal and returns its message. If the call succeeds
    // after all, the answer is printed and "(ok)" is returned, which matches none of the expected
    // messages.
    Task<std::string> error(std::string method, std::string params) {
        const RpcResult r = co_await call(method, params);
        EXPECT_FALSE(r.has_value()) << method << " answered " << (r ? r->dump() : "");
        co_return r ? std::string("(ok)") : r.error();
    }
    Task<std::vector<WriteRequest>> queued() {
        // The guard has to live until the return value has been copied, since the queue is shared
        // with the host. The caller gets a copy and holds no lock.
        auto g = co_await HostProbe::pending_writes(*host).mutex.lock();
        co_return HostProbe::pending_writes(*host).value;
    }
};

// A parameter: its key, a value that reads, and what the reader expects (for the null text).
struct Param {
    const char* key;
    // Only needs to be readable as the right type. It need not name anything that exists, because
    // in the test that uses it a later parameter is missing and the call is refused before
    // anything is looked up.
    json good;
    // The wording is compared literally, as the end of the error message, so it has to match the
    // reader's own name for the type.
    const char* expected;
};

// The order of params must be the order in which the router reads them, since the test expects the
// first missing one to be named.
struct MethodParams {
    const char* method;
    std::vector<Param> params;
};

// Lists required parameters only. Optional ones, such as the limit of log_table or the mark of
// log_set_mark, are absent because leaving them out is no error. A new method with required
// parameters belongs here too.
std::vector<MethodParams> every_method() {
    // The connection "c" is also the one whose stored data is checked at the end of the test, so
    // both have to change together.
    const Param conn{"connId", "c", "a string"};
    const Param id{"id", "x", "a string"};
    const Param name{"name", "n", "a string"};
    const Param source{"sourceId", 1, "u32"};
    const Param loader{"loaderId", "nope", "a string"};
    const json machine = {{"name", "m"}, {"hostname", "h"}};
    return {
        {"snapshot_list", {conn}},
        {"snapshot_get", {conn, id}},
        {"snapshot_take", {conn, {"values", json::array(), "a sequence"}, name}},
        {"snapshot_delete", {conn, id}},
        {"snapshot_rename", {conn, id, name}},
        {"snapshot_apply", {conn, id}},
        {"snapshot_diff", {conn, {"idA", "a", "a string"}, {"idB", "b", "a string"}}},
        {"snapshot_export_json", {conn}},
        {"snapshot_import_json", {conn, {"jsonStr", "[]", "a string"}}},
        {"replay_list", {conn}},
        {"replay_get", {conn, id}},
        {"replay_delete", {conn, id}},
        {"replay_rename", {conn, id, name}},
        {"replay_export_json", {conn}},
        {"replay_import_json", {conn, {"jsonStr", "[]", "a string"}}},
        {"replay_save", {conn, name, {"items", json::array(), "a sequence"}}},
        // The name is optional: the one given at the start, else a default name.
        {"replay_record_stop", {conn}},
        {"replay_from_log", {conn, source, name}},
        {"replay_create_snapshot", {conn, {"replayId", "r", "a string"}, {"upToIndex", 0, "u64"}}},
        {"replay_play",
         {conn, id, {"speed", 1.0, "f64"}, {"cycle", false, "a boolean"}, {"startIndex", 0, "u64"}}},
        {"replay_seek", {{"index", 0, "u64"}}},
        {"replay_set_speed", {{"speed", 1.0, "f64"}}},
        {"replay_set_cycle", {{"cycle", true, "a boolean"}}},
        {"log_add_file_content", {name, {"content", "", "a string"}}},
        {"log_table", {{"requests", json::array(), "a sequence"}}},
        {"log_remove_file", {{"id", 99, "u32"}}},
        {"log_query", {source, {"query", json::object(), "struct LogQuery"}}},
        {"log_value_at_time", {source, {"variable", "v", "a string"}, {"timestampMs", 0, "i64"}}},
        {"log_set_mark", {source, {"entryId", 0, "u64"}}},
        {"log_variable_names", {source}},
        {"log_export", {source}},
        {"log_set_variable_ignored", {source, {"variable", "v", "a string"}, {"ignored", true, "a boolean"}}},
        {"log_get_ignored_variables", {source}},
        {"list_loaders", {{"ioSystem", "Modbus", "a string"}}},
        {"loader_set_settings", {loader}},
        {"loader_get_machines", {loader}},
        {"loader_get_points", {loader, {"machine", machine, "struct VarMachineDto"}}},
        {"loader_get_variables", {loader, {"machine", machine, "struct VarMachineDto"}, {"points", json::array(), "a sequence"}}},
        {"mcp_set_config", {{"config", {{"enabled", false}, {"port", 3900}}, "struct McpConfig"}}},
    };
}

// For replay_rename this makes three calls: an empty object must name connId, connId alone must
// name id, and connId with id must name the parameter name. A missing parameter is reported as
// null, the same as one sent as null.
TEST(ReplayRpcTest, EveryParameterNamesItselfWhenMissing) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        for (const auto& m : every_method()) {
            // Each parameter left out in turn, the ones before it given: the first missing one is named.
            for (std::size_t missing = 0; missing < m.params.size(); ++missing) {
                json params = json::object();
                // Only the parameters before the missing one are filled in. Those after it stay
                // out as well, which also proves that reading stops at the first bad one.
                for (std::size_t i = 0; i < missing; ++i) params[m.params[i].key] = m.params[i].good;
                const std::string expected = std::string("bad argument '") + m.params[missing].key +
                                             "': invalid type: null, expected " + m.params[missing].expected;
                const std::string got = co_await f.error(m.method, params.dump());
                EXPECT_EQ(got, expected) << m.method;
            }
        }
        // Nothing was stored, queued or announced by a refused call.
        EXPECT_TRUE(f.sink->events().empty());
        const auto writes = co_await f.queued();
        EXPECT_TRUE(writes.empty());
        // The store is asked directly and not through the router, so even an empty list written by
        // a refused call would be noticed.
        EXPECT_FALSE(f.host->runtime_store->get("c", "replays").has_value());
        EXPECT_FALSE(f.host->runtime_store->get("c", "snapshots").has_value());
    });
}

// Covers values that are present but do not fit. The messages tell a wrong type, such as text for
// a number, from a right type out of range, such as -1 for an unsigned index.
TEST(ReplayRpcTest, WrongKindsAndRangesAreNamedToo) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        // Each row is two pairs. The first holds the method and its parameters; the second holds
        // the expected message, and its empty text only fills the pair. The range cases sit past
        // the limit of their type: 4294967296 is one above the largest u32, and 70000 exceeds the
        // 65535 of a u16. The time 12.5 is refused, not rounded.
        const std::pair<const char*, const char*> cases[][2] = {
            {{"replay_seek", R"(<"index": -1>)"}, {"bad argument 'index': invalid value: integer `-1`, expected u64", ""}},
            {{"replay_play", R"(<"connId": "c", "id": "r", "speed": "fast", "cycle": false, "startIndex": 0>)"},
             {"bad argument 'speed': invalid type: string \"fast\", expected f64", ""}},
            {{"replay_from_log", R"(<"connId": "c", "sourceId": 4294967296, "name": "n">)"},
             {"bad argument 'sourceId': invalid value: integer `4294967296`, expected u32", ""}},
            {{"replay_save", R"(<"connId": "c", "name": "n", "items": [<"tMs": 12.5, "key": "a", "value": 1>]>)"},
             {"bad argument 'items': invalid type: floating point `12.5`, expected i64", ""}},
            {{"log_set_mark", R"(<"sourceId": 1, "entryId": 1, "mark": "urgent">)"},
             {"bad argument 'mark': unknown variant `urgent`, expected one of `info`, `warning`, `error`", ""}},
            {{"log_query", R"(<"sourceId": 1, "query": <"types": ["ioRead", "noise"]>>)"},
             {"bad argument 'query': unknown variant `noise`, expected one of `ioRead`, `ioWrite`, `stateChange`, `event`, `system`", ""}},
            {{"mcp_set_config", R"(<"config": <"enabled": true, "port": 70000>>)"},
             {"bad argument 'config': invalid value: integer `70000`, expected u16", ""}},
        };
        for (const auto& c : cases) {
            const std::string got = co_await f.error(c[0].first, c[0].second);
            EXPECT_EQ(got, c[1].first) << c[0].first;
        }
    });
}

// Follows one snapshot from taking to deletion. The steps build on each other: the id from the
// first answer is used up to the delete, and list positions are valid because only this snapshot
// exists.
TEST(ReplayRpcTest, SnapshotsThroughTheRouter) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        // The values are given in the order b, a, c, and one has an empty type name, which is
        // accepted.
        const json taken = co_await f.ok("snapshot_take", R"(<"connId": "c", "name": "three", "values": [
            <"key": "b", "typeName": "Int16", "value": 2>,
            <"key": "a", "typeName": "Bool", "value": true>,
            <"key": "c", "typeName": "", "value": "x">]>)");
        EXPECT_EQ(taken["valueCount"], 3);
        const std::string id = taken["id"].get<std::string>();
        const json list = co_await f.ok("snapshot_list", R"(<"connId": "c">)");
        // Taking a snapshot answers with the same summary that the list shows, not with the stored
        // values.
        EXPECT_EQ(list, json::array({taken}));
        // An unknown id is no error for snapshot_get, which answers null. snapshot_apply and
        // snapshot_diff below do refuse it, because they cannot work without the snapshot.
        EXPECT_EQ(co_await f.ok("snapshot_get", R"(<"connId": "c", "id": "nope">)"), json());
        EXPECT_EQ((co_await f.ok("snapshot_get", R"(<"connId": "c", "id": ")" + id + R"(">)"))["name"], "three");

        // With no session of that connection running nothing is queued for whatever runs next (the
        // desktop's end-to-end test applies one to a running simulator session).
        EXPECT_EQ(co_await f.error("snapshot_apply", R"(<"connId": "c", "id": ")" + id + R"(">)"),
                  "connection c is not running");
        EXPECT_TRUE((co_await f.queued()).empty());
        // The connection is not running here either, yet the message is about the snapshot, so the
        // snapshot is looked up before the session is checked. The two error checks depend on that
        // order.
        EXPECT_EQ(co_await f.error("snapshot_apply", R"(<"connId": "c", "id": "nope">)"), "snapshot nope not found");
        // Neither id exists and the message names idA, so that one is looked up first.
        EXPECT_EQ(co_await f.error("snapshot_diff", R"(<"connId": "c", "idA": "nope", "idB": "x">)"),
                  "snapshot nope not found");

        const json exported = co_await f.ok("snapshot_export_json", R"(<"connId": "c", "id": 5>)");  // id not a text: all
        // The export is itself JSON text carried as a string. Building the request through the
        // JSON library escapes its quotes, which plain joining of strings would not do.
        const std::string reimport = json{{"connId", "c"}, {"jsonStr", exported}}.dump();
        // The answer counts what was added. The snapshot is still stored, so importing its own
        // export adds nothing and gives 0.
        EXPECT_EQ(co_await f.ok("snapshot_import_json", reimport), 0);
        EXPECT_EQ(co_await f.ok("snapshot_rename", R"(<"connId": "c", "id": ")" + id + R"(", "name": "renamed">)"), json());
        EXPECT_EQ((co_await f.ok("snapshot_list", R"(<"connId": "c">)"))[0]["name"], "renamed");
        EXPECT_EQ(co_await f.ok("snapshot_delete", R"(<"connId": "c", "id": ")" + id + R"(">)"), json());
        // An empty list after one delete also confirms that the import left no second copy behind.
        EXPECT_EQ(co_await f.ok("snapshot_list", R"(<"connId": "c">)"), json::array());
    });
}

// The same path for recordings: save, list, read, export and import, derive a snapshot, rename,
// delete. Later steps use the id from the first answer.
TEST(ReplayRpcTest, RecordingsThroughTheRouter) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        // An item may be an object or an array of time, key and value in that order, and both
        // forms can be mixed in one call. A null value is kept as a value.
        const json saved = co_await f.ok("replay_save", R"(<"connId": "c", "name": "ramp", "items": [
            <"tMs": 1000, "key": "a", "value": 1>, [4000, "b", null]]>)");
        EXPECT_EQ(saved["itemCount"], 2);
        // The duration runs from the first item to the last, 4000 - 1000 = 3000, and not from
        // zero.
        EXPECT_EQ(saved["durationMs"], 3000);
        const std::string id = saved["id"].get<std::string>();
        const json listed = json::array({saved});
        EXPECT_EQ(co_await f.ok("replay_list", R"(<"connId": "c">)"), listed);
        EXPECT_EQ(co_await f.ok("replay_get", R"(<"connId": "c", "id": "nope">)"), json());
        const json record = co_await f.ok("replay_get", R"(<"connId": "c", "id": ")" + id + R"(">)");
        // The item sent as an array comes back as an object, so the stored form does not depend on
        // how it was sent.
        EXPECT_EQ(record["items"][1], (json{{"key", "b"}, {"tMs", 4000}, {"value", nullptr}}));

        const json exported = co_await f.ok("replay_export_json", R"(<"connId": "c">)");
        const std::string reimport = json{{"connId", "c"}, {"jsonStr", exported}}.dump();
        EXPECT_EQ(co_await f.ok("replay_import_json", reimport), 0);
        // The "<" inside jsonStr arrives as a lone "{", which is broken JSON. Only the start of
        // the message is compared, since the rest comes from the parser; rfind with position 0
        // gives 0 exactly when the text begins with the prefix.
        EXPECT_EQ((co_await f.error("replay_import_json", R"(<"connId": "c", "jsonStr": "<">)")).rfind("invalid JSON: ", 0), 0u);

        EXPECT_EQ(co_await f.ok("replay_create_snapshot", R"(<"connId": "c", "replayId": ")" + id + R"(", "upToIndex": 0>)"),
                  json());
        // No snapshot was stored for this connection before, so the first entry is the one just
        // made. Its name is derived from the recording's, which is why this check comes before the
        // rename.
        EXPECT_EQ((co_await f.ok("snapshot_list", R"(<"connId": "c">)"))[0]["name"], "ramp @ 1");
        EXPECT_EQ(co_await f.error("replay_create_snapshot", R"(<"connId": "c", "replayId": "nope", "upToIndex": 0>)"),
                  "recording nope not found");

        EXPECT_EQ(co_await f.ok("replay_rename", R"(<"connId": "c", "id": ")" + id + R"(", "name": "r2">)"), json());
        EXPECT_EQ(co_await f.ok("replay_delete", R"(<"connId": "c", "id": ")" + id + R"(">)"), json());
        EXPECT_EQ(co_await f.ok("replay_list", R"(<"connId": "c">)"), json::array());
    });
}

// Walks through the states of playback and recording on one host, without a session. The order
// matters, since "already recording" and "cannot play while recording" only occur between start
// and stop.
TEST(ReplayRpcTest, ControlMethodsAnswerAndPublishTheState) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        const json stopped = ReplayState::stopped().serialize();
        // Methods without parameters accept null as well as an empty object, and both are used
        // below.
        EXPECT_EQ(co_await f.ok("replay_state", "null"), stopped);
        // With nothing playing these change nothing but still publish, one event each.
        const std::pair<const char*, const char*> calls[] = {
            {"replay_stop", "null"},          {"replay_pause", "{}"},           {"replay_resume", "{}"},
            {"replay_seek", R"(<"index": 3>)"}, {"replay_set_speed", R"(<"speed": 0>)"}, {"replay_set_cycle", R"(<"cycle": true>)"},
        };
        // A speed of 0 is not a valid replay speed, yet with nothing playing the call answers null
        // like the others. The speed and cycle values sent here must not show up in the published
        // state either.
        for (const auto& [method, params] : calls) {
            const auto before = f.sink->of<HostEvent::ReplayState>().size();
            EXPECT_EQ(co_await f.ok(method, params), json()) << method;
            const auto events = f.sink->of<HostEvent::ReplayState>();
            // An exact count catches a second event as well as a missing one. It stops the test on
            // a mismatch because back() on the next line needs at least one event.
            CO_ASSERT_EQ(events.size(), before + 1);
            EXPECT_EQ(events.back().state, stopped) << method;
        }
        EXPECT_EQ(co_await f.error("replay_play", R"(<"connId": "c", "id": "r", "speed": 1, "cycle": false, "startIndex": 0>)"),
                  "recording r not found");

        EXPECT_EQ(co_await f.ok("replay_record_start", "null"), json());
        EXPECT_EQ(co_await f.error("replay_record_start", "null"), "already recording");
        EXPECT_EQ((co_await f.ok("replay_state", "null"))["mode"], "recording");
        // The recording "r" does not exist, as the same call showed above, but the message is now
        // about recording mode. That check therefore comes before the lookup.
        EXPECT_EQ(co_await f.error("replay_play", R"(<"connId": "c", "id": "r", "speed": 1, "cycle": false, "startIndex": 0>)"),
                  "cannot play while recording");
        // Nothing was captured, so the answer is null instead of a summary and no empty recording
        // is stored, as the list at the end confirms. Stopping still ends the recording mode.
        EXPECT_EQ(co_await f.ok("replay_record_stop", R"(<"connId": "c", "name": "empty">)"), json());
        EXPECT_EQ(co_await f.ok("replay_state", "null"), stopped);
        // A source that yields no items is treated like an empty recording: null, no error and
        // nothing stored.
        EXPECT_EQ(co_await f.ok("replay_from_log", R"(<"connId": "c", "sourceId": 77, "name": "none">)"), json());
        EXPECT_EQ(co_await f.ok("replay_list", R"(<"connId": "c">)"), json::array());
    });
}

// Adds a log as text, then queries, marks, tabulates, ignores and finally removes it. Every step
// after the first needs the source id returned by the add, so the removal has to stay last.
TEST(ReplayRpcTest, ValueLogThroughTheRouter) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        const std::string content = "08:00:00.000 IO-> a: 1 -> 2\n08:00:01.000 IO-> a: 2 -> 3\n";
        const std::string added = json{{"name", "load_2024_05_17.log"}, {"content", content}}.dump();
        const json id = co_await f.ok("log_add_file_content", added);
        // The variant that takes a path on the host's disk is refused by name through the router.
        // Callers send the content itself, as above.
        EXPECT_EQ(co_await f.error("log_add_file", R"(<"path": "/etc/passwd">)"),
                  "'log_add_file' is not available over a shared session");
        // Stops the test if the add failed, because the placeholder from ok is a string and
        // reading it as a number would throw.
        CO_ASSERT_TRUE(id.is_number_unsigned());
        const std::string source = std::to_string(id.get<std::uint32_t>());
        const json sources = co_await f.ok("log_get_sources", "null");
        // The host has one source of its own besides the added one. The same count returns to 1
        // after the removal at the end.
        EXPECT_EQ(sources.size(), 2u);

        const json entries = co_await f.ok("log_query", R"(<"sourceId": )" + source + R"(, "query": <>>)");
        // The entry used for the marks is taken from position 0, so an empty result has to end the
        // test here.
        CO_ASSERT_FALSE(entries.empty());
        const std::string entry = std::to_string(entries[0]["id"].get<std::uint64_t>());
        // Reads the mark back through a new query instead of trusting the answer of log_set_mark,
        // which is null either way. It captures locals by reference, so it must be awaited inside
        // this test, as it is.
        auto mark_of_first = [&]() -> Task<json> {
            const json again = co_await f.ok("log_query", R"(<"sourceId": )" + source + R"(, "query": <>>)");
            co_return again[0]["mark"];
        };
        // Deliberately left open: each use adds either a mark and the closing bracket or just the
        // bracket.
        const std::string base = R"(<"sourceId": )" + source + R"(, "entryId": )" + entry;
        EXPECT_EQ(co_await f.ok("log_set_mark", base + R"(, "mark": "warning">)"), json());
        EXPECT_EQ(co_await mark_of_first(), "warning");
        // Leaving the mark out removes it, and so does an explicit null.
        EXPECT_EQ(co_await f.ok("log_set_mark", base + ">"), json());
        EXPECT_EQ(co_await mark_of_first(), json());
        // A mark is set again first, because the previous call left none and clearing nothing
        // would prove nothing.
        EXPECT_EQ(co_await f.ok("log_set_mark", base + R"(, "mark": "error">)"), json());
        EXPECT_EQ(co_await f.ok("log_set_mark", base + R"(, "mark": null>)"), json());
        EXPECT_EQ(co_await mark_of_first(), json());

        // A limit that is not a non-negative integer is no limit.
        const std::string requests = R"("requests": [<"sourceId": )" + source + R"(, "variable": "a", "header": "A">])";
        // The answer without a limit is the reference that the two unusable limits have to match
        // exactly.
        const json unlimited = co_await f.ok("log_table", "<" + requests + ">");
        EXPECT_EQ(co_await f.ok("log_table", "<" + requests + R"(, "limit": "x">)"), unlimited);
        EXPECT_EQ(co_await f.ok("log_table", "<" + requests + R"(, "limit": -1>)"), unlimited);
        // The expected number follows the unlimited table, so the check holds whether that table
        // has rows or not.
        EXPECT_EQ((co_await f.ok("log_table", "<" + requests + R"(, "limit": 1>)"))["rows"].size(),
                  std::min<std::size_t>(1, unlimited["rows"].size()));

        EXPECT_EQ(co_await f.error("log_remove_file", "{}"), "bad argument 'id': invalid type: null, expected u32");
        // The refused removal must leave both sources in place.
        EXPECT_EQ((co_await f.ok("log_get_sources", "null")).size(), 2u);
        const json names = co_await f.ok("log_variable_names", R"(<"sourceId": )" + source + ">");
        EXPECT_TRUE(names.is_array());
        const json only_a = json::array({"a"});
        // A variable unknown to the source gives null and not an error.
        EXPECT_EQ(co_await f.ok("log_value_at_time", R"(<"sourceId": )" + source + R"(, "variable": "zz", "timestampMs": 0>)"),
                  json());
        EXPECT_EQ(co_await f.ok("log_set_variable_ignored", R"(<"sourceId": )" + source + R"(, "variable": "a", "ignored": true>)"),
                  json());
        // The list holds just the name ignored in the step before, which shows that the setting is
        // kept per source and can be read back.
        EXPECT_EQ(co_await f.ok("log_get_ignored_variables", R"(<"sourceId": )" + source + ">"), only_a);
        EXPECT_TRUE((co_await f.ok("log_export", R"(<"sourceId": )" + source + ">")).is_string());
        EXPECT_TRUE((co_await f.ok("log_dump", "null")).is_string());
        EXPECT_TRUE((co_await f.ok("log_sink_info", "null")).is_object());
        EXPECT_EQ(co_await f.ok("log_remove_file", R"(<"id": )" + source + ">"), json());
        // Only the host's own source is left, and it is not touched by removing the added one.
        EXPECT_EQ((co_await f.ok("log_get_sources", "null")).size(), 1u);
    });
}

// With the empty registry both loader lists are empty and every loader id is unknown, so these
// checks cover reading the parameters and the lookup, not what a loader does.
TEST(ReplayRpcTest, LoadersAndMcpSettingsThroughTheRouter) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        EXPECT_EQ(co_await f.ok("list_all_loaders", "null"), json::array());
        EXPECT_EQ(co_await f.ok("list_loaders", R"(<"ioSystem": "Modbus">)"), json::array());
        // Handing a loader files is for the local window's own commands, never the router.
        EXPECT_EQ(co_await f.error("loader_set_file", R"(<"loaderId": "nope", "path": "p">)"),
                  "'loader_set_file' is not available over a shared session");
        // The last row gives the machine as an array, name first and hostname second, while the
        // row before uses an object. Both reach the lookup, so both forms are readable.
        const std::pair<const char*, const char*> unknown[] = {
            {"loader_set_settings", R"(<"loaderId": "nope">)"},
            {"loader_get_machines", R"(<"loaderId": "nope">)"},
            {"loader_get_points", R"(<"loaderId": "nope", "machine": <"name": "m", "hostname": "h">>)"},
            {"loader_get_variables", R"(<"loaderId": "nope", "machine": ["m", "h"], "points": []>)"},
        };
        for (const auto& [method, params] : unknown) {
            EXPECT_EQ(co_await f.error(method, params), "loader not found: nope") << method;
        }
        // Parameters are read before the loader is looked up.
        EXPECT_EQ((co_await f.error("loader_get_points", R"(<"loaderId": "nope", "machine": 5>)")).rfind("bad argument 'machine': ", 0),
                  0u);

        // What the host reports before any setting has been stored.
        const json defaults = {{"enabled", false}, {"port", 3900}, {"bindAll", false}};
        EXPECT_EQ(co_await f.ok("mcp_get_config", "null"), defaults);
        // bindAll is left out and reads as false, so a caller can send just the other two fields.
        EXPECT_EQ(co_await f.ok("mcp_set_config", R"(<"config": <"enabled": false, "port": 3999>>)"), json());
        const json stored = {{"enabled", false}, {"port", 3999}, {"bindAll", false}};
        EXPECT_EQ(co_await f.ok("mcp_get_config", "null"), stored);
        // With enabled set to false, storing the settings starts nothing, but the status already
        // shows the new port. The port in the status is therefore no sign that something is
        // listening.
        const json status = co_await f.ok("mcp_status", "null");
        EXPECT_EQ(status["running"], false);
        EXPECT_EQ(status["clients"], 0);
        EXPECT_EQ(status["port"], 3999);
    });
}

}  // namespace
}  // namespace wb::host
