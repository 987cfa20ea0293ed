/*
 * Registers the line protocol as an IO system: it names the links it can run over, opens client
 * sessions and creates the simulator. Both factory methods convert the concrete result to the
 * interface pointer that callers work with.
 */
#include "wirebench/io/ioserial/system.hpp"

#include "ioserial_session.hpp"
#include "sim/ioserial_server.hpp"

namespace wb::io::ioserial {

std::vector<CommType> IoSerialSystem::supported_comm_types() const {
    return {CommType::TcpClient, CommType::TcpServer, CommType::Serial,    CommType::WebSerial,
            CommType::WebSocket, CommType::WsServer,  CommType::Bluetooth, CommType::NamedPipe};
}

IoSettings IoSerialSystem::default_settings() const {
    return IoSettings("IoSerial", IoKind::Field, "io.ioserial.settings");
}

// The configuration is left unnamed because the session learns its variables from the device. A
// failed open passes its error on unchanged.
Task<SessionResult<IoSessionPtr>> IoSerialSystem::open_session(CommPtr link, IoConfig) const {
    auto opened = co_await IoSerialSession::open(std::move(link));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    IoSessionPtr session = std::move(*opened);
    co_return session;
}

SessionResult<DeviceServerPtr> IoSerialSystem::create_server(const IoConfig& config, RequestLogPtr log) const {
    DeviceServerPtr server = ioserial_create_server(config, std::move(log));
    return server;
}

const IoSerialSystem& ioserial_system() {
    // Built on the first call and shared from then on; the language makes this initialisation safe
    // between threads.
    static const IoSerialSystem instance;
    return instance;
}

std::vector<IoSystem::NewVariableType> IoSerialSystem::new_variable_types() const { return {new_variable_type("Int32 LittleEndian")}; }

}  // namespace wb::io::ioserial
