// The ORB driver as the host runs it: its own transport, values published, a refused write, and
// a poll that times out ending the session as a lost connection.

#include "wirebench/io/orb/orb_session.hpp"
#include "wirebench/io/orb/system.hpp"
#include "wirebench/wcf/testing/contract_service.hpp"

#include "wirebench/host/host.hpp"
#include "wirebench/log/log_store.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/runtime.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace wb::io::orb {
namespace {

using namespace wb::wcf::testing;
using Received = wb::wcf::testing::Received;

class Sink final : public host::HostEventSink {
public:
    void emit(host::HostEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    template <class F>
    bool any(F f) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (f(e)) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<host::HostEvent> events_;
};

TEST(OrbHostPath, ValuesRefusedWriteAndALostConnection) {
    const std::string entity = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Two polls answer, the third never does.
    FakeNetTcpService fake(contract_script([&](const Received&, int, int index) {
        if (index >= 2) return Answer::silent();
        return Answer::body(result_markup(
            "GetBlockData", "<BlockAlgInValues><EntityId>" + entity +
                                "</EntityId><BlockInValues><KeyValueOfA><Key>Speed</Key><Value><DataType>Binary</DataType>"
                                "<BinaryValue>5</BinaryValue></Value></KeyValueOfA></BlockInValues></BlockAlgInValues>"));
    }));
    auto sink = std::make_shared<Sink>();
    wb::testing::Runtime rt(2);
    host::HostSetup setup;
    setup.executor = rt.executor();
    setup.event_sink = sink;
    setup.registry = [] {
        host::Registry r;
        r.io_systems.push_back(&orb_system());
        return r;
    };
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
    auto h = host::Host::create(std::move(setup));

    host::PollConfig config;
    config.io_name = "ORB";
    config.comm_type = CommType::TcpClient;
    config.connection = {{"hostname", "127.0.0.1"}, {"port", fake.port()}};
    config.settings = {{"timeoutMs", 300}};
    config.poll_period_ms = 50;
    VariableDef v;
    v.name = "speed";
    v.size_in_bits = 16;
    v.parameters = {{"OrbEntityId", entity}, {"OrbKey", "speed"}};
    config.variables = {v};

    auto body = [&]() -> Task<void> {
        auto status = co_await h->connect(config);
        CO_ASSERT_TRUE(status.has_value());
        const bool valued = co_await wb::testing::eventually([&] {
            return sink->any([](const host::HostEvent& e) {
                auto* values = std::get_if<host::HostEvent::Values>(&e.value);
                return values && !values->updates.empty() && values->updates[0].value == nlohmann::json(5);
            });
        });
        EXPECT_TRUE(valued);
        std::vector<WriteRequest> writes(1);
        writes[0].name = "speed";
        writes[0].value = 1;
        co_await h->write_many(std::move(writes));
        const bool refused = co_await wb::testing::eventually([&] {
            return sink->any([](const host::HostEvent& e) {
                auto* w = std::get_if<host::HostEvent::WriteStatus>(&e.value);
                return w && !w->statuses.empty() && w->statuses[0].error &&
                       w->statuses[0].error->find(kOrbWriteRefusal) != std::string::npos;
            });
        });
        EXPECT_TRUE(refused);
        const bool lost = co_await wb::testing::eventually([&] {
            return sink->any([](const host::HostEvent& e) {
                auto* s = std::get_if<host::HostEvent::ConnectionState>(&e.value);
                return s && s->status.detail.find("IO Error: no reply within 300 ms") != std::string::npos;
            });
        });
        EXPECT_TRUE(lost);
        co_await h->stop_session();
    };
    rt.run(body());
}

}  // namespace
}  // namespace wb::io::orb
