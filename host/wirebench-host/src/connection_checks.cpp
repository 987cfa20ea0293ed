#include "wirebench/host/connection_checks.hpp"

#include "wirebench/core/comm.hpp"
#include "wirebench/core/decoder.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

namespace wb::host {

std::optional<std::string> server_port_problem(const nlohmann::json& connection) {
    const auto port = setting_int(connection, "port");
    if (!port) return to_string(CommError::invalid_setting("'port' is required"));
    if (*port < 0 || *port > 65535) {
        return to_string(CommError::invalid_setting(fmt::format("'port' out of range: {}", *port)));
    }
    return std::nullopt;
}

namespace {

std::optional<std::string> transport_problem(const Registry& registry, const Connection& record) {
    const CommFactory* factory = find_comm_factory(registry.comm_factories, record.comm_type);
    if (!factory) return std::nullopt;
    // A transport that starts new connections with a port number (TCP, UDP, SSH, the servers)
    // cannot start without one. A serial line's device or an endpoint may still be chosen later.
    if (!setting_int(factory->default_settings(record.io_name), "port")) return std::nullopt;
    return server_port_problem(record.connection);
}

std::optional<std::string> variable_problem(const Registry& registry, const Connection& record) {
    const IoSystem* io = find_io_system(registry.io_systems, record.io_name);
    if (!io || !io->supports_memory()) return std::nullopt;
    for (const VariableDef& v : record.variables) {
        if (!find_decoder_default(v.type_name)) return fmt::format("variable {}: unknown type '{}'", v.name, v.type_name);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> connection_record_problem(const Registry& registry, const Connection& record) {
    if (auto why = transport_problem(registry, record)) return why;
    return variable_problem(registry, record);
}

}  // namespace wb::host
