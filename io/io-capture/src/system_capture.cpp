/*
 * Describes a capture connection and opens its sessions. The field descriptors name the settings
 * and the per-variable key, while open_session turns an IoConfig into a CaptureSession: it reads
 * the settings, compiles their patterns, binds the variables and hands everything over together
 * with the link. A pattern that does not compile ends the opening before a session exists.
 */
#include "wirebench/io/capture/system.hpp"

#include "capture_session.hpp"
#include "wirebench/io/capture/settings.hpp"

namespace wb::io::capture {

IoSettings CaptureSystem::default_settings() const {
    SettingsTab tab;
    tab.title = "Capture";
    tab.group_title = "Capture";
    tab.settings_view_id = "io.capture.grid";
    tab.icon = "grid";
    return IoSettings("Capture", IoKind::Capture, "io.capture.settings", {tab});
}

std::vector<FieldDescriptor> CaptureSystem::variable_fields() const {
    return {FieldDescriptor("CaptureKey", "Capture key", FieldString{})};
}

std::vector<FieldDescriptor> CaptureSystem::settings_fields() const {
    FieldDropdown formats;
    // The options are the enum's own JSON names, so the dropdown offers the spellings that the
    // JSON mapping of the format uses.
    for (std::string_view name : json_enum(wb::json::Tag<CaptureFormat>{}).names()) formats.options.emplace_back(name);
    return {
        FieldDescriptor("format", "Format", formats),
        FieldDescriptor("hasColumnNames", "Has column names", FieldBool{}),
        FieldDescriptor("splitRegex", "Split regex", FieldString{}),
        FieldDescriptor("endRegex", "Message end regex", FieldString{}),
        FieldDescriptor("stream", "Streaming source", FieldBool{}),
    };
}

Task<SessionResult<IoSessionPtr>> CaptureSystem::open_session(CommPtr link, IoConfig config) const {
    CaptureSettings settings = read_capture_settings(config.settings);
    // Compiled while settings is still whole, since it is moved into the session below.
    auto patterns = compile_patterns(settings);
    if (!patterns) co_return std::unexpected(std::move(patterns.error()));
    auto bindings = make_bindings(config.variables);
    IoSessionPtr session = std::make_unique<CaptureSession>(std::move(link), std::move(settings),
                                                            std::move(*patterns), std::move(bindings));
    co_return session;
}

const CaptureSystem& capture_system() {
    // Built on the first call, with initialization that is thread-safe by the language; later
    // calls get the same object.
    static const CaptureSystem instance;
    return instance;
}

std::vector<IoSystem::NewVariableType> CaptureSystem::new_variable_types() const { return {new_variable_type("UTF-8")}; }

}  // namespace wb::io::capture
