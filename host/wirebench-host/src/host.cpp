/*
 * Holds the live state that the running session, the commands and the page share, and sends out
 * the events about it. Most of that state sits in slots with an asynchronous mutex of their own,
 * and readers get copies. Where the session slot is needed together with another one, its mutex is
 * taken first and held until the work is done, so nothing is handed to a session that has already
 * been replaced. Writes wait in queues until they are taken out as a whole. Log entries are
 * gathered and sent in batches by a background task that starts on demand and ends itself when
 * idle.
 */
#include "wirebench/host/host.hpp"

#include "stores/store_files.hpp"
#include "wirebench/host/recording_journal.hpp"

#include "wirebench/core/settings.hpp"
#include "wirebench/core/value_search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace wb::host {

using namespace std::chrono_literals;

// Signed counterpart for event times; a clock before 1970 gives 0 rather than a negative time.
std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

// Text for the status line, with a placeholder in brackets where the setting is missing or empty.
// The server flag matters only for transports without a case of their own.
std::string status_target_text(const nlohmann::json& connection, CommType comm_type, bool server) {
    const std::optional<std::int64_t> port = setting_int(connection, "port");
    switch (comm_type) {
    case CommType::WebSocket:
    case CommType::WebRtc:
    case CommType::WebNfc:
    case CommType::WebEvents:
    case CommType::MqttTopic:
    case CommType::Program:
    case CommType::QrScanner: {
        auto endpoint = setting_str(connection, "endpoint");
        return endpoint && !endpoint->empty() ? *endpoint : std::string("(no endpoint)");
    }
    case CommType::TcpServer:
    // Port 8080 gives ":8080"; a server is known by its port alone.
    case CommType::WsServer: return port ? fmt::format(":{}", *port) : std::string("(server)");
    case CommType::Serial:
    case CommType::WebSerial: {
        // For serial transports "port" is a device name, so it is read as text and the integer
        // read above is not used.
        auto name = setting_str(connection, "port");
        return name && !name->empty() ? *name : std::string("(no port)");
    }
    default: break;
    }
    const std::string hostname = setting_str(connection, "hostname").value_or("");
    // "plc1" with port 502 gives "plc1:502", and an empty host name ":502". Without a port a
    // server shows "(server)" even if a host name is set.
    if (port) return hostname.empty() ? fmt::format(":{}", *port) : fmt::format("{}:{}", hostname, *port);
    return server ? std::string("(server)") : hostname;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::uint16_t> Host::listening_port() const {
    // A negative number stands for no port. Keeping both facts in one atomic means a reader cannot
    // see a port without its validity, and no lock is needed.
    const std::int32_t port = listening_port_.load();
    if (port < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

void Host::set_listening_port(std::optional<std::uint16_t> port) { listening_port_.store(port ? *port : -1); }

// Guarded by an ordinary mutex, not an asynchronous one, so it can be called from code that is not
// a coroutine.
void Host::set_request_log(RequestLogPtr log) {
    std::lock_guard lock(request_log_mutex_);
    request_log_ = std::move(log);
}

// Returns a copy of the pointer, so the lock is not held while the caller writes to the log.
RequestLogPtr Host::current_request_log() {
    std::lock_guard lock(request_log_mutex_);
    return request_log_;
}

// An empty pointer takes the generator away; hand_signal_program then answers NoGenerator.
Task<void> Host::set_signal_program(SignalProgramSlotPtr slot) {
    auto g = co_await signal_program_.mutex.lock();
    signal_program_.value = std::move(slot);
}

Task<void> Host::set_variables(std::vector<VariableDef> list) {
    auto g = co_await variables_.mutex.lock();
    variables_.value = std::move(list);
}

// A copy, so the caller can walk the list while set_variables replaces it.
Task<std::vector<VariableDef>> Host::active_variables() {
    auto g = co_await variables_.mutex.lock();
    co_return variables_.value;
}

std::shared_ptr<Host> Host::create(HostSetup setup) {
    // Recordings a killed process left in their journals become stored recordings before anyone
    // can list them.
    if (setup.runtime_store) {
        const JournalFold fold = fold_recording_journals(*setup.runtime_store);
        for (const auto& h : fold.stored) {
            store_files::warn(fmt::format("recovered the interrupted recording \"{}\" ({} items)", h.name, h.item_count));
        }
        for (const auto& text : fold.set_aside) store_files::warn(fmt::format("recording journal set aside: {}", text));
        // Neither kind of leftover journal stops the start; both are only reported as warnings.
        for (const auto& problem : fold.problems) store_files::warn(fmt::format("recording journal kept: {}", problem));
    }
    // The object must be owned by a shared_ptr from the start, because publish_log_entries calls
    // shared_from_this for its background task.
    return std::make_shared<Host>(Private{}, std::move(setup));
}

Host::Host(Private, HostSetup setup)
    : event_sink(std::move(setup.event_sink)),
      registry(std::move(setup.registry)),
      connection_store(std::move(setup.connection_store)),
      runtime_store(std::move(setup.runtime_store)),
      limits(setup.limits),
      app_log(std::move(setup.app_log)),
      executor_(std::move(setup.executor)),
      log_flush_tick_(std::move(setup.log_flush_tick)) {
    // Set without the lock, since no other strand can know the object yet.
    status_.value.state = LinkState::Disconnected;
    status_.value.detail = "Not connected";
}

// Subscribers are served before the sink, because the sink call moves the event away. With no
// receiver the send is skipped. Callers that need events in a fixed order must hold a lock over
// this call, as set_connection_status does.
void Host::publish_event(HostEvent event) {
    if (events.receiver_count() > 0) events.send(event);
    event_sink->emit(std::move(event));
}

Task<void> Host::set_connection_status(LinkState state, std::string detail) {
    ConnectionStatus next;
    {
        // The id is copied and this lock released before the status lock is taken, so the two are
        // not held together here.
        auto g = co_await active_connection_id_.mutex.lock();
        next.connection_id = active_connection_id_.value;
    }
    next.state = state;
    next.detail = std::move(detail);
    // Published under the lock it is stored under: callers run on different strands (the session,
    // its clients, connect and disconnect), and a status stored first must never reach the page
    // after one stored later.
    auto g = co_await status_.mutex.lock();
    // Copied here and moved into the event below, so what is stored and what is published are the
    // same status.
    status_.value = next;
    HostEvent event;
    event.value = HostEvent::ConnectionState{std::move(next)};
    publish_event(std::move(event));
}

Task<void> Host::log_status_line(std::string_view text) {
    const std::int64_t t = now_ms();
    std::vector<log::LogEntry> stored;
    // The entry that push() gives back is published, not the one passed in, so subscribers see it
    // as the log stored it.
    stored.push_back(app_log->push(log::system_entry(t, text)));
    co_await publish_log_entries(std::move(stored));
}

// Adds entries to the pending batch and makes sure a flusher is running. It sends nothing itself,
// which turns a burst of lines into a few events rather than one for each line.
Task<void> Host::publish_log_entries(std::vector<log::LogEntry> entries) {
    if (entries.empty()) co_return;
    auto g = co_await pending_log_.mutex.lock();
    PendingLog& p = pending_log_.value;
    if (p.entries.empty()) {
        p.entries = std::move(entries);
    } else {
        p.entries.insert(p.entries.end(), std::make_move_iterator(entries.begin()),
                         std::make_move_iterator(entries.end()));
    }
    // Tells the flusher that something arrived since its last tick; pending entries alone would
    // not show that.
    p.dirty = true;
    if (p.flusher_running) co_return;
    // Checked and set under the same lock as the entries, so two callers at once cannot both start
    // a flusher.
    p.flusher_running = true;
    // The function object holds the host for as long as the task runs.
    std::function<Task<void>()> body = [self = shared_from_this()] { return self->run_flusher(); };
    TaskHandle::spawn(executor_, std::move(body));
}

// Wakes on each tick and decides whether to send what has gathered. Constant traffic is sent on
// every third tick. A burst that has ended goes out on the second tick without new entries: new on
// tick 1, quiet on ticks 2 and 3, sent on tick 3.
Task<void> Host::run_flusher() {
    // Ticks in a row that saw new entries, that had pending entries but no new ones, and that
    // had nothing pending.
    int busy = 0;
    int quiet = 0;
    int idle = 0;
    for (;;) {
        // A tick function from the setup replaces the timer, so whoever supplies it decides when
        // the flusher advances.
        if (log_flush_tick_) {
            co_await log_flush_tick_();
        } else {
            co_await sleep_for(kLogFlushTick);
        }
        std::vector<log::LogEntry> batch;
        {
            auto g = co_await pending_log_.mutex.lock();
            PendingLog& p = pending_log_.value;
            // Reading and resetting the mark in one step under the lock means an entry is counted
            // as new on one tick only.
            const bool dirty = std::exchange(p.dirty, false);
            if (p.entries.empty()) {
                // The twentieth empty tick in a row ends the task, which also releases its hold on
                // the host. The flag is cleared under the lock, so entries added afterwards start
                // a new flusher and none are stranded.
                if (++idle > 19) {
                    p.flusher_running = false;
                    co_return;
                }
                continue;
            }
            idle = 0;
            bool flush = false;
            if (dirty) {
                ++busy;
                quiet = 0;
                flush = busy > 2;
            } else {
                ++quiet;
                busy = 0;
                flush = quiet >= 2;
            }
            if (!flush) continue;
            // Both counts start over after a batch, so the next one has to build up its own run of
            // ticks.
            busy = quiet = 0;
            batch = std::exchange(p.entries, {});
        }
        // Runs after the lock is released: writing the file and serving the sink may take time,
        // and callers adding entries should not wait for it.
        app_log->flush_file();
        HostEvent event;
        event.value = HostEvent::LogEntries{std::move(batch)};
        publish_event(std::move(event));
    }
}

// ---------------------------------------------------------------------------------------------

Task<ConnectionStatus> Host::connection_status() {
    auto g = co_await status_.mutex.lock();
    co_return status_.value;
}

// Tells which connection is selected, not whether it runs; session_running answers that.
Task<std::optional<std::string>> Host::active_connection() {
    auto g = co_await active_connection_id_.mutex.lock();
    co_return active_connection_id_.value;
}

// Only stores the id. The page hears of it through announce_active_connection, so the caller
// chooses the moment.
Task<void> Host::set_active_connection(std::optional<std::string> id) {
    auto g = co_await active_connection_id_.mutex.lock();
    active_connection_id_.value = std::move(id);
}

Task<void> Host::announce_active_connection() {
    // Read and published under one lock, so that of two announcements the later one carries the
    // later id, whichever strand gets to publish first.
    auto g = co_await active_connection_id_.mutex.lock();
    HostEvent event;
    event.value = HostEvent::ActiveConnection{active_connection_id_.value};
    publish_event(std::move(event));
}

// A session whose task has ended can still sit in its slot, so the slot alone is not enough;
// session_held reports exactly that wider case.
Task<bool> Host::session_running() {
    auto g = co_await session_.mutex.lock();
    co_return session_.value.has_value() && !session_.value->task.finished();
}

Task<bool> Host::session_held() {
    auto g = co_await session_.mutex.lock();
    co_return session_.value.has_value();
}

Task<void> Host::queue_memory_write(MemoryWriteRequest write) {
    auto g = co_await pending_memory_writes_.mutex.lock();
    pending_memory_writes_.value.push_back(std::move(write));
}

Task<void> Host::clear_latest_values() {
    auto g = co_await latest_values_.mutex.lock();
    latest_values_.value.clear();
}

// Gives a new program to the generator of a running session. The result tells apart a connection
// that is not running, a session without a generator, and success.
Task<SignalHandOver> Host::hand_signal_program(std::string conn_id, SignalProgram program) {
    // A session fills the generator slot as it starts and empties it before its task ends, and a
    // connect takes the old session out of its slot before it starts the next: while the slot
    // holds this session, the generator slot holds its generator or none.
    auto session_guard = co_await session_.mutex.lock();
    const bool runs = co_await runs_connection_locked(conn_id);
    if (!runs) co_return SignalHandOver::NotRunning;
    auto g = co_await signal_program_.mutex.lock();
    if (!signal_program_.value) co_return SignalHandOver::NoGenerator;
    // The program is exchanged inside the existing generator slot; the slot pointer stays the
    // same, so the session keeps using the object it already has.
    replace_signal_program(*signal_program_.value, std::move(program));
    co_return SignalHandOver::Taken;
}

// The caller must already hold the session mutex. It is not taken here, as locking it again from
// the same coroutine would wait forever.
Task<bool> Host::runs_connection_locked(std::string_view conn_id) {
    if (!session_.value || session_.value->task.finished()) co_return false;
    auto g = co_await active_connection_id_.mutex.lock();
    // With no active connection the comparison is false for any id, the empty one included.
    co_return active_connection_id_.value == conn_id;
}

// Restarts the counters of a connection that goes on running. The poll period, the start time and
// the delivery member are carried over because they describe the connection and not the traffic.
// clear_stats empties these as well, and reset_stats sets a new start time.
Task<void> Host::zero_stats() {
    auto g = co_await stats_.mutex.lock();
    ConnectionStats& s = stats_.value;
    ConnectionStats fresh;
    fresh.poll_period_ms = s.poll_period_ms;
    fresh.connected_since_ms = s.connected_since_ms;
    fresh.delivery = s.delivery;
    s = fresh;
}

Task<void> Host::clear_stats() {
    auto g = co_await stats_.mutex.lock();
    stats_.value = ConnectionStats{};
}

Task<ConnectionStats> Host::connection_stats() {
    auto g = co_await stats_.mutex.lock();
    co_return stats_.value;
}

// Appends the list in one piece, so writes of another caller cannot end up between its members. It
// does not check for a session; the two variants below do that first.
Task<void> Host::write_many(std::vector<WriteRequest> writes) {
    if (writes.empty()) co_return;
    auto g = co_await pending_writes_.mutex.lock();
    auto& queue = pending_writes_.value;
    queue.insert(queue.end(), std::make_move_iterator(writes.begin()), std::make_move_iterator(writes.end()));
}

Task<bool> Host::write_many_to(std::string conn_id, std::vector<WriteRequest> writes) {
    // The session slot is held over the check and the append: a connect empties the queue only
    // after taking the session out of the slot, so the writes reach this session or none.
    auto session_guard = co_await session_.mutex.lock();
    const bool runs = co_await runs_connection_locked(conn_id);
    if (!runs) co_return false;
    co_await write_many(std::move(writes));
    co_return true;
}

// The cancel object of a session doubles as its identity. Holding the pointer lets a caller
// address exactly this session later through write_many_to_session.
Task<std::shared_ptr<Notify>> Host::running_session_token() {
    auto g = co_await session_.mutex.lock();
    if (!session_.value || session_.value->task.finished()) co_return nullptr;
    co_return session_.value->cancel;
}

Task<bool> Host::write_many_to_session(const std::shared_ptr<Notify>& token, std::vector<WriteRequest> writes) {
    auto session_guard = co_await session_.mutex.lock();
    const auto& session = session_.value;
    // Comparing the pointer is stricter than comparing the connection id: after a reconnect to the
    // same connection the id still matches, but the cancel object is that of another session, and
    // the writes are refused.
    if (!session || session->cancel != token || session->task.finished()) co_return false;
    co_await write_many(std::move(writes));
    co_return true;
}

Task<std::vector<WriteRequest>> Host::take_pending_writes() {
    auto g = co_await pending_writes_.mutex.lock();
    // Taking and emptying happen under one lock, so a write queued meanwhile is either in this
    // batch or in the next, and not in both or neither.
    co_return std::exchange(pending_writes_.value, {});
}

Task<std::vector<MemoryWriteRequest>> Host::take_pending_memory_writes() {
    auto g = co_await pending_memory_writes_.mutex.lock();
    co_return std::exchange(pending_memory_writes_.value, {});
}

Task<void> Host::remember_values(const std::vector<ValueUpdate>& changed) {
    if (changed.empty()) co_return;
    auto g = co_await latest_values_.mutex.lock();
    // Overwrites by name, so if a name occurs twice in the list the later update stays. Names not
    // in the list keep their last value.
    for (const auto& u : changed) latest_values_.value.insert_or_assign(u.name, u);
}

Task<std::unordered_map<std::string, ValueUpdate>> Host::latest_values_of(std::span<const VariableDef> variables) {
    std::unordered_map<std::string, ValueUpdate> out;
    out.reserve(variables.size());
    auto g = co_await latest_values_.mutex.lock();
    const auto& table = latest_values_.value;
    for (const auto& v : variables) {
        // A variable without a value so far is left out of the result, so callers must expect
        // missing names.
        if (auto it = table.find(v.name); it != table.end()) out.emplace(it->first, it->second);
    }
    co_return out;
}

// Replaces both halves of the view, each under its own lock and one after the other. Each list is
// complete in itself, but a reader may get new blocks together with the previous areas.
Task<void> Host::store_poll_view(std::vector<PollRequestBlock> blocks, std::vector<MemoryArea> areas) {
    {
        auto g = co_await poll_view_blocks_.mutex.lock();
        poll_view_blocks_.value = std::move(blocks);
    }
    auto g = co_await poll_view_areas_.mutex.lock();
    poll_view_areas_.value = std::move(areas);
}

Task<std::vector<PollRequestBlock>> Host::poll_blocks() {
    // Asking for the view also records when it was last wanted. Relaxed order is enough because
    // the number stands alone and no other data is published through it.
    view_requested_at_ms_.store(now_ms(), std::memory_order_relaxed);
    auto g = co_await poll_view_blocks_.mutex.lock();
    co_return poll_view_blocks_.value;
}

Task<std::vector<MemoryArea>> Host::memory_areas() {
    view_requested_at_ms_.store(now_ms(), std::memory_order_relaxed);
    auto g = co_await poll_view_areas_.mutex.lock();
    co_return poll_view_areas_.value;
}

Task<std::vector<MemoryHit>> Host::search_memory(std::string query) {
    view_requested_at_ms_.store(now_ms(), std::memory_order_relaxed);
    std::vector<MemoryArea> areas;
    {
        auto g = co_await poll_view_areas_.mutex.lock();
        // The areas are copied so that the search, which may take long on large memory, does not
        // keep store_poll_view waiting.
        areas = poll_view_areas_.value;
    }
    std::vector<MemoryHit> out;
    for (auto& hit : find_value_in_memory(areas, query)) {
        MemoryHit h;
        h.key = std::move(hit.key);
        h.offset = hit.offset;
        h.decoder_id = std::move(hit.decoder_id);
        h.length = hit.length;
        out.push_back(std::move(h));
    }
    co_return out;
}

// ---------------------------------------------------------------------------------------------

Task<void> Host::reset_stats(std::uint64_t poll_period_ms) {
    // Starts from empty statistics for a new connection; unlike zero_stats it carries nothing over
    // from the old ones.
    ConnectionStats fresh;
    fresh.connected_since_ms = static_cast<std::uint64_t>(now_ms());
    fresh.poll_period_ms = poll_period_ms;
    auto g = co_await stats_.mutex.lock();
    stats_.value = fresh;
}

// Sends one event with a failed status for each name, so whoever waits for a write gets an answer.
// The reason "disconnected" gives the error "write abandoned: disconnected". A name queued twice
// is reported twice.
void Host::report_unwritten(const std::vector<std::string>& names, std::string_view reason) {
    if (names.empty()) return;
    HostEvent::WriteStatus event;
    const std::string error = fmt::format("write abandoned: {}", reason);
    for (const auto& name : names) {
        WriteStatus s;
        s.name = name;
        s.error = error;
        event.statuses.push_back(std::move(s));
    }
    HostEvent e;
    e.value = std::move(event);
    publish_event(std::move(e));
}

// Empties what belonged to the ended connection, so that the next one neither carries out old
// writes nor shows old values. The locks are taken one at a time, and the event goes out when none
// of them is held.
Task<void> Host::clear_connection_state(std::string_view reason) {
    std::vector<WriteRequest> dropped;
    {
        auto g = co_await pending_writes_.mutex.lock();
        // The writes are taken out rather than cleared because their names are needed for the
        // report; memory writes are dropped without one.
        dropped = std::exchange(pending_writes_.value, {});
    }
    {
        auto g = co_await pending_memory_writes_.mutex.lock();
        pending_memory_writes_.value.clear();
    }
    {
        auto g = co_await latest_values_.mutex.lock();
        latest_values_.value.clear();
    }
    std::vector<std::string> names;
    names.reserve(dropped.size());
    for (auto& w : dropped) names.push_back(std::move(w.name));
    report_unwritten(names, reason);
}

}  // namespace wb::host
