// mcp_status and mcp_set_config through the dispatcher: the stored settings, the running server
// they start and stop, and a port that another program holds.

#include "dispatcher_test_support.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wb::desktop {
namespace {

using nlohmann::json;
using testing::DesktopFixture;
namespace asio = boost::asio;
using asio::ip::tcp;

// Tries one blocking connect over loopback. The error_code overload turns a refused connection
// into false instead of an exception, and the socket closes on return.
bool accepts_connections(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    return !ec;
}

// Callers compare the result with nullptr, which equals JSON null: a successful change answers
// without a value.
json set_config(DesktopFixture& f, json config) { return f.ok("mcp_set_config", {{"config", std::move(config)}}); }

TEST(McpCommands, StatusBeforeAnySettingsShowsTheDefaults) {
    DesktopFixture f;
    EXPECT_EQ(f.ok("mcp_status"),
              (json{{"running", false}, {"port", 3900}, {"address", "http://127.0.0.1:3900/mcp"}, {"clients", 0}, {"token", nullptr}}));
}

TEST(McpCommands, SettingsStartAndStopTheServer) {
    DesktopFixture f;
    // Port 0: the system picks a free one, and the status reports the port actually bound.
    EXPECT_EQ(set_config(f, {{"enabled", true}, {"port", 0}}), nullptr);
    // One snapshot serves the checks below; it is taken before the probe connects, so the probe
    // cannot affect the client count.
    const json running = f.ok("mcp_status");
    EXPECT_EQ(running["running"], true);
    const std::uint16_t port = running["port"];
    EXPECT_NE(port, 0);
    EXPECT_EQ(running["address"], fmt::format("http://127.0.0.1:{}/mcp", port));
    EXPECT_EQ(running["clients"], 0);
    EXPECT_EQ(running["token"], nullptr);
    EXPECT_TRUE(accepts_connections(port));
    // Left out, bindAll is stored as false.
    EXPECT_EQ(f.ok("mcp_get_config"), (json{{"enabled", true}, {"port", 0}, {"bindAll", false}}));

    EXPECT_EQ(set_config(f, {{"enabled", false}, {"port", 3900}}), nullptr);
    const json stopped = f.ok("mcp_status");
    EXPECT_EQ(stopped["running"], false);
    EXPECT_EQ(stopped["port"], 3900);
    // Probes the port the server had actually bound, not the newly stored 3900, which was never
    // opened here.
    EXPECT_FALSE(accepts_connections(port));
}

TEST(McpCommands, BindAllShowsTheWildcardAddressAndTheToken) {
    DesktopFixture f;
    EXPECT_EQ(set_config(f, {{"enabled", true}, {"port", 0}, {"bindAll", true}}), nullptr);
    const json status = f.ok("mcp_status");
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["address"], fmt::format("http://0.0.0.0:{}/mcp", status["port"].get<int>()));
    // ASSERT rather than EXPECT, because get<std::string>() on a null token would throw on the
    // next line.
    ASSERT_TRUE(status["token"].is_string());
    EXPECT_GE(status["token"].get<std::string>().size(), 32u);
    EXPECT_EQ(set_config(f, {{"enabled", false}, {"port", 3900}}), nullptr);
}

TEST(McpCommands, APortInUseFailsWithTheBindTextAndKeepsTheNewSettings) {
    DesktopFixture f;
    EXPECT_EQ(set_config(f, {{"enabled", true}, {"port", 0}}), nullptr);
    // Must be read before the refused call, after which the status reports the held port instead.
    const std::uint16_t old_port = f.ok("mcp_status")["port"];

    asio::io_context io;
    // The constructor opens, binds and listens at once, so the port is taken without running io.
    // The holder has to outlive the call below.
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const std::uint16_t held = holder.local_endpoint().port();
    // Goes through call instead of set_config, since here the failed answer itself is examined.
    auto refused = f.call("mcp_set_config", {{"config", {{"enabled", true}, {"port", held}}}});
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->text, fmt::format("could not bind MCP server on 127.0.0.1:{}: Address already in use", held));

    const json status = f.ok("mcp_status");
    EXPECT_EQ(status["running"], false);
    EXPECT_EQ(status["port"], held);
    // The old server was stopped before the bind was tried.
    EXPECT_FALSE(accepts_connections(old_port));
}

TEST(McpCommands, ABadConfigIsRefusedBeforeAnythingIsStored) {
    DesktopFixture f;
    // In turn: port missing, enabled missing, a port above the 16-bit limit of 65535, a port as
    // text, enabled as text, and an array in place of an object. Each inner pair list becomes a
    // JSON object because its pairs start with a string.
    const json cases[] = {
        {{"enabled", true}},
        {{"port", 3901}},
        {{"enabled", true}, {"port", 70000}},
        {{"enabled", true}, {"port", "3901"}},
        {{"enabled", "yes"}, {"port", 3901}},
        json::array(),
    };
    // The cases share one fixture, so settings stored by any of them would still show in the
    // checks after the loop.
    for (const auto& config : cases) {
        auto a = f.call("mcp_set_config", {{"config", config}});
        EXPECT_FALSE(a->ok) << config.dump();
        // Only the prefix is fixed; the reason after it differs by case.
        EXPECT_TRUE(a->text.starts_with("invalid args `config` for command `mcp_set_config`: ")) << a->text;
    }
    EXPECT_EQ(f.ok("mcp_get_config"), (json{{"enabled", false}, {"port", 3900}, {"bindAll", false}}));
    EXPECT_EQ(f.ok("mcp_status")["running"], false);
}

}  // namespace
}  // namespace wb::desktop
