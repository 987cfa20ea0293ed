#include "app/setup.hpp"
#include "shell/gtk_shell.hpp"
#include "shell_test_support.hpp"

#include "wirebench/host/host.hpp"
#include "wirebench/testing/peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace wb::desktop {
namespace {

// A virtual display of our own for the window (Xvfb picks a free display number).
class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(fds[0]);
            return;
        }
        // Xvfb writes the display number once it accepts clients.
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string display;

private:
    pid_t pid_ = -1;
};

constexpr const char* kPageScript = R"JS(
(async () => {
  const wb = window.__WIREBENCH__;
  const echo = await wb.invoke("echo", { n: 1, text: "ü\u2028" });
  let rejected = null;
  try { await wb.invoke("no_such_command"); } catch (e) { rejected = e; }
  wb.listen("connection-state", (payload) => {
    document.getElementById("app").textContent = "connection-state: " + payload.state + " / " + payload.detail;
    wb.invoke("report", { step: "event", payload });
  });
  const opened = window.open("https://example.com/");
  // Refused by the shell: the page stays and goes on hearing events.
  location.href = "https://example.com/";
  await wb.invoke("report", { step: "listening", kind: wb.kind, echo, rejected, opened: opened !== null });
})();
)JS";

TEST(ShellWindow, PageAnswersCommandsAndHearsHostEvents) {
    VirtualDisplay xvfb;
    if (xvfb.display.empty()) WB_MISSING_PEER("Xvfb could not be started");
    ::setenv("DISPLAY", xvfb.display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(GtkShell::display_available());

    // The runtime and a host whose events go to the window through the application's sink.
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runtime([&] { io.run(); });

    GtkShellOptions options;
    options.test_run = true;
    options.native_dialogs = false;
    auto shell = std::make_shared<GtkShell>(options);
    host::HostSetup setup;
    setup.executor = io.get_executor();
    setup.event_sink = std::make_shared<ShellEventSink>(shell);
    setup.registry = [] { return host::Registry{}; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent"));
    auto host = host::Host::create(std::move(setup));

    const std::filesystem::path artefacts = WB_ARTEFACT_DIR;
    std::filesystem::create_directories(artefacts);
    const auto screenshot = artefacts / "window.png";
    std::filesystem::remove(screenshot);

    test::PageReports reports;
    std::thread publisher;
    bool snapshot_ok = false;
    ShellConfig config;
    config.assets = test::test_assets({{"/app.js", kPageScript}});
    config.setup = [&](WindowShell&) -> std::expected<CommandHandler, std::string> {
        return reports.handler([&](const nlohmann::json& report) {
            const std::string step = report.value("step", "");
            if (step == "listening") {
                // Published from another thread, as a session task would.
                publisher = std::thread([host] {
                    host::HostEvent event{host::HostEvent::ConnectionState{
                        host::ConnectionStatus{host::LinkState::Connected, "Connected to window test", std::nullopt}}};
                    host->publish_event(std::move(event));
                });
            } else if (step == "event") {
                shell->save_snapshot(screenshot.string(), [&](bool ok) {
                    snapshot_ok = ok;
                    shell->stop();
                });
            }
        });
    };
    const auto ran = shell->run(std::move(config));
    if (publisher.joinable()) publisher.join();
    work.reset();
    io.stop();
    runtime.join();
    ASSERT_TRUE(ran.has_value()) << ran.error();

    const auto listening = reports.wait_for("listening");
    EXPECT_EQ(listening["kind"], "window");
    EXPECT_EQ(listening["echo"], nlohmann::json::parse(R"({"n":1,"text":"ü\u2028"})"));
    EXPECT_EQ(listening["rejected"], "Command no_such_command not found");
    EXPECT_EQ(listening["opened"], false);
    const auto event = reports.wait_for("event");
    EXPECT_EQ(event["payload"],
              nlohmann::json::parse(R"({"state":"Connected","detail":"Connected to window test","connectionId":null})"));
    EXPECT_TRUE(snapshot_ok);
    // The popup is already refused by WebKit (no script may open windows); the navigation by us.
    EXPECT_EQ(shell->refused_navigations(), 1u);
    EXPECT_GT(std::filesystem::file_size(screenshot), 0u);
}

}  // namespace
}  // namespace wb::desktop
