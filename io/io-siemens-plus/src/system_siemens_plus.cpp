/*
 * Describes this kind of connection to the rest of the program: its default settings, the fields
 * offered for editing, the reply timeout and how a session is opened. siemens_plus_system hands
 * out one shared instance. Opening a session is passed on to s7plus_connect.
 */
#include "wirebench/io/siemens_plus/system.hpp"

#include "wirebench/io/siemens_plus/session.hpp"

#include "wirebench/core/settings.hpp"

namespace wb::io::siemens_plus {

IoSettings SiemensPlusSystem::default_settings() const {
    IoSettings s(std::string(io_type()), kind(), std::string(settings_view_id()));
    s.set_setting("commType", "TcpClient");
    s.set_setting("commNetHostname", "");
    s.set_setting("commNetPort", kS7PlusPort);
    return s;
}

std::vector<FieldDescriptor> SiemensPlusSystem::variable_fields() const {
    return {
        FieldDescriptor("SimPlusAccessString", "Access string", FieldString{}),
        FieldDescriptor("SimPlusName", "Symbol name", FieldString{}),
    };
}

// The session sends no credentials, so no password field is offered.
std::vector<FieldDescriptor> SiemensPlusSystem::settings_fields() const { return {timeout_field()}; }

std::optional<Duration> SiemensPlusSystem::reply_timeout(const IoConfig& config) const {
    return reply_timeout_setting(config.settings, 1000);
}

Task<SessionResult<IoSessionPtr>> SiemensPlusSystem::open_session(CommPtr link, IoConfig config) const {
    // Both arguments are taken by value and moved on, so the coroutine holds no reference to a
    // caller's object that could be gone when it resumes.
    co_return co_await s7plus_connect(std::move(link), std::move(config));
}

const SiemensPlusSystem& siemens_plus_system() {
    // Built on the first call, which C++ makes thread-safe, and kept until static objects are
    // destroyed.
    static const SiemensPlusSystem system;
    return system;
}

std::vector<IoSystem::NewVariableType> SiemensPlusSystem::new_variable_types() const { return {new_variable_type("Int16 BigEndian")}; }

}  // namespace wb::io::siemens_plus
