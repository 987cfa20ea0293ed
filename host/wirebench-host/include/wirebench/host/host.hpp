#pragma once
// The Host: the one shared object of the connection host. Created once at start-up, shared by
// reference counting (commands, router, MCP, LAN share, the session task, the cycle runner) and
// never replaced. It holds the single active connection's state, the value log and the event bus.
//
// Locking: every mutable member is private and sits behind its own lock (an asynchronous mutex
// unless said otherwise); the operations below are the only way in. Most take one lock at a time,
// copy or swap, and release it before taking the next, so unrelated operations never wait for
// each other. Where one lock is held while another is taken, it is always in this order, so no
// two can deadlock: lifecycle before any cell; the replay control lock before the player and
// recorder slots; the player slot before that player's control; the session slot before the
// active connection id, the write queue and the signal program. An event announcing a cell's state is published
// while that cell's lock is held, so listeners get states in the order they were stored.

#include "wirebench/core/async.hpp"
#include "wirebench/core/poll_view.hpp"
#include "wirebench/core/signal_gen.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/core/variable.hpp"
#include "wirebench/host/connections_store.hpp"
#include "wirebench/host/host_event.hpp"
#include "wirebench/host/recording.hpp"
#include "wirebench/host/replay/player.hpp"
#include "wirebench/host/records/connection.hpp"
#include "wirebench/host/records/encodings.hpp"
#include "wirebench/host/records/status.hpp"
#include "wirebench/host/registry.hpp"
#include "wirebench/host/runtime_store.hpp"
#include "wirebench/host/server_bounds.hpp"
#include "wirebench/host/server_slot.hpp"
#include "wirebench/log/log_store.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wb::host {

namespace mcp {
struct McpServer;  // mcp/server.hpp
}
namespace share {
struct ShareServer;  // share/server.hpp
}

// The bus keeps this many events for slow receivers.
inline constexpr std::size_t kHostEventCapacity = 256;

// The current UNIX time in milliseconds; 0 when the clock reads a time before 1970. Every time
// stamp of the connection host is taken with it.
std::int64_t now_ms();

// The target of a connection as status texts and status lines name it: "plc1:502", ":502",
// "(server)", "COM3", "(no port)", an endpoint or "(no endpoint)", by transport kind.
std::string status_target_text(const nlohmann::json& connection, CommType comm_type, bool server);

// An asynchronous mutex with the value it guards.
template <class T>
struct AsyncCell {
    AsyncMutex mutex;
    T value{};
};

// What became of a signal program handed to a connection's session.
enum class SignalHandOver {
    Taken,        // the session's signal generator runs it from its next evaluation
    NoGenerator,  // the session runs without a signal generator: nothing changed
    NotRunning,   // that connection's session is not the running one: nothing changed
};

// What the `session` slot holds while a session runs: its single-permit cancel signal and the
// session task. Firing `cancel` once is the whole stop request; the task ends by itself.
struct SessionHandle {
    std::shared_ptr<Notify> cancel;
    TaskHandle task;
};

// How often the value-log flusher looks at the entries waiting to be announced.
inline constexpr std::chrono::milliseconds kLogFlushTick{100};

// Value-log entries already stored but not yet announced in a "log-entries" event.
struct PendingLog {
    std::vector<log::LogEntry> entries;
    bool dirty = false;            // entries were appended since the flusher last looked
    bool flusher_running = false;  // the flusher task exists
};

// What the application hands the host at start-up.
struct HostSetup {
    Executor executor;                          // the shared runtime; every host task runs on it
    std::shared_ptr<HostEventSink> event_sink;  // required
    RegistryFn registry;                        // required
    ConnectionStorePtr connection_store;        // may be null in tests that never use it
    RuntimeStorePtr runtime_store;              // may be null in tests that never use it
    std::shared_ptr<log::LogStore> app_log;     // required
    ServerLimits limits;                        // the defaults unless a test lowers them
    // One tick of the value-log flusher; empty: kLogFlushTick of the runtime's clock. A test gives
    // a clock of its own to count the flusher's batches against its ticks.
    std::function<Task<void>()> log_flush_tick;
};

class Host : public std::enable_shared_from_this<Host> {
    struct Private {};

public:
    static std::shared_ptr<Host> create(HostSetup setup);
    Host(Private, HostSetup setup);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // ---- the host's fixed parts ------------------------------------------------------------------

    const std::shared_ptr<HostEventSink> event_sink;
    Broadcast<HostEvent> events{kHostEventCapacity};  // subscribe() for a receiver
    const RegistryFn registry;
    const ConnectionStorePtr connection_store;
    const RuntimeStorePtr runtime_store;
    const ServerLimits limits;
    // The value log guards itself (every call takes its own mutex and returns copies).
    const std::shared_ptr<log::LogStore> app_log;
    // The background servers, at most one of each (mcp/server.hpp, share/server.hpp).
    ServerSlot<mcp::McpServer> mcp_service;
    ServerSlot<share::ShareServer> share_service;

    Executor executor() const { return executor_; }

    // ---- events and status --------------------------------------------------------------------

    // The bus first (only when somebody listens), then the sink. Never fails.
    void publish_event(HostEvent event);
    // Stores {state, detail, the active connection id} and announces it under the status's lock,
    // so that statuses reach listeners in the order they were stored.
    Task<void> set_connection_status(LinkState state, std::string detail);
    // One status line into the value log ("HH:MM:SS.mmm text"), announced with the next batch.
    Task<void> log_status_line(std::string_view text);
    // Queues entries already stored in the value log for the next "log-entries" event; starts the
    // flusher when none runs. The flusher announces a steady stream every third tick and the end
    // of a burst two or three ticks after its last entry, and ends after 20 ticks without entries
    // (with kLogFlushTick: every 300 ms, 200 to 300 ms after, about 2 s).
    Task<void> publish_log_entries(std::vector<log::LogEntry> entries);

    // ---- operations of the router, MCP and commands -------------------------------------------

    Task<ConnectionStatus> connection_status();
    Task<ConnectionStats> connection_stats();
    // Appends the writes in order for the next cycle; an empty list takes no lock.
    Task<void> write_many(std::vector<WriteRequest> writes);
    // Appends the writes only while the stored connection `conn_id` is the one whose session
    // runs; false (nothing queued) otherwise. Values taken from one device's history must not
    // reach whatever session happens to run next.
    Task<bool> write_many_to(std::string conn_id, std::vector<WriteRequest> writes);
    // These three keep the engine's poll view alive (they stamp view_requested_at_ms).
    Task<std::vector<PollRequestBlock>> poll_blocks();
    Task<std::vector<MemoryArea>> memory_areas();
    Task<std::vector<MemoryHit>> search_memory(std::string query);
    // The cycle runner resets the session's statistics before its next cycle.
    void request_stats_reset() { stats_reset_requested_.store(true); }
    // The latest value of each of `variables` that has one, by name. Locks latest_values.
    Task<std::unordered_map<std::string, ValueUpdate>> latest_values_of(std::span<const VariableDef> variables);
    // The port the running simulator listens on (the one the system chose when the connection
    // asked for port 0), from the moment it takes clients until it stops taking them; none while no
    // simulator listens.
    std::optional<std::uint16_t> listening_port() const;

    // ---- the state cells as operations ----------------------------------------------------------
    // Each takes the one lock it names inside and releases it before it returns; none waits on
    // anything else while holding it, and none fails.

    // The id of the active connection; none while none is active. Locks active_connection_id.
    Task<std::optional<std::string>> active_connection();
    // Replaces the id of the active connection. Locks active_connection_id.
    Task<void> set_active_connection(std::optional<std::string> id);
    // Publishes the id of the active connection as it is now ("active-connection"), under its
    // lock. Locks active_connection_id.
    Task<void> announce_active_connection();
    // True while the session slot holds a session whose task has not ended (a session that ended
    // by itself leaves its handle behind until the next connect or stop). Locks session.
    Task<bool> session_running();
    // True while the session slot holds a handle at all, ended or not. Locks session.
    Task<bool> session_held();
    // Appends one raw memory write for the next cycle; nothing is checked. Locks
    // pending_memory_writes.
    Task<void> queue_memory_write(MemoryWriteRequest write);
    // Forgets every value published so far. Locks latest_values.
    Task<void> clear_latest_values();
    // Hands the program to the signal generator of the session of the stored connection
    // `conn_id`, only while that session is the running one. The session slot is held over the
    // check and the hand-over, so a program never reaches the session of a connection started in
    // between. Locks session, then active_connection_id, then signal_program.
    Task<SignalHandOver> hand_signal_program(std::string conn_id, SignalProgram program);
    // Zeroes the statistics now, keeping pollPeriodMs, connectedSinceMs and delivery. Locks stats.
    Task<void> zero_stats();
    // Every figure back to its start, connectedSinceMs 0 (no session has come up). Locks stats.
    Task<void> clear_stats();

    // ---- starting and stopping ----------------------------------------------------------------

    // Refuses transports this host cannot run ("transport {} is not available yet on this
    // host") and server ports that are not an integer in 0..65535, changing nothing. Otherwise
    // stops the running session, makes the configuration's id and variables active, empties the
    // write queues, the value table (writes dropped there are reported failed) and the
    // statistics (a session that never comes up shows none of the one before), publishes
    // Connecting "Connecting…", starts the session task and returns the status. Connects and
    // stops are serialised: overlapping calls never leave two sessions running.
    Task<std::expected<ConnectionStatus, std::string>> connect(PollConfig config);
    // Fires the running session's cancel signal once and waits until its task has ended; nothing
    // happens when no session is held.
    Task<void> stop_session();
    // Connects the stored record with this id and then announces it as the active connection.
    // A record deleted while it was being connected is stopped again (disconnect_connection) and
    // answered as not found: no session runs without its connection.
    Task<std::expected<ConnectionStatus, std::string>> connect_stored_connection(std::string id);
    // When `id` is the active connection, stops its session as a disconnect does (the values and
    // variables forgotten, Disconnected "Disconnected", the active connection none and announced)
    // and answers true; otherwise changes nothing and answers false. Checked and stopped under the
    // lifecycle lock, so a connection started meanwhile is never stopped in its place.
    Task<bool> disconnect_connection(std::string id);

    // ---- used by the session task -------------------------------------------------------------

    // Takes every write queued so far, in order. Locks pending_writes.
    Task<std::vector<WriteRequest>> take_pending_writes();
    // Takes every raw memory write queued so far, in order. Locks pending_memory_writes.
    Task<std::vector<MemoryWriteRequest>> take_pending_memory_writes();
    // Keeps the values that changed as the latest of their variables. Locks latest_values.
    Task<void> remember_values(const std::vector<ValueUpdate>& changed);
    // Stores the poll view the engine built: the blocks, then the memory image, each under its
    // own lock.
    Task<void> store_poll_view(std::vector<PollRequestBlock> blocks, std::vector<MemoryArea> areas);
    // UNIX ms of the last poll-view or memory request; min() while nobody has asked. The engine
    // serves the view while it is at most 2999 ms old.
    std::int64_t view_requested_at() const { return view_requested_at_ms_.load(std::memory_order_relaxed); }
    // True once for every run of request_stats_reset() calls.
    bool take_stats_reset_request() { return stats_reset_requested_.exchange(false); }
    // Runs `change` on the statistics under their lock; `change` does not wait. A template, so
    // that the once-per-cycle update allocates nothing.
    template <class Change>
    Task<void> update_stats(Change& change) {
        auto g = co_await stats_.mutex.lock();
        change(stats_.value);
    }
    // The cancel signal of the session running now, which identifies it; null when no session
    // runs. Locks session.
    Task<std::shared_ptr<Notify>> running_session_token();
    // Appends the writes only while the session `token` identifies is still the running one;
    // false (nothing queued) otherwise. The session lock is held over the check and the append,
    // so a connect, which empties the queue only after taking the session out of its slot, never
    // receives a write meant for the session before it.
    Task<bool> write_many_to_session(const std::shared_ptr<Notify>& token, std::vector<WriteRequest> writes);

    // Every figure zero, connectedSinceMs now, pollPeriodMs the effective period.
    Task<void> reset_stats(std::uint64_t poll_period_ms);
    // Empties both write queues and the value table; writes dropped from the queue are reported
    // in a "write-status" event with the error "write abandoned: {reason}".
    Task<void> clear_connection_state(std::string_view reason);
    // Publishes one "write-status" event failing each name with "write abandoned: {reason}".
    void report_unwritten(const std::vector<std::string>& names, std::string_view reason);
    // What listening_port() answers; none once the simulator stops taking clients.
    void set_listening_port(std::optional<std::uint16_t> port);
    // The request log of the running simulator (null while none runs), swapped under its lock.
    void set_request_log(RequestLogPtr log);
    RequestLogPtr current_request_log();
    // The signal generator of the running session; null while it has none.
    Task<void> set_signal_program(SignalProgramSlotPtr slot);
    // The variables of the active connection; empty while none runs.
    Task<void> set_variables(std::vector<VariableDef> list);
    Task<std::vector<VariableDef>> active_variables();

private:
    friend class Replay;  // the recorder and player slots are the replay facility's own state
    friend Task<void> record_published_values(Host&, std::int64_t, const std::vector<ValueUpdate>&, std::size_t);
    friend struct HostProbe;  // tests and benches only (wirebench/host/testing/host_probe.hpp)

    Task<void> stop_session_locked();
    // True when the session slot, which the caller holds, runs the session of `conn_id`. Locks
    // active_connection_id.
    Task<bool> runs_connection_locked(std::string_view conn_id);
    Task<void> run_flusher();

    Executor executor_;
    const std::function<Task<void>()> log_flush_tick_;
    AsyncMutex lifecycle_;  // serialises connect and stop

    // Each cell has its own lock (see the top of this file).
    AsyncCell<ConnectionStatus> status_;  // starts Disconnected "Not connected"
    AsyncCell<ConnectionStats> stats_;
    AsyncCell<std::vector<PollRequestBlock>> poll_view_blocks_;  // the poll view as last stored
    AsyncCell<std::vector<MemoryArea>> poll_view_areas_;         // the memory image as last stored
    AsyncCell<std::vector<WriteRequest>> pending_writes_;
    AsyncCell<std::vector<MemoryWriteRequest>> pending_memory_writes_;
    AsyncCell<std::optional<SessionHandle>> session_;
    AsyncCell<std::optional<std::string>> active_connection_id_;
    AsyncCell<PendingLog> pending_log_;
    // Swapped only, never held across a wait.
    std::mutex request_log_mutex_;
    RequestLogPtr request_log_;
    AsyncCell<std::unordered_map<std::string, ValueUpdate>> latest_values_;
    AsyncCell<std::vector<VariableDef>> variables_;  // of the active connection; empty while none runs
    AsyncCell<RecorderState> recorder_;
    AsyncCell<std::optional<ReplayPlayer>> player_;
    // Held by the replay operations that fill or empty the recorder and player slots, so that
    // they never interleave (see wirebench/host/replay/replay.hpp).
    AsyncMutex replay_control_;
    AsyncCell<SignalProgramSlotPtr> signal_program_;  // null while no session has a generator
    std::atomic<std::int64_t> view_requested_at_ms_{std::numeric_limits<std::int64_t>::min()};
    std::atomic<bool> stats_reset_requested_{false};
    std::atomic<std::int32_t> listening_port_{-1};  // -1 while no simulator listens
};

using HostPtr = std::shared_ptr<Host>;

}  // namespace wb::host
