#pragma once
// The MCP endpoint's JSON-RPC side: the body of one POST "/mcp" in, the body of the answer out.
//
// Stateless: "initialize", "ping", "tools/list" and "tools/call" work on any fresh connection, no
// handshake is remembered. Every answer is compact JSON text with object members in byte order.
// Tools read and change the Host directly and never talk to a device themselves; writes go into
// the host's write queue for the next poll cycle.

#include "wirebench/core/task.hpp"
#include "wirebench/host/host.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wb::host::mcp {

inline constexpr std::string_view kServerName = "WireBench";
inline constexpr std::string_view kServerVersion = "3.3.0";
inline constexpr std::string_view kDefaultProtocolVersion = "2024-11-05";

// Standard JSON-RPC codes the endpoint answers with.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;

// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}.
nlohmann::json rpc_error_response(const nlohmann::json& id, std::int64_t code, std::string_view message);

// The result of "tools/list": {"tools": [the 20 descriptors]}, the same whatever the host's state.
nlohmann::json tool_catalogue();

// A malformed call (-32602) or an internal fault (-32603); everything a model can fix by choosing
// another tool or value is a tool error result instead, which is a success here.
struct ToolFailure {
    std::int64_t code = kInvalidParams;
    std::string message;
    friend bool operator==(const ToolFailure&, const ToolFailure&) = default;
};
using ToolOutcome = std::expected<nlohmann::json, ToolFailure>;

// {"content": [{"type": "text", "text": compact JSON of value}], "isError": false}.
nlohmann::json tool_text_result(const nlohmann::json& value);
// {"content": [{"type": "text", "text": message}], "isError": true}.
nlohmann::json tool_error_result(std::string_view message);

// One memory area as read_memory shows it: blocks with "offset" and "length", plus "hex" (two
// upper-case digits per byte) while include_bytes and the per-area byte budget last, and
// "bytesTruncated" on the block where the budget ran out; the variable spans; "ok" or null.
nlohmann::json memory_area_view(const MemoryArea& area, bool include_bytes, std::uint64_t budget);

// Runs the tool named by params["name"] with params["arguments"].
Task<ToolOutcome> call_tool(HostPtr host, nlohmann::json params);

// One request: the response object, or none for a notification (no "id"). A request whose
// "jsonrpc" is not "2.0" is refused with -32600.
Task<std::optional<nlohmann::json>> handle_mcp_request(HostPtr host, nlohmann::json request);

// What one body may make the endpoint do and produce.
struct BodyLimits {
    // Entries of a batch; a longer batch runs nothing and gets one -32600 naming the bound.
    std::size_t batch_entries = 64;
    // Bytes of one answer text. A request whose answer would pass it gets a -32603 naming the
    // bound instead; in a batch, so do the requests after it, which are not run.
    std::size_t answer_bytes = 8u * 1024 * 1024;
};

// One POST body: the answer text, or none when there is nothing to answer (status 202). A body
// that is not JSON gets one -32700 response; a batch is handled element by element, in order,
// letting other work of the program run between two elements; an empty batch or an element that
// is not an object gets -32600.
Task<std::optional<std::string>> handle_mcp_body(HostPtr host, std::string body, BodyLimits limits = {});

}  // namespace wb::host::mcp
