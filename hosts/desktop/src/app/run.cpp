/*
 * Takes the program from its arguments to its exit status. The main thread builds the context on a
 * helper thread, chooses the GTK or the browser shell, and then stays inside the shell's run until
 * that ends. The set-up closure handed over in the config makes the managed state and the command
 * handler, and leaves the state in a local that the shutdown code reads. A bad argument returns 2
 * before anything is started, and a refused descriptor limit is only reported.
 */
#include "app/run.hpp"

#include "app/setup.hpp"
#include "shell/browser_shell.hpp"
#include "shell/gtk_shell.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/runtime.hpp"
#include "wirebench/host/server_bounds.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace wb::desktop {

// _Exit runs no destructors or exit handlers and need not flush the standard streams, hence the
// explicit flushes. The precision in the format is needed because a string_view may lack a
// terminating null.
void fatal(std::string_view message) {
    std::fprintf(stderr, "[wirebench] %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(kFatalExitStatus);
}

namespace {

// Lives on the stack of build_context_on_thread. The new thread writes result and the creator
// reads it only after the join, so no lock is needed.
struct ContextJob {
    const std::function<std::expected<AppContext, std::string>()>* build = nullptr;
    std::optional<std::expected<AppContext, std::string>> result;
};

// An exception leaving a thread's start function would terminate the process without a useful
// message, so both handlers turn it into an error text for the joining thread.
void* build_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->result.emplace((*job->build)());
    } catch (const std::exception& e) {
        job->result.emplace(std::unexpected(std::string(e.what())));
    } catch (...) {
        job->result.emplace(std::unexpected(std::string("unknown exception")));
    }
    return nullptr;
}

struct Options {
    bool browser = false;
};

std::expected<Options, std::string> parse_args(const std::vector<std::string>& args) {
    Options options;
    for (const auto& arg : args) {
        if (arg == "--browser") {
            options.browser = true;
        } else {
            return std::unexpected(fmt::format("unknown argument {}; usage: wirebench [--browser]", arg));
        }
    }
    return options;
}

// Unset, empty and exactly "0" count as off; any other text counts as on, even "false" or "00".
bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

// An empty variable counts as unset, and GTK is asked only when at least one of the two names a
// display.
bool display_present() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    if ((x == nullptr || *x == '\0') && (w == nullptr || *w == '\0')) return false;
    return GtkShell::display_available();
}

}  // namespace

AppContext build_context_on_thread(const std::function<std::expected<AppContext, std::string>()>& build) {
    ContextJob job;
    job.build = &build;
    pthread_attr_t attr;
    pthread_t thread;
    if (pthread_attr_init(&attr) != 0) fatal("unable to create thread with 8MiB stack");
    // The thread is not created when the stack size is refused. The attributes are destroyed
    // before the outcome is looked at, so both paths release them.
    const bool created = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
                         pthread_create(&thread, &attr, build_context_thread, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!created) fatal("unable to create thread with 8MiB stack");
    // The thread works through pointers to job and build, so this frame must not be left before
    // the join.
    pthread_join(thread, nullptr);
    // Two layers are checked: an empty optional means the thread stored nothing, an error inside
    // it means the build failed.
    if (!job.result || !*job.result) {
        const std::string why = job.result ? job.result->error() : std::string("no result");
        fatal(fmt::format("the generated context failed during its creation: {}", why));
    }
    return std::move(**job.result);
}

int run(RunInputs inputs) {
    const auto options = parse_args(inputs.args);
    if (!options) {
        std::fprintf(stderr, "%s\n", options.error().c_str());
        return 2;
    }
    // Servers, stores and device links all need descriptors; the soft limit is often far below
    // what the system allows this process.
    if (auto raised = wb::host::raise_descriptor_limit(); !raised) {
        std::fprintf(stderr, "[wirebench] could not raise the open-file limit: %s\n", raised.error().c_str());
    }
    AppContext context = build_context_on_thread(inputs.generate_context);

    host::Runtime runtime;
    std::shared_ptr<WindowShell> shell;
    if (!options->browser && display_present()) {
        GtkShellOptions gtk_options;
        gtk_options.test_run = env_flag("WIREBENCH_TEST_RUN");
        shell = std::make_shared<GtkShell>(std::move(gtk_options));
    } else {
        shell = std::make_shared<BrowserShell>();
    }

    // Stays null until the set-up has succeeded, which is why the shutdown code tests it before
    // use.
    std::shared_ptr<ManagedState> managed;
    ShellConfig config;
    config.title = std::string(context.main_window.title);
    config.width = context.main_window.width;
    config.height = context.main_window.height;
    config.assets = context.asset_lookup();
    std::weak_ptr<WindowShell> weak_shell = shell;
    // Captures locals of run by reference, so it must not be called after run has returned.
    config.setup = [&](WindowShell&) -> std::expected<CommandHandler, std::string> {
        SetupInputs setup;
        setup.build_registry = inputs.build_registry;
        setup.runtime = runtime.executor();
        setup.event_sink = std::make_shared<ShellEventSink>(weak_shell);
        auto state = setup_app(std::move(setup));
        if (!state) return std::unexpected(state.error());
        managed = *state;
        return inputs.make_dispatcher(managed, runtime.executor());
    };

    const auto ran = shell->run(std::move(config));
    if (!ran) fatal(fmt::format("error while running the WireBench application: {}", ran.error()));

    // Sessions still running end with the runtime; the value log keeps what they wrote.
    runtime.stop();
    if (managed && managed->host && managed->host->app_log) managed->host->app_log->flush_file();
    return 0;
}

}  // namespace wb::desktop
