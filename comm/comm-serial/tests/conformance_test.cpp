// The serial link against the Comm contract: both ends of a pseudo-terminal pair, each opened
// through the serial connector.

#include "wirebench/comm/serial.hpp"
#include "wirebench/testing/comm_conformance.hpp"
#include "wirebench/testing/pty_pair.hpp"

namespace wb::comm {
namespace {

using testing::CommConformance;
using testing::CommPair;

Task<CommPtr> open_serial(const std::string& port) {
    auto s = serial_factory().default_settings("Modbus");
    s["port"] = port;
    s["baudRate"] = 115200;
    auto connector = serial_factory().create_connector(s, CommLog::make());
    if (!connector) throw std::runtime_error(to_string(connector.error()));
    auto link = co_await (*connector)->connect();
    if (!link) throw std::runtime_error(to_string(link.error()));
    co_return std::move(*link);
}

testing::ConformanceLink serial_link() {
    testing::ConformanceLink link;
    link.name = "serial";
    // A terminal line has no notion of the far end: a device switched off is just silence.
    link.sees_peer_close = false;
    link.unavailable = []() -> std::optional<std::string> {
        if (!testing::have_program("socat")) return "socat is not installed (scripts/deps installs it)";
        return std::nullopt;
    };
    link.make = []() -> Task<CommPair> {
        auto pty = std::make_shared<testing::PtyPair>();
        if (!pty->ready()) throw std::runtime_error("socat made no pseudo-terminal pair");
        CommPair p;
        p.keep = pty;
        p.a = co_await open_serial(pty->a());
        p.b = co_await open_serial(pty->b());
        co_return p;
    };
    return link;
}

INSTANTIATE_TEST_SUITE_P(Serial, CommConformance, testing::conformance(serial_link()));

}  // namespace
}  // namespace wb::comm
