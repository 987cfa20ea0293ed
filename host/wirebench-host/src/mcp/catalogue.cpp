// The tool catalogue. The descriptions are what a model reads to choose a tool, so every word of
// them is deliberate; change them only together with the tools' behaviour.

#include "wirebench/host/mcp/rpc.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace wb::host::mcp {

namespace {

using Json = nlohmann::json;
using Property = std::pair<const char*, Json>;

// Builds one tool entry with its input schema. Nothing compares required with properties, so a
// name in required that is misspelt would demand an argument the schema never describes.
Json descriptor(const char* name, const char* description, std::initializer_list<Property> properties,
                std::initializer_list<const char*> required) {
    Json props = Json::object();
    // Properties are stored by key, so a name listed twice keeps only the later schema.
    for (const auto& [key, schema] : properties) props[key] = schema;
    // Tools without mandatory arguments pass an empty list, and array() turns that into [] where a
    // default Json would be null.
    Json req = Json::array();
    for (const char* r : required) req.push_back(r);
    Json schema = {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(req)}};
    return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// For arguments whose name says enough; the description key is left out altogether, not sent
// empty.
Json typed(const char* type) { return Json{{"type", type}}; }

Json typed(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

// Schema for an array whose elements must come from names. The enum sits under items, so it limits
// each element and not the array as a whole: with names a and b, ["a"] fits and ["c"] does not.
Json string_list(const char* description, std::initializer_list<const char*> names) {
    Json e = Json::array();
    for (const char* n : names) e.push_back(n);
    return Json{{"type", "array"}, {"description", description}, {"items", {{"type", "string"}, {"enum", std::move(e)}}}};
}

// The default and maximum are told to the client in prose only; the schema itself just says
// integer. A change to the limits therefore has to be repeated in this text.
Property limit() { return {"limit", typed("integer", "Max entries to return (default 200, max 2000).")}; }
Property offset() { return {"offset", typed("integer", "Entries to skip before the limit.")}; }
// Shared by the tools that take a connection, under the key "id" in get_connection and "connId" in
// the snapshot and module tools. It is optional in each of them, which is why the fallback is
// described here.
Json connection_id_schema() {
    return typed("string", "Saved connection id. Defaults to the running session's connection.");
}

// Entries appear to the client in the order they are pushed. The first argument of each descriptor
// is the name a client sends back to call the tool, so renaming one breaks existing callers.
Json build_catalogue() {
    Json tools = Json::array();
    tools.push_back(descriptor(
        "list_variables",
        "List the running session's variables with type, writability, comment and current value. Requires a running "
        "session \u2014 use get_connection to read a saved connection's variables without connecting.",
        {limit(), offset()}, {}));
    tools.push_back(descriptor("read_variable", "Read the current value of one variable by name. Requires a running session.",
                               {{"name", typed("string")}}, {"name"}));
    // An empty schema object accepts any JSON value, so value may be a number, a boolean or a
    // string. Giving it a type would shut out variables of other kinds.
    tools.push_back(descriptor(
        "write_variable",
        "Write a value to one writable variable. Applied on the next poll cycle. Requires a running session.",
        {{"name", typed("string")}, {"value", Json::object()}}, {"name", "value"}));
    // Schema of one entry in write_many, with the same two fields as write_variable. Json::array
    // spells out the list, because with bare braces nlohmann::json infers array or object from the
    // contents.
    Json write_item = {{"type", "object"},
                       {"properties", {{"name", typed("string")}, {"value", Json::object()}}},
                       {"required", Json::array({"name", "value"})}};
    // Two levels of required apply: the call needs writes, and each entry needs both name and
    // value. An argument of {"writes": [{"name": "a"}]} thus fails the schema on its entry.
    tools.push_back(descriptor(
        "write_many",
        "Write several variables in one request, staged together so they reach the device on the same poll cycle. "
        "All-or-nothing: if any entry names an unknown or read-only variable, nothing is queued and the errors are "
        "returned. Requires a running session.",
        {{"writes", {{"type", "array"}, {"description", "Entries to write."}, {"items", write_item}}}}, {"writes"}));
    // With both lists empty, the schema is an object with no properties and nothing required, so a
    // call with {} is valid.
    tools.push_back(descriptor("get_status",
                               "Connection state (Disconnected / Connecting / Connected / Error), the detail line "
                               "behind it, and which saved connection is running.",
                               {}, {}));
    tools.push_back(descriptor(
        "get_stats",
        "Poll-cycle statistics: read/write timings, good/bad counts and quality, missed cycles, datagram loss rate, the "
        "fraction of the poll period spent reading, the configured period, and when the connection came up.",
        {}, {}));
    tools.push_back(descriptor(
        "get_poll_blocks",
        "The read requests the poller actually issues \u2014 each block's address range, last-cycle status and the "
        "variables it covers. This is how to tell a variable that reads badly from a whole block that is failing. "
        "Requires a running session.",
        {limit(), offset()}, {}));
    tools.push_back(descriptor("list_connections",
                               "List saved connections: id, name, protocol, transport, target address and variable "
                               "counts. Works with nothing connected.",
                               {}, {}));
    // The section names stand in the tool description, in the description of include and in its
    // enum. A new section has to be added to all three, or clients are told of one the schema
    // rejects.
    tools.push_back(descriptor(
        "get_connection",
        "Read one saved connection: protocol and transport settings, poll period, and a summary of its ST project "
        "(units, devices, boundary) when it has one. Works with nothing connected. Pass include:[\"variables\"] for "
        "the variable list, include:[\"stModel\"] for full ST sources, include:[\"signalGen\"] for the signal "
        "generator \u2014 all omitted by default because each can be large.",
        {{"id", connection_id_schema()},
         {"include", string_list("Extra sections: variables, stModel, signalGen.", {"variables", "stModel", "signalGen"})},
         limit(),
         offset()},
        {}));
    tools.push_back(descriptor(
        "read_memory",
        "The protocol's memory areas as last read: which byte ranges were covered and which variables live where. "
        "Only protocols with a memory model (Modbus, ADS, ControlLogix) have these. Raw bytes are omitted unless "
        "includeBytes is set. Requires a running session.",
        {{"area", typed("string", "Only this area key. Omit for all.")},
         {"includeBytes", typed("boolean", "Include last-read bytes as hex per block (default false).")},
         {"maxBytes", typed("integer", "Cap on bytes returned per area (default 512).")}},
        {}));
    // Takes limit but no offset, so a client can cap the hits but is offered no way to page
    // through them.
    tools.push_back(descriptor(
        "search_memory",
        "Find a value's byte pattern in the memory areas. The query is encoded by every registered decoder, so a hit "
        "reports which decoder matched and at what offset \u2014 this is how an address is found for a value whose "
        "location is unknown. Requires a running session.",
        {{"query", typed("string")}, limit()}, {"query"}));
    // All filters are optional. Both time bounds are described as inclusive, so fromMs 1000 with
    // toMs 1000 still asks for entries stamped 1000. The strings in types are exact,
    // case-sensitive enum values.
    tools.push_back(descriptor(
        "query_log",
        "Query the app log \u2014 every value change (reads and writes, logged on change, not per cycle) plus "
        "connection state transitions, newest first. Holds up to 50,000 entries. This is what answers \"when did this "
        "change\" and \"what happened before the drop\". Works with nothing connected; the log survives disconnect.",
        {{"sourceId", typed("integer", "Log source (default 1 = the live app log). See list_log_sources.")},
         {"fromMs", typed("integer", "Unix ms, inclusive lower bound.")},
         {"toMs", typed("integer", "Unix ms, inclusive upper bound.")},
         {"variable", typed("string", "Exact variable name.")},
         {"textContains", typed("string", "Case-insensitive substring of the entry text or variable name.")},
         {"types", string_list("Restrict to these entry types.", {"ioRead", "ioWrite", "stateChange", "event", "system"})},
         {"marksOnly", typed("boolean", "Only entries the user marked.")},
         limit(),
         offset()},
        {}));
    tools.push_back(descriptor(
        "list_log_sources",
        "The available log sources: the live app log plus any imported log files, with entry counts.", {}, {}));
    tools.push_back(descriptor(
        "log_variable_names",
        "The distinct variable names that appear in a log source. Cheap discovery before query_log or value_at_time.",
        {{"sourceId", typed("integer")}}, {}));
    // By this description, with changes logged at 1000 and 5000, asking for 3000 gives the value
    // from 1000, and asking for 500 gives null. sourceId stays optional, as in the other log
    // tools.
    tools.push_back(descriptor(
        "value_at_time",
        "What a variable's value was at a moment in the past, from the log: the value carried by the most recent change "
        "at or before that instant. Null when the log has no entry for it that early.",
        {{"variable", typed("string")}, {"timestampMs", typed("integer", "Unix ms.")}, {"sourceId", typed("integer")}},
        {"variable", "timestampMs"}));
    tools.push_back(descriptor("list_snapshots",
                               "Saved value snapshots for a connection: id, name, when taken, how many values.",
                               {{"connId", connection_id_schema()}}, {}));
    // Here id names the snapshot and connId the connection, whereas in get_connection id is the
    // connection itself. Only the snapshot id is required.
    tools.push_back(descriptor("get_snapshot", "One snapshot's stored values.",
                               {{"connId", connection_id_schema()}, {"id", typed("string")}, limit(), offset()}, {"id"}));
    tools.push_back(descriptor(
        "take_snapshot",
        "Capture every currently-good value as a named snapshot. Pair with diff_snapshots to answer what a change "
        "actually moved. Requires a running session.",
        {{"name", typed("string", "Defaults to the current time.")}, {"connId", connection_id_schema()}}, {}));
    // Both snapshot ids are required, with one connId for the pair. If one snapshot holds a and b
    // and the other b and c, the description promises a comparison of b alone.
    tools.push_back(descriptor(
        "diff_snapshots", "Values that differ between two snapshots. Only keys present in both are compared.",
        {{"connId", connection_id_schema()}, {"idA", typed("string")}, {"idB", typed("string")}, limit(), offset()},
        {"idA", "idB"}));
    tools.push_back(descriptor(
        "get_modules",
        "The connection's visualization layout \u2014 the tree of groups and the widget instances in each. Works with "
        "nothing connected.",
        {{"connId", connection_id_schema()}}, {}));
    // Wraps the array in an object under "tools", the shape an MCP client expects as the result of
    // listing tools.
    return Json{{"tools", std::move(tools)}};
}

}  // namespace

// The local static is initialised on the first call, and C++ makes concurrent first callers wait
// for it. Returning by value lets a caller change or move its copy without touching the shared
// one.
Json tool_catalogue() {
    // A fixed value: built once, copied per request.
    static const Json catalogue = build_catalogue();
    return catalogue;
}

}  // namespace wb::host::mcp
