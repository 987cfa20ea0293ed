/*
 * Describes the Barcode driver to the host and builds its two ends: a session that reads codes
 * from a link and a simulator that sends them. Both get their targets from barcode_build_targets,
 * so a match code means the same on either side.
 */
#include "wirebench/io/barcode/system.hpp"

#include "barcode_session.hpp"
#include "sim/barcode_server.hpp"

namespace wb::io::barcode {

std::vector<CommType> BarcodeSystem::supported_comm_types() const {
    return {CommType::Serial, CommType::WebSerial, CommType::TcpClient, CommType::WebSocket};
}

IoSettings BarcodeSystem::default_settings() const {
    return IoSettings("Barcode", IoKind::Field, "io.barcode.settings");
}

std::vector<FieldDescriptor> BarcodeSystem::variable_fields() const {
    // The key must stay the one barcode_build_targets looks up, or a match code entered here has
    // no effect.
    return {FieldDescriptor("BarcodeMatch", "Match code", FieldString{})};
}

Task<SessionResult<IoSessionPtr>> BarcodeSystem::open_session(CommPtr link, IoConfig config) const {
    IoSessionPtr session = std::make_unique<BarcodeSession>(std::move(link), barcode_build_targets(config.variables));
    co_return session;
}

SessionResult<DeviceServerPtr> BarcodeSystem::create_server(const IoConfig& config, RequestLogPtr log) const {
    DeviceServerPtr server = barcode_create_server(config, std::move(log));
    return server;
}

const BarcodeSystem& barcode_system() {
    static const BarcodeSystem instance;
    return instance;
}

std::vector<IoSystem::NewVariableType> BarcodeSystem::new_variable_types() const { return {new_variable_type("Bool")}; }

}  // namespace wb::io::barcode
