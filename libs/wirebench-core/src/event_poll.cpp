/*
 * Drains pending events through a caller-supplied fetch, stores the latest value per name, and
 * records timing and event counts. It asks once without waiting, once more with a wait if that was
 * quiet, then keeps fetching while activity lasts. A failed fetch ends the loop but not the call:
 * the stored values are still returned.
 */
#include "wirebench/core/event_poll.hpp"

namespace wb {

Task<std::vector<ValueUpdate>> event_poll_loop(const EventPollLimits& limits, const EventFetch& fetch,
                                               EventStore& store, SessionStats& stats) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t total = 0;
    bool failed = false;
    bool capped = false;

    // Applies a fetch; false when it failed or showed no activity.
    auto apply = [&](SessionResult<EventBatch>& r) {
        if (!r) {
            failed = true;
            return false;
        }
        total += r->count;
        for (auto& [name, value] : r->events) event_store_set(store, name, std::move(value));
        return r->count > 0 || r->activity;
    };

    auto first = co_await fetch(Duration::zero());
    bool active = apply(first);
    if (!failed && !active) {
        auto waited = co_await fetch(limits.first_wait);
        active = apply(waited);
    }
    std::uint32_t bursts = 0;
    while (!failed && active) {
        // The cap is tested before fetching, so at most max_bursts burst fetches run and capped
        // means activity was still showing.
        if (bursts >= limits.max_bursts) {
            capped = true;
            break;
        }
        ++bursts;
        auto more = co_await fetch(limits.burst_wait);
        active = apply(more);
    }

    kpi_record_read(stats, elapsed_ms(start), !failed);
    EventSample sample;
    // After a failure the sample keeps its defaults, even if earlier fetches brought events.
    if (!failed) {
        sample.size = total;
        sample.capped = capped;
    }
    kpi_record_event(stats, sample);
    co_return event_store_results(store);
}

void event_store_register(EventStore& store, const std::string& name) {
    // Registering a name again keeps its value and its place in variables.
    if (store.values.contains(name)) return;
    store.variables.push_back(name);
    store.values.emplace(name, nullptr);
}

}  // namespace wb
