// The Barcode driver in the driver conformance suite, against its own scanner simulator. A
// scanner is only read: every write is refused.

#include "vars.hpp"

#include "wirebench/io/barcode/system.hpp"
#include "wirebench/testing/driver_conformance.hpp"

namespace wb::io::barcode {
namespace {

testing::DriverCase barcode_case() {
    IoConfig config;
    config.variables = {test::var("code")};
    config.comm_type = CommType::TcpClient;
    testing::DriverCase c;
    c.rig = [config] { return testing::simulator_rig(barcode_system(), config); };
    c.input = {"code", "4006381333931"};
    c.refused = WriteRequest{"code", "x"};
    c.refusal = "a barcode scanner cannot be written to";
    return c;
}

WB_DRIVER_CONFORMANCE(Barcode, barcode_case);

}  // namespace
}  // namespace wb::io::barcode
