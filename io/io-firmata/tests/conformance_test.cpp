// The Firmata driver in the driver conformance suite, against its own board simulator.

#include "vars.hpp"

#include "wirebench/io/firmata/system.hpp"
#include "wirebench/testing/driver_conformance.hpp"

namespace wb::io::firmata {
namespace {

testing::DriverCase firmata_case() {
    IoConfig config;
    config.variables = {test::pin_var("din10", "DigitalInput", "10"), test::pin_var("led13", "DigitalOutput", "13")};
    config.comm_type = CommType::Serial;
    testing::DriverCase c;
    c.rig = [config] { return testing::simulator_rig(firmata_system(), config); };
    c.input = {"din10", true};
    c.output = WriteRequest{"led13", true};
    c.refused = WriteRequest{"din10", true};
    c.refusal = "which the board only reads";
    return c;
}

WB_DRIVER_CONFORMANCE(Firmata, firmata_case);

}  // namespace
}  // namespace wb::io::firmata
