// The TCP link against the Comm contract: a client link and the link its listener accepted.

#include "wirebench/comm/tcp.hpp"
#include "wirebench/testing/comm_conformance.hpp"

#include <fmt/format.h>

namespace wb {
namespace {

using testing::CommConformance;
using testing::CommPair;

// The maker builds a new pair at each call: bind on a free port, connect, then accept. Connecting
// before accepting does not block, because the kernel completes the handshake and queues the
// connection for the listener. A failed step throws, so whoever receives a pair has both ends
// connected.
testing::ConformanceLink tcp_link() {
    testing::ConformanceLink link;
    link.name = "TCP";
    link.make = []() -> Task<CommPair> {
        auto bound = co_await CommTcpServerConnector::bind(0, CommLog::make());
        if (!bound) throw std::runtime_error(to_string(bound.error()));
        nlohmann::json s = nlohmann::json::object();
        s["hostname"] = "127.0.0.1";
        s["port"] = (*bound)->port();
        auto connector = tcp_client_factory().create_connector(s, CommLog::make());
        if (!connector) throw std::runtime_error(to_string(connector.error()));
        auto client = co_await (*connector)->connect();
        if (!client) throw std::runtime_error(to_string(client.error()));
        auto served = co_await (*bound)->accept();
        if (!served) throw std::runtime_error(to_string(served.error()));
        CommPair p;
        // The pair takes over the listener, which would otherwise be destroyed when this coroutine
        // returns, while its accepted link is still in use.
        p.keep = std::shared_ptr<CommTcpServerConnector>(std::move(*bound));
        p.a = std::move(*client);
        p.b = std::move(*served);
        co_return p;
    };
    return link;
}

INSTANTIATE_TEST_SUITE_P(Tcp, CommConformance, testing::conformance(tcp_link()));

}  // namespace
}  // namespace wb
