#pragma once
// The callbacks by which the session engine reaches the host. The engine is a template over its
// host type; this concept states what that type must offer.

#include "wirebench/core/error.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/core/poll_view.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/core/task.hpp"
#include "wirebench/core/variable.hpp"

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wb {

// The per-name record of a failed write that the engine reports to the host.
struct WriteOutcome {
    std::string name;
    std::string error;
    std::optional<std::uint32_t> code;
    bool retrying = false;
    bool is_new = false;
    WriteErrorClass error_class = WriteErrorClass::GiveUp;
    friend bool operator==(const WriteOutcome&, const WriteOutcome&) = default;
};

using NameSet = std::unordered_set<std::string>;
using LastWritten = std::unordered_map<std::string, nlohmann::json>;

template <class H>
concept EngineHost = requires(H& host, const std::vector<WriteRequest>& batch,
                              const std::vector<WriteOutcome>& outcomes, const NameSet& requested,
                              const LastWritten& last_written, const std::vector<ValueUpdate>& values,
                              std::vector<VariableDef> variables, std::vector<PollRequestBlock> blocks,
                              std::vector<MemoryArea> areas, const SessionStats& stats,
                              std::optional<std::string> error) {
    { host.take_pending_writes() } -> std::same_as<Task<std::vector<WriteRequest>>>;
    { host.take_pending_memory_writes() } -> std::same_as<Task<std::vector<MemoryWriteRequest>>>;
    { host.report_writes(batch, outcomes, requested, last_written) } -> std::same_as<Task<void>>;
    { host.report_memory_writes(std::uint64_t{}, std::uint64_t{}, std::size_t{}, error) } -> std::same_as<Task<void>>;
    { host.publish_values(values, bool{}) } -> std::same_as<Task<void>>;
    { host.publish_variables(std::move(variables)) } -> std::same_as<Task<void>>;
    { host.store_poll_view(std::move(blocks), std::move(areas)) } -> std::same_as<Task<void>>;
    { host.publish_stats(Duration{}, stats, CycleMode{}) } -> std::same_as<Task<void>>;
    // Milliseconds since the UNIX epoch when a viewer last asked for the poll view (0: never).
    { host.view_request_ms() } -> std::convertible_to<std::uint64_t>;
};

}  // namespace wb
