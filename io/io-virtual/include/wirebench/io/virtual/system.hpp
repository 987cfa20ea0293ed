#pragma once
// The Virtual driver: a device without a device. Its variables live only in the session's
// memory: opening gives each one its initial value, a poll answers the current values, and a
// write stores the written value as it is. It needs no transport and never fails.
//
// Initial value of a variable: the text of its "InitialValue" parameter, trimmed, read as JSON
// (42, true, "quoted") or, when that is not JSON, kept as the text itself; without one (or when
// blank) the zero value of its data type (0, false, 0.0, ""), null for an unknown type or a type
// whose zero value is bytes.

#include "wirebench/core/io.hpp"

namespace wb::io::virtual_io {

class VirtualIoSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Virtual; }
    std::string_view io_type() const override { return "Virtual"; }
    std::string_view settings_view_id() const override { return "io.virtual.settings"; }
    CommType default_comm_type() const override { return CommType::None; }
    std::vector<CommType> supported_comm_types() const override { return {CommType::None}; }
    // No variables and an empty settings object.
    IoSettings default_settings() const override;
    // One text column: "InitialValue", label "Initial value".
    std::vector<FieldDescriptor> variable_fields() const override;
    // New variables: "Double LittleEndian": a cell that holds any number.
    std::vector<NewVariableType> new_variable_types() const override;
    std::vector<FieldDescriptor> settings_fields() const override { return {}; }
    bool manages_own_transport() const override { return true; }
    // A polled session over the configuration's variables; never fails.
    Task<SessionResult<IoSessionPtr>> open_own_session(IoConfig config) const override;
};

const VirtualIoSystem& virtual_io_system();

// The value a variable starts with (see above).
nlohmann::json virtual_initial_value(const VariableDef& variable);

}  // namespace wb::io::virtual_io
