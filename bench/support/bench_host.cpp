/*
 * Builds a host wired for benchmarks and starts a simulator connection on it. The calls chain:
 * make_bench_host gives the host, simulator_config describes a connection for one driver, and
 * serve_on_host starts it and polls until the host reports the chosen port.
 */
#include "bench_host.hpp"

#include "null_sink.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/log/log_store.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

namespace wb::bench {

host::PollConfig simulator_config(const IoSystem& driver, std::string id) {
    host::PollConfig config;
    config.id = std::move(id);
    config.io_name = std::string(driver.io_type());
    config.comm_type = CommType::TcpServer;
    config.connection = {{"hostname", "0.0.0.0"}, {"port", 0}};
    config.poll_period_ms = 100;
    config.settings = driver.default_settings().settings();
    return config;
}

host::HostPtr make_bench_host(Executor ex, std::initializer_list<const IoSystem*> drivers) {
    host::Registry registry;
    registry.comm_factories.push_back(&tcp_client_factory());
    registry.comm_factories.push_back(&tcp_server_factory());
    for (const IoSystem* driver : drivers) registry.io_systems.push_back(driver);
    host::HostSetup setup;
    setup.executor = std::move(ex);
    setup.event_sink = std::make_shared<NullSink>();
    // The lambda keeps its own copy of the registry, since the local one is gone once the host
    // exists. The driver pointers are copied as they are, so the drivers must outlive the host.
    setup.registry = [registry] { return registry; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-bench"));
    return host::Host::create(std::move(setup));
}

Task<std::uint16_t> serve_on_host(host::Host& host, host::PollConfig config) {
    auto started = co_await host.connect(std::move(config));
    // A refused connect and a timeout both answer 0, so the caller cannot tell them apart.
    if (!started) co_return 0;
    // The port is asked for before each pause, and 500 pauses of 10 ms make the 5 s limit.
    for (int i = 0; i < 500; ++i) {
        if (const auto port = host.listening_port()) co_return *port;
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return 0;
}

}  // namespace wb::bench
