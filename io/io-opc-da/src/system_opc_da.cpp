/*
 * Describes the OPC DA connection type to the rest of the program: names, default port, settings
 * with their defaults, editable fields, and how a session is opened. Default settings and settings
 * fields are tied together by the text of their keys, so a key renamed in one has to be renamed in
 * the other. The class adds no data members, and one shared const instance serves the callers.
 */
#include "wirebench/io/opc_da/system.hpp"

#include "opc_da_session.hpp"

namespace wb::io::opc_da {

namespace {

class OpcDaSystem final : public IoSystem {
public:
    IoKind kind() const override { return IoKind::Plc; }
    std::string_view io_type() const override { return "OPC DA"; }
    std::string_view settings_view_id() const override { return "io.opcda.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    std::vector<CommType> supported_comm_types() const override { return {CommType::TcpClient}; }
    std::optional<DefaultPorts> default_ports(CommType) const override { return DefaultPorts{kDcomPort}; }

    IoSettings default_settings() const override {
        // These literals repeat what io_type, kind and settings_view_id return and have to stay
        // equal to them.
        IoSettings s("OPC DA", IoKind::Plc, "io.opcda.settings");
        s.set_setting("progId", "WireBench.OpcDaSimServer.DA");
        s.set_setting("clsid", "");
        s.set_setting("domain", "");
        s.set_setting("username", "");
        s.set_setting("password", "");
        // Has to be one of the dropdown choices in settings_fields; the two numbers below likewise
        // lie within the ranges given there.
        s.set_setting("authLevel", "PktIntegrity");
        s.set_setting("updateRateMs", 1000);
        s.set_setting("deadbandPct", 0);
        return s;
    }

    std::vector<FieldDescriptor> variable_fields() const override {
        return {FieldDescriptor("OpcItemId", "OPC item id", FieldString{})};
    }

    // Items come typed by the server; a new one starts as a number of any size.
    std::vector<NewVariableType> new_variable_types() const override { return {new_variable_type("Double LittleEndian")}; }

    std::vector<FieldDescriptor> settings_fields() const override {
        return {
            FieldDescriptor("progId", "ProgID", FieldString{}),
            FieldDescriptor("clsid", "CLSID (optional, overrides ProgID)", FieldString{}),
            FieldDescriptor("domain", "Domain / workgroup", FieldString{}),
            FieldDescriptor("username", "Username", FieldString{}),
            FieldDescriptor("password", "Password", FieldString{}),
            FieldDescriptor("authLevel", "Authentication level", FieldDropdown{{"None", "Connect", "PktIntegrity", "PktPrivacy"}}),
            FieldDescriptor("updateRateMs", "Group update rate (ms)", FieldInteger{0, 600000}),
            FieldDescriptor("deadbandPct", "Deadband (%)", FieldInteger{0, 100}),
            timeout_field(),
        };
    }

    bool manages_own_transport() const override { return true; }

    // The config is taken by value so that it lives in the coroutine frame while the session
    // opens, even if the caller's own object is gone.
    Task<SessionResult<IoSessionPtr>> open_own_session(IoConfig config) const override {
        co_return co_await opcda_open_session(std::move(config));
    }
};

}  // namespace

const IoSystem& opc_da_system() {
    static const OpcDaSystem system;
    return system;
}

}  // namespace wb::io::opc_da
