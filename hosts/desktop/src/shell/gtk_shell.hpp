#pragma once
// The desktop window: one GTK window with a WebKit view. The page comes from the embedded front
// end through the custom scheme wirebench://app/; calls arrive through the script-message handler
// "wirebench"; answers and events go back as script evaluations on the GTK main thread, in the
// order they were handed over. Navigation and new windows outside the scheme are refused.

#include "shell/window_shell.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wb::desktop {

inline constexpr std::string_view kAppScheme = "wirebench";
inline constexpr std::string_view kAppOrigin = "wirebench://app";

struct GtkShellOptions {
    // Runs on the main thread once the first page has loaded (tests drive the window from it).
    std::function<void()> on_page_loaded;
    // Test runs as root under a virtual display: the web process runs without its sandbox.
    bool test_run = false;
    // Shows GTK's file chooser for the commands' dialogs while the window runs (tests script
    // their own dialogs instead).
    bool native_dialogs = true;
};

class GtkShell final : public WindowShell {
public:
    explicit GtkShell(GtkShellOptions options = {});
    ~GtkShell() override;

    // True when GTK can open the display named by the environment.
    static bool display_available();

    std::expected<void, std::string> run(ShellConfig config) override;
    void emit(std::string_view event, std::string_view payload_json) override;
    void stop() override;

    // Main thread only, while running: writes the visible page as a PNG file and then calls done
    // with the outcome.
    void save_snapshot(std::string path, std::function<void(bool ok)> done);
    // Main thread only, while running: evaluates a script in the page (tests).
    void run_script(std::string script);

    std::uint64_t emit_failures() const;
    // Navigations and new windows refused because they left our scheme.
    std::uint64_t refused_navigations() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace wb::desktop
