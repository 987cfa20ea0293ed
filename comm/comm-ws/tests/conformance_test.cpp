// The WebSocket links against the Comm contract: our client's link with the link our listener
// handed out for it, each in turn as the link under test.

#include "wirebench/comm/ws.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/testing/comm_conformance.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace wb {
namespace {

namespace asio = boost::asio;
using testing::CommConformance;
using testing::CommPair;

// Runs the shared conformance suite over real loopback connections. Each call of a link's make
// function binds a listener on a free port, runs accept in a spawned task while the client
// connects, and returns both ends as a CommPair. The listener goes into the pair as well, so it
// lives at least as long as the pair does.
struct WsEnds {
    std::shared_ptr<CommWsServerConnector> server;
    CommPtr client;
    CommPtr served;
};

Task<WsEnds> connect_ws() {
    auto bound = co_await CommWsServerConnector::bind(ws_server_factory().default_settings(""), 0, CommLog::make());
    if (!bound) throw std::runtime_error(to_string(bound.error()));
    WsEnds ends;
    // Shared ownership, because ws_link stores the listener in the pair's keep.
    ends.server = std::shared_ptr<CommWsServerConnector>(std::move(*bound));
    nlohmann::json s = nlohmann::json::object();
    s["endpoint"] = fmt::format("ws://127.0.0.1:{}/link", ends.server->port());
    auto connector = ws_client_factory().create_connector(s, CommLog::make());
    if (!connector) throw std::runtime_error(to_string(connector.error()));

    auto ex = co_await asio::this_coro::executor;
    std::optional<CommResult<CommPtr>> accepted;
    std::function<Task<void>()> accepting = [&]() -> Task<void> { accepted.emplace(co_await ends.server->accept()); };
    auto task = TaskHandle::spawn(ex, std::move(accepting));
    auto client = co_await (*connector)->connect();
    // Join before looking at either result: the task writes accepted, which lives in this
    // coroutine's frame.
    co_await task.join();
    if (!client) throw std::runtime_error(to_string(client.error()));
    // Two layers: the optional is empty if the task stored nothing, the result inside may hold an
    // error.
    if (!accepted || !*accepted) throw std::runtime_error("the listener took no client");
    ends.client = std::move(*client);
    ends.served = std::move(**accepted);
    co_return ends;
}

testing::ConformanceLink ws_link(bool client_under_test) {
    testing::ConformanceLink link;
    link.name = client_under_test ? "WebSocket client" : "WebSocket server";
    link.make = [client_under_test]() -> Task<CommPair> {
        WsEnds ends = co_await connect_ws();
        CommPair p;
        p.keep = ends.server;
        // a is the end under test, b its peer. The two conditions pick opposite members, so
        // neither link is moved from twice.
        p.a = std::move(client_under_test ? ends.client : ends.served);
        p.b = std::move(client_under_test ? ends.served : ends.client);
        co_return p;
    };
    return link;
}

INSTANTIATE_TEST_SUITE_P(WsClient, CommConformance, testing::conformance(ws_link(true)));
INSTANTIATE_TEST_SUITE_P(WsServer, CommConformance, testing::conformance(ws_link(false)));

}  // namespace
}  // namespace wb
