/*
 * Ties Modbus to the core's span poller: it sets the poller up, turns its spans into requests and
 * sorts failed writes for the retry logic. modbus_poller_new builds the poller from a driver and
 * the variables; modbus_plan_requests then reads its spans, so request i belongs to span i. The
 * driver's methods pass their work on, turning the area into the plain number that the core's
 * helpers take.
 */
#include "modbus_poller.hpp"

#include "wirebench/core/varcontroller/drivers.hpp"

namespace wb::io::modbus {

poller::SpanRange ModbusDriver::finish_span(const Key& key, poller::SpanRange range) const {
    return poller::align_span_even(static_cast<std::uint8_t>(key.area), range);
}

std::string ModbusDriver::key_text(const Key& key) const {
    return poller::modbus_key_text(key.slave, static_cast<std::uint8_t>(key.area));
}

WriteFailure ModbusDriver::classify_write_error(std::vector<std::string> names, const Error& e) const {
    return modbus_write_outcome(std::move(names), e);
}

WriteFailure modbus_write_outcome(std::vector<std::string> names, const ModbusError& e) {
    using K = ModbusError::Kind;
    WriteErrorClass cls = WriteErrorClass::LinkFault;
    switch (e.kind) {
    case K::Comm:
    case K::Closed:
    case K::Protocol: cls = WriteErrorClass::LinkFault; break;
    // Exception 6 gives Retry and exception 2 gives GiveUp; both keep their code in the result,
    // which the other kinds do not set.
    case K::Exception: cls = e.code == 5 || e.code == 6 ? WriteErrorClass::Retry : WriteErrorClass::GiveUp; break;
    case K::Lost:
    case K::Timeout:
    case K::Garbled: cls = WriteErrorClass::Retry; break;
    case K::Other: cls = WriteErrorClass::GiveUp; break;
    }
    WriteFailure f(std::move(names), cls, to_string(e));
    if (e.kind == K::Exception) f.code = e.code;
    return f;
}

ModbusPoller modbus_poller_new(const std::vector<ModbusVarAddr>& addresses, bool optimize_gaps, bool ignore_slave_id,
                               std::vector<ValueUpdate> rejected) {
    ModbusDriver driver;
    driver.optimize_gaps = optimize_gaps;
    driver.ignore_slave_id = ignore_slave_id;
    std::vector<ModbusVariable> vars;
    vars.reserve(addresses.size());
    // The same ignore_slave_id goes to the variables and the driver, so both get one setting for
    // slave ids.
    for (const auto& a : addresses) vars.push_back(modbus_poll_variable(a, ignore_slave_id));
    return ModbusPoller(driver, vars, std::move(rejected));
}

std::vector<ModbusRequest> modbus_plan_requests(const ModbusPoller& poller) {
    std::vector<ModbusRequest> out;
    out.reserve(poller.spans().size());
    for (const auto& span : poller.spans()) out.push_back(modbus_span_request(poller.key_of(span), span.start, span.length));
    return out;
}

}  // namespace wb::io::modbus
