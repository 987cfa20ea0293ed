// Starting and stopping the one connection of the host.

#include "session/run_session.hpp"
#include "wirebench/comm/ether_driver.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/host/connection_checks.hpp"
#include "wirebench/host/host.hpp"

#include <fmt/format.h>

namespace wb::host {

namespace {

std::string not_available(CommType type) {
    return fmt::format("transport {} is not available yet on this host", comm_type_name(type));
}

// None when this host can run the connection's transport, else the refusal text.
std::optional<std::string> transport_refusal(const PollConfig& config, const Registry& registry) {
    switch (config.comm_type) {
    case CommType::TcpClient:
    case CommType::TcpServer:
    case CommType::Udp:
    case CommType::Serial:
    case CommType::WebSocket:
    case CommType::WsServer: return std::nullopt;
    case CommType::None: {
        // Drivers that open their own transport need none; an unknown driver name is left to
        // the session, which reports it as such.
        const IoSystem* io = find_io_system(registry.io_systems, config.io_name);
        if (!io || io->manages_own_transport()) return std::nullopt;
        return not_available(config.comm_type);
    }
    case CommType::RawEther:
        if (comm::driver_available()) return std::nullopt;
        return not_available(config.comm_type);
    default: return not_available(config.comm_type);
    }
}

}  // namespace

Task<std::expected<ConnectionStatus, std::string>> Host::connect(PollConfig config) {
    const bool server = config.comm_type == CommType::TcpServer || config.comm_type == CommType::WsServer;
    const bool serial_server = !server && is_server_mode(config.comm_type, config.connection);
    if (auto refusal = transport_refusal(config, registry())) co_return std::unexpected(std::move(*refusal));
    if (server) {
        // A listener asked for a port it cannot have would otherwise end up on one the system picks.
        if (auto refusal = server_port_problem(config.connection)) co_return std::unexpected(std::move(*refusal));
    }

    auto lifecycle = co_await lifecycle_.lock();
    co_await stop_session_locked();
    co_await set_active_connection(config.id);
    co_await clear_connection_state("the connection was stopped");
    co_await clear_stats();
    co_await set_variables(config.variables);
    // Published before the task exists, so that a task failing at once is never overwritten; and
    // read back before it, so that the answer is this status however fast the task runs.
    co_await set_connection_status(LinkState::Connecting, "Connecting…");
    ConnectionStatus started = co_await connection_status();

    auto cancel = std::make_shared<Notify>();
    std::function<Task<void>()> body = [config = std::move(config), self = shared_from_this(), cancel, server,
                                        serial_server]() -> Task<void> {
        co_await run_session(config, self, cancel, server, serial_server);
    };
    {
        // Spawned under the slot's lock with no wait in between, so that a caller cancelled at
        // this point can never leave a running task that nothing could stop.
        auto g = co_await session_.mutex.lock();
        SessionHandle handle;
        handle.cancel = cancel;
        handle.task = TaskHandle::spawn(executor_, std::move(body));
        session_.value = std::move(handle);
    }
    co_return started;
}

Task<void> Host::stop_session() {
    auto lifecycle = co_await lifecycle_.lock();
    co_await stop_session_locked();
}

Task<void> Host::stop_session_locked() {
    std::optional<SessionHandle> handle;
    {
        auto g = co_await session_.mutex.lock();
        handle = std::exchange(session_.value, std::nullopt);
    }
    if (!handle) co_return;
    handle->cancel->notify_one();
    co_await handle->task.join();
}

Task<std::expected<ConnectionStatus, std::string>> Host::connect_stored_connection(std::string id) {
    if (!connection_store) co_return std::unexpected(to_string(ConnectionStoreError::not_found(id)));
    auto record = connection_store->get(id);
    if (!record) co_return std::unexpected(to_string(record.error()));
    PollConfig config;
    config.id = id;
    config.io_name = std::move(record->io_name);
    config.comm_type = record->comm_type;
    config.connection = std::move(record->connection);
    config.poll_period_ms = record->poll_period_ms;
    config.settings = std::move(record->settings);
    config.variables = std::move(record->variables);
    config.signal_gen = std::move(record->signal_gen);
    config.st_model = std::move(record->st_model);
    auto status = co_await connect(std::move(config));
    if (!status) co_return status;
    // A delete that removed the record after it was read above found no session of it to stop.
    if (auto still = connection_store->get(id); !still) {
        co_await disconnect_connection(id);
        co_return std::unexpected(to_string(still.error()));
    }
    co_await announce_active_connection();
    co_return status;
}

Task<bool> Host::disconnect_connection(std::string id) {
    auto lifecycle = co_await lifecycle_.lock();
    const std::optional<std::string> active = co_await active_connection();
    if (active != id) co_return false;
    co_await stop_session_locked();
    co_await set_active_connection(std::nullopt);
    co_await clear_latest_values();
    std::vector<VariableDef> none;
    co_await set_variables(std::move(none));
    co_await set_connection_status(LinkState::Disconnected, "Disconnected");
    co_await announce_active_connection();
    co_return true;
}

}  // namespace wb::host
