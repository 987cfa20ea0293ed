// The ORB driver's descriptor.

#include "wirebench/io/orb/system.hpp"

#include "wirebench/io/orb/orb_session.hpp"

namespace wb::io::orb {

IoSettings OrbSystem::default_settings() const {
    return IoSettings(std::string(io_type()), kind(), std::string(settings_view_id()));
}

std::vector<FieldDescriptor> OrbSystem::variable_fields() const {
    return {FieldDescriptor("OrbEntityId", "Entity id (GUID)", FieldString{}),
            FieldDescriptor("OrbKey", "Parameter key", FieldString{}), FieldDescriptor("OrbPoint", "Point", FieldString{})};
}

std::vector<FieldDescriptor> OrbSystem::settings_fields() const { return {timeout_field()}; }

Task<SessionResult<IoSessionPtr>> OrbSystem::open_own_session(IoConfig config) const {
    auto session = co_await OrbSession::open(std::move(config));
    if (!session) co_return std::unexpected(std::move(session.error()));
    IoSessionPtr out = std::move(*session);
    co_return out;
}

const OrbSystem& orb_system() {
    static const OrbSystem system;
    return system;
}

std::vector<IoSystem::NewVariableType> OrbSystem::new_variable_types() const { return {new_variable_type("UInt16 LittleEndian")}; }

}  // namespace wb::io::orb
