// The IoSerial driver in the driver conformance suite, against its own simulator. The session
// learns its variables from the device, so it opens without any.

#include "vars.hpp"

#include "wirebench/io/ioserial/system.hpp"
#include "wirebench/testing/driver_conformance.hpp"

namespace wb::io::ioserial {
namespace {

testing::DriverCase ioserial_case() {
    IoConfig device;
    device.variables = {test::var("run", "Bool", true), test::var("temp", "Double LittleEndian", false)};
    device.comm_type = CommType::TcpServer;
    IoConfig session;
    session.comm_type = CommType::TcpClient;
    testing::DriverCase c;
    c.rig = [device, session] { return testing::simulator_rig(ioserial_system(), device, session); };
    c.input = {"temp", 21.5};
    c.output = WriteRequest{"run", true};
    return c;
}

WB_DRIVER_CONFORMANCE(IoSerial, ioserial_case);

}  // namespace
}  // namespace wb::io::ioserial
