// The twenty tools behind "tools/call" and the argument rules they share.

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/json/variable.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/host/mcp/rpc.hpp"
#include "wirebench/host/records/results.hpp"
#include "wirebench/host/secrets.hpp"
#include "wirebench/host/snapshots.hpp"
#include "wirebench/log/entry.hpp"
#include "wirebench/log/log_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host::mcp {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the MCP tools by name against the host: call_tool finds the function in a static table and
// passes the arguments on as JSON. Tools that need live values first check that a session runs,
// while the log, connection and snapshot tools read stores the host holds. Long lists are cut by
// Page, which takes limit and offset from the arguments. Failures travel two ways: a ToolFailure
// stands for a malformed call and becomes a protocol error, whereas tool_error builds an ordinary
// result marked isError, which the client can read like any other answer.
constexpr std::uint64_t kDefaultLimit = 200;
// Upper end of the clamp in page(): a call asking for 5000 rows gets 2000, and one asking for 0
// gets 1.
constexpr std::uint64_t kMaxLimit = 2000;
// Bounds wait_for_view together with the step below: 8 waits of 150 ms are 1.2 s of sleeping at
// most, followed by one last ask.
constexpr int kViewWaits = 8;
constexpr auto kViewWaitStep = 150ms;
// Budget of raw bytes for each memory area in read_memory; as hex, 512 bytes are 1024 characters.
constexpr std::uint64_t kDefaultMaxBytes = 512;

// The client reads this text and may act on it, so the tool names in it have to stay the ones
// registered in tools().
constexpr std::string_view kNoSession =
    "No session is running. Connect a session first, or use get_connection / query_log / list_snapshots, which read "
    "stored data.";
constexpr std::string_view kNoSessionShort = "No session is running. Connect a session first.";

ToolOutcome ok(const Json& value) { return tool_text_result(value); }
ToolOutcome tool_error(std::string_view message) { return tool_error_result(message); }
// Returns the unexpected side itself, so a tool can write "co_return missing(...)" and have it
// convert to a ToolOutcome. handle_mcp_request then answers with a JSON-RPC error instead of a
// tool result.
std::unexpected<ToolFailure> missing(std::string_view name) {
    return std::unexpected(ToolFailure{kInvalidParams, fmt::format("missing argument: {}", name)});
}

// ---- argument readers -----------------------------------------------------------------------

const Json* member(const Json& args, std::string_view name) {
    // A call without arguments arrives here as null. It reads like an object that lacks the
    // member, so the readers built on this need no check of their own.
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    // The pointer leads into args and is good only while args lives and is not changed.
    return it == args.end() ? nullptr : &*it;
}

// Absent and unusable look the same to the caller: -5, 2.5 and "10" all give nullopt, and a caller
// with a default then uses it.
std::optional<std::uint64_t> unsigned_arg(const Json& args, std::string_view name) {
    const Json* v = member(args, name);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // Signed storage can still hold a value of 0 or more, for instance when the JSON was built
    // from a signed integer; it is accepted like an unsigned one.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

// Present only with at least one character that is not white space; used exactly as given.
std::optional<std::string> text_arg(const Json& args, std::string_view name) {
    const Json* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    const auto& s = v->get_ref<const std::string&>();
    // The trimmed text serves only for this test. A name with spaces around it is returned with
    // them and is later compared that way.
    if (trim_unicode_space(s).empty()) return std::nullopt;
    return s;
}

// The window of rows a list tool shows, from offset up to but not including end(). With offset 400
// and limit 200, a list of 450 gives rows 400 to 449 and is not truncated; a list of 700 gives
// rows 400 to 599 and is.
struct Page {
    std::uint64_t limit = kDefaultLimit;
    std::uint64_t offset = 0;

    std::uint64_t end() const {
        // The sum stops at the largest value instead of wrapping. An offset of 2^64 - 1 with limit
        // 200 would otherwise wrap to 199, below the offset, and of() would build a vector from a
        // reversed range.
        return offset > std::numeric_limits<std::uint64_t>::max() - limit ? std::numeric_limits<std::uint64_t>::max()
                                                                          : offset + limit;
    }
    // Tells only of rows after the window; rows skipped by the offset do not count.
    bool truncated(std::size_t n) const { return end() < n; }
    template <class T>
    std::vector<T> of(const std::vector<T>& items) const {
        const auto n = static_cast<std::uint64_t>(items.size());
        // Both ends are held to the size, so an offset past the end gives an empty page rather
        // than iterators outside the vector.
        const auto first = std::min(offset, n);
        const auto last = std::min(end(), n);
        return std::vector<T>(items.begin() + static_cast<std::ptrdiff_t>(first),
                              items.begin() + static_cast<std::ptrdiff_t>(last));
    }
};

Page page(const Json& args) {
    Page p;
    // The lower bound of 1 keeps a page from being empty by request, so a client that steps its
    // offset by the limit moves forward.
    p.limit = std::clamp<std::uint64_t>(unsigned_arg(args, "limit").value_or(kDefaultLimit), 1, kMaxLimit);
    p.offset = unsigned_arg(args, "offset").value_or(0);
    return p;
}

template <class T>
Json to_array(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(json::to_value(item));
    return out;
}

Json strings_array(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// The connection a tool works on: the argument, else the running session's connection.
Task<std::expected<std::string, Json>> connection_id(HostPtr host, const Json& args, std::string_view name) {
    // A given id is taken as it stands; whether such a connection exists is not checked here.
    if (auto given = text_arg(args, name)) co_return *given;
    const ConnectionStatus status = co_await host->connection_status();
    if (status.connection_id) co_return *status.connection_id;
    // The error side is a finished tool result, not a ToolFailure, so callers return id.error() or
    // conn.error() directly and the client sees an answer with isError set.
    co_return std::unexpected(tool_error_result(fmt::format(
        "no {} given and no session is running \u2014 pass {}, or use list_connections.", name, name)));
}

// A session runs while the slot holds one whose task has not ended; a session that ended by
// itself leaves its handle behind until the next connect or stop.
Task<bool> session_running(Host& host) {
    co_return co_await host.session_running();
}

// An empty optional means no session, while an empty vector means a session without variables;
// callers must test the optional, not the size. The vector belongs to the caller, which matters
// for the pointers find_variable returns into it.
Task<std::optional<std::vector<VariableDef>>> require_running_session(Host& host) {
    const bool running = co_await session_running(host);
    if (!running) co_return std::nullopt;
    co_return co_await host.active_variables();
}

// Compares names exactly, case included, and returns the first match. The pointer leads into vars,
// so the caller has to keep that vector alive and unchanged, also across a co_await.
const VariableDef* find_variable(const std::vector<VariableDef>& vars, std::string_view name) {
    for (const auto& v : vars) {
        if (v.name == name) return &v;
    }
    return nullptr;
}

// The states in which an empty view may still fill. In any other state wait_for_view gives up at
// once instead of sleeping through its full time.
bool view_may_come(LinkState state) {
    return state == LinkState::Connecting || state == LinkState::Connected || state == LinkState::Idle;
}

// The engine makes the views only on demand; ask, and give it a few cycles to answer.
template <class View>
Task<View> wait_for_view(HostPtr host, std::function<Task<View>()> ask) {
    // Each round asks, returns a view that has content, and otherwise checks the link before it
    // sleeps. After the eighth sleep the view is asked for once more, so that last wait is not
    // wasted; that ninth result is returned even if empty.
    for (int i = 0; i < kViewWaits; ++i) {
        View view = co_await ask();
        if (!view.empty()) co_return view;
        const ConnectionStatus status = co_await host->connection_status();
        // Returns the empty view as it is: the caller gets an empty list, not an error.
        if (!view_may_come(status.state)) co_return view;
        co_await sleep_for(kViewWaitStep);
    }
    co_return co_await ask();
}

Task<std::vector<PollRequestBlock>> wait_for_blocks(HostPtr host) {
    // The type is spelled out because the template deduces View from a std::function argument; a
    // bare lambda would not match the parameter.
    std::function<Task<std::vector<PollRequestBlock>>()> ask = [host] { return host->poll_blocks(); };
    co_return co_await wait_for_view(host, std::move(ask));
}

Task<std::vector<MemoryArea>> wait_for_areas(HostPtr host) {
    std::function<Task<std::vector<MemoryArea>>()> ask = [host] { return host->memory_areas(); };
    co_return co_await wait_for_view(host, std::move(ask));
}

// ---- session and variable tools -------------------------------------------------------------

Task<ToolOutcome> list_variables(HostPtr host, const Json& args) {
    auto vars = co_await require_running_session(*host);
    if (!vars) co_return tool_error(kNoSession);
    const Page p = page(args);
    const auto shown = p.of(*vars);
    Json rows = Json::array();
    {
        // Values are fetched for the rows of this page only, not for the whole variable list. A
        // variable the table does not hold keeps its row, with value null and ok false.
        const auto table = co_await host->latest_values_of(shown);
        for (const auto& v : shown) {
            auto it = table.find(v.name);
            const bool known = it != table.end();
            rows.push_back(Json{{"name", v.name},
                                {"type", v.type_name},
                                {"writable", v.write},
                                {"comment", v.comment},
                                {"value", known ? it->second.value : Json()},
                                {"ok", known && it->second.ok}});
        }
    }
    co_return ok(Json{{"variables", std::move(rows)}, {"total", vars->size()}, {"truncated", p.truncated(vars->size())}});
}

Task<ToolOutcome> read_variable(HostPtr host, const Json& args) {
    // The session is checked before the arguments, so a call that lacks both hears about the
    // session first.
    auto vars = co_await require_running_session(*host);
    if (!vars) co_return tool_error(kNoSession);
    auto name = text_arg(args, "name");
    if (!name) co_return missing("name");
    const VariableDef* found = find_variable(*vars, *name);
    if (!found) co_return tool_error(fmt::format("unknown variable: {}", *name));
    // found points into *vars, so vars has to outlive this await; the span covers just that one
    // variable.
    const auto table = co_await host->latest_values_of(std::span<const VariableDef>(found, 1));
    auto it = table.find(*name);
    // Not polled yet is a normal answer with ok false, not a tool error: the variable exists and a
    // later call may find a value.
    if (it == table.end()) {
        co_return ok(Json{{"name", *name}, {"value", Json()}, {"ok", false}, {"error", "no value polled yet"}});
    }
    co_return ok(Json{{"name", it->second.name}, {"value", it->second.value}, {"ok", it->second.ok}, {"error", it->second.error}});
}

Task<ToolOutcome> write_variable(HostPtr host, const Json& args) {
    auto vars = co_await require_running_session(*host);
    if (!vars) co_return tool_error(kNoSession);
    auto name = text_arg(args, "name");
    if (!name) co_return missing("name");
    // Read with member() rather than text_arg() because a value can be of any JSON type. An
    // explicit null counts as given, and the value is not compared with the variable's type here.
    const Json* value = member(args, "value");
    if (!value) co_return missing("value");
    const VariableDef* v = find_variable(*vars, *name);
    if (!v) co_return tool_error(fmt::format("unknown variable: {}", *name));
    if (!v->write) co_return tool_error(fmt::format("variable is not writable: {}", *name));
    std::vector<WriteRequest> one(1);
    one[0].name = *name;
    one[0].value = *value;
    // Waits for the request to be handed over, not for its effect on the device, hence the word
    // "queued" in the answer.
    co_await host->write_many(std::move(one));
    co_return ok(Json{{"name", *name}, {"queued", *value}, {"note", "applied on the next poll cycle"}});
}

Task<ToolOutcome> write_many(HostPtr host, const Json& args) {
    auto vars = co_await require_running_session(*host);
    if (!vars) co_return tool_error(kNoSession);
    const Json* writes = member(args, "writes");
    // A missing or non-array "writes" is a malformed call and gives a protocol error; an empty
    // array is well formed and gets a tool error below.
    if (!writes || !writes->is_array()) {
        co_return std::unexpected(ToolFailure{kInvalidParams, "missing argument: writes (array)"});
    }
    if (writes->empty()) co_return tool_error("writes is empty \u2014 nothing to do.");
    Json problems = Json::array();
    std::vector<WriteRequest> batch;
    // All entries are checked before any is queued, so the batch goes out whole or not at all. The
    // loop goes on after a bad entry in order to report every problem in one answer.
    for (std::size_t i = 0; i < writes->size(); ++i) {
        const Json& entry = (*writes)[i];
        // member() returns null for an entry that is no object, so such an entry is reported as
        // "missing name" as well.
        const Json* name = member(entry, "name");
        if (!name || !name->is_string()) {
            problems.push_back(Json{{"index", i}, {"error", "missing name"}});
            continue;
        }
        const auto& n = name->get_ref<const std::string&>();
        const Json* value = member(entry, "value");
        const VariableDef* v = find_variable(*vars, n);
        // The first problem in this order is the one reported. The test for an unknown variable
        // has to stand before the one for writable, since that one dereferences v.
        const char* problem = !value ? "missing value" : !v ? "unknown variable" : !v->write ? "not writable" : nullptr;
        if (problem) {
            problems.push_back(Json{{"index", i}, {"name", n}, {"error", problem}});
            continue;
        }
        WriteRequest w;
        w.name = n;
        w.value = *value;
        // Entries keep the order in which the client sent them, and two entries for the same name
        // both go in.
        batch.push_back(std::move(w));
    }
    if (!problems.empty()) {
        // The report is JSON dumped into the error text. With three entries of which the second is
        // read-only, problems holds one object with index 1, and the two good entries are not
        // queued either.
        Json report = {{"error", "nothing was written \u2014 fix these entries and resend"}, {"problems", std::move(problems)}};
        co_return tool_error(json::dump(report));
    }
    // Taken before the move below, after which batch may no longer be asked for its size.
    const std::size_t queued = batch.size();
    co_await host->write_many(std::move(batch));
    co_return ok(Json{{"queued", queued}, {"note", "applied together on the next poll cycle"}});
}

Task<ToolOutcome> get_status(HostPtr host, const Json&) {
    // No check for a session here: the status is also the way to learn that nothing is running.
    const ConnectionStatus status = co_await host->connection_status();
    co_return ok(serialize(status));
}

Task<ToolOutcome> get_stats(HostPtr host, const Json&) {
    const ConnectionStats stats = co_await host->connection_stats();
    co_return ok(serialize(stats));
}

Task<ToolOutcome> get_poll_blocks(HostPtr host, const Json& args) {
    const bool running = co_await session_running(*host);
    if (!running) co_return tool_error(kNoSessionShort);
    const auto blocks = co_await wait_for_blocks(host);
    const Page p = page(args);
    // The page cuts the list, but total counts all blocks, so the client can tell how many more
    // there are.
    co_return ok(Json{{"blocks", serialize(p.of(blocks))}, {"total", blocks.size()}, {"truncated", p.truncated(blocks.size())}});
}

// ---- memory tools ---------------------------------------------------------------------------

std::string hex_upper(const std::uint8_t* data, std::size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Two digits for each byte, high half first: the bytes 0x3F 0x0A become "3F0A".
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0F];
    }
    return out;
}

}  // namespace

// Builds the JSON view of one area. The budget is shared by the area's blocks in order: with 512
// and blocks of 300, 400 and 100 bytes, the first shows all 300, the second 212 with
// bytesTruncated set, and the third only its offset and length.
Json memory_area_view(const MemoryArea& area, bool include_bytes, std::uint64_t budget) {
    Json blocks = Json::array();
    for (const auto& b : area.blocks) {
        Json view = {{"offset", b.offset}, {"length", b.bytes.size()}};
        if (include_bytes && budget > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(b.bytes.size(), budget));
            view["hex"] = hex_upper(b.bytes.data(), n);
            // Has to compare before the subtraction below, while budget still holds what was left
            // for this block.
            if (budget < b.bytes.size()) view["bytesTruncated"] = true;
            budget -= n;
        }
        blocks.push_back(std::move(view));
    }
    Json spans = Json::array();
    for (const auto& s : area.vars) {
        spans.push_back(Json{{"name", s.name}, {"offset", s.offset}, {"bit", s.bit}, {"sizeInBits", s.size_in_bits}});
    }
    // ok has three states: true, false, and null when the area carries no result.
    return Json{{"key", area.key}, {"ok", area.ok ? Json(*area.ok) : Json()}, {"blocks", std::move(blocks)}, {"variables", std::move(spans)}};
}

namespace {

Task<ToolOutcome> read_memory(HostPtr host, const Json& args) {
    const bool running = co_await session_running(*host);
    if (!running) co_return tool_error(kNoSessionShort);
    const auto area = text_arg(args, "area");
    const Json* include = member(args, "includeBytes");
    // Only a JSON true switches the bytes on; 1 or "true" counts as false.
    const bool include_bytes = include && include->is_boolean() && include->get<bool>();
    // Passed anew to each area, so it limits one area's hex and not the whole answer. A value of 0
    // leaves the hex out just as includeBytes false does.
    const std::uint64_t max_bytes = unsigned_arg(args, "maxBytes").value_or(kDefaultMaxBytes);
    const auto areas = co_await wait_for_areas(host);
    Json views = Json::array();
    for (const auto& a : areas) {
        // Area keys match without regard to ASCII case. A key that matches nothing gives an empty
        // list and no error.
        if (area && !iequals_ascii(a.key, *area)) continue;
        views.push_back(memory_area_view(a, include_bytes, max_bytes));
    }
    // Looks at the areas before the filter, so the note appears only when there are none at all,
    // not when the given key matched none.
    const char* note =
        areas.empty() ? "No memory areas \u2014 this protocol has no memory model, or nothing has been polled yet." : "";
    co_return ok(Json{{"areas", std::move(views)}, {"note", note}});
}

Task<ToolOutcome> search_memory(HostPtr host, const Json& args) {
    const bool running = co_await session_running(*host);
    if (!running) co_return tool_error(kNoSessionShort);
    auto query = text_arg(args, "query");
    if (!query) co_return missing("query");
    // Awaited for its effect, not its result: the memory views are made only on demand, and a
    // search right after connecting could otherwise come before they exist.
    co_await wait_for_areas(host);
    auto hits = co_await host->search_memory(*query);
    const std::uint64_t limit = page(args).limit;
    // Counted before the cut, so total and truncated speak of all hits.
    const std::size_t total = hits.size();
    if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
    co_return ok(Json{{"hits", serialize(hits)}, {"total", total}, {"truncated", limit < total}});
}

// ---- value-log tools ------------------------------------------------------------------------

// The tool's arguments as a LogQuery: every member must have its type (null stands for absence
// only where a member is optional); any mismatch drops every filter.
std::optional<log::LogQuery> log_query_from_args(const Json& args) {
    if (!args.is_object()) return std::nullopt;
    log::LogQuery q;
    // The readers return false for a wrong type and leave out unset on null. An unsigned number
    // above 2^63 - 1 is refused here, since the cast would make it negative.
    auto i64 = [](const Json& v, std::optional<std::int64_t>& out) {
        if (v.is_null()) return true;
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
            out = static_cast<std::int64_t>(v.get<std::uint64_t>());
            return true;
        }
        if (!v.is_number_integer()) return false;
        out = v.get<std::int64_t>();
        return true;
    };
    auto u64 = [](const Json& v, std::optional<std::uint64_t>& out) {
        if (v.is_null()) return true;
        if (v.is_number_unsigned()) out = v.get<std::uint64_t>();
        else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) out = static_cast<std::uint64_t>(v.get<std::int64_t>());
        else return false;
        return true;
    };
    auto text = [](const Json& v, std::optional<std::string>& out) {
        if (v.is_null()) return true;
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    };
    // Takes no null, unlike the readers above: its target is a plain bool that has no unset state.
    auto flag = [](const Json& v, bool& out) {
        if (!v.is_boolean()) return false;
        out = v.get<bool>();
        return true;
    };
    for (const auto& [key, v] : args.items()) {
        // Stays true for a key that no branch knows. That is needed because the same object also
        // carries arguments such as sourceId that are no filters.
        bool good = true;
        if (key == "fromMs") good = i64(v, q.from_ms);
        else if (key == "toMs") good = i64(v, q.to_ms);
        else if (key == "variable") good = text(v, q.variable);
        else if (key == "textContains") good = text(v, q.text_contains);
        else if (key == "marksOnly") good = flag(v, q.marks_only);
        else if (key == "showIgnored") good = flag(v, q.show_ignored);
        else if (key == "limit") good = u64(v, q.limit);
        else if (key == "offset") good = u64(v, q.offset);
        else if (key == "types" && !v.is_null()) {
            // A null "types" does not reach this branch and counts as absent; anything else must
            // be an array.
            if (!v.is_array()) return std::nullopt;
            std::vector<log::LogEntryType> types;
            for (const auto& t : v) {
                if (!t.is_string()) return std::nullopt;
                auto type = log::entry_type_from_name(t.get_ref<const std::string&>());
                // One unknown type name drops the whole query, not just that name.
                if (!type) return std::nullopt;
                types.push_back(*type);
            }
            q.types = std::move(types);
        }
        if (!good) return std::nullopt;
    }
    return q;
}

// Picks the log a tool reads: without a usable sourceId it is the app's own.
std::uint32_t source_id(const Json& args) {
    const auto id = unsigned_arg(args, "sourceId");
    return id ? static_cast<std::uint32_t>(*id) : log::kAppSourceId;
}

Task<ToolOutcome> query_log(HostPtr host, const Json& args) {
    // If the arguments do not convert, the query runs without filters instead of failing. Even a
    // "limit" given as a string has that effect, though its value is replaced below.
    log::LogQuery q = log_query_from_args(args).value_or(log::LogQuery{});
    const Page p = page(args);
    // Overrides what the conversion took over, so the clamp to 1 through 2000 applies to the log
    // as well.
    q.limit = p.limit;
    q.offset = p.offset;
    const auto entries = host->app_log->query(source_id(args), q);
    Json rows = Json::array();
    for (const auto& e : entries) rows.push_back(Json(e));
    // No total is counted here, so a page filled to its limit is the sign that older entries may
    // follow.
    co_return ok(Json{{"entries", std::move(rows)},
                      {"truncated", entries.size() == p.limit},
                      {"note", "Newest first. Reads are logged on change, not per poll cycle."}});
}

Task<ToolOutcome> list_log_sources(HostPtr host, const Json&) {
    Json rows = Json::array();
    for (const auto& s : host->app_log->sources()) rows.push_back(Json(s));
    co_return ok(Json{{"sources", std::move(rows)}});
}

Task<ToolOutcome> log_variable_names(HostPtr host, const Json& args) {
    const auto names = host->app_log->variable_names(source_id(args));
    const Page p = page(args);
    co_return ok(Json{{"names", strings_array(p.of(names))}, {"total", names.size()}, {"truncated", p.truncated(names.size())}});
}

Task<ToolOutcome> value_at_time(HostPtr host, const Json& args) {
    auto variable = text_arg(args, "variable");
    if (!variable) co_return missing("variable");
    const Json* ts = member(args, "timestampMs");
    // Accepts integers that fit a signed 64-bit value, negative ones included. Fractions and
    // unsigned numbers above 2^63 - 1 are turned away before get() would convert them.
    const bool fits = ts && (ts->is_number_unsigned()
                                 ? ts->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 : ts->is_number_integer());
    // A timestamp of the wrong type is reported the same way as an absent one.
    if (!fits) co_return missing("timestampMs");
    const auto instant = ts->get<std::int64_t>();
    const auto value = host->app_log->value_at_time(source_id(args), *variable, instant);
    co_return ok(Json{{"variable", *variable},
                      {"timestampMs", instant},
                      {"value", value ? Json(*value) : Json()},
                      {"found", value.has_value()}});
}

// ---- stored connections, snapshots and modules ---------------------------------------------

constexpr std::string_view kNoStore = "the connection store is not open";
constexpr std::string_view kNoRuntimeStore = "the runtime store is not open";

// Counts a last line that has no line end: "a\nb" and "a\nb\n" both give 2, and empty text gives
// 0.
std::uint64_t line_count(std::string_view text) {
    std::uint64_t n = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++n;
    return n;
}

// Gives counts and unit names in place of the source text, which keeps the answer short;
// get_connection adds the full model only when asked.
Json st_summary(const StModelConfig& model) {
    Json units = Json::array();
    for (const auto& u : model.units) {
        units.push_back(Json{{"id", u.id}, {"name", u.name}, {"kind", json::to_value(u.kind)}, {"lines", line_count(u.source)}});
    }
    return Json{{"entry", model.entry},
                {"scanPeriodMs", model.scan_period_ms ? Json(*model.scan_period_ms) : Json()},
                {"reads", model.reads.size()},
                {"writes", model.writes.size()},
                {"deviceCount", model.devices.size()},
                {"commandCount", model.commands.size()},
                {"instanceCount", model.instances.size()},
                {"units", std::move(units)},
                {"looseSources", model.sources.size()}};
}

Task<ToolOutcome> list_connections(HostPtr host, const Json&) {
    if (!host->connection_store) co_return tool_error(kNoStore);
    Json rows = Json::array();
    for (const auto& s : host->connection_store->summaries()) rows.push_back(serialize(s));
    co_return ok(Json{{"connections", std::move(rows)}});
}

Task<ToolOutcome> get_connection(HostPtr host, const Json& args) {
    auto id = co_await connection_id(host, args, "id");
    if (!id) co_return id.error();
    if (!host->connection_store) co_return tool_error(kNoStore);
    auto record = host->connection_store->get(*id);
    if (!record) co_return tool_error(to_string(record.error()));
    // A model's client is someone else: it never sees a stored password or key.
    record = redact_secrets(std::move(*record));
    bool with_variables = false, with_st = false, with_signal = false;
    // Entries that are no strings or name no known part are skipped without an error, so a
    // misspelt name shows only in the part that is absent from the answer.
    if (const Json* include = member(args, "include"); include && include->is_array()) {
        for (const auto& e : *include) {
            if (!e.is_string()) continue;
            const auto& s = e.get_ref<const std::string&>();
            with_variables |= s == "variables";
            with_st |= s == "stModel";
            with_signal |= s == "signalGen";
        }
    }
    // Refers to the record after redaction. New fields should be read through c as well, so that
    // they pass through redact_secrets first.
    const Connection& c = *record;
    const auto writable = std::count_if(c.variables.begin(), c.variables.end(), [](const VariableDef& v) { return v.write; });
    Json out = {{"id", c.id},
                {"name", c.name},
                {"ioName", c.io_name},
                {"commType", comm_type_name(c.comm_type)},
                {"connection", c.connection},
                {"pollPeriodMs", c.poll_period_ms},
                {"settings", c.settings},
                {"variableCount", c.variables.size()},
                {"writableCount", writable},
                {"hasSignalGen", c.signal_gen.has_value()},
                {"createdAt", c.created_at},
                {"updatedAt", c.updated_at}};
    // The summary goes out whenever there is a model; "include" decides only about the full one.
    if (c.st_model) {
        out["stModel"] = st_summary(*c.st_model);
        if (with_st) out["stModelFull"] = serialize(*c.st_model);
    }
    if (with_variables) {
        // limit and offset apply to the variables alone and have no effect unless they are
        // included.
        const Page p = page(args);
        out["variables"] = to_array(p.of(c.variables));
        out["variablesTruncated"] = p.truncated(c.variables.size());
    }
    // Asked for but not configured gives null, while not asked for leaves the key out;
    // hasSignalGen is there in both cases.
    if (with_signal) out["signalGen"] = c.signal_gen ? serialize(*c.signal_gen) : Json();
    co_return ok(out);
}

Task<ToolOutcome> list_snapshots(HostPtr host, const Json& args) {
    auto id = co_await connection_id(host, args, "connId");
    if (!id) co_return id.error();
    if (!host->runtime_store) co_return tool_error(kNoRuntimeStore);
    co_return ok(Json{{"snapshots", serialize(list_snapshot_headers(*host->runtime_store, *id))}});
}

Task<ToolOutcome> get_snapshot(HostPtr host, const Json& args) {
    // The connection is settled before the snapshot id is looked at, so a call lacking both hears
    // about the connection first.
    auto conn = co_await connection_id(host, args, "connId");
    if (!conn) co_return conn.error();
    auto id = text_arg(args, "id");
    if (!id) co_return missing("id");
    if (!host->runtime_store) co_return tool_error(kNoRuntimeStore);
    auto snapshot = find_snapshot(*host->runtime_store, *conn, *id);
    if (!snapshot) co_return tool_error(fmt::format("no snapshot {} for connection {}", *id, *conn));
    const Page p = page(args);
    co_return ok(Json{{"id", snapshot->id},
                      {"name", snapshot->name},
                      {"takenAtMs", snapshot->taken_at_ms},
                      {"values", to_array(p.of(snapshot->values))},
                      {"total", snapshot->values.size()},
                      {"truncated", p.truncated(snapshot->values.size())}});
}

Task<ToolOutcome> take_snapshot(HostPtr host, const Json& args) {
    auto vars = co_await require_running_session(*host);
    if (!vars) co_return tool_error(kNoSession);
    auto conn = co_await connection_id(host, args, "connId");
    if (!conn) co_return conn.error();
    // The values belong to the running connection; filing them under another would forge its history.
    const std::optional<std::string> running = co_await host->active_connection();
    // running is an optional, and an empty one equals no string: a session that ended since the
    // first check is refused here too.
    if (running != *conn) {
        co_return tool_error(fmt::format(
            "take_snapshot captures the running session's values; connection {} is not the one running.", *conn));
    }
    if (!host->runtime_store) co_return tool_error(kNoRuntimeStore);
    std::vector<SnapshotValue> values;
    values = collect_snapshot_values(*vars, co_await host->latest_values_of(*vars));
    // An empty snapshot is not stored.
    if (values.empty()) co_return tool_error("Nothing to capture \u2014 no variable has a good value yet.");
    // Has to be computed before values is moved into capture_snapshot. With 10 variables and 7
    // good values, skipped is 3.
    const std::size_t skipped = vars->size() - values.size();
    // Without a usable name the snapshot is called "MCP" followed by the current time in
    // milliseconds.
    std::string name = text_arg(args, "name").value_or(fmt::format("MCP {}", now_ms()));
    auto header = capture_snapshot(*host->runtime_store, *conn, std::move(values), std::move(name));
    if (!header) co_return tool_error(header.error());
    co_return ok(Json{{"snapshot", serialize(*header)},
                      {"skipped", skipped},
                      {"note", skipped == 0 ? "" : "Variables without a good value were left out."}});
}

Task<ToolOutcome> diff_snapshots(HostPtr host, const Json& args) {
    // One connection serves for both ids; the tool has no way to compare snapshots across
    // connections.
    auto conn = co_await connection_id(host, args, "connId");
    if (!conn) co_return conn.error();
    auto a = text_arg(args, "idA");
    if (!a) co_return missing("idA");
    auto b = text_arg(args, "idB");
    if (!b) co_return missing("idB");
    if (!host->runtime_store) co_return tool_error(kNoRuntimeStore);
    auto rows = diff_snapshot_values(*host->runtime_store, *conn, *a, *b);
    if (!rows) co_return tool_error(rows.error());
    // The comparison is done in full and then cut, so total counts every row it gave.
    const Page p = page(args);
    co_return ok(Json{{"changes", serialize(p.of(*rows))},
                      {"total", rows->size()},
                      {"truncated", p.truncated(rows->size())},
                      {"note", "Only keys present in both snapshots are compared."}});
}

Task<ToolOutcome> get_modules(HostPtr host, const Json& args) {
    auto conn = co_await connection_id(host, args, "connId");
    if (!conn) co_return conn.error();
    std::optional<Json> modules;
    // A closed store and an empty entry both end as modules null; unlike the snapshot tools, this
    // one reports no error for the store.
    if (host->runtime_store) modules = host->runtime_store->get(*conn, "modules");
    co_return ok(Json{{"connId", *conn}, {"modules", modules ? std::move(*modules) : Json()}});
}

using ToolFn = Task<ToolOutcome> (*)(HostPtr, const Json&);

// Maps tool names to functions of one shared signature. Clients learn the names from
// tool_catalogue(), so a tool added, renamed or removed here needs the same change there. The
// table is built once, on first use.
const std::map<std::string, ToolFn, std::less<>>& tools() {
    static const std::map<std::string, ToolFn, std::less<>> table = {
        {"list_variables", &list_variables},     {"read_variable", &read_variable},
        {"write_variable", &write_variable},     {"write_many", &write_many},
        {"get_status", &get_status},             {"get_stats", &get_stats},
        {"get_poll_blocks", &get_poll_blocks},   {"list_connections", &list_connections},
        {"get_connection", &get_connection},     {"read_memory", &read_memory},
        {"search_memory", &search_memory},       {"query_log", &query_log},
        {"list_log_sources", &list_log_sources}, {"log_variable_names", &log_variable_names},
        {"value_at_time", &value_at_time},       {"list_snapshots", &list_snapshots},
        {"get_snapshot", &get_snapshot},         {"take_snapshot", &take_snapshot},
        {"diff_snapshots", &diff_snapshots},     {"get_modules", &get_modules},
    };
    return table;
}

}  // namespace

// The value travels as text inside a single content item, so the client has to parse it again:
// {"queued":2} arrives as the string "{\"queued\":2}".
Json tool_text_result(const Json& value) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", json::dump(value)}}})}, {"isError", false}};
}

// The message goes in as plain text, without the JSON dump that tool_text_result applies.
Json tool_error_result(std::string_view message) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

Task<ToolOutcome> call_tool(HostPtr host, Json params) {
    const Json* name = member(params, "name");
    if (!name || !name->is_string()) co_return std::unexpected(ToolFailure{kInvalidParams, "missing tool name"});
    const Json* given = member(params, "arguments");
    // Tools take their arguments by reference and suspend while using them. This copy lives in the
    // coroutine's frame, and the co_await at the end keeps that frame alive until the tool is
    // done.
    const Json args = given ? *given : Json();
    const auto& n = name->get_ref<const std::string&>();
    auto it = tools().find(n);
    // An unknown name is an ordinary result with isError set, whereas a missing one above is a
    // protocol error.
    if (it == tools().end()) co_return tool_error(fmt::format("unknown tool: {}", n));
    co_return co_await it->second(std::move(host), args);
}

}  // namespace wb::host::mcp
