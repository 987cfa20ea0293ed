// A stock EtherNet/IP client (npm ethernet-ip) against our simulator. That client always dials
// port 44818, so the simulator gets that port on a loopback address of its own (127.44.x.y).

#include "wirebench/io/clx/system_clx.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <unistd.h>

namespace wb::clx {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::filesystem::path kNodeDir = WB_NODE_DIR;
const std::filesystem::path kPeer = std::filesystem::path(WB_CLX_PEER_DIR) / "ethernet_ip_peer.js";

// An accepted socket as the simulator's link.
class SocketComm final : public Comm {
public:
    explicit SocketComm(tcp::socket s) : socket_(std::move(s)) {}
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) {
            open_ = false;
            co_return std::unexpected(comm_error_from_io(ec));
        }
        co_return n;
    }
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return std::unexpected(comm_error_from_io(ec));
        co_return CommResult<void>{};
    }
    bool is_connected() const override { return open_; }
    void close() override { open_ = false; }

private:
    tcp::socket socket_;
    bool open_ = true;
};

std::string own_loopback_address() {
    const auto pid = static_cast<unsigned>(::getpid());
    return "127.44." + std::to_string((pid >> 8) % 250 + 1) + "." + std::to_string(pid % 250 + 1);
}

VariableDef var(std::string name, std::string type, std::uint32_t bits, std::string path) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    v.parameters["ClxPath"] = std::move(path);
    return v;
}

WriteRequest write_request(std::string name, nlohmann::json value) {
    WriteRequest w;
    w.name = std::move(name);
    w.value = std::move(value);
    return w;
}

nlohmann::json value_of(const std::vector<ValueUpdate>& values, const std::string& name) {
    for (const auto& v : values)
        if (v.name == name) return v.value;
    return "<absent>";
}

// The next JSON line of the peer; a line of step "error" or no line fails the test.
nlohmann::json next_step(testing::ChildProcess& node, const std::string& want) {
    auto line = node.read_line(std::chrono::seconds(20));
    if (!line) {
        ADD_FAILURE() << "ethernet-ip said nothing where " << want << " was due";
        return nlohmann::json::object();
    }
    auto j = nlohmann::json::parse(*line, nullptr, false);
    if (!j.is_object()) j = nlohmann::json::object();
    EXPECT_EQ(j.value("step", ""), want) << *line;
    return j;
}

TEST(ClxInterop, EthernetIpControllerReadsAndWritesOurSimulator) {
    if (!testing::have_program("node")) WB_MISSING_PEER("node is not installed");
    if (!std::filesystem::exists(kNodeDir / "node_modules" / "ethernet-ip"))
        WB_MISSING_PEER("testenv/node has no node_modules/ethernet-ip: scripts/deps runs npm ci there");

    IoConfig config;
    config.comm_type = CommType::TcpServer;
    config.variables = {var("count", "Int32 LittleEndian", 32, "Count"), var("speed", "Single LittleEndian", 32, "Speed"),
                        var("run", "Bool", 1, "Run"), var("arr3", "Int16 LittleEndian", 16, "Arr[3]"),
                        var("total", "Int32 LittleEndian", 32, "Program:Main.Total")};
    auto log = request_log_new();
    auto created = clx_system().create_server(config, log);
    ASSERT_TRUE(created);
    DeviceServerPtr server = *created;
    ASSERT_TRUE(server->write_value(write_request("count", 1234)));
    ASSERT_TRUE(server->write_value(write_request("speed", 2.5)));
    ASSERT_TRUE(server->write_value(write_request("run", true)));
    ASSERT_TRUE(server->write_value(write_request("arr3", -3)));
    ASSERT_TRUE(server->write_value(write_request("total", 55)));

    testing::Runtime rt(1);
    const std::string address = own_loopback_address();
    auto acceptor = std::make_shared<tcp::acceptor>(rt.io());
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address(address), 44818);
    acceptor->open(at.protocol(), ec);
    acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor->bind(at, ec);
    ASSERT_FALSE(ec) << "bind " << address << ":44818: " << ec.message();
    acceptor->listen(8, ec);
    ASSERT_FALSE(ec);
    rt.spawn([acceptor, server]() -> Task<void> {
        for (;;) {
            auto [e, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (e) co_return;
            CommPtr link = std::make_unique<SocketComm>(std::move(socket));
            asio::co_spawn(acceptor->get_executor(), server->serve(std::move(link), false), asio::detached);
        }
    });

    testing::ChildProcess node({"env", "NODE_PATH=" + (kNodeDir / "node_modules").string(), "node", kPeer.string(), address},
                               testing::ChildProcess::Stdio::Piped);
    ASSERT_TRUE(node.started());
    const auto connected = next_step(node, "connected");
    EXPECT_EQ(connected.value("name", ""), "WireBench CLX Simulator");
    EXPECT_EQ(connected.value("serial", 0), 42);
    const auto read = next_step(node, "read");
    EXPECT_EQ(read.value("Count", 0), 1234);
    EXPECT_EQ(read.value("Speed", 0.0), 2.5);
    EXPECT_EQ(read.value("Run", false), true);
    EXPECT_EQ(read.value("Arr3", 0), -3);
    EXPECT_EQ(read.value("Total", 0), 55);
    next_step(node, "written");
    const auto group = next_step(node, "group-read");
    EXPECT_EQ(group.value("Count", 0), 4321);
    EXPECT_EQ(group.value("Speed", 0.0), -0.5);
    EXPECT_EQ(group.value("Run", true), false);
    EXPECT_EQ(group.value("Arr3", 0), 77);
    next_step(node, "group-written");
    EXPECT_EQ(node.exit_status(), 0);

    const auto values = server->read_values();
    EXPECT_EQ(value_of(values, "count"), 99);
    EXPECT_EQ(value_of(values, "speed"), 2.25);
    EXPECT_EQ(value_of(values, "run"), false);
    EXPECT_EQ(value_of(values, "arr3"), 77);
    // Every request went through Unconnected Send and was logged by its outer service.
    EXPECT_FALSE(log->rows().empty());
    asio::post(rt.io(), [acceptor] { acceptor->close(); });
}

}  // namespace
}  // namespace wb::clx
