/*
 * Builds the driver's descriptors and opens its sessions: opening computes the initial value of
 * each configured variable into a new in-memory session and contacts no device.
 */
#include "virtual_session.hpp"
#include "wirebench/io/virtual/system.hpp"

namespace wb::io::virtual_io {

IoSettings VirtualIoSystem::default_settings() const {
    return IoSettings(std::string(io_type()), kind(), std::string(settings_view_id()));
}

std::vector<FieldDescriptor> VirtualIoSystem::variable_fields() const {
    return {FieldDescriptor("InitialValue", "Initial value", FieldString{})};
}

Task<SessionResult<IoSessionPtr>> VirtualIoSystem::open_own_session(IoConfig config) const {
    IoSessionPtr session = std::make_unique<VirtualSession>(config.variables);
    co_return session;
}

const VirtualIoSystem& virtual_io_system() {
    // Built on the first call and shared by later ones, so callers may keep the reference.
    static const VirtualIoSystem system;
    return system;
}

std::vector<IoSystem::NewVariableType> VirtualIoSystem::new_variable_types() const { return {new_variable_type("Double LittleEndian")}; }

}  // namespace wb::io::virtual_io
