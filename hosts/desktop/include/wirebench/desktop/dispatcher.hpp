#pragma once
// The command interface between the page and the native side.
//
// A window shell (the desktop window or the browser shell) turns every call the page makes into a
// CommandCall and hands it to Dispatcher::dispatch on the shell's main thread. Synchronous
// commands answer before dispatch returns; asynchronous ones run as tasks on the shared runtime
// and answer when they end. Every call the dispatcher accepts is answered exactly once.

#include "wirebench/core/async.hpp"
#include "wirebench/host/connections_store.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/loader_table.hpp"
#include "wirebench/host/runtime_store.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace wb::desktop {

// The arguments of a call: the JSON argument object the page sent, or raw bytes.
using CommandBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

// Resolves or rejects the page's pending call. Copyable; either function may be called from any
// thread, and exactly one of them is called once per accepted call.
struct AnswerChannel {
    std::function<void(std::string json_text)> resolve;  // the result written as JSON text
    std::function<void(std::string error_text)> reject;  // the error text (the page sees a string)
};

struct CommandCall {
    std::string name;  // matched byte for byte
    CommandBody body;
    AnswerChannel answer;
};

class CaptureSlot;  // the one running packet capture, if any (packet-capture commands)

// The shared objects the commands work on, placed once by the set-up and never replaced. A null
// member counts as "not managed" (the dispatcher's state-not-managed text).
struct ManagedState {
    host::HostPtr host;                       // `state`, `appState`
    host::ConnectionStorePtr store;           // `store` of the connection commands
    host::RuntimeStorePtr runtime;            // `store` of runtime/snapshot/replay, `runtime` of MCP
    host::LoaderTablePtr loaders;             // `state` of loader commands, `loaders` of rpc
    std::shared_ptr<CaptureSlot> capture;     // `state` of the capture commands
};

class CommandArgs;

// One command of the table: exactly one of the two bodies is set. A synchronous body runs on the
// dispatching thread; an asynchronous one runs as a task on the shared runtime. Both decode their
// own arguments (in table order) from the CommandArgs and answer the result's JSON text.
using SyncCommand = std::expected<std::string, std::string> (*)(const CommandArgs& args);
using AsyncCommand = Task<std::expected<std::string, std::string>> (*)(const CommandArgs& args);

struct CommandEntry {
    std::string_view name;
    SyncCommand sync = nullptr;
    AsyncCommand async = nullptr;
};

// Every command this build handles, sorted by name.
std::span<const CommandEntry> command_table();
// The entry whose name equals `name` byte for byte, or null.
const CommandEntry* find_command(std::string_view name);

class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const ManagedState> state, Executor executor);

    // True when the name is a command (the call is then answered exactly once, now or later);
    // false leaves the answer channel untouched so the shell answers "Command {} not found".
    bool dispatch(CommandCall call) const;

    const ManagedState& state() const { return *state_; }
    Executor executor() const { return executor_; }

private:
    std::shared_ptr<const ManagedState> state_;
    Executor executor_;
};

}  // namespace wb::desktop
