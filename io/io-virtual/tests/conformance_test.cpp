// The Virtual driver in the driver conformance suite. It is its own device and has no link, so
// only the poll and write cases apply to it.

#include "wirebench/io/virtual/system.hpp"
#include "wirebench/testing/driver_conformance.hpp"

namespace wb::io::virtual_io {
namespace {

VariableDef variable(std::string name, std::string type) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    return v;
}

testing::DriverCase virtual_case() {
    IoConfig config;
    config.variables = {variable("level", "Int32"), variable("setpoint", "Int32")};
    testing::DriverCase c;
    c.rig = [config] { return testing::own_transport_rig(virtual_io_system(), config); };
    c.input = {"level", 42};
    c.output = WriteRequest{"setpoint", 7};
    return c;
}

WB_DRIVER_CONFORMANCE(Virtual, virtual_case);

}  // namespace
}  // namespace wb::io::virtual_io
