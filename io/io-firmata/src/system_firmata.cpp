/*
 * Presents Firmata to the host as one IO system: it lists the links, settings fields and variable
 * fields on offer, opens sessions and creates servers. The FirmataSystem methods hold no protocol
 * logic; they forward to free functions, and the link, session config and log are moved on to
 * them. The field keys spelled here, such as "Pin" and "PinMode", are the ones parse_pins looks up
 * in a variable, so the two must stay in step.
 */
#include "wirebench/io/firmata/system.hpp"

#include "wirebench/io/firmata/firmata_codec.hpp"
#include "wirebench/io/firmata/firmata_server.hpp"
#include "wirebench/io/firmata/firmata_session.hpp"

namespace wb::io::firmata {

// The object is built on the first call, once even with several threads, and the reference stays
// valid until program exit.
const FirmataSystem& firmata_system() {
    static const FirmataSystem system;
    return system;
}

IoSettings firmata_default_settings() { return IoSettings("Firmata", IoKind::Field, "io.firmata.settings"); }

std::vector<FieldDescriptor> firmata_settings_fields() {
    std::vector<FieldDescriptor> f;
    // 16383 is the largest value that fits in two 7-bit data bytes, sent as 7F 7F.
    f.emplace_back("samplingInterval", "Sampling interval (ms)", FieldInteger{0, 16383});
    f.emplace_back("useSetDigitalPin", "Use SET_DIGITAL_PIN", FieldBool{});
    return f;
}

std::vector<FieldDescriptor> firmata_variable_fields() {
    std::vector<std::string> options;
    for (PinMode m : kPinModes) options.emplace_back(pin_mode_option(m));
    std::vector<FieldDescriptor> f;
    f.emplace_back("Pin", "Pin", FieldInteger{0, 127});
    f.emplace_back("PinMode", "Mode", FieldDropdown{std::move(options)});
    f.emplace_back("I2cAddress", "I2C addr", FieldInteger{0, 127});
    f.emplace_back("I2cRegister", "I2C reg", FieldInteger{0, 255});
    // The limit is wider than encoders allow: 64 passes here, but pin_range_error later refuses it
    // for an encoder and accepts it for a stepper.
    f.emplace_back("Device", "Device", FieldInteger{0, 127});
    return f;
}

std::vector<CommType> FirmataSystem::supported_comm_types() const {
    return {CommType::Serial, CommType::TcpClient, CommType::WebSerial};
}

IoSettings FirmataSystem::default_settings() const { return firmata_default_settings(); }
std::vector<FieldDescriptor> FirmataSystem::variable_fields() const { return firmata_variable_fields(); }
std::vector<FieldDescriptor> FirmataSystem::settings_fields() const { return firmata_settings_fields(); }

Task<SessionResult<IoSessionPtr>> FirmataSystem::open_session(CommPtr link, IoConfig config) const {
    auto session = co_await firmata_connect(std::move(link), std::move(config));
    // The link has already been given away at this point, so a failed connect leaves the caller
    // with only the error.
    if (!session) co_return fail(std::move(session.error()));
    co_return IoSessionPtr(std::move(*session));
}

SessionResult<DeviceServerPtr> FirmataSystem::create_server(const IoConfig& config, RequestLogPtr log) const {
    return firmata_create_server(config, std::move(log));
}

std::vector<IoSystem::NewVariableType> FirmataSystem::new_variable_types() const {
    std::vector<NewVariableType> out;
    for (PinMode m : kPinModes) out.push_back(new_variable_type(pin_mode_default_type(m), "PinMode", pin_mode_option(m)));
    // A pin without a mode is read as a digital input.
    out.push_back(new_variable_type(pin_mode_default_type(PinMode::DigitalInput)));
    return out;
}

}  // namespace wb::io::firmata
