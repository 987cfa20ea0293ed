#pragma once
// Running statistics of a session, the value store of event-driven sessions and the request
// ring of simulators.

#include "wirebench/core/variable.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace wb {

// A running statistic of one measured quantity (Welford's method).
struct Kpi {
    std::uint64_t count = 0;
    double current = 0;
    double min = 0;
    double max = 0;
    double mean = 0;
    double variance = 0;  // sample variance, divided by count - 1
    double std_dev = 0;
    double m2 = 0;
};

void kpi_record(Kpi& kpi, double sample);

struct SessionStats {
    Kpi read_time;     // ms
    Kpi write_time;    // ms
    Kpi event_bursts;  // messages per burst
    std::uint64_t messages = 0;
    std::uint64_t keepalives = 0;
    std::uint64_t capped_bursts = 0;
    std::uint32_t subscriptions = 0;
    std::uint64_t reads_good = 0;
    std::uint64_t reads_bad = 0;
    std::uint64_t writes_good = 0;
    std::uint64_t writes_bad = 0;
    std::uint64_t lost = 0;  // replies that never came
};

// One burst of incoming messages of an event-driven session.
struct EventSample {
    std::uint64_t size = 0;
    bool keepalive = false;
    bool capped = false;
};

void kpi_record_read(SessionStats& stats, double ms, bool ok);
void kpi_record_write(SessionStats& stats, double ms, bool ok);
void kpi_record_event(SessionStats& stats, const EventSample& sample);

// Milliseconds since a monotonic instant, as a real.
double elapsed_ms(std::chrono::steady_clock::time_point since);

// The value store of an event-driven session: incoming events set values, a poll reads them.
struct EventStore {
    std::vector<std::string> variables;               // the connection's variable order
    std::map<std::string, nlohmann::json> values;     // name -> value (null until one arrives)
    std::unordered_set<std::string> changed;          // names changed since last reported
};

EventStore event_store_new();
// Sets a listed variable's value; marks it changed unless the value is strictly equal.
void event_store_set(EventStore& store, const std::string& name, nlohmann::json value);
std::vector<ValueUpdate> event_store_results(const EventStore& store);

struct RequestLogRow {
    std::vector<std::string> cells;
    std::uint64_t timestamp_ms = 0;  // JSON "timestampMs"
};

// The simulator's ring of served requests, newest first, at most kMaxRows rows.
class RequestLog {
public:
    static constexpr std::size_t kMaxRows = 10000;

    std::atomic<std::uint64_t> clients{0};
    std::atomic<std::uint64_t> requests{0};
    std::atomic<bool> enabled{true};

    void push(std::vector<std::string> cells);
    std::vector<RequestLogRow> rows() const;  // a copy, newest first
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<RequestLogRow> rows_;
};

using RequestLogPtr = std::shared_ptr<RequestLog>;

inline RequestLogPtr request_log_new() { return std::make_shared<RequestLog>(); }
inline void request_log_push(RequestLog& log, std::vector<std::string> cells) { log.push(std::move(cells)); }

// What every simulator decides about one request a client sent, in one place: whether its reply
// goes out, and how the request is counted and recorded. A client's request is answered while the
// log's replies are switched on; the host's own quiet link, and a server without a log, always
// answer and record nothing. The row is recorded after the reply is written (answer first, log
// after), counted in `requests`, and carries "DisabledReply", "true" when no reply went out.
class ReplyGate {
public:
    ReplyGate(RequestLog* log, bool quiet);

    // Whether the reply goes out.
    bool reply() const { return reply_; }
    // Whether the request is counted and recorded at all.
    bool logged() const { return log_ != nullptr; }
    // Appends "DisabledReply", "true" to a row whose reply is held back; for a row that places
    // them itself (before cells of its own), at that place.
    void mark(std::vector<std::string>& cells) const;
    // Counts the request and records `cells` as they are (marked already where the row wants
    // it); nothing when not logged.
    void record_marked(std::vector<std::string> cells) const;
    // mark, then record_marked.
    void record(std::vector<std::string> cells) const;

private:
    RequestLog* log_;
    bool reply_;
};

}  // namespace wb
