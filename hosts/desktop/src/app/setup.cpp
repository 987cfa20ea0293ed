/*
 * Builds the objects the commands share and forwards host events to the window shell. The stores
 * are opened first, because the host is created over them; a store that cannot be opened ends the
 * set-up with an error text, whereas a value log without a file only causes a note. The host and
 * the managed state hold the same two store objects, so a change made through one is seen through
 * the other.
 */
#include "app/setup.hpp"

#include "wirebench/desktop/capture.hpp"
#include "wirebench/desktop/registry.hpp"
#include "wirebench/host/connections_store.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/mcp/server.hpp"
#include "wirebench/host/runtime_store.hpp"
#include "wirebench/log/log_store.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace wb::desktop {

void ShellEventSink::emit(host::HostEvent event) {
    // The locked pointer keeps the shell alive until emit returns, even if its last other owner
    // lets go meanwhile.
    const auto shell = shell_.lock();
    if (!shell) return;
    shell->emit(event.name(), event.payload_text());
}

namespace {

void note(const std::string& line) {
    std::fprintf(stderr, "[wirebench] %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

std::expected<std::shared_ptr<ManagedState>, std::string> setup_app(SetupInputs inputs) {
    host::Registry registry = inputs.build_registry();
    const auto dirs = resolve_data_dirs(inputs.env);
    if (!dirs) {
        // A missing data directory is wrapped as an I/O error of the store, so it reads like a
        // failed open.
        return std::unexpected(fmt::format("could not open connection store: {}",
                                           host::to_string(host::ConnectionStoreError::io(dirs.error()))));
    }

    auto connections = host::ConnectionStore::open(dirs->connections, std::move(registry));
    if (!connections) {
        return std::unexpected(fmt::format("could not open connection store: {}", host::to_string(connections.error())));
    }
    note(fmt::format("connection store at {}", (*connections)->dir().string()));

    auto runtime = host::RuntimeStore::open(dirs->runtime);
    if (!runtime) {
        return std::unexpected(fmt::format("could not open runtime store: {}", host::to_string(runtime.error())));
    }
    note(fmt::format("runtime store at {}", (*runtime)->dir().string()));

    auto app_log = std::make_shared<log::LogStore>(log::LogStore::open_app_log());
    if (!app_log->sink_info().persistent) {
        note("could not create the application log file; the value log keeps its lines in memory only");
    }

    host::HostSetup host_setup;
    host_setup.executor = inputs.runtime;
    host_setup.event_sink = std::move(inputs.event_sink);
    host_setup.registry = inputs.build_registry;
    // The store pointers are copied, not moved, because the managed state below takes them too.
    host_setup.connection_store = *connections;
    host_setup.runtime_store = *runtime;
    host_setup.app_log = std::move(app_log);

    auto state = std::make_shared<ManagedState>();
    state->store = *connections;
    state->runtime = *runtime;
    // Must come before the MCP step, which dereferences the host to read its settings.
    state->host = host::Host::create(std::move(host_setup));

    // Started in the background: set-up does not wait for the bind, and a failure is one line on
    // standard error while the application runs on without the MCP server.
    const host::mcp::McpConfig mcp = host::mcp::load_mcp_config(*state->host);
    if (mcp.enabled) host::mcp::spawn_mcp_autostart(state->host, mcp);
    state->loaders = std::make_shared<host::LoaderTable>(build_loader_table());
    state->capture = std::make_shared<CaptureSlot>();  // empty: no capture runs at start
    return state;
}

}  // namespace wb::desktop
