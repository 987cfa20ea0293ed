#pragma once
// A host as the program makes one, for the benchmarks that measure a driver the way the program
// runs it (on the program's runtime, host::Runtime): a simulator started as the page starts a
// connection, on the port the host says it listens on.

#include "wirebench/core/io.hpp"
#include "wirebench/host/host.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>

namespace wb::bench {

// A host over TCP client and server links with the given drivers; its events go nowhere and it
// keeps no log file.
host::HostPtr make_bench_host(Executor ex, std::initializer_list<const IoSystem*> drivers);

// A simulator connection of `driver` as the page's connect starts a new one: TcpServer on a port
// the system chooses, the driver's default settings, the page's default poll period.
host::PollConfig simulator_config(const IoSystem& driver, std::string id);

// Starts `config` (a TcpServer connection; port 0 lets the system choose) and answers the port
// the host says it listens on, or 0 when it did not start listening within 5 s.
Task<std::uint16_t> serve_on_host(host::Host& host, host::PollConfig config);

}  // namespace wb::bench
