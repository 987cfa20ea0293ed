#pragma once
// The Capture driver: a stream of text from any byte transport, cut into messages, parsed into
// grids and picked apart by configured grabbers, becomes the values of the connection's
// variables. It never writes to the device.

#include "wirebench/core/io.hpp"

namespace wb::io::capture {

class CaptureSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Capture; }
    std::string_view io_type() const override { return "Capture"; }
    std::string_view settings_view_id() const override { return "io.capture.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    std::vector<CommType> supported_comm_types() const override { return {}; }
    // Empty variables and settings, with the extra tab "Capture" (view "io.capture.grid").
    IoSettings default_settings() const override;
    // "CaptureKey": the captured value a variable shows (blank: the variable's own name).
    std::vector<FieldDescriptor> variable_fields() const override;
    // New variables: "UTF-8": a captured text as received.
    std::vector<NewVariableType> new_variable_types() const override;
    // format, hasColumnNames, splitRegex, endRegex, stream.
    std::vector<FieldDescriptor> settings_fields() const override;
    // Reads the settings and takes the link. Fails only when a regular expression the settings
    // use does not compile, naming the setting.
    Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const override;
};

const CaptureSystem& capture_system();

}  // namespace wb::io::capture
