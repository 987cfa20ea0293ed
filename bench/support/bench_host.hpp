#pragma once
// A host as the program makes one, for the benchmarks that measure a driver the way the program
// runs it: a simulator started as the page starts a connection, its port read from its status.

#include "wirebench/core/io.hpp"
#include "wirebench/host/host.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

namespace wb::bench {

// One io_context run by as many threads as the program's runtime starts; ends them when it goes.
class BenchRuntime {
public:
    BenchRuntime();
    ~BenchRuntime();
    BenchRuntime(const BenchRuntime&) = delete;
    BenchRuntime& operator=(const BenchRuntime&) = delete;

    Executor executor() { return io_.get_executor(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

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
