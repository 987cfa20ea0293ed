#pragma once
// Turning one requested write into the message that carries it, shared by the session's write
// path. Plain functions, no I/O.

#include "wirebench/io/firmata/firmata_codec.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wb::io::firmata {

// "cannot write {value as compact JSON} as {what}".
std::string cannot_write_text(const nlohmann::json& value, std::string_view what);

// The value as an integer or the "cannot write {} as a number" text.
std::expected<std::int64_t, std::string> integer_or_error(const nlohmann::json& value);

struct PortUpdate {
    std::uint8_t port = 0;
    std::uint8_t bits = 0;  // the whole port after the write
};

struct WritePlan {
    Bytes message;
    nlohmann::json shown;            // the value as sent (after clamping), for the event store
    std::optional<PortUpdate> port;  // for digital outputs: the output ports after the write
};

// The message for a write to `pin`, or the failure text. `ports` is the session's mirror of the
// output ports; it is not changed here.
std::expected<WritePlan, std::string> plan_write(const FirmataPin& pin, const nlohmann::json& value,
                                                 const std::array<std::uint8_t, kDigitalPorts>& ports,
                                                 bool use_set_digital_pin);

}  // namespace wb::io::firmata
