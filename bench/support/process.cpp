/*
 * Reads the process's own CPU time and memory from the kernel, and runs a forked child that holds
 * idle loopback connections until it is killed.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace wb::bench {

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Whole seconds and microseconds are summed apart: 1.5 s user and 0.25 s system give 1 +
    // 750000 / 1e6 = 1.75.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string memory_line() {
    std::ifstream status("/proc/self/status");
    std::string line, out;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS") || line.starts_with("VmHWM")) out += line + "  ";
    }
    return out;
}

pid_t flood_silent_connections(std::uint16_t port, int count) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    rlimit high{};
    ::getrlimit(RLIMIT_NOFILE, &high);
    // An unprivileged process may raise its soft limit up to the hard one, and each connection
    // takes a descriptor.
    high.rlim_cur = high.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &high);
    // The descriptors stay open until the child is killed: that is the whole of its work.
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    // pause() returns after a handled signal, hence the loop: the child must not run on into the
    // caller's code.
    for (;;) ::pause();
}

void stop_child(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace wb::bench
