// The JSON-RPC layer, the catalogue and the tools, driven in process against a host with a
// stand-in session (no device, no network).

#include "mcp_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/core/json/write.hpp"
#include "wirebench/testing/co_assert.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using namespace testing;
using Json = nlohmann::json;

// Reports bad JSON together with the text and returns null, so the calling test can go on to its
// own checks.
Json parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Json();
}

// ---- body handling ------------------------------------------------------------------------

struct BodyCase {
    const char* name;
    const char* body;
    const char* answer;  // exact answer text; nullptr: nothing to answer
};

// Answers are compared as exact text, which works because object members are written in key order:
// "error", "id", "jsonrpc", "result".
TEST(McpRpcTest, BodiesAreAnsweredAsJsonRpc) {
    // A request without an "id" member is a notification and gets no answer, not even when it
    // names a tool. An id of null still counts as an id. A batch of notifications alone yields
    // nothing rather than "[]", while a batch in which one request remains still answers with an
    // array of one. An id that could be read is echoed in the error, otherwise null is used.
    const BodyCase cases[] = {
        {"only notifications", R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", nullptr},
        {"a notification", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"write_many"}})", nullptr},
        {"notification then ping", R"([{"jsonrpc":"2.0","method":"x"},{"jsonrpc":"2.0","id":7,"method":"ping"}])",
         R"([{"id":7,"jsonrpc":"2.0","result":{}}])"},
        {"id null is answered", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {"empty batch", "[]", R"({"error":{"code":-32600,"message":"invalid request: empty batch"},"id":null,"jsonrpc":"2.0"})"},
        {"not an object", "42", R"({"error":{"code":-32600,"message":"invalid request: not an object"},"id":null,"jsonrpc":"2.0"})"},
        {"batch element not an object", R"([1,{"jsonrpc":"2.0","id":"a","method":"ping"}])",
         R"([{"error":{"code":-32600,"message":"invalid request: not an object"},"id":null,"jsonrpc":"2.0"},{"id":"a","jsonrpc":"2.0","result":{}}])"},
        {"no jsonrpc member", R"({"id":3,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"invalid request: \"jsonrpc\" must be \"2.0\""},"id":3,"jsonrpc":"2.0"})"},
        {"another version", R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"invalid request: \"jsonrpc\" must be \"2.0\""},"id":3,"jsonrpc":"2.0"})"},
        {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":1,"jsonrpc":"2.0"})"},
        {"method not a text", R"({"jsonrpc":"2.0","id":1,"method":5})",
         R"({"error":{"code":-32601,"message":"method not found: "},"id":1,"jsonrpc":"2.0"})"},
        {"initialize echoes the version", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
         R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"WireBench","version":"3.3.0"}}})"},
        {"initialize default version", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":3}})",
         R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"WireBench","version":"3.3.0"}}})"},
        {"tools/call without name", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":5}})",
         R"({"error":{"code":-32602,"message":"missing tool name"},"id":2,"jsonrpc":"2.0"})"},
    };
    run_host_test([&](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        auto t = make_mcp_host(ex, dir);
        for (const auto& c : cases) {
            auto answer = co_await mcp::handle_mcp_body(t.host, c.body);
            if (!c.answer) {
                EXPECT_FALSE(answer.has_value()) << c.name << ": " << answer.value_or("");
            } else {
                // The placeholder makes a missing answer show up as a plain mismatch instead of
                // reading an empty optional.
                EXPECT_EQ(answer.value_or("<nothing>"), c.answer) << c.name;
            }
        }
        // An empty body is a parse error with the reader's position.
        auto empty = co_await mcp::handle_mcp_body(t.host, "");
        // The usual ASSERT macros contain a plain return, which a coroutine does not allow, hence
        // the CO_ ones inside these lambdas.
        CO_ASSERT_TRUE(empty.has_value());
        const Json e = parse(*empty);
        EXPECT_EQ(e["error"]["code"], -32700);
        EXPECT_EQ(e["id"], Json());
        // Just the prefix is compared; what follows is the JSON reader's own wording.
        EXPECT_TRUE(e["error"]["message"].get<std::string>().starts_with("parse error: ")) << *empty;
    });
}

// Holds strings of its own, unlike BodyCase, because these bodies and answers are put together at
// run time.
struct BoundCase {
    const char* name;
    // Given as entries per batch first, then bytes per answer: {3, 1024} allows three entries and
    // 1024 bytes.
    mcp::BodyLimits limits;
    std::string body;
    std::string answer;
};

// Doubled braces are how fmt writes a literal brace, so just the single {} takes the id.
std::string ping(int id) { return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id); }
std::string pong(int id) { return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{}}}})", id); }
// The id is inserted as ready JSON text: a number is passed as "3", while a string id must bring
// its own quotes, as in R"("list")".
std::string too_large(std::string_view id, std::size_t bytes) {
    return fmt::format(R"({{"error":{{"code":-32603,"message":"answer too large: an answer holds at most {} bytes"}},"id":{},"jsonrpc":"2.0"}})",
                       bytes, id);
}

TEST(McpRpcTest, BatchesAndAnswersStayWithinTheirBounds) {
    // A pong is 36 bytes: "[" and two of them with their "," make 74.
    const std::string unknown = R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})";
    // In the 100 byte case two pongs take 74 bytes; a third with its comma would make 74 + 1 + 36
    // = 111, so it is replaced by an error. The error entries are added even though they pass the
    // bound, so each request with an id still gets an answer. The single request shows that the
    // bound also holds outside a batch.
    const BoundCase cases[] = {
        {"a batch one entry too long runs nothing", {3, 1024}, fmt::format("[{},{},{},{}]", ping(1), ping(2), ping(3), ping(4)),
         R"({"error":{"code":-32600,"message":"invalid request: a batch holds at most 3 entries"},"id":null,"jsonrpc":"2.0"})"},
        {"a batch at its bound", {3, 1024}, fmt::format("[{},{},{}]", ping(1), ping(2), ping(3)),
         fmt::format("[{},{},{}]", pong(1), pong(2), pong(3))},
        // The third answer would pass 100 bytes; the fourth request is not run (an unknown method
        // would otherwise say so), notifications after it stay unanswered.
        {"a batch whose answer fills up", {8, 100},
         fmt::format(R"([{},{},{},{},{{"jsonrpc":"2.0","method":"x"}}])", ping(1), ping(2), ping(3), unknown),
         fmt::format("[{},{},{},{}]", pong(1), pong(2), too_large("3", 100), too_large("4", 100))},
        {"one request whose answer is too large", {8, 1000}, R"({"jsonrpc":"2.0","id":"list","method":"tools/list"})",
         too_large(R"("list")", 1000)},
    };
    run_host_test([&](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        auto t = make_mcp_host(ex, dir);
        for (const auto& c : cases) {
            // The limits are passed explicitly here; the calls further down leave them out and so
            // test the defaults.
            auto answer = co_await mcp::handle_mcp_body(t.host, c.body, c.limits);
            EXPECT_EQ(answer.value_or("<nothing>"), c.answer) << c.name;
        }
        // The default bound: ten thousand catalogue requests in one body are refused whole.
        std::string flood = "[";
        // The separator goes in front of each entry except the first, where i is 0. Ids follow the
        // loop counter.
        for (int i = 0; i < 10000; ++i) flood += fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", i ? "," : "", i);
        flood += "]";
        auto refused = co_await mcp::handle_mcp_body(t.host, flood);
        EXPECT_EQ(refused.value_or("<nothing>"),
                  R"({"error":{"code":-32600,"message":"invalid request: a batch holds at most 64 entries"},"id":null,"jsonrpc":"2.0"})");
        // And the largest batch allowed makes an answer well under the answer bound.
        std::string most = "[";
        // 64 is the default batch bound, the same number as in the refusal above. If the default
        // changes, this loop, the expected text and the size check must follow.
        for (int i = 0; i < 64; ++i) most += fmt::format(R"({}{{"jsonrpc":"2.0","id":{},"method":"tools/list"}})", i ? "," : "", i);
        most += "]";
        auto listed = co_await mcp::handle_mcp_body(t.host, most);
        CO_ASSERT_TRUE(listed.has_value());
        // The byte bound is read from a default BodyLimits, so this check follows a change of that
        // default by itself.
        EXPECT_LT(listed->size(), mcp::BodyLimits{}.answer_bytes);
        EXPECT_EQ(parse(*listed).size(), 64u);
    });
}

// ---- catalogue ----------------------------------------------------------------------------

TEST(McpRpcTest, CatalogueListsTwentyToolsInOrderWithObjectSchemas) {
    // The order is part of what is tested, and the numeric indexes further down refer to positions
    // in "names".
    const Json catalogue = mcp::tool_catalogue();
    const std::vector<std::string> names = {
        "list_variables", "read_variable",  "write_variable", "write_many",       "get_status",
        "get_stats",      "get_poll_blocks", "list_connections", "get_connection", "read_memory",
        "search_memory",  "query_log",      "list_log_sources", "log_variable_names", "value_at_time",
        "list_snapshots", "get_snapshot",   "take_snapshot",  "diff_snapshots",   "get_modules"};
    // Asserted, not just expected, because the loop indexes the catalogue by the length of
    // "names".
    ASSERT_EQ(catalogue["tools"].size(), names.size());
    int empty_required = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Json& tool = catalogue["tools"][i];
        EXPECT_EQ(tool["name"], names[i]);
        EXPECT_EQ(tool["inputSchema"]["type"], "object");
        EXPECT_TRUE(tool["inputSchema"]["properties"].is_object());
        EXPECT_TRUE(tool["inputSchema"]["required"].is_array());
        empty_required += tool["inputSchema"]["required"].empty() ? 1 : 0;
    }
    // Seven tools have a required argument: read_variable, write_variable, write_many,
    // search_memory, value_at_time, get_snapshot and diff_snapshots. That leaves 20 - 7 = 13 with
    // an empty list.
    EXPECT_EQ(empty_required, 13);
    // Positions 4, 5, 7 and 12 are get_status, get_stats, list_connections and list_log_sources,
    // which take no arguments.
    for (const int i : {4, 5, 7, 12}) EXPECT_TRUE(catalogue["tools"][i]["inputSchema"]["properties"].empty()) << names[i];
    // An empty schema accepts any JSON value. A written value may be a number, a text or null, so
    // the schema must not narrow it.
    EXPECT_EQ(catalogue["tools"][2]["inputSchema"]["properties"]["value"], Json::object());
    EXPECT_EQ(catalogue["tools"][3]["inputSchema"]["properties"]["writes"]["items"]["properties"]["value"], Json::object());
    EXPECT_EQ(catalogue["tools"][3]["inputSchema"]["properties"]["writes"]["items"]["required"], Json::array({"name", "value"}));
    // Members in key order, em dashes as U+2014.
    const std::string text = json::dump(catalogue["tools"][0]);
    // Key order puts "description" first and "name" last, which is why the text can be checked at
    // its start and for the closing brace after the name.
    EXPECT_TRUE(text.starts_with(R"({"description":"List the running session's variables)")) << text;
    EXPECT_NE(text.find("session \u2014 use get_connection"), std::string::npos);
    EXPECT_NE(text.find(R"(,"name":"list_variables"})"), std::string::npos);
}

// ---- tools --------------------------------------------------------------------------------

enum class Kind { Ok, ToolError, Failure };

// One call and its outcome. Failure means call_tool itself returned an error, as for a missing
// argument; ToolError means it returned a result with isError set, as for an unknown variable.
struct ToolCase {
    const char* tool;
    const char* args;      // JSON text of the arguments
    Kind kind;
    const char* expected;  // Ok: the result text; ToolError and Failure: the message
};

// What one call gave: the failure's message, or the tool result's text and error flag.
struct Called {
    Kind kind = Kind::Ok;
    std::string text;
};

// The parameters are taken by value because this is a coroutine: copies live in its frame across
// the suspension, where references to temporaries might not. The arguments are parsed from text
// and passed on whatever their type, so cases can send "[]", "5" or "null" as well as an object.
Task<Called> call(HostPtr host, std::string tool, std::string args) {
    Json params = {{"name", tool}, {"arguments", parse(args)}};
    auto outcome = co_await mcp::call_tool(host, std::move(params));
    if (!outcome) co_return Called{Kind::Failure, outcome.error().message};
    const Json& r = *outcome;
    // Reads the first content item, which is where the tools under test put their text.
    co_return Called{r["isError"].get<bool>() ? Kind::ToolError : Kind::Ok, r["content"][0]["text"].get<std::string>()};
}

// The common variable set: "speed" is writable, "mode" is read-only, and "temp" is writable but
// gets no value from the tests at first. Paging results depend on this order.
std::vector<VariableDef> plant() {
    std::vector<VariableDef> vars;
    vars.push_back(variable("speed", "Int32", true));
    vars.push_back(variable("mode", "String", false));
    vars.push_back(variable("temp", "Float", true));
    return vars;
}

// Runs the cases in order against one host, so what a case leaves behind, such as a queued write,
// is there for the next. Failed expectations do not stop the loop. The span refers to the caller's
// array, which must live until the task is done.
Task<void> run_cases(HostPtr host, std::span<const ToolCase> cases) {
    for (const auto& c : cases) {
        const Called got = co_await call(host, c.tool, c.args);
        // The kinds are cast to int so that a failure prints them as numbers.
        EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind)) << c.tool << " " << c.args << ": " << got.text;
        EXPECT_EQ(got.text, c.expected) << c.tool << " " << c.args;
    }
}

// The answer shared by several tools that need a running session. get_poll_blocks and read_memory
// give a shorter one, and list_snapshots and get_connection ask for an id instead.
constexpr const char* kNoSession =
    "No session is running. Connect a session first, or use get_connection / query_log / list_snapshots, which read "
    "stored data.";

TEST(McpToolsTest, ArgumentRulesPagingAndTextsWithARunningSession) {
    // A name of blanks counts as missing, but otherwise it is looked up exactly as given, so "
    // speed " is unknown. A null value may be written and differs from an absent one. A limit of 0
    // acts as 1: with offset 2 it gives "temp" and is not truncated, as 2 + 1 reaches the total of
    // 3; with offset 0 it gives "speed" and is. One bad entry refuses a whole batch, with all
    // problems listed at once; the second write to "speed" at index 2 is not among them.
    const ToolCase cases[] = {
        {"nope", "{}", Kind::ToolError, "unknown tool: nope"},
        {"read_variable", "{}", Kind::Failure, "missing argument: name"},
        {"read_variable", R"({"name":"  "})", Kind::Failure, "missing argument: name"},
        {"read_variable", R"({"name":" speed "})", Kind::ToolError, "unknown variable:  speed "},
        {"read_variable", R"({"name":"temp"})", Kind::Ok, R"({"error":"no value polled yet","name":"temp","ok":false,"value":null})"},
        {"read_variable", R"({"name":"speed"})", Kind::Ok, R"({"error":"","name":"speed","ok":true,"value":5})"},
        {"write_variable", R"({"name":"speed"})", Kind::Failure, "missing argument: value"},
        {"write_variable", R"({"name":"ghost","value":1})", Kind::ToolError, "unknown variable: ghost"},
        {"write_variable", R"({"name":"mode","value":"x"})", Kind::ToolError, "variable is not writable: mode"},
        {"write_variable", R"({"name":"speed","value":null})", Kind::Ok,
         R"({"name":"speed","note":"applied on the next poll cycle","queued":null})"},
        {"write_many", R"({"writes":{}})", Kind::Failure, "missing argument: writes (array)"},
        {"write_many", "[]", Kind::Failure, "missing argument: writes (array)"},
        {"write_many", R"({"writes":[]})", Kind::ToolError, "writes is empty \u2014 nothing to do."},
        {"write_many", R"({"writes":[{"name":"speed","value":1},{"name":5,"value":1},{"name":"speed","value":2},{"name":"mode","value":1},{"name":"temp"},{"name":"x","value":0}]})",
         Kind::ToolError,
         R"({"error":"nothing was written — fix these entries and resend","problems":[{"error":"missing name","index":1},{"error":"not writable","index":3,"name":"mode"},{"error":"missing value","index":4,"name":"temp"},{"error":"unknown variable","index":5,"name":"x"}]})"},
        {"list_variables", R"({"limit":1,"offset":1})", Kind::Ok,
         R"({"total":3,"truncated":true,"variables":[{"comment":"","name":"mode","ok":true,"type":"String","value":"auto","writable":false}]})"},
        {"list_variables", R"({"offset":10})", Kind::Ok, R"({"total":3,"truncated":false,"variables":[]})"},
        {"list_variables", R"({"limit":0,"offset":2})", Kind::Ok,
         R"({"total":3,"truncated":false,"variables":[{"comment":"","name":"temp","ok":false,"type":"Float","value":null,"writable":true}]})"},
        {"list_variables", R"({"limit":0})", Kind::Ok,
         R"({"total":3,"truncated":true,"variables":[{"comment":"","name":"speed","ok":true,"type":"Int32","value":5,"writable":true}]})"},
        {"log_variable_names", R"({"limit":-3,"offset":"1"})", Kind::Ok, R"({"names":[],"total":0,"truncated":false})"},
        {"get_snapshot", "{}", Kind::Failure, "missing argument: id"},
        {"get_snapshot", R"({"id":"s1"})", Kind::ToolError, "no snapshot s1 for connection plc"},
        {"diff_snapshots", R"({"idA":"a"})", Kind::Failure, "missing argument: idB"},
        {"diff_snapshots", R"({"idA":"a","idB":"b"})", Kind::ToolError, "snapshot a not found"},
        {"take_snapshot", R"({"connId":"other"})", Kind::ToolError,
         "take_snapshot captures the running session's values; connection other is not the one running."},
        {"value_at_time", R"({"variable":"speed","timestampMs":"5"})", Kind::Failure, "missing argument: timestampMs"},
        {"value_at_time", R"({"timestampMs":5})", Kind::Failure, "missing argument: variable"},
        {"value_at_time", R"({"variable":"speed","timestampMs":-5})", Kind::Ok,
         R"({"found":false,"timestampMs":-5,"value":null,"variable":"speed"})"},
        {"get_connection", R"({"id":"ghost"})", Kind::ToolError, "connection ghost not found"},
        {"get_modules", "{}", Kind::Ok, R"({"connId":"plc","modules":null})"},
        {"list_snapshots", R"({"connId":"elsewhere"})", Kind::Ok, R"({"snapshots":[]})"},
        {"search_memory", R"({"query":""})", Kind::Failure, "missing argument: query"},
        {"get_status", "null", Kind::Ok, R"({"connectionId":"plc","detail":"Not connected","state":"Connected"})"},
    };
    wb::testing::TempDir dir;
    // Filled inside the coroutine but checked after the run, where the ordinary ASSERT macros can
    // be used again.
    std::vector<WriteRequest> queued;
    run_host_test([&](Executor ex) -> Task<void> {
        auto t = make_mcp_host(ex, dir);
        // "temp" is left out on purpose, which yields the "no value polled yet" answer and the
        // entries with ok false.
        std::vector<ValueUpdate> values{good("speed", 5), good("mode", "auto")};
        co_await fake_session(t.host, "plc", plant(), values);
        co_await run_cases(t.host, cases);
        // Only the good write reached the queue: the rejected batch queued nothing.
        {
            // The queue is copied under its lock, and the inner scope releases that lock before
            // the session is ended.
            auto g = co_await HostProbe::pending_writes(*t.host).mutex.lock();
            queued = HostProbe::pending_writes(*t.host).value;
        }
        co_await end_fake_session(t.host);
    });
    // The one entry is the accepted write of null to "speed". Had the refused batch been queued in
    // part, its entries for "speed" would be here too.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].name, "speed");
    // The null must arrive as null and not be turned into a default value.
    EXPECT_TRUE(queued[0].value.is_null());
}

TEST(McpToolsTest, SnapshotsAreTakenListedReadAndDiffed) {
    wb::testing::TempDir dir;
    run_host_test([&](Executor ex) -> Task<void> {
        auto t = make_mcp_host(ex, dir);
        std::vector<ValueUpdate> values{good("speed", 5), good("mode", "auto")};
        co_await fake_session(t.host, "plc", plant(), values);
        const std::string args218 = R"({"name":"before"})";
        auto first = co_await call(t.host, "take_snapshot", args218);
        CO_ASSERT_EQ(static_cast<int>(first.kind), static_cast<int>(Kind::Ok));
        const Json taken = parse(first.text);
        // The skipped one is "temp", which has no value yet; "speed" and "mode" make up the
        // valueCount of 2.
        EXPECT_EQ(taken["skipped"], 1);
        EXPECT_EQ(taken["note"], "Variables without a good value were left out.");
        EXPECT_EQ(taken["snapshot"]["name"], "before");
        EXPECT_EQ(taken["snapshot"]["valueCount"], 2);
        {
            // Changes the values directly, under their lock, between the two snapshots. "speed"
            // moves from 5 to 6 to give the diff one change, and "temp" gets its first value, so
            // the second snapshot leaves nothing out and its note is empty.
            auto g = co_await HostProbe::latest_values(*t.host).mutex.lock();
            HostProbe::latest_values(*t.host).value["speed"] = good("speed", 6);
            HostProbe::latest_values(*t.host).value["temp"] = good("temp", 1.5);
        }
        auto second = co_await call(t.host, "take_snapshot", "{}");
        const Json again = parse(second.text);
        EXPECT_EQ(again["note"], "");
        // Without a name argument the tool makes one up; just its beginning is fixed.
        EXPECT_TRUE(again["snapshot"]["name"].get<std::string>().starts_with("MCP ")) << second.text;

        auto listed = co_await call(t.host, "list_snapshots", "{}");
        EXPECT_EQ(parse(listed.text)["snapshots"].size(), 2u);
        // The ids are not known beforehand, so they are taken from the answers and built into the
        // next arguments.
        const std::string a = taken["snapshot"]["id"], b = again["snapshot"]["id"];
        const std::string args238 = fmt::format(R"({{"id":"{}","limit":1}})", a);
        auto read = co_await call(t.host, "get_snapshot", args238);
        const Json snap = parse(read.text);
        EXPECT_EQ(snap["total"], 2);
        EXPECT_EQ(snap["truncated"], true);
        // With limit 1 the entry returned is "speed", the first in plant(), and not "mode", which
        // would come first by name.
        EXPECT_EQ(snap["values"], parse(R"([{"key":"speed","typeName":"Int32","value":5}])"));
        const std::string args243 = fmt::format(R"({{"idA":"{}","idB":"{}"}})", a, b);
        auto diff = co_await call(t.host, "diff_snapshots", args243);
        // "mode" is equal in both snapshots and "temp" exists in the second alone, so neither
        // appears among the changes.
        EXPECT_EQ(diff.text,
                  R"({"changes":[{"key":"speed","typeName":"Int32","valA":5,"valB":6}],"note":"Only keys present in both snapshots are compared.","total":1,"truncated":false})");
        co_await end_fake_session(t.host);
    });
}

TEST(McpToolsTest, WithoutARunningSessionToolsSaySo) {
    // The check for a session comes before the check of the arguments: write_many with an empty
    // list complains about the session here, but about the list when one is running. get_status,
    // query_log and list_connections still answer, and query_log treats the non-object argument 5
    // as no arguments.
    const ToolCase cases[] = {
        {"list_variables", "{}", Kind::ToolError, kNoSession},
        {"take_snapshot", "{}", Kind::ToolError, kNoSession},
        {"write_many", R"({"writes":[]})", Kind::ToolError, kNoSession},
        {"get_poll_blocks", "{}", Kind::ToolError, "No session is running. Connect a session first."},
        {"read_memory", "{}", Kind::ToolError, "No session is running. Connect a session first."},
        {"list_snapshots", "{}", Kind::ToolError,
         "no connId given and no session is running \u2014 pass connId, or use list_connections."},
        {"get_connection", "{}", Kind::ToolError, "no id given and no session is running \u2014 pass id, or use list_connections."},
        {"get_status", "{}", Kind::Ok, R"({"connectionId":null,"detail":"Not connected","state":"Disconnected"})"},
        {"query_log", "5", Kind::Ok, R"({"entries":[],"note":"Newest first. Reads are logged on change, not per poll cycle.","truncated":false})"},
        {"list_connections", "{}", Kind::Ok, R"({"connections":[]})"},
    };
    wb::testing::TempDir dir;
    run_host_test([&](Executor ex) -> Task<void> {
        auto t = make_mcp_host(ex, dir);
        co_await run_cases(t.host, cases);
    });
}

TEST(McpToolsTest, ASessionThatEndedIsNotRunningEvenWithItsVariablesLeft) {
    run_host_test([](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        auto t = make_mcp_host(ex, dir);
        const std::vector<ValueUpdate> no_values274;
        auto stop = co_await fake_session(t.host, "plc", plant(), no_values274);
        stop->notify_one();
        // The task ends some time after the notification, so the test waits for it. As the
        // predicate cannot await the mutex, it tries the lock and asks again later if that fails.
        const bool ended = co_await eventually([&] {
            auto g = HostProbe::session(*t.host).mutex.try_lock();
            return g && HostProbe::session(*t.host).value->task.finished();
        });
        CO_ASSERT_TRUE(ended);
        const std::string args281 = R"({"name":"speed"})";
        auto got = co_await call(t.host, "read_variable", args281);
        // If leftover variables counted as a session, the answer would be about "speed" having no
        // value yet.
        EXPECT_EQ(got.text, kNoSession);
        // A running session with no variables is a running session.
        const std::vector<ValueUpdate> no_values284;
        const std::vector<VariableDef> no_variables284;
        // The opposite case, started on the same host after the first session ended: the task runs
        // but the variable list is empty, and the tool must return an empty list, not the
        // no-session text.
        co_await fake_session(t.host, "plc", no_variables284, no_values284);
        auto empty = co_await call(t.host, "list_variables", "{}");
        EXPECT_EQ(empty.text, R"({"total":0,"truncated":false,"variables":[]})");
        co_await end_fake_session(t.host);
    });
}

TEST(McpToolsTest, MemoryViewsHonourTheByteBudgetAndAreaFilter) {
    run_host_test([](Executor ex) -> Task<void> {
        wb::testing::TempDir dir;
        auto t = make_mcp_host(ex, dir);
        const std::vector<ValueUpdate> no_values294;
        co_await fake_session(t.host, "plc", plant(), no_values294);
        MemoryArea area;
        area.key = "HoldingRegister";
        area.ok = true;
        MemoryBlock b1, b2, b3;
        // The first byte is 10 so that the expected text "0A" shows two upper case digits per byte
        // with a leading zero.
        b1.bytes = {10, 1, 2, 3, 4, 5, 6, 7};
        b2.offset = 8;
        b2.bytes = {0xAB, 0xCD, 2, 3, 4, 5, 6, 7};
        b3.offset = 16;
        b3.bytes = {1};
        // The blocks are 8, 8 and 1 bytes long at offsets 0, 8 and 16. A budget of 10 therefore
        // ends inside the second one.
        area.blocks = {b1, b2, b3};
        MemVarSpan span;
        span.name = "speed";
        span.size_in_bits = 16;
        area.vars = {span};
        {
            auto g = co_await HostProbe::poll_view_areas(*t.host).mutex.lock();
            // Places the area under its lock where read_memory looks for it, so no polling is
            // needed to produce a memory view.
            HostProbe::poll_view_areas(*t.host).value = {area};
        }
        // The area name is in lower case here and must still match "HoldingRegister".
        const std::string args313 = R"({"area":"holdingregister","includeBytes":true,"maxBytes":10})";
        auto budget = co_await call(t.host, "read_memory", args313);
        // The budget is spent across the blocks in order: the first uses 8 of the 10 bytes, the
        // second gets the remaining 2 and is marked as truncated, and the third gets no hex at
        // all, just its length and offset.
        EXPECT_EQ(budget.text,
                  R"({"areas":[{"blocks":[{"hex":"0A01020304050607","length":8,"offset":0},{"bytesTruncated":true,"hex":"ABCD","length":8,"offset":8},{"length":1,"offset":16}],"key":"HoldingRegister","ok":true,"variables":[{"bit":0,"name":"speed","offset":0,"sizeInBits":16}]}],"note":""})");
        // A text is not accepted as a yes: bytes are shown for a boolean true, and the default is
        // to leave them out.
        const std::string args316 = R"({"includeBytes":"yes"})";
        auto plain = co_await call(t.host, "read_memory", args316);
        EXPECT_EQ(plain.text.find("hex"), std::string::npos) << plain.text;
        const std::string args318 = R"({"area":"Coil"})";
        auto none = co_await call(t.host, "read_memory", args318);
        // A filter that matches nothing is not an error. The note stays empty too, because the
        // session does have memory areas.
        EXPECT_EQ(none.text, R"({"areas":[],"note":""})");
        const std::string args320 = R"({"includeBytes":true,"maxBytes":0})";
        auto zero = co_await call(t.host, "read_memory", args320);
        // Zero is taken literally as a budget, unlike a limit of 0 in list_variables, which still
        // gives one entry.
        EXPECT_EQ(zero.text.find("hex"), std::string::npos) << zero.text;
        co_await end_fake_session(t.host);
    });
}

}  // namespace
}  // namespace wb::host
