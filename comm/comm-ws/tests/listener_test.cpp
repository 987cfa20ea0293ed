// The WsServer transport as a plug-in: its listener comes from the factory.

#include "support.hpp"

#include "wirebench/comm/ws.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wb {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using ws_test::read_once;

// The client connects while the listener accepts: the handshakes need both sides.
Task<std::pair<CommResult<CommPtr>, CommResult<CommPtr>>> connect_and_accept(CommListener& listener,
                                                                            CommConnector& connector) {
    auto ex = co_await asio::this_coro::executor;
    // wait_for_all lets both sides finish, so each result is set when the group returns. The
    // values follow the order of the operations, with an exception pointer ahead of each: accept
    // first, then connect.
    auto [order, e1, accepted, e2, connected] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, listener.accept(), asio::deferred),
                                                         asio::co_spawn(ex, connector.connect(), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
    // The client's result goes first, the reverse of the order in the group; callers unpack it as
    // client and served.
    co_return std::make_pair(std::move(connected), std::move(accepted));
}

TEST(WsListener, PortZeroBindsAPortThatAcceptsClients) {
    testing::run_task([]() -> Task<void> {
        const CommFactory& factory = ws_server_factory();
        json settings = factory.default_settings("Modbus");
        // Unlike bind, listen takes the port from the settings, so the default has to be replaced
        // here. The port really bound is known only from port().
        settings["port"] = 0;
        auto bound = co_await factory.listen(settings, CommLog::make());
        CO_ASSERT_TRUE(bound.has_value()) << to_string(bound.error());
        // From here on the test uses only the CommListener interface, never the concrete WebSocket
        // type.
        CommListener& listener = **bound;
        const std::uint16_t port = listener.port();
        CO_ASSERT_TRUE(port != 0);

        json client_settings = {{"endpoint", fmt::format("ws://127.0.0.1:{}/link", port)}};
        auto connector = ws_client_factory().create_connector(client_settings, CommLog::make());
        CO_ASSERT_TRUE(connector.has_value());
        auto both = co_await connect_and_accept(listener, **connector);
        auto& [client, served] = both;
        CO_ASSERT_TRUE(client.has_value()) << to_string(client.error());
        CO_ASSERT_TRUE(served.has_value()) << to_string(served.error());
        const std::vector<std::uint8_t> hello = {'h', 'i'};
        CO_ASSERT_TRUE((co_await (*client)->write(hello)).has_value());
        auto got = co_await read_once(**served, 16);
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, hello);

        // Closing the listener ends accepting; the link it handed out lives on.
        listener.close();
        // accept has to return with an error after close(), not wait for a client that can't come.
        auto after = co_await listener.accept();
        CO_ASSERT_FALSE(after.has_value());
        EXPECT_EQ(to_string(after.error()), "i/o error: listener closed");
        // The client wrote first above; this sends the other way, so both directions are covered
        // and the served link is shown to work after its listener closed.
        CO_ASSERT_TRUE((co_await (*served)->write(hello)).has_value());
        auto back = co_await read_once(**client, 16);
        CO_ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, hello);
    });
}

TEST(WsListener, SettingsFailuresAreRefusedAndTheLogReleased) {
    struct Case {
        json settings;
        std::string error_start;
    };
    json bad_tls = {{"port", 0}, {"tls", true}, {"tlsCertFile", "/nonexistent/cert.pem"}};
    // One case for each kind of bad setting: no port at all, a port above the 16-bit limit of
    // 65535, and a valid port with a certificate file that does not exist.
    const std::vector<Case> cases = {
        {json::object(), "missing or invalid setting: 'port' is required"},
        {json{{"port", 70000}}, "missing or invalid setting: 'port' out of range: 70000"},
        {bad_tls, "missing or invalid setting: TLS: "},
    };
    // A separate task for each case, so an assertion that ends one coroutine still lets the
    // remaining cases run.
    for (const auto& c : cases) {
        testing::run_task([&]() -> Task<void> {
            auto log = CommLog::make();
            auto bound = co_await ws_server_factory().listen(c.settings, log);
            CO_ASSERT_FALSE(bound.has_value()) << c.settings.dump();
            EXPECT_TRUE(to_string(bound.error()).starts_with(c.error_start)) << to_string(bound.error());
            // Only the local pointer is left, so the failed listen kept no reference to the log
            // behind.
            EXPECT_EQ(log.use_count(), 1);
        });
    }
}

TEST(WsListener, PortInUseIsAConnectionFailure) {
    testing::run_task([]() -> Task<void> {
        json any_port = {{"port", 0}};
        auto first = co_await ws_server_factory().listen(any_port, CommLog::make());
        CO_ASSERT_TRUE(first.has_value());
        // first must stay alive until the second listen has failed, because its open listener is
        // what occupies the port.
        json taken = {{"port", (*first)->port()}};
        auto second = co_await ws_server_factory().listen(taken, CommLog::make());
        CO_ASSERT_FALSE(second.has_value());
        // Compares the kind and not the text, as callers would to tell a taken port from bad
        // settings.
        EXPECT_EQ(second.error().kind, CommError::Kind::ConnectionFailed);
    });
}

}  // namespace
}  // namespace wb
