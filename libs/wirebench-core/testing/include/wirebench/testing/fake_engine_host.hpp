/*
 * Stands in for the host when an engine is instantiated with it, as SessionEngine<FakeEngineHost>.
 * A test fills the pending fields, runs the code under test and then inspects the recorded
 * vectors. Each kind of report has a vector of its own, so the order between different kinds can
 * be read only from the list of call names. The fields are plain and unguarded: a test must not
 * touch them while another thread runs the engine.
 */
#pragma once
// An EngineHost that records every call, for the engine's and the sessions' tests.

#include "wirebench/core/engine_host.hpp"

#include <string>
#include <vector>

namespace wb::testing {

struct FakeEngineHost {
    // What the next take_* calls hand out.
    std::vector<WriteRequest> pending_writes;
    std::vector<MemoryWriteRequest> pending_memory_writes;
    // Returned as it stands by view_request_ms(), so it holds until the test changes it.
    std::uint64_t view_request = 0;

    // Holds values, not references, so a record outlives the arguments of the report it came from.
    struct ReportedWrites {
        std::vector<WriteRequest> batch;
        std::vector<WriteOutcome> outcomes;
        NameSet requested;
        LastWritten last_written;
    };
    struct ReportedMemoryWrite {
        std::uint64_t area_index;
        std::uint64_t offset;
        std::size_t byte_count;
        std::optional<std::string> error;
    };
    struct Published {
        std::vector<ValueUpdate> values;
        bool first;
    };
    struct Stats {
        Duration poll_period;
        SessionStats stats;
        CycleMode cycle_mode;
    };

    std::vector<std::string> calls;  // operation names in call order
    std::vector<ReportedWrites> reported_writes;
    std::vector<ReportedMemoryWrite> reported_memory_writes;
    std::vector<Published> published;
    std::vector<std::vector<VariableDef>> discovered;
    // Blocks first, areas second, as in store_poll_view's parameters.
    std::vector<std::pair<std::vector<PollRequestBlock>, std::vector<MemoryArea>>> poll_views;
    std::vector<Stats> stats;

    Task<std::vector<WriteRequest>> take_pending_writes();
    Task<std::vector<MemoryWriteRequest>> take_pending_memory_writes();
    // Takes references: the arguments must live until the task has finished.
    Task<void> report_writes(const std::vector<WriteRequest>& batch, const std::vector<WriteOutcome>& outcomes,
                             const NameSet& requested, const LastWritten& last_written);
    Task<void> report_memory_writes(std::uint64_t area_index, std::uint64_t offset, std::size_t byte_count,
                                    std::optional<std::string> error);
    Task<void> publish_values(const std::vector<ValueUpdate>& values, bool first);
    Task<void> publish_variables(std::vector<VariableDef> variables);
    Task<void> store_poll_view(std::vector<PollRequestBlock> blocks, std::vector<MemoryArea> areas);
    Task<void> publish_stats(Duration poll_period, const SessionStats& stats, CycleMode cycle_mode);
    std::uint64_t view_request_ms() const { return view_request; }
};

// A signature that drifts from what the engine requires fails here, not deep inside a template.
static_assert(EngineHost<FakeEngineHost>);

}  // namespace wb::testing
