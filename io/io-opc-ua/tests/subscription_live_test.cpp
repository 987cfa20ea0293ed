// The subscribing driver against node-opcua servers on loopback: values that arrive by Publish,
// keep-alives, the acknowledgement of every data change, a subscription the server deletes, one
// that outlives its lifetime, and 1,000 variables against a server's limit of 100 monitored
// items per call. The server reports each Publish and its answer on its standard output.

#include "node_server.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/io/opcua/system.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>

using namespace wb;
using namespace wb::io::opcua;
using nlohmann::json;
using wb::io::opcua::live::kNotInstalled;
using wb::io::opcua::live::node_opcua_installed;
using wb::io::opcua::live::NodeServer;

namespace {

VariableDef variable(std::string name, std::map<std::string, std::string> params) {
    VariableDef v;
    v.name = std::move(name);
    v.parameters = std::move(params);
    return v;
}

Task<SessionResult<IoSessionPtr>> connect_tcp(std::uint16_t port, IoConfig config) {
    CommTcpClientConnector connector("127.0.0.1", port, 5000, CommLog::make());
    auto link = co_await connector.connect();
    if (!link) co_return std::unexpected(SessionError(link.error()));
    co_return co_await opcua_system().open_session(std::move(*link), std::move(config));
}

IoConfig subscribing(std::uint16_t port, std::vector<VariableDef> variables) {
    IoConfig c;
    c.comm_type = CommType::TcpClient;
    c.connection = json{{"hostname", "127.0.0.1"}, {"port", port}};
    c.settings = json{{"subscribe", true}, {"publishingIntervalMs", 100}};
    c.variables = std::move(variables);
    return c;
}

std::map<std::string, ValueUpdate> by_name(const std::vector<ValueUpdate>& updates) {
    std::map<std::string, ValueUpdate> out;
    for (const auto& u : updates) out[u.name] = u;
    return out;
}

// The next line of the server that starts with `prefix` (its rest), skipping the others.
std::string next_line(NodeServer& server, std::string_view prefix) {
    while (auto line = server.proc.read_line(std::chrono::seconds(30)))
        if (line->starts_with(prefix)) return line->substr(prefix.size());
    ADD_FAILURE() << "the server printed no line starting with " << prefix;
    return {};
}

// One Publish as the server saw it: the acknowledgements it carried and what the answer held.
struct Exchange {
    std::string acks;
    std::string id_seq;  // "<subscription id>:<sequence number>"
    std::string kinds;   // notification kinds, or "keepalive"
};

Exchange next_exchange(NodeServer& server) {
    Exchange e;
    e.acks = next_line(server, "publish acks ");
    const std::string answer = next_line(server, "publish answer ");
    const auto sp = answer.find(' ');
    e.id_seq = answer.substr(0, sp);
    e.kinds = sp == std::string::npos ? "" : answer.substr(sp + 1);
    return e;
}

}  // namespace

TEST(OpcUaSubscriptionLive, ValuesKeepAlivesAcknowledgementsAndEndsByTheServer) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    wb::testing::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    wb::testing::Runtime rt;
    NodeServer server("None", "None");
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    auto opened = rt.run(connect_tcp(server.port, subscribing(server.port, {variable("speed", {{"NodeId", "ns=1;s=Int32"}}),
                                                                            variable("gone", {{"NodeId", "ns=1;s=Nowhere"}}),
                                                                            variable("bare", {})})));
    ASSERT_TRUE(opened) << to_string(opened.error());
    IoSession& session = **opened;
    auto poll = [&] { return by_name(rt.run(session.poll())); };

    // Creation: the initial value, a refused item, a rejected variable.
    auto values = poll();
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values["speed"].value, -70000);
    EXPECT_EQ(values["gone"].error, "monitored item not created");
    EXPECT_EQ(values["bare"].error, "no NodeId");

    // The first Publish brings the items' first values; the next one acknowledges them and,
    // nothing having changed, is answered by a keep-alive, which is not acknowledged.
    values = poll();
    EXPECT_EQ(values["speed"].value, -70000);
    const Exchange first = next_exchange(server);
    EXPECT_EQ(first.acks, "-");
    EXPECT_EQ(first.kinds, "DataChangeNotification");
    const std::string subscription = first.id_seq.substr(0, first.id_seq.find(':'));
    values = poll();
    EXPECT_EQ(values["speed"].value, -70000);
    EXPECT_TRUE(values["speed"].ok);
    const Exchange keep_alive = next_exchange(server);
    EXPECT_EQ(keep_alive.acks, first.id_seq);
    EXPECT_EQ(keep_alive.kinds, "keepalive");
    poll();
    EXPECT_EQ(next_exchange(server).acks, "-");

    // A written value arrives by Publish and its message is acknowledged with the next one.
    const std::vector<WriteRequest> writes{{"speed", 12}};
    ASSERT_TRUE(rt.run(session.write_values(writes)));
    std::string changed;
    for (int i = 0; i < 20 && values["speed"].value != 12; ++i) {
        values = poll();
        const Exchange e = next_exchange(server);
        if (e.kinds == "DataChangeNotification") changed = e.id_seq;
    }
    ASSERT_EQ(values["speed"].value, 12);
    ASSERT_FALSE(changed.empty());
    poll();
    EXPECT_EQ(next_exchange(server).acks, changed);
    EXPECT_TRUE(changed.starts_with(subscription + ":"));

    // The server deletes the subscription: one cycle reports it, the next subscribes anew.
    server.proc.write_line("delete subscriptions");
    next_line(server, "subscriptions deleted");
    values = poll();
    EXPECT_FALSE(values["speed"].ok);
    EXPECT_EQ(values["speed"].error, "service fault: BadNoSubscription (0x80790000)");
    values = poll();
    EXPECT_EQ(values["speed"].value, 12);
    EXPECT_EQ(values["gone"].error, "monitored item not created");
    EXPECT_TRUE(session.is_connected());

    // Without Publishes the subscription outlives its lifetime; the server says so with the next
    // answer, and the cycle after it subscribes anew.
    next_line(server, "subscription expired");
    values = poll();
    EXPECT_EQ(values["speed"].error, "subscription ended by the server: BadTimeout (0x800A0000)");
    values = poll();
    EXPECT_EQ(values["speed"].value, 12);
    EXPECT_TRUE(session.is_connected());

    // The dropped session ends in order: CloseSession deletes its subscription.
    opened->reset();
    EXPECT_TRUE(server.saw_session_closed());
}

// A session dropped while its Publish waits on the server (for up to five publishing intervals,
// longer than the 2 s the close is given) still ends in order: deleting the subscription makes
// the server answer the Publish at once, then CloseSession goes out.
TEST(OpcUaSubscriptionLive, DroppedWhileAPublishWaits) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    wb::testing::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    wb::testing::Runtime rt;
    NodeServer server("None", "None");
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    IoConfig config = subscribing(server.port, {variable("speed", {{"NodeId", "ns=1;s=Int32"}})});
    config.settings["publishingIntervalMs"] = 1000;
    auto opened = rt.run(connect_tcp(server.port, std::move(config)));
    ASSERT_TRUE(opened) << to_string(opened.error());
    IoSession& session = **opened;
    rt.run(session.poll());
    rt.run(session.poll());
    EXPECT_EQ(next_exchange(server).kinds, "DataChangeNotification");

    // Nothing changes: the server holds this Publish until its keep-alive is due.
    auto waiting = TaskHandle::spawn(rt.executor(), [&session]() -> Task<void> { (void)co_await session.poll(); });
    next_line(server, "publish acks ");
    waiting.cancel();
    rt.run(waiting.join());
    opened->reset();
    EXPECT_TRUE(server.saw_session_closed());
}

// 1,000 variables on a server that takes 100 monitored items per CreateMonitoredItems and 100
// nodes per Read: every item is created and every initial value arrives.
TEST(OpcUaSubscriptionLive, ThousandVariablesAgainstTheServersMonitoredItemLimit) {
    if (!node_opcua_installed()) WB_MISSING_PEER(kNotInstalled);
    wb::testing::TempDir dir;
    ::setenv("WIREBENCH_DATA_DIR", dir.path().c_str(), 1);
    wb::testing::Runtime rt;
    NodeServer server("None", "None", true);
    ASSERT_FALSE(server.url.empty()) << "node-opcua server did not start";
    std::vector<VariableDef> variables;
    for (int i = 0; i < 1000; ++i)
        variables.push_back(variable(fmt::format("v{}", i), {{"NodeId", fmt::format("ns=1;s=V{}", i)}}));
    auto opened = rt.run(connect_tcp(server.port, subscribing(server.port, std::move(variables))));
    ASSERT_TRUE(opened) << to_string(opened.error());
    IoSession& session = **opened;
    auto values = rt.run(session.poll());
    ASSERT_EQ(values.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(values[i].ok) << values[i].name << ": " << values[i].error;
        ASSERT_EQ(values[i].value, i) << values[i].name;
    }
    // The items are live: a written value comes back by Publish.
    const std::vector<WriteRequest> writes{{"v999", -1}};
    ASSERT_TRUE(rt.run(session.write_values(writes)));
    for (int i = 0; i < 20 && values[999].value != -1; ++i) values = rt.run(session.poll());
    EXPECT_EQ(values[999].value, -1);
    EXPECT_EQ(session.stats().reads_bad, 0u);
}
