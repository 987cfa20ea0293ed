#pragma once
// The client side of the Firmata driver: one board over one link (serial line, TCP stream, or the
// in-process monitor link to the driver's own simulator).
//
// firmata_connect configures the board from the connection's variables; after that the board
// reports on its own and the session is event-driven: each poll collects the reports that arrived
// and hands every variable's latest value to the engine. Writes become Firmata messages that are
// sent at once, without waiting for an answer. One task drives the session at a time.

#include "wirebench/core/io.hpp"
#include "wirebench/io/firmata/firmata_codec.hpp"

#include <array>
#include <bitset>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace wb {
class Decoder;
}

namespace wb::io::firmata {

// How long connect listens for the board's greeting after the firmware query.
inline constexpr auto kAnswerWindow = std::chrono::milliseconds(300);

class FirmataSession final : public IoSession {
public:
    CycleMode cycle_mode() const override { return CycleMode::EventDriven; }
    // Waits up to 1 s for the first report and keeps reading in 60 ms windows while reports come
    // (at most 16 of them). A variable whose pin lies outside the board reads as not ok with the
    // reason.
    Task<std::vector<ValueUpdate>> poll() override;
    // Each write is sent at once; a value sent becomes the variable's value (after clamping).
    // Failures: "not a configured pin", "cannot write {} as {}", "pin {} is configured as {},
    // which the board only reads", the pin range errors, and the link's error (class LinkFault)
    // for the request it failed on and every one after it, which are then not sent.
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    bool is_connected() const override;
    const SessionStats& stats() const override { return stats_; }
    void reset_stats() override { stats_ = SessionStats{}; }

    const std::vector<FirmataPin>& pins() const { return pins_; }

    struct Batch;  // what one fetch collected

private:
    friend Task<SessionResult<std::unique_ptr<FirmataSession>>> firmata_connect(CommPtr link, IoConfig config);
    FirmataSession(CommPtr link, std::vector<FirmataPin> pins, bool use_set_digital_pin);

    Task<CommResult<void>> send_message(const Bytes& bytes);
    // true when bytes arrived, false when the timeout passed first.
    Task<SessionResult<bool>> read_into_buffer(Duration timeout);
    // Applies every complete message; true when bytes are left over.
    bool drain_messages(Batch& batch);
    void apply_message(const FirmataMessage& message, Batch& batch);
    void take_value(std::size_t pin_index, const nlohmann::json& value, Batch& batch);
    nlohmann::json decode_pin_value(std::size_t pin_index, std::int64_t raw) const;
    nlohmann::json decode_pin_bytes(std::size_t pin_index, std::span<const std::uint8_t> raw) const;
    bool update_by_device(PinMode mode, std::uint8_t device, std::int32_t position, Batch& batch);
    void apply_pin_state(const PinState& state);

    CommPtr link_;
    std::vector<FirmataPin> pins_;
    std::vector<const Decoder*> decoders_;            // per pin, null for an unknown type
    std::vector<std::optional<std::string>> range_errors_;  // per pin
    Bytes rx_;                                       // received, not yet decoded
    std::array<std::uint8_t, kReadChunk> scratch_{};
    std::array<std::uint8_t, kDigitalPorts> output_ports_{};
    std::bitset<kDigitalPins> written_;              // output pins this session has driven
    bool use_set_digital_pin_ = false;
    EventStore store_;
    SessionStats stats_;
};

// Configures the board: the firmware query, a 300 ms window for its answers (the reported states
// of the output pins seed the output ports), every pin's mode, the sampling interval, the
// reports the input pins need, and the I2C, encoder, OneWire and stepper reporting. Pins outside
// the board are left out. A failed write or read ends it with that error; the end of the link
// with "Firmata connection closed".
Task<SessionResult<std::unique_ptr<FirmataSession>>> firmata_connect(CommPtr link, IoConfig config);

}  // namespace wb::io::firmata
