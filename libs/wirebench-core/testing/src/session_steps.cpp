/*
 * Drives an engine or a bare session step by step until a named value shows up, so a test can wait
 * for an outcome. Both waits compare through the same lookup by name and answer true on a match,
 * false when they give up.
 */
#include "wirebench/testing/session_steps.hpp"

namespace wb::testing {

nlohmann::json value_of(const std::vector<ValueUpdate>& values, const std::string& name,
                        const nlohmann::json& absent) {
    // The first match wins if a name occurs twice.
    for (const auto& u : values) {
        if (u.name == name) return u.value;
    }
    return absent;
}

nlohmann::json published(const FakeEngineHost& host, const std::string& name) {
    if (host.published.empty()) return "<none>";
    return value_of(host.published.back().values, name);
}

Task<bool> cycle_until(SessionEngine<FakeEngineHost>& engine, FakeEngineHost& host, IoSession& session,
                       const std::string& name, const nlohmann::json& want, Duration limit) {
    // Bounded by time, not by a count: an event-driven session's cycle may wait for its device.
    const auto until = std::chrono::steady_clock::now() + limit;
    // The limit is checked only between cycles, so one waiting cycle can overrun it, and a zero
    // limit runs none.
    while (std::chrono::steady_clock::now() < until) {
        auto r = co_await engine.run_cycle(host, session);
        if (!r) co_return false;
        // Only the newest published batch counts.
        if (published(host, name) == want) co_return true;
    }
    co_return false;
}

Task<bool> poll_until(IoSession& session, const std::string& name, const nlohmann::json& want) {
    for (int i = 0; i < 10; ++i) {
        auto values = co_await session.poll();
        if (value_of(values, name) == want) co_return true;
    }
    co_return false;
}

}  // namespace wb::testing
