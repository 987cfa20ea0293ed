/*
 * Runs the exchange cycle between a host, its value sources and a device session. run_cycle
 * collects writes from host and sources in one pending map, sends them as a batch once the timing
 * gate opens, and sorts failures into retries and give-ups. It then performs raw memory writes,
 * polls, and publishes values, views and statistics. What must survive between cycles lives in
 * State, and a successful write clears that name's failure records there. Failed writes on a live
 * link are only reported to the host; a lost link ends the cycle with an error.
 */
#include "wirebench/core/session_engine.hpp"

#include "wirebench/core/json_util.hpp"

#include <fmt/format.h>

#include <unordered_map>

namespace wb {

// Monotonic time counts from origin and serves for intervals; wall time is Unix milliseconds,
// compared with the host's view request time. A wall clock set before 1970 reads as 0.
EngineClock EngineClock::system(std::chrono::steady_clock::time_point origin) {
    EngineClock c;
    c.monotonic_ms = [origin] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - origin).count();
    };
    c.wall_ms = [] {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
        return ms > 0 ? static_cast<std::uint64_t>(ms) : std::uint64_t{0};
    };
    return c;
}

// No timing means pending writes go out at the next cycle; an event-driven session without its own
// timing gets the default one.
std::optional<EventTiming> engine_event_timing(const IoSession& session) {
    if (session.cycle_mode() != CycleMode::EventDriven) return std::nullopt;
    return session.event_timing().value_or(EventTiming{});
}

namespace {

using JsonMap = std::unordered_map<std::string, nlohmann::json>;

// A view request this recent (ms) makes the cycle fetch the poll view and the memory image.
constexpr std::uint64_t kViewFreshMs = 2999;
// A write is given up after this many counted failures.
constexpr std::uint32_t kMaxAttempts = 3;

// Attempts count for this value only; a different value for the same name starts again from 0.
struct Retry {
    nlohmann::json value;
    std::uint32_t attempts = 0;
};

// The failure last reported for a name, kept so that a repeat can be told from news.
struct Failure {
    nlohmann::json value;
    std::string message;
};

// The failures a write result stands for; an error that is not per name fails the whole batch.
std::vector<WriteFailure> failures_of(const SessionResult<void>& result, const std::vector<WriteRequest>& batch) {
    if (result) return {};
    const SessionError& err = result.error();
    if (auto* m = err.failures()) return m->failures;
    std::vector<std::string> names;
    names.reserve(batch.size());
    for (const auto& w : batch) names.push_back(w.name);
    // The class matters for counting: a Retry failure uses up an attempt each time, a LinkFault
    // only while the session is still connected.
    auto cls = err.plain() ? WriteErrorClass::Retry : WriteErrorClass::LinkFault;
    std::vector<WriteFailure> out;
    out.emplace_back(std::move(names), cls, to_string(err));
    return out;
}

}  // namespace

struct SessionEngineCore::State {
    std::optional<EventTiming> event_timing;
    // Monotonic milliseconds of the newest and of the oldest unsent change; both are cleared once
    // a batch has been sent.
    std::optional<double> last_change;
    std::optional<double> first_pending;
    std::optional<double> last_cycle;
    std::vector<ValueSourcePtr> sources;
    std::vector<ValueUpdate> source_values;
    Duration poll_period{};
    // Keyed by name, so a later value replaces an unsent earlier one and a batch holds one write
    // per name.
    JsonMap pending;
    LastWritten last_written;
    NameSet requested;
    JsonMap given_up;
    // The flag turns true once a poll shows the variable failing after the give-up; the next good
    // poll then lifts the give-up.
    std::unordered_map<std::string, bool> gave_up_after_retries;
    std::unordered_map<std::string, Retry> retries;
    std::unordered_map<std::string, Failure> last_failure;
    double started = 0;
    bool first = true;
    EngineClock clock;

    bool queue_write(const std::string& name, nlohmann::json value) {
        if (auto lw = last_written.find(name); lw != last_written.end() && values_equal(lw->second, value)) {
            // Already written successfully: not sent again. A pending write of this very value was
            // forced by the host or a retry and stays.
            auto p = pending.find(name);
            // If 5 was written last and 7 is waiting, a return to 5 drops the 7, as the device
            // already has the wanted value.
            if (p != pending.end() && !values_equal(p->second, value)) pending.erase(p);
            return false;
        }
        pending.insert_or_assign(name, std::move(value));
        return true;
    }

    // A write the host asked for, or a retry of a failed one, goes out whatever was written before.
    void queue_forced(const std::string& name, nlohmann::json value) { pending.insert_or_assign(name, std::move(value)); }

    bool gate_open(double now) const {
        if (pending.empty()) return false;
        if (!event_timing) return true;
        if (!last_change) return false;
        // With a quiet time of 50 ms and a longest delay of 200 ms, changes arriving every 20 ms
        // never leave a quiet gap, so the gate opens 200 ms after the first one.
        if (now - *last_change >= event_timing->quiet_ms) return true;
        return first_pending && now - *first_pending >= event_timing->longest_delay_ms;
    }

    double seconds(Duration d) const { return std::chrono::duration<double>(d).count(); }
};

SessionEngineCore::SessionEngineCore(std::optional<EventTiming> event_timing, std::vector<ValueSourcePtr> sources,
                                     Duration poll_period, EngineClock clock)
    : s_(std::make_unique<State>()) {
    s_->event_timing = event_timing;
    s_->sources = std::move(sources);
    s_->poll_period = poll_period;
    s_->clock = std::move(clock);
    // Read through s_->clock because the parameter has just been moved from.
    s_->started = s_->clock.monotonic_ms();
}

SessionEngineCore::~SessionEngineCore() = default;
SessionEngineCore::SessionEngineCore(SessionEngineCore&&) noexcept = default;
SessionEngineCore& SessionEngineCore::operator=(SessionEngineCore&&) noexcept = default;

bool SessionEngineCore::queue_write(const std::string& name, nlohmann::json value) {
    return s_->queue_write(name, std::move(value));
}

const LastWritten& SessionEngineCore::last_written() const { return s_->last_written; }
bool SessionEngineCore::is_pending(const std::string& name) const { return s_->pending.contains(name); }
bool SessionEngineCore::is_given_up(const std::string& name) const { return s_->given_up.contains(name); }
std::size_t SessionEngineCore::source_count() const { return s_->sources.size(); }

Task<CycleResult> SessionEngineCore::run_cycle(EngineHostPort& host, IoSession& session) {
    State& s = *s_;
    // One reading serves the whole cycle, so all intervals below share the same reference however
    // long the awaits take.
    const double now = s.clock.monotonic_ms();
    bool changed = false;

    // Host writes: always sent, and a new request makes the name's next failure news again.
    auto host_writes = co_await host.take_pending_writes();
    for (auto& w : host_writes) {
        s.last_failure.erase(w.name);
        s.queue_forced(w.name, std::move(w.value));
        s.requested.insert(w.name);
        changed = true;
    }

    // Value sources.
    if (!s.sources.empty()) {
        ValueSourceContext ctx;
        ctx.values = s.source_values;
        ctx.t = (now - s.started) / 1000.0;
        // The first cycle has no predecessor, so the poll period stands in. Later, 1250 ms after
        // 1000 ms gives 0.25 s.
        ctx.dt = s.last_cycle ? (now - *s.last_cycle) / 1000.0 : s.seconds(s.poll_period);
        ctx.first = s.first;
        for (auto& source : s.sources) {
            for (auto& w : source->values(ctx)) {
                // A value given up stays given up for the sources until it is cleared.
                if (auto g = s.given_up.find(w.name); g != s.given_up.end() && values_equal(g->second, w.value)) continue;
                if (s.queue_write(w.name, std::move(w.value))) changed = true;
            }
        }
    }

    s.last_cycle = now;
    if (changed) {
        s.last_change = now;
        // Keeps the time of the oldest unsent change, so further changes cannot push back the
        // longest delay.
        if (!s.first_pending) s.first_pending = now;
    }

    if (s.gate_open(now)) {
        std::vector<WriteRequest> batch;
        batch.reserve(s.pending.size());
        for (auto& [name, value] : s.pending) {
            WriteRequest w;
            w.name = name;
            w.value = std::move(value);
            batch.push_back(std::move(w));
        }
        s.pending.clear();

        // The session consumes this copy; batch is still needed to match failures, to report and
        // to update last_written.
        std::vector<WriteRequest> to_send = batch;
        auto result = co_await session.write_values(std::move(to_send));
        // Sampled once, so that counting attempts and leaving the cycle below rest on the same
        // answer.
        const bool connected = session.is_connected();

        // Points into batch, which must not grow or lose its values while the failures are being
        // matched.
        std::unordered_map<std::string, const nlohmann::json*> in_batch;
        for (const auto& w : batch) in_batch.emplace(w.name, &w.value);

        std::vector<WriteOutcome> outcomes;
        NameSet has_outcome;
        for (const auto& failure : failures_of(result, batch)) {
            for (const auto& name : failure.names) {
                auto b = in_batch.find(name);
                // Names that were not sent are ignored, and the first failure listed for a name
                // wins.
                if (b == in_batch.end() || has_outcome.contains(name)) continue;
                const nlohmann::json& value = *b->second;
                std::string message = failure.message;
                bool retrying = false;
                if (failure.error_class != WriteErrorClass::GiveUp) {
                    auto& r = s.retries[name];
                    if (!values_equal(r.value, value)) {
                        r.value = value;
                        r.attempts = 0;
                    }
                    // A link fault while the link is down says nothing about the write itself.
                    if (failure.error_class == WriteErrorClass::Retry || connected) ++r.attempts;
                    // The first and second counted failures leave the write retrying; the third
                    // gives it up.
                    if (r.attempts < kMaxAttempts) {
                        retrying = true;
                    } else {
                        message = fmt::format("gave up after {} attempts: {}", r.attempts, message);
                    }
                }
                if (!retrying) {
                    s.retries.erase(name);
                    // The value is stored too, so sources are held back from this value only and
                    // may still send another.
                    s.given_up.insert_or_assign(name, value);
                    // An outright GiveUp is not tracked for recovery, so a later good poll does
                    // not lift it.
                    if (failure.error_class == WriteErrorClass::GiveUp) s.gave_up_after_retries.erase(name);
                    else s.gave_up_after_retries.insert_or_assign(name, false);
                }
                // The same value failing with the same message is not news. Giving up after
                // retries changes the message, so that step is reported as new.
                bool is_new = true;
                if (auto lf = s.last_failure.find(name);
                    lf != s.last_failure.end() && values_equal(lf->second.value, value) && lf->second.message == message) {
                    is_new = false;
                } else {
                    s.last_failure.insert_or_assign(name, Failure{value, message});
                }
                WriteOutcome o;
                o.name = name;
                o.error = std::move(message);
                o.code = failure.code;
                o.retrying = retrying;
                o.is_new = is_new;
                o.error_class = failure.error_class;
                outcomes.push_back(std::move(o));
                has_outcome.insert(name);
            }
        }

        // Comes before the bookkeeping below, so the host sees last_written as it was before this
        // batch and the batch values are still in place.
        co_await host.report_writes(batch, outcomes, s.requested, s.last_written);

        for (auto& w : batch) {
            // A name without an outcome counts as written.
            if (has_outcome.contains(w.name)) continue;
            s.retries.erase(w.name);
            s.given_up.erase(w.name);
            s.gave_up_after_retries.erase(w.name);
            s.last_failure.erase(w.name);
            s.last_written.insert_or_assign(w.name, std::move(w.value));
        }

        if (!connected) {
            if (outcomes.empty()) co_return std::unexpected(std::string("write failed"));
            co_return std::unexpected(fmt::format("write failed: {}", outcomes.front().error));
        }
        NameSet retrying;
        for (const auto& o : outcomes) {
            if (!o.retrying) continue;
            // Forced, because queue_write would drop a value equal to the last one written.
            s.queue_forced(o.name, s.retries[o.name].value);
            retrying.insert(o.name);
        }
        // A host request is remembered only while its write is still being retried.
        std::erase_if(s.requested, [&](const std::string& n) { return !retrying.contains(n); });
        s.last_change.reset();
        s.first_pending.reset();
        // Retries restart both timers, so with event timing they wait for the gate again.
        if (!retrying.empty()) {
            s.last_change = now;
            s.first_pending = now;
        }
    }

    // Raw memory writes.
    auto memory_writes = co_await host.take_pending_memory_writes();
    // These writes bypass the pending map and the gate, and are not retried here.
    for (auto& m : memory_writes) {
        // Taken before the bytes are moved away.
        const std::size_t count = m.bytes.size();
        auto r = co_await session.write_memory(m.area_index, m.offset, std::move(m.bytes));
        std::optional<std::string> error;
        if (!r) error = to_string(r.error());
        std::optional<std::string> reported = error;
        co_await host.report_memory_writes(m.area_index, m.offset, count, std::move(reported));
        // With the link still up, a failed write is only reported and the remaining ones go ahead.
        if (error && !session.is_connected()) co_return std::unexpected(fmt::format("memory write failed: {}", *error));
    }

    auto polled = co_await session.poll();

    // Newly discovered variables are published before the values of this poll.
    if (auto discovered = session.take_discovered_variables()) co_await host.publish_variables(std::move(*discovered));

    // A value given up after its retries may be sent again once the variable failed and recovered.
    if (!s.gave_up_after_retries.empty()) {
        for (const auto& v : polled) {
            auto g = s.gave_up_after_retries.find(v.name);
            if (g == s.gave_up_after_retries.end()) continue;
            if (!v.ok) {
                g->second = true;
            } else if (g->second) {
                s.gave_up_after_retries.erase(g);
                s.given_up.erase(v.name);
                s.last_failure.erase(v.name);
            }
        }
    }

    co_await host.publish_values(polled, s.first);
    // Cleared only now, so the sources and the host both see the first cycle marked as such.
    s.first = false;
    // The sources see this poll's values next cycle; the vector is kept rather than copied.
    if (!s.sources.empty()) s.source_values = std::move(polled);
    // With sources present, polled has been moved from and must not be read any more.
    const std::vector<ValueUpdate>& values = s.sources.empty() ? polled : s.source_values;

    const std::uint64_t requested_at = host.view_request_ms();
    // Zero means that no view was requested.
    if (requested_at != 0) {
        const std::uint64_t wall = s.clock.wall_ms();
        // A request stamped later than this reading gets age 0 instead of wrapping around. At wall
        // time 10000, a request from 7001 has age 2999 and still counts; one from 7000 does not.
        const std::uint64_t age = wall > requested_at ? wall - requested_at : 0;
        if (age <= kViewFreshMs) {
            auto blocks = session.poll_blocks();
            auto areas = session.memory();
            co_await host.store_poll_view(std::move(blocks), std::move(areas));
        }
    }

    co_await host.publish_stats(s.poll_period, session.stats(), session.cycle_mode());

    // Checked last, so the values and statistics of a cycle whose poll lost the link are still
    // published.
    if (session.is_connected()) co_return CycleResult{};
    // The first failed value that carries an error text supplies the reason.
    for (const auto& v : values) {
        if (!v.ok && !v.error.empty()) co_return std::unexpected(fmt::format("connection lost: {}", v.error));
    }
    co_return std::unexpected(std::string("connection lost"));
}

}  // namespace wb
