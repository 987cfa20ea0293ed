/*
 * Turns what the engine reports about its cycles into log entries, events and statistics on the
 * host. Writes are numbered when taken and stay unsettled until report_writes sees them succeed or
 * finally fail; abandon_writes answers what is left at the end. For each variable, seen_ keeps two
 * separate values: the one last published, which decides on events, and the one last logged, which
 * decides on change lines. report_writes sets the logged value, so publish_values does not log the
 * read that merely echoes a write.
 */
#include "wirebench/host/host_callbacks.hpp"

#include "wirebench/core/json/write.hpp"
#include "wirebench/core/json_util.hpp"
#include "wirebench/host/replay/replay.hpp"
#include "wirebench/log/date_util.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wb::host {

namespace {

// The change lines use " -> " between before and after; an error text must not look like one.
std::string without_arrows(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Near the end compare sees fewer than four characters, which cannot equal the arrow, so
        // no separate bounds check is needed.
        if (text.compare(i, 4, " -> ") == 0) {
            out += " - ";
            i += 4;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// time: format_time_of_day(t), made once per report.
log::LogEntry change_entry(std::int64_t t, const std::string& time, log::LogEntryType type, std::string_view arrow,
                           const std::string& name, const nlohmann::json* before, const nlohmann::json& after) {
    log::LogEntry e;
    e.timestamp_ms = t;
    e.entry_type = type;
    e.variable = name;
    e.after_value = value_text(after);
    // With an earlier value the line ends like "speed: 5 -> 7"; without one it is "speed: 7" and
    // before_value stays unset.
    if (before) {
        e.before_value = value_text(*before);
        e.raw_text = fmt::format("{} {} {}: {} -> {}", time, arrow, name, *e.before_value, *e.after_value);
    } else {
        e.raw_text = fmt::format("{} {} {}: {}", time, arrow, name, *e.after_value);
    }
    return e;
}

// A written value as a variable of this type holds it once it is on the device: a double
// written to a Single reads back as its float, 7.0 written to an Int16 as 7. Without a decoder,
// or when the type cannot take the value, the value itself.
nlohmann::json held_value(const Decoder* type, const nlohmann::json& value) {
    if (!type) return value;
    auto typed = value_to_typed(value);
    if (!typed) return value;
    // Encoding and decoding again applies the type's own rounding: 0.1 passed through a Single
    // comes back as about 0.100000001.
    auto bytes = type->encode(*typed);
    if (!bytes) return value;
    auto back = typed_value_to_json(type->decode(*bytes));
    return back ? std::move(*back) : value;
}

KpiArraySnapshot kpi_snapshot(const Kpi& k) {
    KpiArraySnapshot s;
    s.count = k.count;
    s.current = k.current;
    s.min = k.min;
    s.max = k.max;
    s.avg = k.mean;
    s.std_dev = k.std_dev;
    return s;
}

KpiGoodBadSnapshot good_bad(std::uint64_t good, std::uint64_t bad) {
    KpiGoodBadSnapshot s;
    s.good = good;
    s.bad = bad;
    const std::uint64_t total = good + bad;
    // Nothing counted yet gives full quality and avoids dividing by zero; 3 good and 1 bad give
    // 0.75.
    s.quality = total == 0 ? 1.0 : static_cast<double>(good) / static_cast<double>(total);
    return s;
}

}  // namespace

// Strings come out bare, without JSON quotes or escapes; other values are written as JSON.
std::string value_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    return json::dump(value);
}

Task<std::vector<WriteRequest>> HostCallbacks::take_pending_writes() {
    std::vector<WriteRequest> taken = co_await host_->take_pending_writes();
    // A name taken again while still unsettled keeps its first number and so its place in the
    // order. The counter advances anyway, which only leaves a gap.
    for (const auto& w : taken) unsettled_.try_emplace(w.name, takes_++);
    co_return taken;
}

// No coroutine frame of its own: the host's task is the engine's.
Task<std::vector<MemoryWriteRequest>> HostCallbacks::take_pending_memory_writes() {
    // Memory writes are not entered in unsettled_, so unsettled_writes does not list them.
    return host_->take_pending_memory_writes();
}

Task<void> HostCallbacks::report_writes(const std::vector<WriteRequest>& batch,
                                        const std::vector<WriteOutcome>& outcomes, const NameSet& requested,
                                        const LastWritten& last_written) {
    const std::int64_t t = now_ms();
    std::vector<WriteStatus> statuses;
    std::vector<log::LogEntry> stored;
    // The decoders are looked up with the first batch that holds a write and kept for later ones.
    // The loop below relies on this: it runs only for a non-empty batch, so types_ is set there.
    if (!types_ && !batch.empty()) {
        types_.emplace();
        const std::vector<VariableDef> variables = co_await host_->active_variables();
        for (const VariableDef& v : variables) {
            types_->insert_or_assign(v.name, find_decoder_default(v.type_name));
        }
    }
    for (const auto& w : batch) {
        // Outcomes are matched by name, and a write without one counts as successful.
        auto failure = std::find_if(outcomes.begin(), outcomes.end(),
                                    [&](const WriteOutcome& o) { return o.name == w.name; });
        if (failure != outcomes.end()) {
            // A failure that is not new adds no log entry and no status, but is still remembered
            // below.
            if (failure->is_new) {
                log::LogEntry e;
                e.timestamp_ms = t;
                e.entry_type = log::LogEntryType::IoWrite;
                e.variable = w.name;
                e.mark = log::LogMarkLevel::Error;
                e.raw_text = fmt::format("{} IO<- {} write of {} FAILED: {}", log::format_time_of_day(t), w.name,
                                         value_text(w.value), without_arrows(failure->error));
                stored.push_back(host_->app_log->push(std::move(e)));
                WriteStatus s;
                s.name = w.name;
                s.error = failure->error;
                s.retrying = failure->retrying;
                statuses.push_back(std::move(s));
            }
            failed_writes_.insert(w.name);
            // A write that will be retried stays unsettled, so abandon_writes can still report it
            // if the session ends first.
            if (!failure->retrying) unsettled_.erase(w.name);
            continue;
        }
        // Erasing reads and clears the mark in one step, so a recovery is answered once.
        const bool was_failed = failed_writes_.erase(w.name) > 0;
        const bool queued = requested.contains(w.name);
        // A write the host queued is answered whether or not it failed before; one of a value
        // source only when it recovers from a reported failure.
        if (was_failed || queued) {
            WriteStatus s;
            s.name = w.name;
            statuses.push_back(std::move(s));
        }
        if (queued) {
            auto current = last_written.find(w.name);
            // A name not in last_written gets a line with the new value alone. Successful writes
            // that were not requested get no log entry at all.
            const nlohmann::json* before = current == last_written.end() ? nullptr : &current->second;
            stored.push_back(host_->app_log->push(
                change_entry(t, log::format_time_of_day(t), log::LogEntryType::IoWrite, "IO<-", w.name, before, w.value)));
        }
        // The next read is compared with what the device now holds, not with the number sent.
        const auto type = types_->find(w.name);
        // Only the logged value is set. A following good read that equals it adds no log line, yet
        // is still published if it differs from the last published update.
        seen_[w.name].logged = held_value(type == types_->end() ? nullptr : type->second, w.value);
        unsettled_.erase(w.name);
    }
    co_await host_->publish_log_entries(std::move(stored));
    if (!statuses.empty()) {
        HostEvent event;
        event.value = HostEvent::WriteStatus{std::move(statuses)};
        host_->publish_event(std::move(event));
    }
}

Task<void> HostCallbacks::report_memory_writes(std::uint64_t area_index, std::uint64_t offset,
                                               std::size_t byte_count, std::optional<std::string> error) {
    // A successful memory write leaves no log entry here; only failures are reported.
    if (!error) co_return;
    const std::int64_t t = now_ms();
    auto e = log::system_entry(t, fmt::format("IO<- memory write of {} bytes at offset {} of memory area {} FAILED: {}",
                                              byte_count, offset, area_index, without_arrows(*error)));
    e.mark = log::LogMarkLevel::Error;
    std::vector<log::LogEntry> stored;
    stored.push_back(host_->app_log->push(std::move(e)));
    co_await host_->publish_log_entries(std::move(stored));
}

// Works in two passes over the same list: the first finds what to publish, the second what to log.
// They differ because a failed read is published but not logged.
Task<void> HostCallbacks::publish_values(const std::vector<ValueUpdate>& values, bool baseline) {
    const std::int64_t t = now_ms();
    std::vector<ValueUpdate> changed;
    cycle_seen_.clear();
    cycle_seen_.reserve(values.size());
    for (const auto& u : values) {
        Seen& seen = seen_[u.name];
        // Entry i belongs to values[i], which saves the second pass a lookup. Adding later names
        // must not move earlier elements of seen_, and none may be erased before the list is
        // cleared below, as these pointers are held across the awaits.
        cycle_seen_.push_back(&seen);
        const auto& last = seen.published;
        // The state and error text count as well as the value, so a read that starts failing is
        // published even if its value stays the same.
        if (last && last->ok == u.ok && last->error == u.error && json_strict_equal(last->value, u.value)) continue;
        seen.published = u;
        changed.push_back(u);
    }
    co_await host_->remember_values(changed);

    if (baseline) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            // A baseline sets the starting point without log lines: after a baseline of 5, a read
            // of 7 logs "5 -> 7". Failed reads leave the logged value alone.
            if (values[i].ok) cycle_seen_[i]->logged = values[i].value;
        }
    } else {
        std::vector<log::LogEntry> stored;
        const std::string time = log::format_time_of_day(t);
        for (std::size_t i = 0; i < values.size(); ++i) {
            const ValueUpdate& u = values[i];
            // The last good value survives a failure: 5, a failed read, then 5 again logs nothing,
            // though both changes of state are published.
            if (!u.ok) continue;
            auto& logged = cycle_seen_[i]->logged;
            if (logged && json_strict_equal(*logged, u.value)) continue;
            // The entry must be made before logged is overwritten, since it points to the old
            // value.
            stored.push_back(host_->app_log->push(
                change_entry(t, time, log::LogEntryType::IoRead, "IO->", u.name, logged ? &*logged : nullptr, u.value)));
            logged = u.value;
        }
        co_await host_->publish_log_entries(std::move(stored));
    }
    cycle_seen_.clear();

    if (changed.empty()) co_return;
    // Recording comes before the event because the event takes the list by move.
    co_await record_published_values(*host_, t, changed);
    HostEvent event;
    event.value = HostEvent::Values{std::move(changed)};
    host_->publish_event(std::move(event));
}

Task<void> HostCallbacks::publish_variables(std::vector<VariableDef> variables) {
    // An empty discovery sends no event.
    if (variables.empty()) co_return;
    HostEvent::VariablesDiscovered found;
    found.connection_id = co_await host_->active_connection();
    found.variables = std::move(variables);
    HostEvent event;
    event.value = std::move(found);
    host_->publish_event(std::move(event));
}

Task<void> HostCallbacks::store_poll_view(std::vector<PollRequestBlock> blocks, std::vector<MemoryArea> areas) {
    co_await host_->store_poll_view(std::move(blocks), std::move(areas));
}

Task<void> HostCallbacks::publish_stats(Duration poll_period, const SessionStats& s, CycleMode cycle_mode) {
    const double period_ms = std::chrono::duration<double, std::milli>(poll_period).count();
    // The lambda borrows this coroutine's locals and the caller's s, so it must not run after
    // update_stats has ended.
    auto change = [&](ConnectionStats& c) {
        // Read before the new count overwrites it below; the comparison for last_message_ms needs
        // the old one.
        const std::uint64_t previous_messages = c.event.messages;
        c.read_time = kpi_snapshot(s.read_time);
        c.write_time = kpi_snapshot(s.write_time);
        c.read_quality = good_bad(s.reads_good, s.reads_bad);
        c.write_quality = good_bad(s.writes_good, s.writes_bad);
        c.lost_count = s.lost;
        const std::uint64_t seen = s.reads_good + s.lost;
        // The share of lost among good and lost reads: 98 good and 2 lost give 0.02. Bad reads are
        // left out.
        c.loss_rate = seen == 0 ? 0.0 : static_cast<double>(s.lost) / static_cast<double>(seen);
        // Uses the average just copied: 25 ms in a period of 100 ms gives 0.25. With a period of 0
        // the earlier figure stays.
        if (c.poll_period_ms != 0) c.read_usage = c.read_time.avg / static_cast<double>(c.poll_period_ms);
        c.event.messages = s.messages;
        c.event.burst_avg = s.event_bursts.mean;
        c.event.keepalives = s.keepalives;
        c.event.capped_bursts = s.capped_bursts;
        c.event.subscriptions = s.subscriptions;
        c.delivery = cycle_mode == CycleMode::Datagram      ? DeliveryMode::Datagram
                     : cycle_mode == CycleMode::EventDriven ? DeliveryMode::Event
                                                            : DeliveryMode::Poll;
        if (cycle_mode == CycleMode::EventDriven) {
            if (s.messages > previous_messages) c.last_message_ms = static_cast<std::uint64_t>(now_ms());
        } else if (s.read_time.current > period_ms) {
            ++c.missed_count;
        }
    };
    co_await host_->update_stats(change);
}

std::uint64_t HostCallbacks::view_request_ms() const {
    const std::int64_t v = host_->view_requested_at();
    // Zero and negative times both become 0; a negative one cast directly would turn into a huge
    // unsigned number.
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

std::vector<std::string> HostCallbacks::unsettled_writes() const {
    std::vector<std::pair<std::uint64_t, std::string>> ordered;
    ordered.reserve(unsettled_.size());
    for (const auto& [name, seq] : unsettled_) ordered.emplace_back(seq, name);
    // Pairs compare by number first, so the names come out in the order in which they were first
    // taken. The numbers are distinct, so names never decide.
    std::sort(ordered.begin(), ordered.end());
    std::vector<std::string> out;
    out.reserve(ordered.size());
    for (auto& [seq, name] : ordered) out.push_back(std::move(name));
    return out;
}

void HostCallbacks::abandon_writes(std::string_view reason) {
    // The list is built from unsettled_, so clearing has to come after; a second call then finds
    // no names to report.
    host_->report_unwritten(unsettled_writes(), reason);
    unsettled_.clear();
}

}  // namespace wb::host
