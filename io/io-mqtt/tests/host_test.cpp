// The broker as a host's TcpServer connection: mosquitto_pub publishes to it, the host's own
// monitor session shows the value, and the host counts the network clients (never its monitor).
// Our client as a host's connection: the client id it asks for across its reconnects.

#include "wirebench/comm/tcp.hpp"
#include "wirebench/host/connections_store.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/io/mqtt/mqtt_packet.hpp"
#include "wirebench/io/mqtt/mqtt_session.hpp"
#include "wirebench/io/mqtt/system.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <thread>

namespace wb::io::mqtt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

// Every event the host published.
class Sink final : public host::HostEventSink {
public:
    void emit(host::HostEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> details() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (auto* s = std::get_if<host::HostEvent::ConnectionState>(&e.value)) out.push_back(s->status.detail);
        return out;
    }
    std::vector<json> announced(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<json> out;
        for (const auto& e : events_)
            if (auto* v = std::get_if<host::HostEvent::Values>(&e.value))
                for (const auto& u : v->updates)
                    if (u.name == name && u.ok && !u.value.is_null()) out.push_back(u.value);
        return out;
    }
    // The details of every Error state: a session that ended and is being retried.
    std::vector<std::string> errors() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (auto* s = std::get_if<host::HostEvent::ConnectionState>(&e.value))
                if (s->status.state == host::LinkState::Error) out.push_back(s->status.detail);
        return out;
    }
    bool reached(host::LinkState state) const {
        std::lock_guard lock(mutex_);
        return std::ranges::any_of(events_, [&](const host::HostEvent& e) {
            auto* s = std::get_if<host::HostEvent::ConnectionState>(&e.value);
            return s && s->status.state == state;
        });
    }
    bool said(const std::string& detail) const {
        const auto all = details();
        return std::ranges::find(all, detail) != all.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<host::HostEvent> events_;
};

// The host's runtime on two threads of its own; the body's end stops it.
void run_host(std::function<Task<void>(Executor)> body) { testing::run_on_runtime(std::move(body), 2, 90s); }

VariableDef var(std::string name, std::string topic, std::string type) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.parameters["Topic"] = std::move(topic);
    return v;
}

host::Registry mqtt_registry() {
    host::Registry registry;
    registry.comm_factories.push_back(&tcp_server_factory());
    registry.comm_factories.push_back(&tcp_client_factory());
    registry.io_systems.push_back(&mqtt_system());
    return registry;
}

// A host as the program runs one: its events to `sink`, its connections in `store` (may be null),
// its servers within `limits`.
std::shared_ptr<host::Host> new_host(Executor ex, std::shared_ptr<Sink> sink, host::ConnectionStorePtr store = nullptr,
                                     host::ServerLimits limits = {}) {
    host::HostSetup setup;
    setup.executor = ex;
    setup.event_sink = std::move(sink);
    setup.registry = [] { return mqtt_registry(); };
    setup.connection_store = std::move(store);
    setup.limits = limits;
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
    return host::Host::create(std::move(setup));
}

// A new MQTT connection in `store` with the settings a new connection gets, on `comm` to
// `transport`, polling every 20 ms, with writable variables; its id.
std::string stored_connection(host::ConnectionStore& store, CommType comm, const json& transport,
                              std::vector<VariableDef> vars) {
    auto made = store.create(host::CreateConnectionInput{"mqtt", "MQTT", comm});
    EXPECT_TRUE(made.has_value());
    if (!made) return {};
    EXPECT_EQ(made->settings.value("clientId", ""), "");  // none, or none given
    made->connection.update(transport);
    made->poll_period_ms = 20;
    for (auto& v : vars) v.write = true;
    made->variables = std::move(vars);
    EXPECT_TRUE(store.save(*made).has_value());
    return made->id;
}

std::vector<WriteRequest> one_write(std::string name, json value) {
    std::vector<WriteRequest> w(1);
    w[0].name = std::move(name);
    w[0].value = std::move(value);
    return w;
}

// The broker on a TCP port the system chooses.
host::PollConfig broker_config() {
    host::PollConfig config;
    config.id = "broker";
    config.io_name = "MQTT";
    config.comm_type = CommType::TcpServer;
    config.connection = json{{"port", 0}};
    config.poll_period_ms = 20;
    return config;
}

TEST(MqttHostEndToEnd, MonitorShowsWhatMosquittoPublishesAndClientsAreCounted) {
    for (const char* p : {"mosquitto_pub", "mosquitto_sub", "timeout"}) {
        if (!testing::have_program(p)) WB_MISSING_PEER(std::string(p) + " is not installed");
    }
    run_host([](Executor ex) -> Task<void> {
        auto sink = std::make_shared<Sink>();
        auto host = new_host(ex, sink);

        host::PollConfig config = broker_config();
        config.variables = {var("temp", "plant/temp", "Double"), var("state", "plant/state", "String")};
        auto served = co_await host->connect(config);
        CO_ASSERT_TRUE(served.has_value());
        const bool listening = co_await eventually([&] { return host->listening_port().has_value(); });
        CO_ASSERT_TRUE(listening);
        const std::string port = std::to_string(*host->listening_port());

        // A subscriber that stays: one network client while it is there.
        auto sub = std::make_shared<testing::ChildProcess>(std::vector<std::string>{
            "timeout", "-s", "KILL", "60", "mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t", "plant/#", "-C", "2"});
        const bool one = co_await eventually([&] { return sink->said("1 client(s) connected on :" + port); });
        EXPECT_TRUE(one);

        // Retained, so the monitor sees them whenever its subscription came.
        for (const auto& [topic, payload] : {std::pair{"plant/temp", "21.5"}, std::pair{"plant/state", "running"}}) {
            const std::vector<std::string> argv{"timeout", "-s", "KILL", "30", "mosquitto_pub", "-h", "127.0.0.1",
                                                "-p", port, "-r", "-t", topic, "-m", payload};
            std::function<std::optional<int>()> publish = [argv] {
                testing::ChildProcess pub(argv);
                return pub.exit_status(std::chrono::seconds(30));
            };
            const auto status = co_await run_blocking(std::move(publish));
            EXPECT_EQ(status, std::optional<int>(0)) << topic;
        }
        const bool shown = co_await eventually([&] {
            return !sink->announced("temp").empty() && !sink->announced("state").empty();
        });
        CO_ASSERT_TRUE(shown);
        EXPECT_EQ(sink->announced("temp").back(), json(21.5));
        EXPECT_EQ(sink->announced("state").back(), json("running"));

        // The subscriber ends after its two messages; the count goes back to none.
        std::function<std::optional<int>()> sub_ends = [sub] { return sub->exit_status(std::chrono::seconds(30)); };
        const auto sub_status = co_await run_blocking(std::move(sub_ends));
        EXPECT_EQ(sub_status, std::optional<int>(0));
        const bool none = co_await eventually([&] {
            const auto d = sink->details();
            return !d.empty() && d.back() == "Listening on :" + port + " (0 clients)";
        });
        EXPECT_TRUE(none);

        co_await host->stop_session();
        EXPECT_EQ(sink->details().back(), "Disconnected");
    });
}

// Writes `name` = `value` in the session of `from`; whether the host whose events go to `to`
// shows it.
Task<bool> carried(std::shared_ptr<host::Host> from, std::shared_ptr<Sink> to, std::string name, json value) {
    auto write = one_write(name, value);
    co_await from->write_many(std::move(write));
    co_return co_await eventually([&] {
        const auto seen = to->announced(name);
        return !seen.empty() && seen.back() == value;
    });
}

// Our client and our broker simulator, each a stored connection with the settings a new one
// gets, in two hosts as two programs run them: values go both ways and neither session ever
// ends (the simulator's own view of its broker is not the client's to take over).
TEST(MqttHostEndToEnd, OurClientAndOurBrokerSimulatorWithDefaultSettingsStayUp) {
    run_host([](Executor ex) -> Task<void> {
        const std::vector<VariableDef> vars = {var("up", "plant/up", "Double"), var("down", "plant/down", "Double")};
        testing::TempDir sim_dir;
        testing::TempDir line_dir;
        auto sim_store = host::ConnectionStore::open(sim_dir.path(), mqtt_registry());
        auto line_store = host::ConnectionStore::open(line_dir.path(), mqtt_registry());
        CO_ASSERT_TRUE(sim_store.has_value() && line_store.has_value());
        auto sim_sink = std::make_shared<Sink>();
        auto line_sink = std::make_shared<Sink>();
        auto sim = new_host(ex, sim_sink, *sim_store);
        auto line = new_host(ex, line_sink, *line_store);

        const std::string sim_id = stored_connection(**sim_store, CommType::TcpServer, json{{"port", 0}}, vars);
        auto served = co_await sim->connect_stored_connection(sim_id);
        CO_ASSERT_TRUE(served.has_value());
        const bool listening = co_await eventually([&] { return sim->listening_port().has_value(); });
        CO_ASSERT_TRUE(listening);
        const std::uint16_t port = *sim->listening_port();

        const json to_sim{{"hostname", "127.0.0.1"}, {"port", port}};
        const std::string line_id = stored_connection(**line_store, CommType::TcpClient, to_sim, vars);
        auto connected = co_await line->connect_stored_connection(line_id);
        CO_ASSERT_TRUE(connected.has_value());
        const bool up = co_await eventually([&] { return line_sink->reached(host::LinkState::Connected); });
        CO_ASSERT_TRUE(up);

        for (int round = 1; round <= 5; ++round) {
            const bool heard = co_await carried(sim, line_sink, "up", 10.5 + round);
            EXPECT_TRUE(heard) << "round " << round << ": the client did not get the simulator's value";
            const bool got = co_await carried(line, sim_sink, "down", 20.5 + round);
            EXPECT_TRUE(got) << "round " << round << ": the simulator did not get the client's value";
        }
        EXPECT_EQ(sim_sink->errors(), std::vector<std::string>{});
        EXPECT_EQ(line_sink->errors(), std::vector<std::string>{});
        EXPECT_EQ(sim->listening_port(), std::optional<std::uint16_t>(port));  // never started over on another port
        EXPECT_TRUE(sim_sink->said("1 client(s) connected on :" + std::to_string(port)));

        co_await line->stop_session();
        co_await sim->stop_session();
    });
}

// Outside clients under the ids our sessions use, the old fixed default and the simulator's own
// default, connect and subscribe: the simulator serves them and its session stays up.
TEST(MqttHostEndToEnd, NoOutsideClientIdEndsTheSimulatorsSession) {
    for (const char* p : {"mosquitto_pub", "mosquitto_sub", "timeout"}) {
        if (!testing::have_program(p)) WB_MISSING_PEER(std::string(p) + " is not installed");
    }
    run_host([](Executor ex) -> Task<void> {
        testing::TempDir dir;
        auto store = host::ConnectionStore::open(dir.path(), mqtt_registry());
        CO_ASSERT_TRUE(store.has_value());
        auto sink = std::make_shared<Sink>();
        auto sim = new_host(ex, sink, *store);
        const std::vector<VariableDef> vars = {var("up", "plant/up", "Double"), var("down", "plant/down", "Double")};
        const std::string sim_id = stored_connection(**store, CommType::TcpServer, json{{"port", 0}}, vars);
        auto served = co_await sim->connect_stored_connection(sim_id);
        CO_ASSERT_TRUE(served.has_value());
        const bool listening = co_await eventually([&] { return sim->listening_port().has_value(); });
        CO_ASSERT_TRUE(listening);
        const std::string port = std::to_string(*sim->listening_port());

        double value = 0;
        for (const std::string& id : {std::string("wirebench"), default_client_id(sim_id)}) {
            // Stays until it gets one message from the simulator.
            auto sub = std::make_shared<testing::ChildProcess>(std::vector<std::string>{
                "timeout", "-s", "KILL", "30", "mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-i", id, "-t", "plant/up", "-C", "1"});
            const bool in = co_await eventually([&] {
                const auto d = sink->details();
                return !d.empty() && d.back() == "1 client(s) connected on :" + port;
            });
            EXPECT_TRUE(in) << id;
            // The simulator publishes until the subscriber has its message (it may subscribe late).
            std::optional<int> sub_status;
            for (int i = 0; i < 50 && !sub_status; ++i) {
                auto publish_up = one_write("up", value += 1);
                co_await sim->write_many(std::move(publish_up));
                std::function<std::optional<int>()> ended = [sub] { return sub->exit_status(std::chrono::milliseconds(200)); };
                sub_status = co_await run_blocking(std::move(ended));
            }
            EXPECT_EQ(sub_status, std::optional<int>(0)) << id << ": the subscriber got nothing";
            // The simulator's session still takes what clients publish.
            const std::string sent = std::to_string(value += 1);
            const std::vector<std::string> argv{"timeout", "-s", "KILL", "30", "mosquitto_pub", "-h", "127.0.0.1", "-p",
                                                port, "-t", "plant/down", "-m", sent};
            std::function<std::optional<int>()> publish = [argv] { return testing::ChildProcess(argv).exit_status(std::chrono::seconds(30)); };
            const auto pub_status = co_await run_blocking(std::move(publish));
            EXPECT_EQ(pub_status, std::optional<int>(0)) << id;
            const bool shown = co_await eventually([&] {
                const auto seen = sink->announced("down");
                return !seen.empty() && seen.back() == json(value);
            });
            EXPECT_TRUE(shown) << id << ": the simulator's session did not show " << sent;
        }
        EXPECT_EQ(sink->errors(), std::vector<std::string>{});
        co_await sim->stop_session();
    });
}

// Writes `bytes`, then reads exactly `answer_size` bytes; what came (empty when the link failed).
Task<std::vector<std::uint8_t>> mqtt_exchange(boost::asio::ip::tcp::socket& socket, std::vector<std::uint8_t> bytes,
                                              std::size_t answer_size) {
    namespace asio = boost::asio;
    if (!bytes.empty()) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::vector<std::uint8_t>{};
    }
    std::vector<std::uint8_t> answer(answer_size);
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::vector<std::uint8_t>{};
    co_return answer;
}

// A 3.1.1 CONNECT with a clean session, keep-alive 0 and a one-letter client id.
std::vector<std::uint8_t> connect_keep_alive_zero(char id) {
    return {0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 0, 0, 1, static_cast<std::uint8_t>(id)};
}

TEST(MqttHostEndToEnd, AKeepAliveZeroClientStaysPastTheHostsIdleTimeAndStillReceives) {
    run_host([](Executor ex) -> Task<void> {
        namespace asio = boost::asio;
        auto sink = std::make_shared<Sink>();
        // The host's idle time lowered far below the quiet spell below: the broker's rule is the
        // client's keep-alive, and 0 means the client is never given up for being quiet.
        host::ServerLimits limits;
        limits.simulator_idle = 200ms;
        auto host = new_host(ex, sink, nullptr, limits);
        host::PollConfig config = broker_config();
        auto served = co_await host->connect(config);
        CO_ASSERT_TRUE(served.has_value());
        const bool listening = co_await eventually([&] { return host->listening_port().has_value(); });
        CO_ASSERT_TRUE(listening);
        const asio::ip::tcp::endpoint broker(asio::ip::make_address_v4("127.0.0.1"), *host->listening_port());

        asio::ip::tcp::socket quiet(ex);
        auto [qec] = co_await quiet.async_connect(broker, asio::as_tuple(asio::use_awaitable));
        CO_ASSERT_FALSE(qec);
        const std::vector<std::uint8_t> connack{0x20, 2, 0, 0};
        std::vector<std::uint8_t> quiet_connect = connect_keep_alive_zero('q');
        auto acked = co_await mqtt_exchange(quiet, std::move(quiet_connect), connack.size());
        CO_ASSERT_EQ(acked, connack);
        const std::vector<std::uint8_t> subscribe{0x82, 6, 0, 1, 0, 1, 't', 0};
        auto subacked = co_await mqtt_exchange(quiet, subscribe, 5);
        const std::vector<std::uint8_t> suback{0x90, 3, 0, 1, 0};
        CO_ASSERT_EQ(subacked, suback);

        asio::steady_timer spell(ex, 1s);
        co_await spell.async_wait(asio::as_tuple(asio::use_awaitable));

        asio::ip::tcp::socket publisher(ex);
        auto [pec] = co_await publisher.async_connect(broker, asio::as_tuple(asio::use_awaitable));
        CO_ASSERT_FALSE(pec);
        std::vector<std::uint8_t> pub_connect = connect_keep_alive_zero('p');
        auto pub_acked = co_await mqtt_exchange(publisher, std::move(pub_connect), connack.size());
        CO_ASSERT_EQ(pub_acked, connack);
        const std::vector<std::uint8_t> publish{0x30, 5, 0, 1, 't', 'h', 'i'};
        auto [wec, wn] = co_await asio::async_write(publisher, asio::buffer(publish), asio::as_tuple(asio::use_awaitable));
        CO_ASSERT_FALSE(wec);
        std::vector<std::uint8_t> nothing;
        auto delivered = co_await mqtt_exchange(quiet, std::move(nothing), publish.size());
        EXPECT_EQ(delivered, publish) << "the quiet subscriber was dropped";
        EXPECT_TRUE(sink->said("2 client(s) connected on :" + std::to_string(broker.port())));
        co_await host->stop_session();
    });
}

// Accepts one client on `acceptor`, reads its CONNECT and hangs up without an answer; the client
// id the CONNECT asked for, or none when no CONNECT came.
Task<std::optional<std::string>> connect_client_id(boost::asio::ip::tcp::acceptor& acceptor) {
    namespace asio = boost::asio;
    auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return std::nullopt;
    std::vector<std::uint8_t> rx;
    std::array<std::uint8_t, 512> chunk{};
    for (;;) {
        auto decoded = MqttPacket::decode(rx, MqttVersion::V3_1_1);
        if (!decoded) co_return std::nullopt;
        if (*decoded) {
            const Connect* connect = (*decoded)->packet.get<Connect>();
            if (!connect) co_return std::nullopt;
            co_return connect->client_id;
        }
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        rx.insert(rx.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
}

// A connection started from a configuration with no stored record, Clean Session off, no Client
// ID: every reconnect of its session asks for the same default id, so an outside broker keeps one
// stored session for it instead of one more at every reconnect.
TEST(MqttHostEndToEnd, AConnectionWithoutAStoredRecordKeepsItsDefaultClientIdAcrossReconnects) {
    run_host([](Executor ex) -> Task<void> {
        namespace asio = boost::asio;
        asio::ip::tcp::acceptor broker(ex, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        auto sink = std::make_shared<Sink>();
        auto host = new_host(ex, sink);
        host::PollConfig config;
        config.io_name = "MQTT";
        config.comm_type = CommType::TcpClient;
        config.connection = json{{"hostname", "127.0.0.1"}, {"port", broker.local_endpoint().port()}};
        config.settings = json{{"cleanSession", false}};
        config.poll_period_ms = 20;
        config.variables = {var("up", "plant/up", "Double")};
        auto started = co_await host->connect(config);
        CO_ASSERT_TRUE(started.has_value());

        // The broker hangs up on each CONNECT; the session tries again after its pause.
        const auto first = co_await with_timeout(connect_client_id(broker), 30s);
        CO_ASSERT_TRUE(first && *first);
        const auto second = co_await with_timeout(connect_client_id(broker), 30s);
        CO_ASSERT_TRUE(second && *second);
        EXPECT_EQ(first->value().rfind("wirebench-", 0), 0u) << first->value();
        EXPECT_EQ(second->value(), first->value());
        co_await host->stop_session();
    });
}

// A new connection stores what the session assumes when the keys are absent: a clean session
// and a 30 s keep-alive.
TEST(MqttHostStore, ANewConnectionStoresTheSessionDefaults) {
    testing::TempDir dir;
    auto store = host::ConnectionStore::open(dir.path(), host::Registry{{&tcp_client_factory()}, {&mqtt_system()}});
    ASSERT_TRUE(store.has_value());
    auto made = (*store)->create(host::CreateConnectionInput{"broker", "MQTT", std::nullopt});
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->settings.at("cleanSession"), true);
    EXPECT_EQ(made->settings.at("keepAliveSecs"), 30);
    EXPECT_EQ(made->settings.at("retain"), false);  // the rest as their kinds give
}

}  // namespace
}  // namespace wb::io::mqtt
