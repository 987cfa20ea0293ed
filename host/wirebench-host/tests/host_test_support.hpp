/*
 * Runs a coroutine test body on its own runtime and gives it both ends of a link to drive a host
 * with. A LineIoSystem holds one LineDeviceState and hands it to the servers it creates, while the
 * sessions it opens reach a device over a link, so a value the test sets there comes back through
 * a poll. Requests carry no number: a session must read the answer to one before it sends the
 * next. State that the test shares with runtime threads is behind a mutex or atomic.
 */
#pragma once
// What the host's tests share: a runtime per test, a sink that records every event, and a small
// line protocol ("LineDevice") with a client session and a simulator, so that the host can be
// driven over real links without any real driver.
//
// The line protocol: the client sends "R\n" and the device answers "name=json;name=json\n" with
// every value it holds; "W name json\n" stores a value and is answered "OK\n", or "ERR text\n"
// when the device refuses it.

#include "wirebench/core/async.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace wb::host {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// WriteStatus. Failure messages then show the fields, such as {x, refused, 1}, with retrying as 1
// or 0.
inline void PrintTo(const WriteStatus& s, std::ostream* os) {
    *os << "{" << s.name << ", " << (s.error ? *s.error : std::string("null")) << ", " << s.retrying << "}";
}

}  // namespace wb::host

namespace wb::host::testing {

using namespace std::chrono_literals;

// Waits until the statistics the host published (after a cycle) satisfy `ready`: the test reads
// what the host publishes, never the session's own counters, which the cycle updates meanwhile.
inline Task<bool> published_stats(HostPtr host, std::function<bool(const ConnectionStats&)> ready) {
    // 2000 rounds of 5 ms give about 10 s or more before false, within the default 30 s limit of
    // run_host_test. The host and ready are held by value, so they stay alive while the coroutine
    // is suspended.
    for (int i = 0; i < 2000; ++i) {
        const ConnectionStats stats = co_await host->connection_stats();
        if (ready(stats)) co_return true;
        co_await sleep_for(5ms);
    }
    co_return false;
}


// Runs `body` on a fresh runtime of `threads` threads; stops the runtime when the body ends, so
// leftover tasks (the log flusher) do not hold the test up. Fails the test after `limit`.
inline void run_host_test(std::function<Task<void>(Executor)> body, int threads = 2, Duration limit = 30s) {
    wb::testing::run_on_runtime(std::move(body), threads, limit);
}

using wb::testing::eventually;

// The host may emit from a runtime thread while the test reads, so events() copies the list under
// the lock and the helpers work on that copy. They reach the list through events() and do not lock
// themselves, as the mutex is not recursive.
class RecordingSink final : public HostEventSink {
public:
    void emit(HostEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<HostEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    template <class E>
    std::vector<E> of() const {
        std::vector<E> out;
        for (const auto& e : events()) {
            if (auto* p = std::get_if<E>(&e.value)) out.push_back(*p);
        }
        return out;
    }
    std::vector<ConnectionStatus> statuses() const {
        std::vector<ConnectionStatus> out;
        for (const auto& e : of<HostEvent::ConnectionState>()) out.push_back(e.status);
        return out;
    }
    std::vector<std::string> details() const {
        std::vector<std::string> out;
        for (const auto& s : statuses()) out.push_back(s.detail);
        return out;
    }
    std::vector<WriteStatus> write_statuses() const {
        std::vector<WriteStatus> out;
        // Joins the statuses of several events into one list, so the borders between events are
        // lost; value_events() keeps one inner vector per event.
        for (const auto& e : of<HostEvent::WriteStatus>()) out.insert(out.end(), e.statuses.begin(), e.statuses.end());
        return out;
    }
    std::vector<std::vector<ValueUpdate>> value_events() const {
        std::vector<std::vector<ValueUpdate>> out;
        for (const auto& e : of<HostEvent::Values>()) out.push_back(e.updates);
        return out;
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        for (const auto& e : of<HostEvent::LogEntries>()) {
            for (const auto& entry : e.entries) out.push_back(entry.raw_text.substr(13));  // without the time
        }
        return out;
    }
    bool has_detail(std::string_view detail) const {
        for (const auto& d : details()) {
            if (d == detail) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<HostEvent> events_;
};

// ---- LineDevice ---------------------------------------------------------------------------

// The device's memory, shared by its simulator and the test.
struct LineDeviceState {
    // Guards values, writes and refuse, so a test that touches these directly while links are
    // served must hold it. The two counters are atomic and need no lock.
    std::mutex mutex;
    std::map<std::string, nlohmann::json> values;
    std::vector<std::string> writes;                 // names in the order writes arrived
    std::map<std::string, std::string> refuse;       // name -> error text of a refused write
    std::atomic<int> quiet_links{0};                 // internal links being served
    std::atomic<int> client_links{0};                // other links being served

    void set(const std::string& name, nlohmann::json value) {
        std::lock_guard lock(mutex);
        // Does not add to writes, so written() lists names that came over a link and not values
        // the test stored.
        values[name] = std::move(value);
    }
    nlohmann::json get(const std::string& name) {
        std::lock_guard lock(mutex);
        auto it = values.find(name);
        return it == values.end() ? nlohmann::json() : it->second;
    }
    std::vector<std::string> written() {
        std::lock_guard lock(mutex);
        return writes;
    }
};

// Reads one line ("\n" removed); none when the link ends or fails first.
class LineReader {
public:
    // Keeps a reference, so the link must outlive the reader. Bytes read past a newline are kept
    // for later calls, so a link needs the same reader throughout.
    explicit LineReader(Comm& comm) : comm_(comm) {}
    Task<std::optional<std::string>> line() {
        for (;;) {
            // One read may bring two lines: the first is returned now and the second by the next
            // call, without reading. A line split over several reads is joined in buffer_.
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                co_return out;
            }
            // More than 1 MiB without a newline is treated like an ended link, which bounds the
            // buffer.
            if (buffer_.size() > 1 << 20) co_return std::nullopt;
            std::array<std::uint8_t, 4096> chunk{};
            auto n = co_await comm_.read(chunk);
            if (!n || *n == 0) co_return std::nullopt;
            buffer_.append(reinterpret_cast<const char*>(chunk.data()), *n);
        }
    }

private:
    Comm& comm_;
    std::string buffer_;
};

// The text is taken by value, so its bytes live in the coroutine frame until the write is done.
inline Task<bool> send_line(Comm& comm, std::string text) {
    text.push_back('\n');
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto r = co_await comm.write(bytes);
    co_return r.has_value();
}

// "a=1;b=true" from the device's values.
inline std::string values_line(LineDeviceState& state) {
    std::lock_guard lock(state.mutex);
    std::string out;
    // The map yields the names sorted. Nothing is escaped, so a string value must not contain ';',
    // at which the session splits. A device without values answers an empty line, which still
    // counts as an answer.
    for (const auto& [name, value] : state.values) {
        if (!out.empty()) out += ';';
        out += name + "=" + json::dump(value);
    }
    return out;
}

// The answer to one request line.
inline std::string device_answer(LineDeviceState& state, const std::string& request) {
    if (request == "R") return values_line(state);
    if (request.rfind("W ", 0) == 0) {
        // "W speed 42" has its second space at index 7, so the name is the 7 - 2 = 5 characters
        // from index 2 and the rest is parsed as JSON. Later spaces belong to the value.
        auto space = request.find(' ', 2);
        if (space == std::string::npos) return "ERR bad request";
        std::string name = request.substr(2, space - 2);
        auto value = json::parse(std::string_view(request).substr(space + 1));
        if (!value) return "ERR bad value";
        std::lock_guard lock(state.mutex);
        // Recorded before the refusal is looked up, so written() shows refused writes too; a bad
        // request or a bad value returns earlier and is not recorded.
        state.writes.push_back(name);
        if (auto r = state.refuse.find(name); r != state.refuse.end()) return "ERR " + r->second;
        state.values[name] = std::move(*value);
        return "OK";
    }
    return "ERR unknown request";
}

class LineDeviceServer final : public DeviceServer {
public:
    explicit LineDeviceServer(std::shared_ptr<LineDeviceState> state) : state_(std::move(state)) {}

    Task<void> serve(CommPtr link, bool quiet) override {
        auto& counter = quiet ? state_->quiet_links : state_->client_links;
        ++counter;
        // Also when the serving task is aborted.
        std::unique_ptr<std::atomic<int>, void (*)(std::atomic<int>*)> leave(&counter, [](std::atomic<int>* c) { --*c; });
        LineReader reader(*link);
        for (;;) {
            auto request = co_await reader.line();
            if (!request) break;
            const bool sent = co_await send_line(*link, device_answer(*state_, *request));
            if (!sent) break;
        }
    }
    std::vector<ValueUpdate> read_values() override { return {}; }
    SessionResult<void> write_value(const WriteRequest& w) override {
        // Goes past refuse and writes: a value written through this call is stored without being
        // refused or recorded.
        state_->set(w.name, w.value);
        return {};
    }

private:
    std::shared_ptr<LineDeviceState> state_;
};

// Serves one accepted client of a test's own listener.
inline Task<void> serve_line_device(std::shared_ptr<LineDeviceState> state, CommPtr link) {
    // The server lives in this coroutine's frame, so it outlasts the serve() call that uses it.
    // Passing false counts the link in client_links.
    LineDeviceServer server(std::move(state));
    co_await server.serve(std::move(link), false);
}

// A polled client of the line protocol. After a failed exchange connected_ stays false, as nothing
// sets it again, so going on takes a new session. The counter behind open_ tracks living sessions
// and must outlive them.
class LineSession final : public IoSession {
public:
    LineSession(CommPtr link, std::vector<VariableDef> variables, std::atomic<int>& open)
        : link_(std::move(link)), reader_(*link_), variables_(std::move(variables)), open_(open) {
        ++open_;
    }
    ~LineSession() override { --open_; }

    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    bool is_connected() const override { return connected_ && link_->is_connected(); }
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = {}; }

    Task<std::vector<ValueUpdate>> poll() override {
        const auto start = std::chrono::steady_clock::now();
        std::map<std::string, nlohmann::json> got;
        std::string error;
        const bool sent = co_await send_line(*link_, "R");
        std::optional<std::string> line;
        if (sent) line = co_await reader_.line();
        if (!line) {
            connected_ = false;
            error = "connection closed";
        } else {
            std::string_view rest = *line;
            while (!rest.empty()) {
                // For "a=1;b=true" end is 3, the item "a=1" is split at its first '=' and the rest
                // becomes "b=true". Without a further ';' the item is the whole rest and the loop
                // ends.
                auto end = rest.find(';');
                std::string_view item = rest.substr(0, end);
                auto eq = item.find('=');
                if (eq != std::string_view::npos) {
                    if (auto v = json::parse(item.substr(eq + 1))) got[std::string(item.substr(0, eq))] = *v;
                }
                if (end == std::string_view::npos) break;
                rest.remove_prefix(end + 1);
            }
        }
        // A read counts as failed when the link failed; a variable the device lacks does not make
        // it so.
        kpi_record_read(stats_, elapsed_ms(start), error.empty());
        std::vector<ValueUpdate> out;
        // Gives one update per configured variable, in their order; names the device sends beyond
        // these are ignored.
        for (const auto& v : variables_) {
            ValueUpdate u;
            u.name = v.name;
            auto it = got.find(v.name);
            if (!error.empty() || it == got.end()) {
                u.ok = false;
                u.error = error.empty() ? "not on the device" : error;
            } else {
                u.value = it->second;
            }
            out.push_back(std::move(u));
        }
        co_return out;
    }

    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override {
        const auto start = std::chrono::steady_clock::now();
        std::vector<WriteFailure> failures;
        for (const auto& w : writes) {
            const bool sent = co_await send_line(*link_, "W " + w.name + " " + json::dump(w.value));
            std::optional<std::string> answer;
            if (sent) answer = co_await reader_.line();
            // A lost link ends the loop, as no later write could be answered; a refusal below lets
            // the next one go out.
            if (!answer) {
                connected_ = false;
                std::vector<std::string> names{w.name};
                failures.emplace_back(std::move(names), WriteErrorClass::LinkFault, "connection closed");
                break;
            }
            if (*answer != "OK") {
                std::vector<std::string> names{w.name};
                // Drops the "ERR " in front, so "ERR refused" is reported as "refused". An answer
                // other than OK must have at least four characters.
                failures.emplace_back(std::move(names), WriteErrorClass::GiveUp, answer->substr(4));
            }
        }
        kpi_record_write(stats_, elapsed_ms(start), failures.empty());
        if (failures.empty()) co_return SessionResult<void>{};
        co_return fail(SessionError::multiple(std::move(failures)));
    }

private:
    CommPtr link_;
    LineReader reader_;
    std::vector<VariableDef> variables_;
    std::atomic<int>& open_;
    SessionStats stats_;
    bool connected_ = true;
};

class LineIoSystem final : public IoSystem {
public:
    explicit LineIoSystem(std::shared_ptr<LineDeviceState> state) : state_(std::move(state)) {}

    IoKind kind() const override { return IoKind::Field; }
    std::string_view io_type() const override { return "LineDevice"; }
    std::string_view settings_view_id() const override { return "io.line.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    std::vector<CommType> supported_comm_types() const override { return {CommType::TcpClient, CommType::TcpServer}; }
    IoSettings default_settings() const override { return IoSettings("LineDevice", IoKind::Field, "io.line.settings"); }
    std::vector<FieldDescriptor> variable_fields() const override { return {}; }
    std::vector<FieldDescriptor> settings_fields() const override { return {}; }
    std::optional<Duration> reply_timeout(const IoConfig& config) const override {
        return reply_timeout_setting(config.settings, 0);
    }

    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override {
        IoSessionPtr session = std::make_unique<LineSession>(std::move(link), std::move(config.variables), open_sessions);
        co_return session;
    }
    SessionResult<DeviceServerPtr> create_server(const IoConfig&, RequestLogPtr) const override {
        DeviceServerPtr server = std::make_shared<LineDeviceServer>(state_);
        return server;
    }

    // Mutable because open_session() is const yet hands the counter to the session. The sessions
    // keep a reference to it, so this object must outlive them.
    mutable std::atomic<int> open_sessions{0};

private:
    std::shared_ptr<LineDeviceState> state_;
};

// A stored connection of the Virtual driver: no transport, polled every 20 ms, no variables.
inline Connection virtual_record(std::string id, std::string name) {
    Connection c;
    c.id = std::move(id);
    c.name = std::move(name);
    c.io_name = "Virtual";
    c.comm_type = CommType::None;
    c.poll_period_ms = 20;
    return c;
}

inline VariableDef variable(std::string name, std::string type = "Int32", bool write = true) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    // The size is fixed at 32 whatever the type; the expected payload of the discovery test
    // depends on it.
    v.size_in_bits = 32;
    v.write = write;
    return v;
}

// The /proc/self/task entries of this process's threads named as a simulator's serving thread.
inline std::vector<std::filesystem::path> serving_thread_entries() {
    std::vector<std::filesystem::path> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "wb-serving") found.push_back(task.path());
    }
    return found;
}

// CPU time (user and system, in clock ticks) the serving threads have used so far.
inline long serving_cpu_ticks() {
    long ticks = 0;
    for (const auto& task : serving_thread_entries()) {
        std::ifstream stat(task / "stat");
        std::string line;
        std::getline(stat, line);
        // The thread name stands in parentheses and may itself contain spaces or parentheses, so
        // counting starts after the last ')'. Skipping ") " leaves the state, which is field 3.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            // Fields 14 and 15 are the user and system time: 7 and 3 add 10 ticks. Threads that
            // have ended no longer count, so two readings compare just while the same threads
            // live.
            if (i == 14 || i == 15) ticks += std::stol(field);
        }
    }
    return ticks;
}

}  // namespace wb::host::testing
