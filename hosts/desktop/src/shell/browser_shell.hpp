#pragma once
// The browser shell: serves the embedded front end and the command/event bridge over HTTP and a
// WebSocket on 127.0.0.1 only, for machines without a display. Every request must carry the
// per-run token (in the URL, or in the cookie set with the page); a request with a foreign Origin
// is refused.

#include "shell/window_shell.hpp"
#include "wirebench/host/server_bounds.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wb::desktop {

struct BrowserShellOptions {
    std::uint16_t port = 0;  // 0: a free port chosen by the system
    // Called once the listener is bound, with the URL to open (token included); the default
    // prints it on standard output.
    std::function<void(const std::string& url)> on_listening;
    // Open connections (page sockets and requests). When all are taken, a connection silent for
    // silent_grace (nothing received, or a request stalled) or one answered and idle for
    // idle_grace gives its place to a newcomer; when none can, the newcomer waits in the listen
    // backlog until one can or a connection ends (wb::host::ConnectionSlots).
    std::size_t max_connections = 128;
    std::chrono::milliseconds silent_grace = wb::host::kSilentGrace;
    std::chrono::milliseconds idle_grace = wb::host::kIdleGrace;
    // Messages (answers or events) queued for one page socket. Events beyond it are dropped; an
    // answer beyond it drops the page's socket, since a page that stopped reading would
    // otherwise make us hold its answers without end.
    std::size_t max_queued_messages = 4096;
};

class BrowserShell final : public WindowShell {
public:
    explicit BrowserShell(BrowserShellOptions options = {});
    ~BrowserShell() override;

    std::expected<void, std::string> run(ShellConfig config) override;
    void emit(std::string_view event, std::string_view payload_json) override;
    void stop() override;

    // The number of events that could not be handed to a page.
    std::uint64_t emit_failures() const;
    // The page sockets dropped because their page stopped reading its answers.
    std::uint64_t dropped_pages() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A random token of 32 lower-case hexadecimal digits from the system's secure source.
std::string new_access_token();

}  // namespace wb::desktop
