#pragma once
// The simulated Firmata board: one board state shared by every client the host serves it to
// (the in-process monitor link included).
//
// Clients drive the outputs (digital ports and pins, analog and extended analog writes, I2C
// register writes); the host sets the inputs with write_value, which broadcasts the matching
// report to every client connected at that moment. The board introduces itself as
// "FirmataSimulator" 2.6, answers the version query (a lone F9) and the firmware, capability,
// analog-mapping and pin-state queries, and answers nothing else by itself (report switches and
// I2C reads included).
//
// Clients are not counted here: the host's server path counts each client it serves once.

#include "wirebench/core/async.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/io/firmata/firmata_codec.hpp"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace wb::io::firmata {

struct SimBoard {
    std::array<std::uint8_t, kDigitalPorts> digital{};    // one bit per digital pin 0..127
    std::array<std::uint16_t, kAnalogChannels> analog{};  // 14-bit inputs, by channel
    std::map<std::uint8_t, std::uint16_t> analog_outputs; // by pin, 14 bits
    std::map<std::pair<std::uint8_t, std::uint8_t>, std::uint8_t> i2c_registers;  // (address, register)
    std::map<std::uint8_t, Bytes> onewire;                // by bus pin
    std::map<std::uint8_t, std::int32_t> encoders;        // by encoder number
    std::map<std::uint8_t, std::int32_t> steppers;        // by stepper number
    std::array<std::uint8_t, kDigitalPins> modes{};       // the mode codes pin-state answers carry
};

// Room of the broadcast channel; a client further behind skips what it missed.
inline constexpr std::size_t kBroadcastCapacity = 256;

class FirmataServer final : public DeviceServer, public std::enable_shared_from_this<FirmataServer> {
public:
    FirmataServer(const IoConfig& config, RequestLogPtr log);

    // Greets with the protocol version and the firmware report, then handles what the client
    // sends and forwards every broadcast until the link ends or fails. Each message of a client
    // that is not `internal` adds 1 to the request log's served-request counter. Completes without
    // error; cancelling it ends it.
    Task<void> serve(CommPtr link, bool internal) override;
    // A client that set up its reports only listens from then on: no idle rule.
    ClientRules client_rules() const override {
        ClientRules rules;
        rules.idle = std::nullopt;
        return rules;
    }
    // One update per pin with the raw board value (digital bits as booleans, the rest as
    // integers); a pin outside the board reads as not ok with the reason.
    std::vector<ValueUpdate> read_values() override;
    // Sets an input and broadcasts its report. An unknown name succeeds and changes nothing; so
    // does an output pin (DigitalOutput, PWM, Servo), which only clients drive. Failures: "cannot
    // write {} as {}" with "a pin state" or "a number", and the pin range errors.
    SessionResult<void> write_value(const WriteRequest& write) override;

    SimBoard board() const;  // a copy of the state
    const std::vector<FirmataPin>& pins() const { return pins_; }

private:
    struct Step {
        std::size_t consumed = 0;
        bool request = false;  // a message (not bytes dropped as malformed)
        std::optional<Bytes> answer;
    };
    // Takes the message at the front of a client's bytes; none while it is incomplete.
    std::optional<Step> next_step(std::span<const std::uint8_t> bytes);
    // Applies one client message to the board; the answer to send, if any.
    std::optional<Bytes> apply(const FirmataMessage& message);

    std::vector<FirmataPin> pins_;
    std::vector<std::optional<std::string>> range_errors_;
    RequestLogPtr log_;
    mutable std::mutex mutex_;
    SimBoard board_;
    Broadcast<Bytes> broadcast_{kBroadcastCapacity};
};

// Never fails.
std::shared_ptr<FirmataServer> firmata_create_server(const IoConfig& config, RequestLogPtr log);

}  // namespace wb::io::firmata
