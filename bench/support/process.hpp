#pragma once
// What the benchmarks read about their own process, and a local peer that only holds
// connections open.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace wb::bench {

// User plus system CPU time this process has used so far, in seconds.
double cpu_seconds();
// The process's resident set size now and at its peak ("VmRSS: ...  VmHWM: ...  ").
std::string memory_line();

// A child process holding `count` silent connections to 127.0.0.1:`port` until it is stopped;
// it raises its own descriptor limit to the hard limit first. Returns the child's id.
pid_t flood_silent_connections(std::uint16_t port, int count);
// Kills such a child and reaps it.
void stop_child(pid_t child);

}  // namespace wb::bench
