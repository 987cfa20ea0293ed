#pragma once
// The driver conformance suite: every driver against its own simulator, run through the session
// engine as the host runs it. Cases: a value the device sets reaches the host (poll), a value the
// host writes reaches the device (write), a write the driver cannot make is refused without
// harm (read-only refusal), a link lost while a poll waits ends the cycle with "connection lost"
// instead of hanging (link loss mid-poll), and a fresh session to the same simulator carries on
// (reconnect).
//
// A driver joins with one line in its own tests, naming a function that describes it:
//
//     WB_DRIVER_CONFORMANCE(ModbusTcp, modbus_tcp_conformance);
//
// where `DriverCase modbus_tcp_conformance()` picks the variables the cases use, usually with
// simulator_rig() as its rig.

#include "wirebench/core/io.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace wb::testing {

// A driver and the device it talks to, as the suite drives them. One rig serves one test.
class DriverRig {
public:
    virtual ~DriverRig() = default;
    // Opens a session to the device over a fresh link; called again after a link loss, the same
    // device (and what it holds) answers.
    virtual Task<SessionResult<IoSessionPtr>> open() = 0;
    // The device's side: sets a value the session will poll, and reads what the session wrote
    // ("<absent>" for a name the device does not have).
    virtual Task<SessionResult<void>> set_device_value(const WriteRequest& value) = 0;
    virtual Task<nlohmann::json> device_value(const std::string& name) = 0;
    // Whether the sessions reach the device over a link that can be lost.
    virtual bool has_link() const = 0;
    // The link of the last session opened fails at its next read (at once when a read waits).
    virtual void cut_link_at_next_read() = 0;
    // True once the device no longer serves any link opened before the last open() (it noticed
    // the loss rather than holding the dead link).
    virtual bool old_links_released() const = 0;
    // Ends whatever the rig started.
    virtual Task<void> stop() = 0;
};

// One driver's entry.
struct DriverCase {
    std::function<std::unique_ptr<DriverRig>()> rig;
    // A variable the device sets and the session polls, with the value the device is given.
    WriteRequest input;
    // A variable the host writes, with the value the device must then have; none for a driver
    // that writes nothing.
    std::optional<WriteRequest> output;
    // A write the driver refuses and a piece of its refusal text; none for a driver that refuses
    // no variable.
    std::optional<WriteRequest> refused;
    std::string refusal;
};

// The usual rig: the driver's descriptor opens the session and creates its simulator from the
// same configuration; each open() joins a fresh in-memory link pair to a new serve task of that
// simulator.
std::unique_ptr<DriverRig> simulator_rig(const IoSystem& system, IoConfig config);
// The same where the session is opened with a configuration of its own (a driver whose session
// learns its variables from the device).
std::unique_ptr<DriverRig> simulator_rig(const IoSystem& system, IoConfig device_config, IoConfig session_config);

// A driver that manages its own transport and is its own device (Virtual): the device's values are
// the session's own, set and read through the session. It has no link to lose.
std::unique_ptr<DriverRig> own_transport_rig(const IoSystem& system, IoConfig config);

// The suite's parameter: a driver's name and the function that describes it.
struct DriverEntry {
    std::string name;
    std::function<DriverCase()> make;
};
inline void PrintTo(const DriverEntry& entry, std::ostream* os) { *os << entry.name; }

class DriverConformanceTest : public ::testing::TestWithParam<DriverEntry> {};

// Defined beside the suite's tests, so that naming it links them into the test program.
bool driver_conformance_linked();

}  // namespace wb::testing

// The suite's name must be a plain identifier where it is instantiated, hence the using.
#define WB_DRIVER_CONFORMANCE(driver, make_case)                                                           \
    using ::wb::testing::DriverConformanceTest;                                                            \
    [[maybe_unused]] static const bool wb_driver_conformance_##driver = ::wb::testing::driver_conformance_linked(); \
    INSTANTIATE_TEST_SUITE_P(driver, DriverConformanceTest,                                                \
                             ::testing::Values(::wb::testing::DriverEntry{#driver, make_case}),           \
                             [](const auto& info) { return info.param.name; })
