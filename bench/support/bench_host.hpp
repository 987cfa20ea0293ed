#pragma once
// A host as the program makes one, for the benchmarks that measure a driver the way the program
// runs it: a simulator started as the page starts a connection, its port read from its status.

#include "wirebench/core/io.hpp"
#include "wirebench/host/host.hpp"

#include <cstdint>
#include <initializer_list>

namespace wb::bench {

// A host over TCP client and server links with the given drivers; its events go nowhere and it
// keeps no log file.
host::HostPtr make_bench_host(Executor ex, std::initializer_list<const IoSystem*> drivers);

// Starts `config` (a TcpServer connection; port 0 lets the system choose) and answers the port
// its status names ("Listening on :N"), or 0 when it did not start listening within 5 s.
Task<std::uint16_t> serve_on_host(host::Host& host, host::PollConfig config);

}  // namespace wb::bench
