#pragma once
// The application's entry point: builds the context on a thread of its own with an 8 MiB stack,
// starts the shared asynchronous runtime and hands the main thread to the window shell, which
// runs the set-up once before the page may call anything.

#include "shell/window_shell.hpp"

#include "wirebench/desktop/context.hpp"
#include "wirebench/desktop/dispatcher.hpp"
#include "wirebench/host/registry.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wb::desktop {

inline constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;
// The exit status of every fatal path.
inline constexpr int kFatalExitStatus = 101;

struct RunInputs {
    // Builds the context; runs on the context thread only. An error (or exception) is fatal.
    std::function<std::expected<AppContext, std::string>()> generate_context;
    host::RegistryFn build_registry;
    // The command handler over the managed state the set-up made.
    std::function<CommandHandler(std::shared_ptr<const ManagedState>, Executor)> make_dispatcher;
    std::vector<std::string> args;  // the command line after the program name
};

// Runs the application until its shell ends; returns the process exit status. The fatal paths
// (no context thread, a failing context, a failing set-up or shell) end the process with status
// 101 after one line on standard error.
int run(RunInputs inputs);

// Runs build on a new thread with an 8 MiB stack and waits for it. Fatal when the thread cannot
// be made or the build fails.
AppContext build_context_on_thread(const std::function<std::expected<AppContext, std::string>()>& build);

[[noreturn]] void fatal(std::string_view message);

}  // namespace wb::desktop
