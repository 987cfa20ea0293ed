#pragma once
// Operations on the running session, shared by the router's methods and the page's commands of
// the same names: starting, the signal program, the memory image, queued writes, the simulator's
// request log and the MCP settings. Each takes its parameter record (read with ops::read_params);
// the callers check their own managed objects and write the result in their own form.

#include "wirebench/core/poll_view.hpp"
#include "wirebench/core/signal_program.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/host/records/encodings.hpp"
#include "wirebench/host/mcp/server.hpp"
#include "wirebench/host/records/connection.hpp"
#include "wirebench/host/records/requests.hpp"
#include "wirebench/host/ops/stores.hpp"
#include "wirebench/host/records/status.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace wb::host {
class Host;
}

namespace wb::host::ops {

// connect {config}
struct ConnectParams {
    PollConfig config;
};
// set_signal_program {connId, program}
struct SignalProgramParams {
    std::string conn_id;  // the stored connection whose running session takes the program
    SignalProgram program;
};
// connection_memory_search {query}
struct MemorySearchParams {
    std::string query;
};
// connection_memory_write {areaIndex, offset, bytes}
struct MemoryWriteParams {
    std::uint64_t area_index = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};
// connection_memory_decode {bytes}
struct MemoryBytesParams {
    std::vector<std::uint8_t> bytes;
};
// write {request}
struct WriteParams {
    WriteRequest request;
};
// write_many {requests}
struct WriteManyParams {
    std::vector<WriteRequest> requests;
};
// server_set_replies_enabled {enabled}
struct RepliesEnabledParams {
    bool enabled = false;
};
// server_request_log {limit}: 0 is every row
struct RequestLogParams {
    std::uint64_t limit = 0;
};
// mcp_set_config {config}
struct McpConfigParams {
    mcp::McpConfig config;
};

const json::Record& json_record(json::Tag<ConnectParams>);
const json::Record& json_record(json::Tag<SignalProgramParams>);
const json::Record& json_record(json::Tag<MemorySearchParams>);
const json::Record& json_record(json::Tag<MemoryWriteParams>);
const json::Record& json_record(json::Tag<MemoryBytesParams>);
const json::Record& json_record(json::Tag<WriteParams>);
const json::Record& json_record(json::Tag<WriteManyParams>);
const json::Record& json_record(json::Tag<RepliesEnabledParams>);
const json::Record& json_record(json::Tag<RequestLogParams>);
const json::Record& json_record(json::Tag<McpConfigParams>);

// Starts a session from the configuration; its status, or the refusal.
Task<std::expected<ConnectionStatus, std::string>> connect(Host& host, ConnectParams p);
// Starts the stored connection with that id.
Task<std::expected<ConnectionStatus, std::string>> connect_to_connection(Host& host, ConnectionIdParams p);
// Hands the program to the generator of connId's session: true when it took it, false when that
// session runs without one; "connection {connId} is not running" when connId's session is not the
// running one.
Task<std::expected<bool, std::string>> set_signal_program(Host& host, SignalProgramParams p);
// The places of the memory image that hold the query.
Task<std::vector<MemoryHit>> search_memory(Host& host, MemorySearchParams p);
// The write for the next cycle, unchecked.
MemoryWriteRequest memory_write_request(MemoryWriteParams p);
// Queues one write for the next cycle.
Task<void> write(Host& host, WriteParams p);
// Queues the writes for the next cycle, in order.
Task<void> write_many(Host& host, WriteManyParams p);
// Switches the running simulator's replies; not remembered for the next one. Nothing runs:
// nothing happens.
void set_replies_enabled(Host& host, RepliesEnabledParams p);
// The running simulator's request log, newest first, at most `limit` rows (0: all); empty when
// no simulator runs.
std::vector<RequestLogRow> request_log_rows(Host& host, RequestLogParams p);
// Writes a stored snapshot's values through the running session's queue: "snapshot {id} not
// found" (also with no store), "connection {connId} is not running".
Task<std::expected<void, std::string>> snapshot_apply(Host& host, const RuntimeStore* store, StoredItemParams p);
// Stores and applies the MCP settings.
Task<std::expected<void, std::string>> set_mcp_config(const std::shared_ptr<Host>& host, McpConfigParams p);

}  // namespace wb::host::ops
