// The TcpServer transport as a plug-in: its listener comes from the factory.

#include "wirebench/comm/tcp.hpp"

#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"

#include <gtest/gtest.h>

namespace wb {
namespace {

using nlohmann::json;
using testing::run_task;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The connector is destroyed when this coroutine ends, so the link it returns has to work without
// it.
Task<CommResult<CommPtr>> connect_to(std::uint16_t port) {
    json settings = {{"hostname", "127.0.0.1"}, {"port", port}};
    auto connector = tcp_client_factory().create_connector(settings, CommLog::make());
    if (!connector) co_return fail(connector.error());
    co_return co_await (*connector)->connect();
}

TEST(TcpListenerTest, PortZeroBindsAPortThatAcceptsClients) {
    run_task([]() -> Task<void> {
        const CommFactory& factory = tcp_server_factory();
        auto log = CommLog::make();
        json settings = {{"hostname", "plc1"}, {"port", 0}};
        auto bound = co_await factory.listen(settings, log);
        CO_ASSERT_TRUE(bound.has_value()) << to_string(bound.error());
        // The first star unwraps the result, the second the pointer that owns the listener.
        CommListener& listener = **bound;
        const std::uint16_t port = listener.port();
        CO_ASSERT_TRUE(port != 0);
        EXPECT_EQ(log->entries().front().text, "TCP Server listening on :" + std::to_string(port));

        // This completes before accept is called, since the kernel finishes the handshake and
        // keeps the connection queued for the listener.
        auto client = co_await connect_to(port);
        CO_ASSERT_TRUE(client.has_value()) << to_string(client.error());
        auto served = co_await listener.accept();
        CO_ASSERT_TRUE(served.has_value()) << to_string(served.error());
        auto hello = bytes_of("hello");
        CO_ASSERT_TRUE((co_await (*client)->write(hello)).has_value());
        std::vector<std::uint8_t> buf(16);
        auto n = co_await (*served)->read(buf);
        CO_ASSERT_TRUE(n.has_value());
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)), "hello");

        // Closing the listener ends accepting; the link it handed out lives on.
        listener.close();
        listener.close();
        // Closing twice has to be allowed, and accept then returns an error at once instead of
        // waiting for a client that cannot come.
        auto after = co_await listener.accept();
        CO_ASSERT_FALSE(after.has_value());
        EXPECT_EQ(to_string(after.error()), "i/o error: listener closed");
        // Traffic goes the other way this time, so both directions of the link have been used, one
        // before the close and one after it.
        CO_ASSERT_TRUE((co_await (*served)->write(hello)).has_value());
        n = co_await (*client)->read(buf);
        CO_ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, 5u);
    });
}

TEST(TcpListenerTest, BadPortSettingsAreRefusedAndTheLogReleased) {
    struct Case {
        json settings;
        std::string error;
    };
    // The string "502" counts as no port at all, while 65536 and -1 lie one step outside the valid
    // range of 0 to 65535 and are quoted in the error.
    const std::vector<Case> cases = {
        {json::object(), "missing or invalid setting: 'port' is required"},
        {json{{"port", "502"}}, "missing or invalid setting: 'port' is required"},
        {json{{"port", 65536}}, "missing or invalid setting: 'port' out of range: 65536"},
        {json{{"port", -1}}, "missing or invalid setting: 'port' out of range: -1"},
    };
    for (const auto& c : cases) {
        run_task([&]() -> Task<void> {
            auto log = CommLog::make();
            auto bound = co_await tcp_server_factory().listen(c.settings, log);
            CO_ASSERT_FALSE(bound.has_value()) << c.settings.dump();
            EXPECT_EQ(to_string(bound.error()), c.error);
            // The test's own pointer is the last one left, so the refused listen kept no copy of
            // the log.
            EXPECT_EQ(log.use_count(), 1);
            EXPECT_TRUE(log->entries().empty());
        });
    }
}

// The first listener has to stay alive while the second tries its port. Address reuse does not
// help the second: Linux lets no two sockets listen on one port because of that option alone.
TEST(TcpListenerTest, PortInUseIsAConnectionFailure) {
    run_task([]() -> Task<void> {
        json any_port = {{"port", 0}};
        auto first = co_await tcp_server_factory().listen(any_port, CommLog::make());
        CO_ASSERT_TRUE(first.has_value());
        json taken = {{"port", (*first)->port()}};
        auto second = co_await tcp_server_factory().listen(taken, CommLog::make());
        CO_ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind, CommError::Kind::ConnectionFailed);
    });
}

TEST(TcpListenerTest, AClientTransportHasNoListener) {
    run_task([]() -> Task<void> {
        auto log = CommLog::make();
        // Port 0 would be accepted by the server transport, so the refusal comes from the kind of
        // transport and not from the settings.
        json settings = {{"port", 0}};
        auto bound = co_await tcp_client_factory().listen(settings, log);
        CO_ASSERT_FALSE(bound.has_value());
        // The text stands without a prefix such as "connection failed:", unlike the errors for a
        // port in use or a bad setting.
        EXPECT_EQ(to_string(bound.error()), "transport TcpClient has no listener");
        EXPECT_EQ(log.use_count(), 1);
    });
}

}  // namespace
}  // namespace wb
