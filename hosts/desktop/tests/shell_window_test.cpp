/*
 * Runs the GTK window on a private Xvfb display and lets scripts inside the page do the checking.
 * Each test starts an io_context thread for the host, hands the shell its assets and a set-up
 * function, and blocks in run. The page's reports drive the test forward until a saved snapshot
 * calls stop. The runtime thread is then joined before the fatal assertions on the outcome, and
 * the stored reports are compared. The first test uses a small page of its own, the second the
 * product's page under two locales.
 */
#include "app/setup.hpp"
#include "shell/gtk_shell.hpp"
#include "shell_test_support.hpp"

#include "wirebench/desktop/context.hpp"
#include "wirebench/desktop/dispatcher.hpp"
#include "wirebench/desktop/registry.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/testing/peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cairo.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

extern char** environ;

namespace wb::desktop {
namespace {

// A virtual display of our own for the window (Xvfb picks a free display number).
class VirtualDisplay {
public:
    // Starts Xvfb and waits until it has announced its display. If any step fails, display stays
    // empty and the caller treats the peer as missing.
    VirtualDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        // Xvfb is told the number of the pipe's write end, which it inherits across the spawn, and
        // prints its display number there.
        const std::string fd = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child has no use for the read end. The parent in turn closes its write end after the
        // spawn, so an Xvfb that dies early gives end of file and not an endless read.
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
        // A line "99" becomes ":99", the form DISPLAY expects.
        if (!number.empty()) display = ":" + number;
    }
    // Waits after the signal, so the server is gone and no zombie remains when the test ends.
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

// The course is set by two reports: "listening" makes the test publish a connection state, and
// "event" proves the page heard it and starts the snapshot that ends the run.
TEST(ShellWindow, PageAnswersCommandsAndHearsHostEvents) {
    VirtualDisplay xvfb;
    if (xvfb.display.empty()) WB_MISSING_PEER("Xvfb could not be started");
    ::setenv("DISPLAY", xvfb.display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(GtkShell::display_available());

    // The runtime and a host whose events go to the window through the application's sink.
    boost::asio::io_context io;
    // Keeps io.run from returning while no work is queued, which would end the runtime thread
    // before the host needs it.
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
    // Removes the image of an earlier run, so the size check at the end cannot pass on an old
    // file.
    std::filesystem::remove(screenshot);

    test::PageReports reports;
    // Lives outside the callback so that it can be joined after run has returned.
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
                // stop is called from the completion callback and not right after the request, so
                // the window is not closed before the image is finished.
                shell->save_snapshot(screenshot.string(), [&](bool ok) {
                    snapshot_ok = ok;
                    shell->stop();
                });
            }
        });
    };
    // Blocks until stop is called. The callbacks above hold references to locals of this test,
    // which stay alive during the call.
    const auto ran = shell->run(std::move(config));
    // The thread was never started if run failed before the page reported, and joining it then
    // would throw.
    if (publisher.joinable()) publisher.join();
    // The guard is released, the context stopped and the thread joined before the first ASSERT
    // after the run. An early return with a joinable thread would end the whole test program.
    work.reset();
    io.stop();
    runtime.join();
    ASSERT_TRUE(ran.has_value()) << ran.error();

    // The run ended through the "event" report, so both reports are already stored and wait_for
    // returns without blocking.
    const auto listening = reports.wait_for("listening");
    EXPECT_EQ(listening["kind"], "window");
    EXPECT_EQ(listening["echo"], nlohmann::json::parse(R"({"n":1,"text":"ü\u2028"})"));
    // An unknown command has to reject the promise with this text. It comes from the shell, since
    // the handler just returned false.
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

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // A null value removes the variable for the length of the scope instead of setting it.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string at once, because the setenv or unsetenv below may invalidate the
        // pointer from getenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    // A copy would restore the old value a second time, at a moment nobody expects.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    // Empty when the variable did not exist, which differs from a variable set to an empty string.
    // The destructor unsets in the first case and writes the empty value back in the second.
    std::optional<std::string> old_;
};

// How many distinct colours a PNG file holds: a blank page is one or two.
std::size_t distinct_colours(const std::filesystem::path& png) {
    // Cairo returns an error surface and not null when the file cannot be read, so the status
    // check leads to a count of 0 and the surface can still be destroyed.
    cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
    std::set<std::uint32_t> colours;
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const int width = cairo_image_surface_get_width(surface);
        const int height = cairo_image_surface_get_height(surface);
        // The limit is checked once per row, so a colourful image ends the scan early, though the
        // count may pass 256 within the last row.
        for (int y = 0; y < height && colours.size() < 256; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint32_t pixel;
                // Rows are stride bytes apart, which may be more than width times 4. With a stride
                // of 5120, the pixel at x 3, y 2 starts at byte 10240 + 12 = 10252. memcpy reads
                // it without alignment or aliasing trouble.
                std::memcpy(&pixel, data + static_cast<std::ptrdiff_t>(y) * stride + x * 4, sizeof pixel);
                colours.insert(pixel);
            }
        }
    }
    cairo_surface_destroy(surface);
    return colours.size();
}

// Looks at the product's own page once it has loaded: whether it drew its shell, the locale it
// formats with, and a 64-bit value sent and echoed back through the bridge.
constexpr const char* kLocaleProbe = R"JS(
(async () => {
  const wb = window.__WIREBENCH__;
  const drawn = () => document.querySelector("#new-connection") !== null;
  // The page draws its shell as its module runs, before the load finished; a page whose module
  // threw never does. The bound only ends the wait for that failure.
  for (let i = 0; i < 400 && !drawn(); i++) await new Promise((r) => setTimeout(r, 50));
  const reported = Object.getOwnPropertyDescriptor(Navigator.prototype, "language").get.call(navigator);
  let formats = false;
  try { formats = new Intl.NumberFormat(navigator.language).format(-1234.5).length > 0; } catch (e) {}
  let dateText = "";
  try { dateText = new Date(0).toLocaleString(); } catch (e) { dateText = "throws: " + e; }
  let sourceText = false;
  try { JSON.parse("1", function (k, v, c) { sourceText = !!c && c.source === "1"; return v; }); } catch (e) {}
  let echo = null;
  try {
    const r = await wb.invoke("echo", { big: 9007199254740993n, max: 18446744073709551615n });
    echo = { big: String(r.big), max: String(r.max), type: typeof r.big };
  } catch (e) { echo = { error: String(e) }; }
  await wb.invoke("report", { step: "page", drawn: drawn(), reported, language: navigator.language, formats,
    dateText, sourceText, rawJSON: typeof JSON.rawJSON === "function", echo });
})();
)JS";

// The window shows the product's page whatever the locale: WebKit reports the POSIX locale as the
// language "C", which no Intl formatter accepts.
class ShellWindowLocale : public ::testing::TestWithParam<const char*> {};

// Runs the product's page with its real set-up and dispatcher, adding just the two probe commands.
// The probe script runs after loading and sends one "page" report, which triggers the snapshot and
// the stop.
TEST_P(ShellWindowLocale, ThePageDrawsAndKeepsEveryDigit) {
    const std::string lang = GetParam();
    // Created merely to learn whether the system has this locale, then freed. The window takes its
    // locale from the environment set below.
    locale_t generated = ::newlocale(LC_ALL_MASK, lang.c_str(), nullptr);
    if (generated == nullptr) WB_MISSING_PEER("the locale " + lang + " is not generated (scripts/deps generates it)");
    ::freelocale(generated);
    ScopedEnv lang_env("LANG", lang.c_str());
    // LC_ALL and LC_MESSAGES take precedence over LANG, and LANGUAGE over both for message
    // translation. Left in place, they could hide the locale under test.
    ScopedEnv lc_all("LC_ALL", nullptr);
    ScopedEnv lc_messages("LC_MESSAGES", nullptr);
    ScopedEnv language("LANGUAGE", nullptr);

    VirtualDisplay xvfb;
    if (xvfb.display.empty()) WB_MISSING_PEER("Xvfb could not be started");
    // Declared after xvfb and so destroyed before it: DISPLAY has its old value back before the
    // server is stopped.
    ScopedEnv display("DISPLAY", xvfb.display.c_str());
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ASSERT_TRUE(GtkShell::display_available());

    std::string tmpl = (std::filesystem::temp_directory_path() / "wb-window-XXXXXX").string();
    // mkdtemp fills in the name inside tmpl, so data_dir has to be taken from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::filesystem::path data_dir = tmpl;
    // SetupInputs gets no env in this test, so the directory is given through the environment, and
    // before set-up runs.
    ScopedEnv data_env("WIREBENCH_DATA_DIR", data_dir.c_str());

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runtime([&] { io.run(); });

    const std::filesystem::path artefacts = WB_ARTEFACT_DIR;
    std::filesystem::create_directories(artefacts);
    const auto screenshot = artefacts / ("window-" + lang + ".png");
    std::filesystem::remove(screenshot);

    GtkShellOptions options;
    options.test_run = true;
    options.native_dialogs = false;
    // Declared ahead of its creation because the page-loaded callback refers to it. The callback
    // fires once a page has loaded, which is after shell has been assigned.
    std::shared_ptr<GtkShell> shell;
    options.on_page_loaded = [&] { shell->run_script(kLocaleProbe); };
    shell = std::make_shared<GtkShell>(std::move(options));

    const AppContext context = generate_context(embedded_assets());
    test::PageReports reports;
    std::shared_ptr<ManagedState> managed;
    bool snapshot_ok = false;
    ShellConfig config;
    config.assets = context.asset_lookup();
    // Lets the event sink reach the shell without owning it, so the state that holds the sink does
    // not keep the window alive.
    std::weak_ptr<WindowShell> weak_shell = shell;
    config.setup = [&](WindowShell&) -> std::expected<CommandHandler, std::string> {
        SetupInputs setup;
        setup.build_registry = [] { return build_registry(); };
        setup.runtime = io.get_executor();
        setup.event_sink = std::make_shared<ShellEventSink>(weak_shell);
        auto state = setup_app(std::move(setup));
        // A failed set-up goes back to the shell as its error text, and no handler is installed.
        if (!state) return std::unexpected(state.error());
        // A second owner outside the shell, so the test decides when the stores are closed.
        managed = *state;
        auto dispatcher = std::make_shared<const Dispatcher>(managed, io.get_executor());
        auto probe = reports.handler([&](const nlohmann::json& report) {
            if (report.value("step", "") != "page") return;
            shell->save_snapshot(screenshot.string(), [&](bool ok) {
                snapshot_ok = ok;
                shell->stop();
            });
        });
        // "echo" and "report" go to the probe, and other commands go to the product's dispatcher
        // as in normal use. Both are captured by value, because the handler outlives the set-up
        // function that made it.
        return [dispatcher, probe](CommandCall call) {
            if (call.name == "echo" || call.name == "report") return probe(std::move(call));
            return dispatcher->dispatch(std::move(call));
        };
    };
    const auto ran = shell->run(std::move(config));
    // The runtime thread is stopped first, so no task on it can touch the stores while the state
    // is released and the directory deleted.
    work.reset();
    io.stop();
    runtime.join();
    // The stores write their last words into the data directory before it goes.
    managed.reset();
    shell.reset();
    // A directory that cannot be removed is ignored here and does not hide the test's real result.
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
    // Placed after the clean-up, since a failed ASSERT returns at once and would leave the thread
    // and the directory behind.
    ASSERT_TRUE(ran.has_value()) << ran.error();

    const auto page = reports.wait_for("page");
    // Adds the whole report to each failure below, including fields not checked here, such as
    // reported and rawJSON.
    SCOPED_TRACE(page.dump());
    // The probe polls up to 400 times at 50 ms, about 20 seconds, before it reports a page that
    // never drew.
    EXPECT_EQ(page["drawn"], true) << "the window stayed blank";
    EXPECT_EQ(page["formats"], true);
    // The same for both locales: under C.UTF-8 the page must see a language that Intl accepts
    // instead of "C".
    EXPECT_EQ(page["language"], "en-US");
    EXPECT_FALSE(page["dateText"].get<std::string>().starts_with("throws"));
    // The first number is 2^53 + 1, which a double would round to 9007199254740992, and the second
    // is 2^64 - 1, the largest unsigned 64-bit value. Getting both back as bigint shows that no
    // step on the way turned them into doubles.
    EXPECT_EQ(page["echo"], nlohmann::json::parse(R"({"big":"9007199254740993","max":"18446744073709551615","type":"bigint"})"));
    ASSERT_TRUE(snapshot_ok);
    // Text and controls give many shades, so more than 16 colours rules out an empty page. An
    // unreadable image counts 0 and fails too.
    EXPECT_GT(distinct_colours(screenshot), 16u) << "the window looks blank: " << screenshot;
}

INSTANTIATE_TEST_SUITE_P(Locales, ShellWindowLocale, ::testing::Values("C.UTF-8", "en_US.UTF-8"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names may not contain dots or dashes, so "C.UTF-8" becomes
                             // "C_UTF_8" and "en_US.UTF-8" becomes "en_US_UTF_8". The results have
                             // to stay distinct, as the suite needs unique names.
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
}  // namespace wb::desktop
