/*
 * Describes the History driver to its host and opens its sessions, handing the blocking load to a
 * worker and awaiting the result.
 */
#include "history_session.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/io/history/system.hpp"

#include <functional>

namespace wb::io::history {

IoSettings HistoryIoSystem::default_settings() const {
    return IoSettings(std::string(io_type()), kind(), std::string(settings_view_id()));
}

Task<SessionResult<IoSessionPtr>> HistoryIoSystem::open_own_session(IoConfig config) const {
    // Reading the files can take a while; keep it off the runtime's threads.
    std::function<SessionResult<IoSessionPtr>()> load = [settings = std::move(config.settings)] {
        auto session = history_load(settings);
        // Either way the result changes type: an error is moved across, and a loaded session
        // passes its ownership to the interface pointer.
        if (!session) return SessionResult<IoSessionPtr>(std::unexpected(std::move(session.error())));
        return SessionResult<IoSessionPtr>(IoSessionPtr(std::move(*session)));
    };
    auto opened = co_await run_blocking(std::move(load));
    co_return opened;
}

const HistoryIoSystem& history_io_system() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const HistoryIoSystem system;
    return system;
}

std::vector<IoSystem::NewVariableType> HistoryIoSystem::new_variable_types() const { return {new_variable_type("DEC")}; }

}  // namespace wb::io::history
