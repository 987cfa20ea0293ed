/*
 * Parameterised tests that hold drivers to one common behaviour: values reach the host, writes
 * reach the device, a refused write is reported without harm to the session, and a lost link ends
 * the cycle. A rig hides how the device is reached: one kind serves a simulated device over an
 * in-memory link that can be cut, the other lets the session open its own transport and asks that
 * session for device values. Each test opens a session through its rig, runs engine cycles against
 * a FakeEngineHost and looks at what was recorded. A rig must be opened before device values are
 * set or read.
 */
#include "wirebench/testing/driver_conformance.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/forwarding_comm.hpp"
#include "wirebench/core/session_engine.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/fake_engine_host.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"
#include "wirebench/testing/session_steps.hpp"
#include "wirebench/testing/tasks.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>

namespace wb::testing {

bool driver_conformance_linked() { return true; }

namespace {

using namespace std::chrono_literals;
using Engine = SessionEngine<FakeEngineHost>;

// --- Links that can be lost ------------------------------------------------------------------

struct Tripwire {
    Comm* link = nullptr;  // the wrapped end while it lives
    // Not set back to false here: a reopened link gets a Tripwire of its own, which starts
    // unarmed.
    bool armed = false;
    int reads_waiting = 0;
};

// A link end that fails at a chosen moment: once armed, its next read closes the link first, as
// a cable pulled while the driver waits for the device.
class CuttableComm final : public ForwardingComm {
public:
    CuttableComm(CommPtr inner, std::shared_ptr<Tripwire> wire) : ForwardingComm(std::move(inner)), wire_(std::move(wire)) {
        // `this->` is needed because the parameter `inner` hides the accessor of that name and has
        // already been moved from. The pointer is to the wrapped end, so closing through it does
        // not pass through this class.
        wire_->link = &this->inner();
    }
    // The rig shares the Tripwire and can outlive this object; without the reset, a later cut
    // would close a link end that no longer exists.
    ~CuttableComm() override { wire_->link = nullptr; }

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        // The read below still runs on the closed link, so the driver learns of the loss by the
        // link's own result. With the memory pair, bytes already in the pipe are handed over first
        // and the end (0 bytes) comes after them.
        if (wire_->armed) inner().close();
        // Raised before the wait and lowered after it, so a cut that comes in between can tell
        // that a read is under way and must be woken by a close.
        ++wire_->reads_waiting;
        auto got = co_await inner().read(buf);
        --wire_->reads_waiting;
        co_return got;
    }

private:
    std::shared_ptr<Tripwire> wire_;
};

class SimulatorRig final : public DriverRig {
public:
    SimulatorRig(const IoSystem& system, IoConfig device_config, IoConfig session_config)
        : system_(system), device_config_(std::move(device_config)), config_(std::move(session_config)) {}
    ~SimulatorRig() override {
        // A destructor cannot await, so it only asks the serving tasks to end; stop() is the way
        // that also waits for them.
        for (auto& t : serving_) t.cancel();
    }

    Task<SessionResult<IoSessionPtr>> open() override {
        // The server is made at the first open and kept for later ones, so a reconnected session
        // meets the same device with the values it had.
        if (!server_) {
            auto made = system_.create_server(device_config_, request_log_new());
            if (!made) co_return fail(std::move(made.error()));
            server_ = std::move(*made);
        }
        auto [client, device] = memory_comm_pair();
        const Executor ex = co_await boost::asio::this_coro::executor;
        // Each open adds one serving task, in order of opening; old_links_released() relies on the
        // newest being last.
        serving_.push_back(spawn_serve(ex, server_, std::move(device), false));
        wire_ = std::make_shared<Tripwire>();
        CommPtr link = std::make_unique<CuttableComm>(std::move(client), wire_);
        // A copy goes to the session, since the stored configuration is needed again when the rig
        // is reopened.
        IoConfig config = config_;
        co_return co_await system_.open_session(std::move(link), std::move(config));
    }

    Task<SessionResult<void>> set_device_value(const WriteRequest& value) override {
        // Goes straight to the server, not through the session, so a test can tell the device's
        // state from the driver's view of it. Needs an earlier successful open(), as the server
        // does not exist before.
        co_return server_->write_value(value);
    }

    Task<nlohmann::json> device_value(const std::string& name) override {
        co_return value_of(server_->read_values(), name);
    }

    bool has_link() const override { return true; }
    void cut_link_at_next_read() override {
        if (!wire_) return;
        // Arming covers the next read to start, but a read that is already waiting has passed that
        // check, hence the direct close below.
        wire_->armed = true;
        // A read already waiting learns of it now.
        if (wire_->reads_waiting > 0 && wire_->link) wire_->link->close();
    }

    bool old_links_released() const override {
        // The newest link is left out, as it may still be in use: with three handles, 0 and 1 are
        // checked. Writing `i + 1 < size` instead of `i < size - 1` keeps the unsigned size from
        // wrapping when there are no handles.
        for (std::size_t i = 0; i + 1 < serving_.size(); ++i)
            if (!serving_[i].finished()) return false;
        return true;
    }

    Task<void> stop() override {
        for (auto& t : serving_) co_await t.abort_and_join();
        // The tasks have been joined by now; with the list empty, the destructor has nothing left
        // to cancel.
        serving_.clear();
    }

private:
    const IoSystem& system_;
    IoConfig device_config_;
    IoConfig config_;
    DeviceServerPtr server_;
    std::vector<TaskHandle> serving_;
    std::shared_ptr<Tripwire> wire_;
};

// For drivers that bring their own transport. The rig holds no device side, so it sets and reads
// device values through the very session under test, and there is no link to cut.
class OwnTransportRig final : public DriverRig {
public:
    OwnTransportRig(const IoSystem& system, IoConfig config) : system_(system), config_(std::move(config)) {}

    Task<SessionResult<IoSessionPtr>> open() override {
        IoConfig config = config_;
        auto opened = co_await system_.open_own_session(std::move(config));
        // Taken before the session is handed to the caller. A failed open leaves null, and the
        // pointer is good only while the caller keeps the session alive.
        session_ = opened ? opened->get() : nullptr;
        co_return opened;
    }

    Task<SessionResult<void>> set_device_value(const WriteRequest& value) override {
        std::vector<WriteRequest> writes{value};
        co_return co_await session_->write_values(std::move(writes));
    }

    Task<nlohmann::json> device_value(const std::string& name) override {
        co_return value_of(co_await session_->poll(), name);
    }

    bool has_link() const override { return false; }
    void cut_link_at_next_read() override {}
    bool old_links_released() const override { return true; }
    Task<void> stop() override { co_return; }

private:
    const IoSystem& system_;
    IoConfig config_;
    IoSession* session_ = nullptr;  // owned by the test
};

// --- The cases ---------------------------------------------------------------------------------

Engine engine_for(const IoSession& session) {
    return Engine(engine_event_timing(session), {}, 100ms, std::chrono::steady_clock::now());
}

// Runs engine cycles until `done` holds: the failure's text, or none. Event-driven sessions
// open their write gate only after a quiet time, so this waits for the condition, not for a number
// of cycles.
Task<std::optional<std::string>> cycle_until(Engine& engine, FakeEngineHost& host, IoSession& session,
                                             std::function<Task<bool>()> done) {
    // The deadline is looked at between cycles only; a cycle that is already running is not cut
    // short by it.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        auto r = co_await engine.run_cycle(host, session);
        if (!r) co_return "cycle failed: " + r.error();
        // Asked only after a cycle that succeeded, so a failing cycle ends the wait with its own
        // error and not with the timeout text.
        const bool ok = co_await done();
        if (ok) co_return std::nullopt;
        co_await sleep_for(1ms);
    }
    co_return std::string("the condition did not come about within 10 s");
}

std::function<Task<bool>()> host_sees(const FakeEngineHost& host, const WriteRequest& want) {
    // The host is held by reference and must outlive the returned function, while the request is
    // copied and may be a temporary.
    return [&host, want]() -> Task<bool> { co_return published(host, want.name) == want.value; };
}

// Gives the first outcome with this name in the order of the reports, or null if no report has
// one. The pointer leads into the host's records, so use it before running further cycles, which
// may add to them.
const WriteOutcome* outcome_of(const FakeEngineHost& host, const std::string& name) {
    for (const auto& report : host.reported_writes)
        for (const auto& o : report.outcomes)
            if (o.name == name) return &o;
    return nullptr;
}

// Runs `body` against the rig and always stops the rig afterwards (a failed assertion leaves
// the body early).
void with_rig(DriverRig& rig, std::function<Task<void>(DriverRig&)> body) {
    run_task([&]() -> Task<void> {
        co_await body(rig);
        co_await rig.stop();
    });
}

void with_rig(const DriverCase& c, std::function<Task<void>(DriverRig&)> body) {
    auto rig = c.rig();
    with_rig(*rig, std::move(body));
}

Task<IoSessionPtr> open_session(DriverRig& rig) {
    auto opened = co_await rig.open();
    if (!opened) {
        // ADD_FAILURE records the failure without a `return`, which a coroutine could not contain.
        // The caller gets null and has to leave its own body, as the tests do with CO_ASSERT_TRUE.
        ADD_FAILURE() << "open: " << to_string(opened.error());
        co_return nullptr;
    }
    co_return std::move(*opened);
}

}  // namespace

std::unique_ptr<DriverRig> simulator_rig(const IoSystem& system, IoConfig config) {
    // Device and session share one configuration here; the copy has to be made before the original
    // is moved away. The rig keeps only a reference to `system`, which must therefore outlive it.
    IoConfig session_config = config;
    return std::make_unique<SimulatorRig>(system, std::move(config), std::move(session_config));
}

std::unique_ptr<DriverRig> simulator_rig(const IoSystem& system, IoConfig device_config, IoConfig session_config) {
    return std::make_unique<SimulatorRig>(system, std::move(device_config), std::move(session_config));
}

std::unique_ptr<DriverRig> own_transport_rig(const IoSystem& system, IoConfig config) {
    return std::make_unique<OwnTransportRig>(system, std::move(config));
}

// GoogleTest otherwise reports a failure in a program that links this suite but never instantiates
// it with drivers.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DriverConformanceTest);

TEST_P(DriverConformanceTest, PollBringsTheDeviceValueToTheHost) {
    const DriverCase c = GetParam().make();
    with_rig(c, [&c](DriverRig& rig) -> Task<void> {
        auto session = co_await open_session(rig);
        CO_ASSERT_TRUE(session != nullptr);
        Engine engine = engine_for(*session);
        FakeEngineHost host;
        // The value changes while the session runs (a device that reports changes tells only
        // the clients it already has).
        auto first = co_await engine.run_cycle(host, *session);
        CO_ASSERT_TRUE(first.has_value()) << first.error();
        auto set = co_await rig.set_device_value(c.input);
        CO_ASSERT_TRUE(set.has_value()) << to_string(set.error());
        auto failed = co_await cycle_until(engine, host, *session, host_sees(host, c.input));
        EXPECT_FALSE(failed) << *failed << "; last seen: " << published(host, c.input.name);
    });
}

TEST_P(DriverConformanceTest, WriteReachesTheDevice) {
    const DriverCase c = GetParam().make();
    if (!c.output) GTEST_SKIP() << "the driver writes nothing";
    with_rig(c, [&c](DriverRig& rig) -> Task<void> {
        auto session = co_await open_session(rig);
        CO_ASSERT_TRUE(session != nullptr);
        Engine engine = engine_for(*session);
        FakeEngineHost host;
        // The host hands this list out once and empties it, so a write that takes effect later
        // does so without being queued again by the test.
        host.pending_writes = {*c.output};
        // Asks the rig for the device's value instead of trusting the engine's record; that record
        // is checked separately at the end.
        std::function<Task<bool>()> written = [&rig, &c]() -> Task<bool> {
            const nlohmann::json now = co_await rig.device_value(c.output->name);
            co_return now == c.output->value;
        };
        auto failed = co_await cycle_until(engine, host, *session, std::move(written));
        EXPECT_FALSE(failed) << *failed;
        if (const WriteOutcome* outcome = outcome_of(host, c.output->name))
            ADD_FAILURE() << "the write was reported failed: " << outcome->error;
        EXPECT_EQ(engine.core().last_written().count(c.output->name), 1u);
    });
}

TEST_P(DriverConformanceTest, ReadOnlyWriteIsRefusedAndTheSessionGoesOn) {
    const DriverCase c = GetParam().make();
    if (!c.refused) GTEST_SKIP() << "the driver refuses no variable";
    with_rig(c, [&c](DriverRig& rig) -> Task<void> {
        auto session = co_await open_session(rig);
        CO_ASSERT_TRUE(session != nullptr);
        // Taken before the write is queued, to show afterwards that the refusal left the value
        // alone.
        const nlohmann::json before = co_await rig.device_value(c.refused->name);
        Engine engine = engine_for(*session);
        FakeEngineHost host;
        host.pending_writes = {*c.refused};
        // One write is queued, so the first report to arrive ends the wait; the lookup below then
        // makes sure that it names the refused variable.
        std::function<Task<bool>()> reported = [&host]() -> Task<bool> { co_return !host.reported_writes.empty(); };
        auto failed = co_await cycle_until(engine, host, *session, std::move(reported));
        CO_ASSERT_FALSE(failed) << *failed;
        const WriteOutcome* outcome = outcome_of(host, c.refused->name);
        CO_ASSERT_TRUE(outcome != nullptr);
        EXPECT_NE(outcome->error.find(c.refusal), std::string::npos) << outcome->error;
        // A write that can never succeed is not tried again.
        EXPECT_FALSE(outcome->retrying);
        EXPECT_TRUE(engine.core().is_given_up(c.refused->name)) << outcome->error;
        EXPECT_TRUE(session->is_connected());
        const nlohmann::json after_refusal = co_await rig.device_value(c.refused->name);
        EXPECT_EQ(after_refusal, before);
        // The refusal costs the session nothing: the device's values keep coming.
        auto set = co_await rig.set_device_value(c.input);
        CO_ASSERT_TRUE(set.has_value()) << to_string(set.error());
        auto after = co_await cycle_until(engine, host, *session, host_sees(host, c.input));
        EXPECT_FALSE(after) << *after;
    });
}

// One session's link is lost while its poll waits: the cycle ends (no hang) with the text that
// ends the connection, and the session says it is no longer connected.
Task<void> lose_link_mid_poll(DriverRig& rig, IoSession& session, bool& lost) {
    Engine engine = engine_for(session);
    FakeEngineHost host;
    auto first = co_await engine.run_cycle(host, session);
    CO_ASSERT_TRUE(first.has_value()) << first.error();
    rig.cut_link_at_next_read();
    auto cycle = co_await engine.run_cycle(host, session);
    CO_ASSERT_FALSE(cycle.has_value());
    EXPECT_TRUE(cycle.error().starts_with("connection lost")) << cycle.error();
    EXPECT_FALSE(session.is_connected());
    // Reached only when the fatal checks above have passed. Those leave just this coroutine, so
    // the caller needs the flag to know whether to go on.
    lost = true;
}

TEST_P(DriverConformanceTest, LinkLossMidPollEndsTheCycle) {
    const DriverCase c = GetParam().make();
    // The rig is made out here because GTEST_SKIP returns from the function, which must happen
    // before the coroutine body starts.
    auto rig = c.rig();
    if (!rig->has_link()) GTEST_SKIP() << "the driver has no link to lose";
    with_rig(*rig, [](DriverRig& rig) -> Task<void> {
        auto session = co_await open_session(rig);
        CO_ASSERT_TRUE(session != nullptr);
        bool lost = false;
        co_await lose_link_mid_poll(rig, *session, lost);
        EXPECT_TRUE(lost);
    });
}

TEST_P(DriverConformanceTest, ReconnectCarriesOnWithTheSameDevice) {
    const DriverCase c = GetParam().make();
    auto rig = c.rig();
    if (!rig->has_link()) GTEST_SKIP() << "the driver has no link to lose";
    with_rig(*rig, [&c](DriverRig& rig) -> Task<void> {
        auto session = co_await open_session(rig);
        CO_ASSERT_TRUE(session != nullptr);
        bool lost = false;
        co_await lose_link_mid_poll(rig, *session, lost);
        CO_ASSERT_TRUE(lost);
        session.reset();

        // The device lets go of the dead links instead of holding them.
        std::function<bool()> released = [&rig] { return rig.old_links_released(); };
        const bool let_go = co_await eventually(std::move(released));
        EXPECT_TRUE(let_go);

        // With the simulator rig this builds a new memory link and an unarmed Tripwire, but keeps
        // the server from the first open.
        auto again = co_await open_session(rig);
        CO_ASSERT_TRUE(again != nullptr);
        Engine engine = engine_for(*again);
        FakeEngineHost host;
        auto first = co_await engine.run_cycle(host, *again);
        CO_ASSERT_TRUE(first.has_value()) << first.error();
        auto set = co_await rig.set_device_value(c.input);
        CO_ASSERT_TRUE(set.has_value()) << to_string(set.error());
        auto failed = co_await cycle_until(engine, host, *again, host_sees(host, c.input));
        EXPECT_FALSE(failed) << *failed;
        // A driver without a writable variable has shown all it can once its values arrive again.
        if (!c.output) co_return;
        host.pending_writes = {*c.output};
        std::function<Task<bool>()> written = [&rig, &c]() -> Task<bool> {
            const nlohmann::json now = co_await rig.device_value(c.output->name);
            co_return now == c.output->value;
        };
        auto write_failed = co_await cycle_until(engine, host, *again, std::move(written));
        EXPECT_FALSE(write_failed) << *write_failed;
    });
}

}  // namespace wb::testing
