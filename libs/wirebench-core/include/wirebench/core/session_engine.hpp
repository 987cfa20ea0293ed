#pragma once
// The session engine: runs one write/poll cycle of an open session against the host.
//
// The logic lives in the non-template SessionEngineCore, which reaches the host through the small
// EngineHostPort interface; SessionEngine<Host> only adapts a concrete host type to that
// interface, so including this header costs next to nothing.

#include "wirebench/core/engine_host.hpp"
#include "wirebench/core/io.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wb {

// A cycle's result: success, or the text that ends the connection ("connection lost: ...").
using CycleResult = std::expected<void, std::string>;

// The engine's clocks, both in milliseconds: a monotonic one whose origin is the start of the
// host's cycle runner, and the wall clock (since the UNIX epoch) that viewer requests use.
struct EngineClock {
    std::function<double()> monotonic_ms;
    std::function<std::uint64_t()> wall_ms;

    static EngineClock system(std::chrono::steady_clock::time_point origin);
};

// The host operations the engine awaits, in the order a cycle calls them. Borrowed arguments stay
// valid until the returned task has been awaited. A cycle calls them one after the other from the
// session's task, never two at once, so a host may keep per-session caches without a lock; none
// of them fails (a host that cannot deliver something drops it and says so in its own log), and
// a cycle abandoned at one of these awaits keeps what the earlier calls stored.
class EngineHostPort {
public:
    virtual ~EngineHostPort() = default;
    // Takes, in order, every write queued for the device since the last call; each is sent this
    // cycle whatever value was written before, and a name's next failure is news again.
    virtual Task<std::vector<WriteRequest>> take_pending_writes() = 0;
    // After a batch was sent: `batch` in the order sent, `outcomes` one per failed name (retrying
    // or given up, `is_new` when its value or text differ from the last failure reported),
    // `requested` the names the host itself asked for, `last_written` the values last written
    // successfully (before this batch). Names of the batch without an outcome were written.
    virtual Task<void> report_writes(const std::vector<WriteRequest>& batch, const std::vector<WriteOutcome>& outcomes,
                                     const NameSet& requested, const LastWritten& last_written) = 0;
    // Takes, in order, every raw memory write queued since the last call; each is tried once.
    virtual Task<std::vector<MemoryWriteRequest>> take_pending_memory_writes() = 0;
    // The result of one raw memory write: `error` empty when the device took the bytes.
    virtual Task<void> report_memory_writes(std::uint64_t area_index, std::uint64_t offset, std::size_t byte_count,
                                            std::optional<std::string> error) = 0;
    // Variables the session found on the device since the last call; never called with none.
    virtual Task<void> publish_variables(std::vector<VariableDef> variables) = 0;
    // Every value of this cycle's poll, changed or not; `first` on the session's first cycle,
    // whose values are the baseline later changes are measured against.
    virtual Task<void> publish_values(const std::vector<ValueUpdate>& values, bool first) = 0;
    // The session's poll blocks and memory image, only while a viewer asked for them at most
    // 2999 ms ago (see view_request_ms).
    virtual Task<void> store_poll_view(std::vector<PollRequestBlock> blocks, std::vector<MemoryArea> areas) = 0;
    // The session's statistics after the cycle, once per cycle, last.
    virtual Task<void> publish_stats(Duration poll_period, const SessionStats& stats, CycleMode cycle_mode) = 0;
    // Milliseconds since the UNIX epoch when a viewer last asked for the poll view (0: never).
    // Read once per cycle without waiting.
    virtual std::uint64_t view_request_ms() const = 0;
};

// The event timing an engine uses for a session: none for a polled session; for an event-driven
// one the session's own, else a quiet time of 10 ms and a longest delay of 1000 ms.
std::optional<EventTiming> engine_event_timing(const IoSession& session);

class SessionEngineCore {
public:
    // event_timing: present only for event-driven sessions (see engine_event_timing).
    SessionEngineCore(std::optional<EventTiming> event_timing, std::vector<ValueSourcePtr> sources,
                      Duration poll_period, EngineClock clock);
    ~SessionEngineCore();
    SessionEngineCore(SessionEngineCore&&) noexcept;
    SessionEngineCore& operator=(SessionEngineCore&&) noexcept;

    // One cycle: host writes and value sources, the write gate and the batch with its retries,
    // memory writes, the poll and everything the host publishes. Never entered twice at once; a
    // cycle abandoned at an await keeps what its earlier steps stored.
    Task<CycleResult> run_cycle(EngineHostPort& host, IoSession& session);

    // Offers one write candidate as a value source does; true when it is now pending. A value
    // equal to the one last written successfully is not sent again.
    bool queue_write(const std::string& name, nlohmann::json value);

    // Read-only views for diagnostics and tests.
    const LastWritten& last_written() const;
    bool is_pending(const std::string& name) const;
    bool is_given_up(const std::string& name) const;
    std::size_t source_count() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// The engine over a concrete host type; the host's cycle runner owns one per connected session.
template <EngineHost Host>
class SessionEngine {
public:
    SessionEngine(std::optional<EventTiming> event_timing, std::vector<ValueSourcePtr> sources, Duration poll_period,
                  std::chrono::steady_clock::time_point origin)
        : core_(event_timing, std::move(sources), poll_period, EngineClock::system(origin)) {}
    SessionEngine(std::optional<EventTiming> event_timing, std::vector<ValueSourcePtr> sources, Duration poll_period,
                  EngineClock clock)
        : core_(event_timing, std::move(sources), poll_period, std::move(clock)) {}

    Task<CycleResult> run_cycle(Host& host, IoSession& session) {
        Port port(host);
        co_return co_await core_.run_cycle(port, session);
    }

    bool queue_write(const std::string& name, nlohmann::json value) { return core_.queue_write(name, std::move(value)); }
    SessionEngineCore& core() { return core_; }
    const SessionEngineCore& core() const { return core_; }

private:
    class Port final : public EngineHostPort {
    public:
        explicit Port(Host& host) : host_(host) {}
        Task<std::vector<WriteRequest>> take_pending_writes() override { return host_.take_pending_writes(); }
        Task<void> report_writes(const std::vector<WriteRequest>& batch, const std::vector<WriteOutcome>& outcomes,
                                 const NameSet& requested, const LastWritten& last_written) override {
            return host_.report_writes(batch, outcomes, requested, last_written);
        }
        Task<std::vector<MemoryWriteRequest>> take_pending_memory_writes() override {
            return host_.take_pending_memory_writes();
        }
        Task<void> report_memory_writes(std::uint64_t area_index, std::uint64_t offset, std::size_t byte_count,
                                        std::optional<std::string> error) override {
            return host_.report_memory_writes(area_index, offset, byte_count, std::move(error));
        }
        Task<void> publish_variables(std::vector<VariableDef> variables) override {
            return host_.publish_variables(std::move(variables));
        }
        Task<void> publish_values(const std::vector<ValueUpdate>& values, bool first) override {
            return host_.publish_values(values, first);
        }
        Task<void> store_poll_view(std::vector<PollRequestBlock> blocks, std::vector<MemoryArea> areas) override {
            return host_.store_poll_view(std::move(blocks), std::move(areas));
        }
        Task<void> publish_stats(Duration poll_period, const SessionStats& stats, CycleMode cycle_mode) override {
            return host_.publish_stats(poll_period, stats, cycle_mode);
        }
        std::uint64_t view_request_ms() const override { return static_cast<std::uint64_t>(host_.view_request_ms()); }

    private:
        Host& host_;
    };

    SessionEngineCore core_;
};

}  // namespace wb
