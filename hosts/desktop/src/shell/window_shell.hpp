#pragma once
// The window shell: what carries the page's command calls to the dispatcher and the host's events
// back to the page. Two implementations share this interface: the desktop window (GTK with a
// WebKit view) and the browser shell (HTTP and WebSocket on the loopback interface). The page sees
// the same bridge object in both (`window.__WIREBENCH__`), so the front end does not care which
// one serves it.

#include "wirebench/core/task.hpp"
#include "wirebench/desktop/context.hpp"
#include "wirebench/desktop/dispatcher.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wb::desktop {

// Takes one call from the page: true when the name is a command (the call is then answered
// exactly once through its channel), false for an unknown name (the shell answers it).
using CommandHandler = std::function<bool(CommandCall call)>;

class WindowShell;

// The one-shot set-up step: runs on the shell's main thread before the page can call anything and
// returns the command handler, or the text of a failure that ends the process.
using SetupStep = std::function<std::expected<CommandHandler, std::string>(WindowShell& shell)>;

struct ShellConfig {
    std::string title = "WireBench";
    int width = 1100;
    int height = 720;
    AssetLookup assets;  // the embedded front end (the context's lookup)
    SetupStep setup;
};

class WindowShell {
public:
    virtual ~WindowShell() = default;

    // Runs the set-up step, opens the page and serves it on the calling thread (the process's main
    // thread) until the window is closed or stop() is called. Fails with the shell's own text when
    // it cannot start, or with the set-up step's text.
    virtual std::expected<void, std::string> run(ShellConfig config) = 0;

    // Emits one event to every page this shell serves. Callable from any thread; events reach a
    // page in the order of the calls. Before the page exists, or after the shell stopped, the
    // event is dropped.
    virtual void emit(std::string_view event, std::string_view payload_json) = 0;

    // Makes run() return soon. Callable from any thread.
    virtual void stop() = 0;
};

}  // namespace wb::desktop
