/*
 * Carries the operations on a running session from their parameter structs to Host: connecting,
 * writing, searching memory, handing over a signal program and reading the request log. Most of
 * them only move their fields into one Host call, while set_signal_program, request_log_rows and
 * snapshot_apply also interpret the outcome or prepare the data. Operations tied to one connection
 * pass its id along and turn a refusal by Host into the not_running text. The id therefore has to
 * survive the call and is not moved.
 */
#include "wirebench/host/ops/session.hpp"

#include "wirebench/host/host.hpp"
#include "wirebench/host/records/signal_program.hpp"

#include <fmt/format.h>

namespace wb::host::ops {

namespace {

// The refusal of an operation meant for one connection's session while another runs, or none.
std::string not_running(std::string_view conn_id) { return fmt::format("connection {} is not running", conn_id); }

}  // namespace

const json::Record& json_record(json::Tag<ConnectParams>) {
    static const json::Record r("ConnectParams", {json::required<&ConnectParams::config>("config")});
    return r;
}

const json::Record& json_record(json::Tag<SignalProgramParams>) {
    static const json::Record r("SignalProgramParams", {
        json::required<&SignalProgramParams::conn_id>("connId"),
        json::required<&SignalProgramParams::program>("program"),
    });
    return r;
}

const json::Record& json_record(json::Tag<MemorySearchParams>) {
    static const json::Record r("MemorySearchParams", {json::required<&MemorySearchParams::query>("query")});
    return r;
}

const json::Record& json_record(json::Tag<MemoryWriteParams>) {
    static const json::Record r("MemoryWriteParams", {
        json::required<&MemoryWriteParams::area_index>("areaIndex"),
        json::required<&MemoryWriteParams::offset>("offset"),
        json::required<&MemoryWriteParams::bytes>("bytes"),
    });
    return r;
}

const json::Record& json_record(json::Tag<MemoryBytesParams>) {
    static const json::Record r("MemoryBytesParams", {json::required<&MemoryBytesParams::bytes>("bytes")});
    return r;
}

const json::Record& json_record(json::Tag<WriteParams>) {
    static const json::Record r("WriteParams", {json::required<&WriteParams::request>("request")});
    return r;
}

const json::Record& json_record(json::Tag<WriteManyParams>) {
    static const json::Record r("WriteManyParams", {json::required<&WriteManyParams::requests>("requests")});
    return r;
}

const json::Record& json_record(json::Tag<RepliesEnabledParams>) {
    static const json::Record r("RepliesEnabledParams", {json::required<&RepliesEnabledParams::enabled>("enabled")});
    return r;
}

const json::Record& json_record(json::Tag<RequestLogParams>) {
    static const json::Record r("RequestLogParams", {json::required<&RequestLogParams::limit>("limit")});
    return r;
}

const json::Record& json_record(json::Tag<McpConfigParams>) {
    static const json::Record r("McpConfigParams", {json::required<&McpConfigParams::config>("config")});
    return r;
}

Task<std::expected<ConnectionStatus, std::string>> connect(Host& host, ConnectParams p) {
    co_return co_await host.connect(std::move(p.config));
}

Task<std::expected<ConnectionStatus, std::string>> connect_to_connection(Host& host, ConnectionIdParams p) {
    co_return co_await host.connect_stored_connection(std::move(p.id));
}

Task<std::expected<bool, std::string>> set_signal_program(Host& host, SignalProgramParams p) {
    // Only the program is moved; conn_id is still needed for the message below.
    const SignalHandOver handed = co_await host.hand_signal_program(p.conn_id, std::move(p.program));
    if (handed == SignalHandOver::NotRunning) co_return std::unexpected(not_running(p.conn_id));
    // Three outcomes are folded into two levels: NotRunning has already become an error, Taken
    // gives true, and what remains gives false. A false is therefore a success of the call in
    // which the program was not taken, not a failure.
    co_return handed == SignalHandOver::Taken;
}

Task<std::vector<MemoryHit>> search_memory(Host& host, MemorySearchParams p) {
    co_return co_await host.search_memory(std::move(p.query));
}

MemoryWriteRequest memory_write_request(MemoryWriteParams p) {
    MemoryWriteRequest write;
    write.area_index = p.area_index;
    write.offset = p.offset;
    write.bytes = std::move(p.bytes);
    return write;
}

Task<void> write(Host& host, WriteParams p) {
    // A single write goes through the same Host call as a batch, as a list of one, so both follow
    // one path.
    std::vector<WriteRequest> one;
    one.push_back(std::move(p.request));
    co_await host.write_many(std::move(one));
}

Task<void> write_many(Host& host, WriteManyParams p) { co_await host.write_many(std::move(p.requests)); }

void set_replies_enabled(Host& host, RepliesEnabledParams p) {
    // With no current request log the switch has nothing to act on and the call ends without a
    // report.
    if (RequestLogPtr log = host.current_request_log()) log->enabled.store(p.enabled);
}

std::vector<RequestLogRow> request_log_rows(Host& host, RequestLogParams p) {
    std::vector<RequestLogRow> rows;
    // No current log gives an empty list, the same answer as a log without rows.
    if (RequestLogPtr log = host.current_request_log()) rows = log->rows();
    // A limit of 0 means no limit. With 10 rows, a limit of 3 keeps the first 3, while 0 or 20
    // leaves all 10; the size test also keeps resize from padding the list with blank rows. The
    // cast loses nothing, since the limit is already known to be below a size_t.
    if (p.limit != 0 && p.limit < rows.size()) rows.resize(static_cast<std::size_t>(p.limit));
    return rows;
}

Task<std::expected<void, std::string>> snapshot_apply(Host& host, const RuntimeStore* store, StoredItemParams p) {
    // A null store is answered like an unknown snapshot, so callers may pass the pointer on
    // untested. The store is not touched after the co_await further down.
    if (!store) co_return std::unexpected(fmt::format("snapshot {} not found", p.id));
    auto snapshot = require_snapshot(*store, p.conn_id, p.id);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    std::vector<WriteRequest> writes;
    writes.reserve(snapshot->values.size());
    // Keys and values are moved out of the loaded snapshot, which is not used again after this
    // loop.
    for (auto& v : snapshot->values) {
        WriteRequest w;
        w.name = std::move(v.key);
        w.value = std::move(v.value);
        writes.push_back(std::move(w));
    }
    // The connection is checked here and not earlier, so a missing snapshot is reported ahead of a
    // connection that is not running. A true result means the writes were queued, not that they
    // have been carried out.
    const bool queued = co_await host.write_many_to(p.conn_id, std::move(writes));
    if (!queued) co_return std::unexpected(not_running(p.conn_id));
    co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> set_mcp_config(const std::shared_ptr<Host>& host, McpConfigParams p) {
    co_return co_await mcp::set_mcp_config(host, std::move(p.config));
}

}  // namespace wb::host::ops
