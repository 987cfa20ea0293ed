/*
 * Turns a value requested for one pin into the bytes to send and the value to show afterwards. The
 * writable modes follow the same steps: convert the value, check the pin's range, narrow the
 * number, build the message. A failure at any step returns a text and no plan. Nothing is stored
 * here: the port mirror is only read, and the new port byte travels back in the plan.
 */
#include "write_plan.hpp"

#include "wirebench/core/json/write.hpp"
#include "wirebench/core/typed_value.hpp"
#include "wirebench/io/firmata/i2c.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wb::io::firmata {

std::string cannot_write_text(const nlohmann::json& value, std::string_view what) {
    return fmt::format("cannot write {} as {}", wb::json::dump(value), what);
}

std::expected<std::int64_t, std::string> integer_or_error(const nlohmann::json& value) {
    auto v = value_as_i64(value);
    if (!v) return std::unexpected(cannot_write_text(value, "a number"));
    return *v;
}

std::expected<WritePlan, std::string> plan_write(const FirmataPin& pin, const nlohmann::json& value,
                                                 const std::array<std::uint8_t, kDigitalPorts>& ports,
                                                 bool use_set_digital_pin) {
    WritePlan plan;
    switch (pin.mode) {
        case PinMode::DigitalOutput: {
            auto on = value_truthy(value);
            if (!on) return std::unexpected(cannot_write_text(value, "a pin state"));
            // This must come before ports is indexed: pin 128 would select port 16, beyond the
            // ports the range check allows.
            if (auto err = pin_range_error(pin)) return std::unexpected(std::move(*err));
            // Pin 13 gives port 1 and bit 5, mask 0x20.
            const auto port = static_cast<std::uint8_t>(pin.pin / 8);
            const auto bit = static_cast<std::uint8_t>(1u << (pin.pin % 8));
            // A port message sets eight pins at once, so the other seven bits come from the
            // mirror. With ports[1] at 0x01, switching pin 13 on gives 0x21, and switching it off
            // again gives 0x01.
            const auto bits = static_cast<std::uint8_t>(*on ? ports[port] | bit : ports[port] & ~bit);
            plan.message = use_set_digital_pin ? digital_pin_write(pin.pin, *on) : digital_port_message(port, bits);
            plan.shown = *on;
            // Filled in for the single-pin message too, so that a later port message can start
            // from the right bits.
            plan.port = PortUpdate{port, bits};
            return plan;
        }
        case PinMode::Pwm:
        case PinMode::Servo: {
            auto v = integer_or_error(value);
            if (!v) return std::unexpected(std::move(v.error()));
            if (auto err = pin_range_error(pin)) return std::unexpected(std::move(*err));
            // Clamping happens in 64 bits, before narrowing: 70000 stops at kMax14Bit, where a
            // bare cast would wrap to 4464. Negative values become 0.
            const auto level = static_cast<std::uint16_t>(std::clamp<std::int64_t>(*v, 0, kMax14Bit));
            // The short form has the channel inside its status byte (channel 3 is E3); higher pins
            // need the sysex form, which gives the pin its own byte.
            plan.message = pin.pin < kAnalogChannels ? analog_write(pin.pin, level) : extended_analog_write(pin.pin, level);
            plan.shown = level;
            return plan;
        }
        case PinMode::I2c: {
            auto v = integer_or_error(value);
            if (!v) return std::unexpected(std::move(v.error()));
            if (auto err = pin_range_error(pin)) return std::unexpected(std::move(*err));
            const auto byte = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*v, 0, 255));
            const std::uint8_t data[] = {pin.i2c_register, byte};
            plan.message = i2c_write_request(pin.i2c_address, data);
            plan.shown = byte;
            return plan;
        }
        case PinMode::Stepper: {
            auto v = integer_or_error(value);
            if (!v) return std::unexpected(std::move(v.error()));
            if (auto err = pin_range_error(pin)) return std::unexpected(std::move(*err));
            // Unlike the other modes, this wraps modulo 2^32 and does not clamp: 4294967295
            // becomes -1 step.
            const auto steps = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
            plan.message = stepper_move(pin.device, steps);
            plan.shown = steps;
            return plan;
        }
        case PinMode::DigitalInput:
        case PinMode::DigitalInputPullup:
        case PinMode::AnalogInput:
        case PinMode::OneWire:
        case PinMode::Encoder:
            break;
    }
    return std::unexpected(
        fmt::format("pin {} is configured as {}, which the board only reads", pin.pin, pin_mode_name(pin.mode)));
}

}  // namespace wb::io::firmata
