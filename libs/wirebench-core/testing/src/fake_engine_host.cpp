/*
 * An engine host for tests that does no real work: its methods note their name in `calls` and then
 * either hand out queued requests or store their arguments. A test fills the pending lists before
 * a cycle and reads the records afterwards. Since the methods share `calls`, it also shows the
 * order in which the engine used them.
 */
#include "wirebench/testing/fake_engine_host.hpp"

namespace wb::testing {

Task<std::vector<WriteRequest>> FakeEngineHost::take_pending_writes() {
    calls.push_back("take_pending_writes");
    // The exchange leaves the list empty, so each request is handed out once; a further call gives
    // nothing until the test queues more.
    co_return std::exchange(pending_writes, {});
}

Task<std::vector<MemoryWriteRequest>> FakeEngineHost::take_pending_memory_writes() {
    calls.push_back("take_pending_memory_writes");
    co_return std::exchange(pending_memory_writes, {});
}

Task<void> FakeEngineHost::report_writes(const std::vector<WriteRequest>& batch,
                                         const std::vector<WriteOutcome>& outcomes, const NameSet& requested,
                                         const LastWritten& last_written) {
    calls.push_back("report_writes");
    // Batch and outcomes arrive as references to the caller's data; the record is kept for checks
    // made after the call is over.
    reported_writes.push_back({batch, outcomes, requested, last_written});
    co_return;
}

Task<void> FakeEngineHost::report_memory_writes(std::uint64_t area_index, std::uint64_t offset,
                                                std::size_t byte_count, std::optional<std::string> error) {
    calls.push_back("report_memory_writes");
    reported_memory_writes.push_back({area_index, offset, byte_count, std::move(error)});
    co_return;
}

Task<void> FakeEngineHost::publish_values(const std::vector<ValueUpdate>& values, bool first) {
    calls.push_back("publish_values");
    published.push_back({values, first});
    co_return;
}

Task<void> FakeEngineHost::publish_variables(std::vector<VariableDef> variables) {
    calls.push_back("publish_variables");
    discovered.push_back(std::move(variables));
    co_return;
}

Task<void> FakeEngineHost::store_poll_view(std::vector<PollRequestBlock> blocks, std::vector<MemoryArea> areas) {
    calls.push_back("store_poll_view");
    poll_views.emplace_back(std::move(blocks), std::move(areas));
    co_return;
}

Task<void> FakeEngineHost::publish_stats(Duration poll_period, const SessionStats& s, CycleMode cycle_mode) {
    calls.push_back("publish_stats");
    stats.push_back({poll_period, s, cycle_mode});
    co_return;
}

}  // namespace wb::testing
