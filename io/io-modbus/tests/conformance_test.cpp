// The Modbus driver in the driver conformance suite, in each stream framing, against its own
// simulator.

#include "support.hpp"

#include "wirebench/io/modbus/system.hpp"
#include "wirebench/testing/driver_conformance.hpp"

namespace wb::io::modbus {
namespace {

using test::var;
using test::write_request;
using testing::DriverCase;

// Builds one case for the shared driver conformance suite from a transport and a serial type. The
// case joins a client configuration, a simulator rig made from it, and the write requests the
// suite tries, one of which must be refused. Wrappers without parameters fix the three variants,
// and the macros at the end register each of them with the suite.
DriverCase modbus_case(CommType transport, std::string serial_type) {
    IoConfig config;
    config.variables = {var("setpoint", "UInt16 LittleEndian", 16, "HoldingRegister", "20", "", "1"),
                        var("sensor", "UInt16 LittleEndian", 16, "InputRegister", "5", "", "1"),
                        var("alarm", "Bool", 1, "Coil", "3", "", "1")};
    config.comm_type = transport;
    if (!serial_type.empty()) config.settings["commSerialType"] = serial_type;
    DriverCase c;
    // The lambda keeps its own copy of the configuration, so it can still build a rig after this
    // function has returned.
    c.rig = [config] { return testing::simulator_rig(modbus_system(), config); };
    c.input = write_request("sensor", 1234);
    c.output = write_request("setpoint", 777);
    // The sensor sits in an input register, which Modbus lets a client read but not write.
    c.refused = write_request("sensor", 5);
    c.refusal = "InputRegister is read-only";
    return c;
}

DriverCase modbus_tcp() { return modbus_case(CommType::TcpClient, ""); }
DriverCase modbus_rtu() { return modbus_case(CommType::Serial, "Rtu"); }
DriverCase modbus_ascii() { return modbus_case(CommType::Serial, "Ascii"); }

WB_DRIVER_CONFORMANCE(ModbusTcp, modbus_tcp);
WB_DRIVER_CONFORMANCE(ModbusRtu, modbus_rtu);
WB_DRIVER_CONFORMANCE(ModbusAscii, modbus_ascii);

}  // namespace
}  // namespace wb::io::modbus
