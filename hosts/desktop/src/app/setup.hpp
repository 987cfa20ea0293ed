#pragma once
// The one-shot set-up of the application: the stores in the data directory, the value log, the
// shared Host with its event sink, and the managed state every command takes its objects from.

#include "app/data_dir.hpp"
#include "shell/window_shell.hpp"

#include "wirebench/desktop/dispatcher.hpp"
#include "wirebench/host/host_event.hpp"
#include "wirebench/host/registry.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace wb::desktop {

// Hands every host event to the pages of the shell: the event's name and its payload written as
// JSON text once. Callable from any thread; events keep the order of the publish calls. Once the
// shell is gone, events are dropped.
class ShellEventSink final : public host::HostEventSink {
public:
    explicit ShellEventSink(std::weak_ptr<WindowShell> shell) : shell_(std::move(shell)) {}
    void emit(host::HostEvent event) override;

private:
    std::weak_ptr<WindowShell> shell_;
};

struct SetupInputs {
    host::RegistryFn build_registry;  // called once here, and by the host for every session
    Executor runtime;                 // the shared asynchronous runtime
    std::shared_ptr<host::HostEventSink> event_sink;
    DataDirEnv env = DataDirEnv::from_process();
};

// Runs the set-up steps in order (stores, value log, host, MCP autostart when the stored settings
// enable it, the loader table, the empty capture slot), writing "[wirebench] connection store at {}" and
// "[wirebench] runtime store at {}" to standard error. Fails with
// "could not open connection store: {}" or "could not open runtime store: {}".
std::expected<std::shared_ptr<ManagedState>, std::string> setup_app(SetupInputs inputs);

}  // namespace wb::desktop
