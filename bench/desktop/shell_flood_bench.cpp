// The browser shell with its descriptors scarce: the process's CPU while a local peer holds
// silent connections (no token) open to it, and whether a file can still be written meanwhile.
//
// Usage: wb_bench_shell_flood [descriptor limit, default 256] [flooding sockets, default 356]

#include "shell/browser_shell.hpp"

#include "process.hpp"
#include "ratio.hpp"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace wb::desktop;
using namespace wb::bench;

// The shell runs on its own thread and the flood comes from a child process, so the CPU figure
// covers this process's work in holding the connections and not the child's work in opening them.
int main(int argc, char** argv) {
    const rlim_t limit = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int sockets = argc > 2 ? std::atoi(argv[2]) : 356;
    std::promise<std::string> listening;
    // The address is known only once the shell listens on the serving thread; waiting on this
    // future holds main back until then. A promise takes one value, so on_listening may fire only
    // once.
    auto url = listening.get_future();
    BrowserShellOptions options;
    options.on_listening = [&listening](const std::string& u) { listening.set_value(u); };
    auto shell = std::make_shared<BrowserShell>(options);
    std::thread serving([shell] {
        ShellConfig config;
        config.assets = [](std::string_view) { return std::optional<ServedAsset>(); };
        (void)shell->run(std::move(config));
    });
    const std::string u = url.get();
    const auto port = static_cast<std::uint16_t>(std::stoi(u.substr(u.find(':', 7) + 1)));

    // Started before the limit is lowered, because a child inherits the limits in force when it is
    // created and needs enough descriptors for its own sockets.
    const pid_t child = flood_silent_connections(port, sockets);
    rlimit lowered{};
    ::getrlimit(RLIMIT_NOFILE, &lowered);
    // Only the soft limit changes. Descriptors already open stay open; the limit bites when a new
    // one is asked for.
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // Gives the flood a second to build up, so the sample covers the steady state.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Divides by the measured time, not the nominal five seconds: 0.25 CPU seconds over 5 s is
    // 0.05, printed as 5 %. Several busy threads can take it past 100 %.
    const double cpu = (cpu_seconds() - cpu0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Opening a file needs a free descriptor, so this fails with the system's error text if the
    // flood has used them up. It must run while the child still holds its sockets.
    std::FILE* f = std::fopen("/tmp/wb-shell-flood-probe.json", "w");
    const std::string written = f ? "ok" : std::strerror(errno);
    if (f) std::fclose(f);
    std::printf("limit %lu, %d silent sockets: CPU %.1f %% of one core; file write: %s\n", static_cast<unsigned long>(limit),
                sockets, cpu * 100, written.c_str());
    print_no_peer("shell_flood/cpu-under-flood", cpu * 100, "%cpu");
    stop_child(child);
    // The join waits for run() to return, so the stop has to come first.
    shell->stop();
    serving.join();
    return 0;
}
