// Our client polling our simulator over loopback TCP with two spans (holding registers and coils),
// the way a connection with default settings does: both read requests leave in one write, and
// both answers must come back in one write. Written one by one, the second answer waits (Nagle)
// for the client's acknowledgement of the first, which the client delays ~40 ms: every poll then
// costs a delayed ACK. The recorded writes of both ends show it without timing anything.

#include "support.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/modbus/codec.hpp"
#include "wirebench/io/modbus/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/links.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/tcp_recording.hpp"

#include <gtest/gtest.h>

#include <future>

namespace wb::io::modbus {
namespace {

using test::var;

// The Modbus frames one recorded write carries, as (transaction id, function).
std::vector<std::pair<std::uint16_t, std::uint8_t>> frames_of(std::span<const std::uint8_t> bytes,
                                                               FrameDirection direction) {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> out;
    while (!bytes.empty()) {
        const ModbusCut cut = extract_frame(ModbusFraming::Mbap, direction, bytes);
        if (cut.status != ModbusCut::Status::Complete) break;
        out.emplace_back(cut.frame.transaction_id, cut.frame.function);
        bytes = bytes.subspan(cut.consumed);
    }
    EXPECT_TRUE(bytes.empty()) << "a write ends in the middle of a frame";
    return out;
}

TEST(ModbusPipelining, BothAnswersOfAPipelinedPollLeaveInOneWrite) {
    IoConfig config;
    config.comm_type = CommType::TcpServer;
    config.variables = {var("setpoint", "short", 16, "HoldingRegister", "0"), var("pump", "Bool", 1, "Coil", "0")};
    auto server = *modbus_system().create_server(config, request_log_new());
    WriteRequest set;
    set.name = "setpoint";
    set.value = 1234;
    ASSERT_TRUE(server->write_value(set));

    auto recording = std::make_shared<testing::TcpRecording>();
    std::promise<void> served;
    auto served_all = served.get_future();
    testing::Runtime device(1);
    std::promise<std::uint16_t> bound;
    auto port = bound.get_future();
    device.spawn([&]() -> Task<void> {
        auto listener = co_await CommTcpServerConnector::bind(0, CommLog::make());
        if (!listener) {
            bound.set_value(0);
            co_return;
        }
        bound.set_value((*listener)->port());
        auto client = co_await (*listener)->accept();
        if (!client) co_return;
        co_await server->serve(std::make_unique<testing::RecordingComm>(std::move(*client), recording, false, true),
                               false);
        served.set_value();
    });
    const std::uint16_t served_port = port.get();
    ASSERT_NE(served_port, 0);

    testing::Runtime host(1);
    IoConfig client_config = config;
    client_config.comm_type = CommType::TcpClient;
    bool polled = false;
    host.run([&]() -> Task<void> {
        nlohmann::json settings = {{"hostname", "127.0.0.1"}, {"port", served_port}};
        auto link = co_await testing::connect_link(tcp_client_factory(), std::move(settings));
        CO_ASSERT_TRUE(link.has_value());
        CommPtr recorded = std::make_unique<testing::RecordingComm>(std::move(*link), recording, true, true);
        auto session = co_await modbus_system().open_session(std::move(recorded), client_config);
        CO_ASSERT_TRUE(session.has_value());
        for (int i = 0; i < 3; ++i) {
            const auto values = co_await (*session)->poll();
            CO_ASSERT_EQ(values.size(), 2u);
            EXPECT_EQ(values[0].value, 1234);
            EXPECT_EQ(values[1].value, false);
        }
        co_await (*session)->close();
        polled = true;
    }());
    ASSERT_TRUE(polled);
    // The client may read the last answer before the simulator's side has recorded its write:
    // the service ends (at the client's close) only after that.
    ASSERT_EQ(served_all.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Each poll: one write of both requests, answered by one write of both answers.
    std::vector<std::vector<std::pair<std::uint16_t, std::uint8_t>>> requests, answers;
    for (const auto& segment : recording->segments()) {
        if (segment.from_client)
            requests.push_back(frames_of(segment.bytes, FrameDirection::Request));
        else
            answers.push_back(frames_of(segment.bytes, FrameDirection::Reply));
    }
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(answers, requests);
    for (const auto& write : requests) {
        ASSERT_EQ(write.size(), 2u);
        EXPECT_EQ(write[0].second, 3);  // read holding registers
        EXPECT_EQ(write[1].second, 1);  // read coils
    }
}

}  // namespace
}  // namespace wb::io::modbus
