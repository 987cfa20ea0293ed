/*
 * Keeps running figures for a session: timing statistics, event bursts, the latest variable values
 * and a bounded request log. Timings and burst sizes go through kpi_record, which updates mean and
 * variance in place without storing samples. ReplyGate passes rows on to a RequestLog, which
 * guards them with a mutex.
 */
#include "wirebench/core/stats.hpp"

#include "wirebench/core/json_util.hpp"

#include <cmath>

namespace wb {

void kpi_record(Kpi& k, double x) {
    std::uint64_t n = k.count;
    k.count = n + 1;
    k.current = x;
    if (n == 0) {
        k.min = k.max = x;
    } else {
        if (x < k.min) k.min = x;
        if (x > k.max) k.max = x;
    }
    double old = k.mean;
    k.mean = old + (x - old) / static_cast<double>(k.count);
    // Welford's update needs the deviation from both the new and the old mean, so the mean is
    // updated first. Samples 2 and 4 move the mean from 2 to 3 and add (4 - 3) * (4 - 2) = 2.
    k.m2 += (x - k.mean) * (x - old);
    if (n >= 1) {
        // n is the count before this sample, so this divides by count - 1 (sample variance). The
        // first sample leaves variance and deviation as they were.
        k.variance = k.m2 / static_cast<double>(n);
        k.std_dev = std::sqrt(k.variance);
    }
}

void kpi_record_read(SessionStats& s, double ms, bool ok) {
    // Failed reads count towards the timing too.
    kpi_record(s.read_time, ms);
    ++(ok ? s.reads_good : s.reads_bad);
}

void kpi_record_write(SessionStats& s, double ms, bool ok) {
    kpi_record(s.write_time, ms);
    ++(ok ? s.writes_good : s.writes_bad);
}

void kpi_record_event(SessionStats& s, const EventSample& e) {
    s.messages += e.size;
    kpi_record(s.event_bursts, static_cast<double>(e.size));
    if (e.keepalive) ++s.keepalives;
    if (e.capped) ++s.capped_bursts;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    auto d = std::chrono::steady_clock::now() - since;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    double secs = static_cast<double>(ns / 1'000'000'000);
    double rest = static_cast<double>(ns % 1'000'000'000);
    return secs * 1000.0 + rest / 1'000'000.0;
}

EventStore event_store_new() { return {}; }

void event_store_set(EventStore& store, const std::string& name, nlohmann::json value) {
    auto it = store.values.find(name);
    if (it == store.values.end()) return;  // not one of the connection's variables
    // Only a real change marks the name as changed; a repeated value leaves the store as it is.
    if (json_strict_equal(it->second, value)) return;
    it->second = std::move(value);
    store.changed.insert(name);
}

std::vector<ValueUpdate> event_store_results(const EventStore& store) {
    std::vector<ValueUpdate> out;
    out.reserve(store.variables.size());
    for (const auto& name : store.variables) {
        auto it = store.values.find(name);
        // A variable without a stored value still gets a row, holding JSON null, so the rows
        // follow the variables one for one.
        out.push_back({name, it == store.values.end() ? nlohmann::json() : it->second, true, {}});
    }
    return out;
}

// A quiet gate drops the log and counts as replying. Otherwise the enabled flag is read once here,
// and later changes do not affect this gate.
ReplyGate::ReplyGate(RequestLog* log, bool quiet)
    : log_(quiet ? nullptr : log), reply_(log_ == nullptr || log_->enabled.load()) {}

void ReplyGate::mark(std::vector<std::string>& cells) const {
    if (reply_) return;
    cells.emplace_back("DisabledReply");
    cells.emplace_back("true");
}

// Takes rows that have already been through mark; record would add the marker cells again.
void ReplyGate::record_marked(std::vector<std::string> cells) const {
    if (log_ == nullptr) return;
    log_->requests.fetch_add(1);
    log_->push(std::move(cells));
}

void ReplyGate::record(std::vector<std::string> cells) const {
    mark(cells);
    record_marked(std::move(cells));
}

void RequestLog::push(std::vector<std::string> cells) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    RequestLogRow row{std::move(cells), ms > 0 ? static_cast<std::uint64_t>(ms) : 0};
    std::lock_guard lock(mutex_);
    // Newest rows come first, so the oldest drops off the back.
    rows_.push_front(std::move(row));
    if (rows_.size() > kMaxRows) rows_.pop_back();
}

std::vector<RequestLogRow> RequestLog::rows() const {
    std::lock_guard lock(mutex_);
    return {rows_.begin(), rows_.end()};
}

void RequestLog::clear() {
    std::lock_guard lock(mutex_);
    rows_.clear();
}

}  // namespace wb
