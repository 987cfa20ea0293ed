// The host operations of the router and MCP, and the connection store's reading side.

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using namespace testing;
using wb::testing::TempDir;
using wb::testing::read_text;
using wb::testing::write_text;
using nlohmann::json;

HostPtr plain_host(Executor ex) {
    HostSetup setup;
    setup.executor = ex;
    setup.event_sink = std::make_shared<RecordingSink>();
    setup.registry = [] { return Registry{}; };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
    return Host::create(std::move(setup));
}

TEST(HostOperationsTest, WriteManyAppendsInCallOrderAndAnEmptyListTakesNoLock) {
    run_host_test([](Executor ex) -> Task<void> {
        auto host = plain_host(ex);
        {
            auto held = HostProbe::pending_writes(*host).mutex.try_lock();
            CO_ASSERT_TRUE(held.has_value());
            std::vector<WriteRequest> none;
            const bool done = co_await run_with_timeout(host->write_many(none), 1s);
            EXPECT_TRUE(done);
        }
        std::vector<WriteRequest> first(2);
        first[0].name = "a";
        first[0].value = 1;
        first[1].name = "b";
        first[1].value = 2;
        std::vector<WriteRequest> second(1);
        second[0].name = "a";
        second[0].value = 3;
        co_await host->write_many(first);
        co_await host->write_many(second);
        auto g = co_await HostProbe::pending_writes(*host).mutex.lock();
        const auto& q = HostProbe::pending_writes(*host).value;
        CO_ASSERT_EQ(q.size(), 3u);
        EXPECT_EQ(q[0].name, "a");
        EXPECT_EQ(q[1].name, "b");
        EXPECT_EQ(q[2].value, json(3));
    });
}

TEST(HostOperationsTest, ViewGettersKeepTheViewAliveAndSearchRunsOnACopy) {
    run_host_test([](Executor ex) -> Task<void> {
        auto host = plain_host(ex);
        EXPECT_LT(HostProbe::view_requested_at_ms(*host).load(), 0);
        const auto none = co_await host->poll_blocks();
        EXPECT_TRUE(none.empty());
        const std::int64_t stamped = HostProbe::view_requested_at_ms(*host).load();
        EXPECT_GT(stamped, 0);
        EXPECT_LE(stamped, now_ms());

        MemoryArea area;
        area.key = "HR";
        MemoryBlock block;
        block.offset = 10;
        block.bytes = {0xff, 0x07, 0x00, 0x00, 0x00};
        area.blocks.push_back(block);
        {
            auto g = co_await HostProbe::poll_view_areas(*host).mutex.lock();
            HostProbe::poll_view_areas(*host).value.push_back(area);
        }
        HostProbe::view_requested_at_ms(*host).store(0);
        const auto areas = co_await host->memory_areas();
        EXPECT_EQ(areas, std::vector<MemoryArea>{area});
        EXPECT_GT(HostProbe::view_requested_at_ms(*host).load(), 0);

        HostProbe::view_requested_at_ms(*host).store(0);
        const auto hits = co_await host->search_memory(" 7 ");
        EXPECT_GT(HostProbe::view_requested_at_ms(*host).load(), 0);
        bool found = false;
        for (const auto& h : hits) {
            EXPECT_EQ(h.key, "HR");
            if (h.offset == 11 && h.decoder_id == "UInt8") found = true;
        }
        EXPECT_TRUE(found);
        const auto blank = co_await host->search_memory("   ");
        EXPECT_TRUE(blank.empty());
    });
}

// ---- the connection store --------------------------------------------------------------------

Connection record(std::string id, CommType type, json connection, std::uint64_t updated_at = 0) {
    Connection c;
    c.id = std::move(id);
    c.name = "n-" + c.id;
    c.io_name = "Modbus";
    c.comm_type = type;
    c.connection = std::move(connection);
    c.updated_at = updated_at;
    return c;
}

Registry tcp_registry() {
    Registry r;
    r.comm_factories = {&tcp_client_factory(), &tcp_server_factory()};
    return r;
}

TEST(ConnectionStoreTest, OpensADirectoryOfRecordsAndBringsOldRecordsUpToDate) {
    TempDir dir;
    const auto path = dir / "connections";
    write_text(dir / "ignored.txt", "x");
    {
        auto empty = ConnectionStore::open(path, tcp_registry());
        ASSERT_TRUE(empty.has_value()) << to_string(empty.error());
        EXPECT_TRUE((*empty)->summaries().empty());
        EXPECT_TRUE(std::filesystem::is_directory(path));
    }
    write_text(path / "a.json", record("a", CommType::TcpClient, json{{"hostname", "h"}, {"port", 1}}).serialize_pretty());
    write_text(path / "b.JSON", "not even json");
    write_text(path / "c.json.tmp", "{");
    write_text(path / "d.json", "[]");
    json old = json::parse(record("e", CommType::TcpClient, json::object()).serialize_pretty());
    old.erase("connection");
    old["hostname"] = "10.0.0.5";
    old["port"] = 502;
    write_text(path / "e.json", old.dump());

    auto store = ConnectionStore::open(path, tcp_registry());
    ASSERT_TRUE(store.has_value()) << to_string(store.error());
    EXPECT_EQ((*store)->summaries().size(), 2u);
    auto e = (*store)->get("e");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->connection, (json{{"hostname", "10.0.0.5"}, {"port", 502}}));
    EXPECT_EQ(read_text(path / "e.json"), e->serialize_pretty());
    EXPECT_EQ(read_text(path / "b.JSON"), "not even json");

    auto missing = (*store)->get("zz");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(to_string(missing.error()), "connection zz not found");
}

TEST(ConnectionStoreTest, SummariesNameTheTargetAndListNewestFirst) {
    struct Case {
        CommType type;
        json connection;
        std::string address;
        bool is_server;
        std::string target;
    };
    const std::vector<Case> cases = {
        {CommType::TcpClient, {{"hostname", "10.0.0.5"}, {"port", 502}}, "10.0.0.5", false, "10.0.0.5:502"},
        {CommType::TcpClient, {{"hostname", "10.0.0.5"}}, "10.0.0.5", false, "10.0.0.5"},
        {CommType::TcpClient, {{"hostname", "10.0.0.5"}, {"port", "502"}}, "10.0.0.5", false, "10.0.0.5"},
        {CommType::Serial, {{"port", "COM3"}, {"baudRate", 9600}}, "COM3", false, "COM3 @9600"},
        {CommType::Serial, {{"port", "COM3"}, {"baudRate", 0}}, "COM3", false, "COM3"},
        {CommType::Serial, {{"baudRate", 9600}}, "", false, "@9600"},
        {CommType::TcpServer, {{"hostname", "0.0.0.0"}, {"port", 502}}, "", true, ":502 (server)"},
        {CommType::TcpServer, json::object(), "", true, "(server)"},
        {CommType::WsServer, {{"port", 8080}}, "", false, ""},
        {CommType::WebSocket, {{"endpoint", "ws://x"}}, "ws://x", false, "ws://x"},
    };
    const auto factories = tcp_registry().comm_factories;
    for (const auto& c : cases) {
        const auto s = summarize_connection(record("id", c.type, c.connection), factories);
        EXPECT_EQ(s.address, c.address) << c.connection.dump();
        EXPECT_EQ(s.is_server, c.is_server) << c.connection.dump();
        EXPECT_EQ(s.target, c.target) << c.connection.dump();
    }

    Connection counted = record("n", CommType::TcpClient, json::object());
    counted.variables = {variable("a", "Int16", true), variable("b", "Int16", false), variable("c", "Int16", true)};
    const auto s = summarize_connection(counted, factories);
    EXPECT_EQ(s.variable_count, 3u);
    EXPECT_EQ(s.write_count, 2u);
    EXPECT_EQ(s.name, "n-n");

    TempDir dir;
    for (const auto& r : {record("b", CommType::TcpClient, json::object(), 5), record("a", CommType::TcpClient, json::object(), 5),
                          record("c", CommType::TcpClient, json::object(), 9)}) {
        write_text(dir / (r.id + ".json"), r.serialize_pretty());
    }
    auto store = ConnectionStore::open(dir.path(), tcp_registry());
    ASSERT_TRUE(store.has_value());
    std::vector<std::string> order;
    for (const auto& row : (*store)->summaries()) order.push_back(row.id);
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
}

}  // namespace
}  // namespace wb::host
