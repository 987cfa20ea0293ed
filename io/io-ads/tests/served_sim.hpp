#pragma once
// Our ADS simulator served on loopback TCP from a runtime of its own, for the tests whose peer
// is a client (ours or another program).

#include "wirebench/comm/tcp.hpp"
#include "wirebench/io/ads/system.hpp"
#include "wirebench/testing/runtime.hpp"
#include "wirebench/testing/tcp_recording.hpp"

#include <future>
#include <memory>

namespace wb::io::ads::test {

class ServedSimulator {
public:
    // `rec`: every client's traffic is recorded there.
    explicit ServedSimulator(const IoConfig& config, std::shared_ptr<testing::TcpRecording> rec = nullptr, bool writes_only = false)
        : recording(std::move(rec)) {
        log = request_log_new();
        auto created = ads_system().create_server(config, log);
        if (!created) return;
        server = *created;
        std::promise<std::uint16_t> bound;
        auto bound_port = bound.get_future();
        runtime.spawn([this, &bound, writes_only]() -> Task<void> {
            auto listener = co_await CommTcpServerConnector::bind(0, CommLog::make());
            if (!listener) {
                bound.set_value(0);
                co_return;
            }
            bound.set_value((*listener)->port());
            for (;;) {
                auto client = co_await (*listener)->accept();
                if (!client) co_return;
                CommPtr served = std::move(*client);
                if (recording) served = std::make_unique<testing::RecordingComm>(std::move(served), recording, false, writes_only);
                auto shared = std::make_shared<CommPtr>(std::move(served));
                std::function<Task<void>()> serve_client = [this, shared]() -> Task<void> {
                    co_await server->serve(std::move(*shared), false);
                };
                runtime.spawn(std::move(serve_client));
            }
        });
        port = bound_port.get();
    }

    bool ready() const { return port != 0; }

    std::shared_ptr<testing::TcpRecording> recording;
    RequestLogPtr log;
    DeviceServerPtr server;
    std::uint16_t port = 0;
    testing::Runtime runtime{2};  // last: stops before the rest goes
};

}  // namespace wb::io::ads::test
