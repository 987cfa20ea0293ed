#pragma once
// The host's side of the session engine: the eight callbacks through which one cycle takes the
// queued writes and hands back write results, values, discovered variables, the poll view and
// statistics. One object per cycle runner; all callbacks run in the session task one after the
// other, so the caches need no lock.

#include "wirebench/core/decoder.hpp"
#include "wirebench/core/engine_host.hpp"
#include "wirebench/host/host.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wb::host {

// The text of a value in a log line: null, true, false, the JSON number, the characters of a
// text without quotes, or the compact JSON text of an array or object.
std::string value_text(const nlohmann::json& value);

class HostCallbacks {
public:
    explicit HostCallbacks(HostPtr host) : host_(std::move(host)) {}

    Task<std::vector<WriteRequest>> take_pending_writes();
    Task<std::vector<MemoryWriteRequest>> take_pending_memory_writes();
    Task<void> report_writes(const std::vector<WriteRequest>& batch, const std::vector<WriteOutcome>& outcomes,
                             const NameSet& requested, const LastWritten& last_written);
    Task<void> report_memory_writes(std::uint64_t area_index, std::uint64_t offset, std::size_t byte_count,
                                    std::optional<std::string> error);
    Task<void> publish_values(const std::vector<ValueUpdate>& values, bool baseline);
    Task<void> publish_variables(std::vector<VariableDef> variables);
    Task<void> store_poll_view(std::vector<PollRequestBlock> blocks, std::vector<MemoryArea> areas);
    Task<void> publish_stats(Duration poll_period, const SessionStats& stats, CycleMode cycle_mode);
    std::uint64_t view_request_ms() const;

    // Writes taken from the host's queue whose outcome is still open: not yet attempted, or
    // failed and waiting for a retry. When the runner ends they are reported as failed, since
    // the engine that would have sent them goes with it.
    std::vector<std::string> unsettled_writes() const;
    void abandon_writes(std::string_view reason);

private:
    HostPtr host_;
    // Per variable: the update last announced in a "values" event (none before the first) and
    // the value last written to the value log (by a read line, the baseline or a write). One
    // map, so a cycle looks each name up once.
    struct Seen {
        std::optional<ValueUpdate> published;
        std::optional<nlohmann::json> logged;
    };
    std::unordered_map<std::string, Seen> seen_;
    // The data type of each active variable, read once at the first write report: a written
    // value is logged as its variable holds it. Null for a type without a decoder.
    std::optional<std::unordered_map<std::string, const Decoder*>> types_;
    std::vector<Seen*> cycle_seen_;  // publish_values: the entry of each update, reused
    std::unordered_set<std::string> failed_writes_;
    // name -> number of the take that first queued it, so the report keeps the queue's order
    std::unordered_map<std::string, std::uint64_t> unsettled_;
    std::uint64_t takes_ = 0;
};

static_assert(EngineHost<HostCallbacks>);

}  // namespace wb::host
