/*
 * Simulates a Firmata board that several clients can share. Each client has its own serve loop,
 * which cuts its bytes into messages with next_step, lets apply change the board and writes back
 * the answer, if there is one. write_value works from the other side: it changes an input or
 * device value and broadcasts the matching report, which the serve loops forward. All of them work
 * on one board_, guarded by mutex_, and the lock is released before a message is sent.
 */
#include "wirebench/io/firmata/firmata_server.hpp"

#include "write_plan.hpp"

#include "wirebench/core/typed_value.hpp"
#include "wirebench/io/firmata/i2c.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace wb::io::firmata {

namespace asio = boost::asio;

namespace {

using Message = Broadcast<Bytes>::RecvResult;

// Eight pins share a byte: pin 13 is bit 5 of digital[1]. The pin must be below kDigitalPins,
// which callers check first.
bool digital_bit(const SimBoard& b, std::uint8_t pin) { return ((b.digital[pin / 8] >> (pin % 8)) & 1) != 0; }

void set_digital_bit(SimBoard& b, std::uint8_t pin, bool on) {
    const auto bit = static_cast<std::uint8_t>(1u << (pin % 8));
    auto& port = b.digital[pin / 8];
    port = on ? static_cast<std::uint8_t>(port | bit) : static_cast<std::uint8_t>(port & ~bit);
}

// Tells the modes whose pin number is a digital pin from those that use a channel or device
// number, so the constructor does not set a mode on an unrelated pin.
bool uses_digital_pin(PinMode m) {
    return m == PinMode::DigitalInput || m == PinMode::DigitalInputPullup || m == PinMode::DigitalOutput ||
           m == PinMode::Pwm || m == PinMode::Servo || m == PinMode::OneWire;
}

// The slot stays empty unless the read completes, which is how next_event sees what happened. The
// references must stay valid until this task ends.
Task<void> read_into(Comm& link, std::span<std::uint8_t> buf, std::optional<CommResult<std::size_t>>& slot) {
    slot.emplace(co_await link.read(buf));
}

Task<void> recv_into(Broadcast<Bytes>::Receiver& rx, std::optional<Message>& slot) {
    slot.emplace(co_await rx.recv());
}

// Whichever comes first of a read from the link and the next broadcast message. Both slots are
// filled when both completed, so neither a read that already took bytes nor a message is lost.
Task<void> next_event(Comm& link, std::span<std::uint8_t> buf, Broadcast<Bytes>::Receiver& rx,
                      std::optional<CommResult<std::size_t>>& read, std::optional<Message>& message) {
    auto ex = co_await asio::this_coro::executor;
    // wait_for_one cancels the slower operation, but the group resumes only after both have ended,
    // so buf and the slots are no longer in use when this returns.
    auto [order, read_error, recv_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, read_into(link, buf, read), asio::deferred),
                                                         asio::co_spawn(ex, recv_into(rx, message), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    // The loser's cancellation is expected and ignored; a different exception is passed on.
    for (const auto& e : {read_error, recv_error}) {
        if (e && !is_cancellation(e)) std::rethrow_exception(e);
    }
    if (!read && !message) {
        // Neither finished: this task itself was cancelled.
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace

FirmataServer::FirmataServer(const IoConfig& config, RequestLogPtr log)
    : pins_(parse_pins(config.variables)), log_(std::move(log)) {
    // Every pin starts as a digital output, and the configuration then overrides the pins it
    // names.
    board_.modes.fill(pin_mode_code(PinMode::DigitalOutput));
    std::array<bool, kDigitalPins> taken{};
    for (const auto& p : pins_) {
        range_errors_.push_back(pin_range_error(p));
        // The range error is tested first because taken[p.pin] would otherwise be indexed out of
        // bounds. When two entries name the same digital pin, the first sets its mode.
        if (range_errors_.back() || !uses_digital_pin(p.mode) || taken[p.pin]) continue;
        taken[p.pin] = true;
        board_.modes[p.pin] = pin_mode_code(p.mode);
    }
}

std::shared_ptr<FirmataServer> firmata_create_server(const IoConfig& config, RequestLogPtr log) {
    // Shared ownership is required, since serve calls shared_from_this.
    return std::make_shared<FirmataServer>(config, std::move(log));
}

// Returns a copy made under the lock, so the caller can inspect it while clients go on changing
// the board.
SimBoard FirmataServer::board() const {
    std::lock_guard lock(mutex_);
    return board_;
}

// Carries out one client message under the lock and returns the answer to send, or nothing when
// the message needs none or is not handled.
std::optional<Bytes> FirmataServer::apply(const FirmataMessage& message) {
    std::lock_guard lock(mutex_);
    SimBoard& b = board_;
    if (const auto* a = std::get_if<AnalogMessage>(&message)) {
        b.analog_outputs[a->channel] = a->value;
    } else if (const auto* d = std::get_if<DigitalPortMessage>(&message)) {
        // Replaces all eight pins of the port, so a client has to send the right bits for its
        // neighbours too.
        b.digital[d->port] = d->value;
    } else if (const auto* p = std::get_if<SetDigitalPinValue>(&message)) {
        if (p->pin < kDigitalPins) set_digital_bit(b, p->pin, p->value);
    } else if (const auto* m = std::get_if<SetPinMode>(&message)) {
        if (m->pin < kDigitalPins) b.modes[m->pin] = m->mode;
    } else if (const auto* f = std::get_if<ReportFirmware>(&message)) {
        // An empty name is the query; a report that carries a name gets no answer.
        if (f->name.empty()) return firmware_report();
    } else if (const auto* s = std::get_if<Sysex>(&message)) {
        const auto& pl = s->payload;
        switch (s->command) {
            case kAnalogMappingQuery:
                return analog_mapping_response();
            case kCapabilityQuery:
                return capability_response();
            case kPinStateQuery: {
                if (pl.empty() || pl[0] >= kDigitalPins) break;
                const std::uint8_t pin = pl[0];
                const std::uint8_t mode = b.modes[pin];
                std::uint32_t state = digital_bit(b, pin) ? 1 : 0;
                // PWM and servo pins report their last analog value, or 0 if none was written;
                // other modes report the digital bit.
                if (mode == pin_mode_code(PinMode::Pwm) || mode == pin_mode_code(PinMode::Servo)) {
                    auto it = b.analog_outputs.find(pin);
                    state = it == b.analog_outputs.end() ? 0 : it->second;
                }
                return pin_state_response(pin, mode, state);
            }
            case kExtendedAnalog:
                if (pl.size() >= 3) {
                    // Joins two 7-bit parts, low part first: 0x68 and 0x07 give 1000. Further
                    // bytes are ignored, so only 14 bits are kept.
                    b.analog_outputs[pl[0]] = static_cast<std::uint16_t>((pl[1] & 0x7F) | ((pl[2] << 7) & 0x3F80));
                }
                break;
            case kI2cRequest:
                // The first data byte is the register and the second its new value. A one-byte
                // write, such as the session sends before a continuous read, changes nothing, and
                // bytes past the second are ignored.
                if (auto w = parse_i2c_write(pl); w && w->data.size() >= 2) {
                    b.i2c_registers[{w->address, w->data[0]}] = w->data[1];
                }
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

// Handles the first message in the bytes and says how many to drop. No step means the message is
// unfinished and the bytes must be kept.
std::optional<FirmataServer::Step> FirmataServer::next_step(std::span<const std::uint8_t> bytes) {
    // A client's F9 is the one-byte version query (a board sends F9 with the version); answering
    // it lets a client that missed the greeting, and asks for it, finish its handshake.
    const auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return (b & 0x80) != 0; });
    // Tested before decode_message, and data bytes in front are consumed with it: 05 F9 uses two
    // bytes.
    if (first != bytes.end() && *first == kProtocolVersion) {
        return Step{static_cast<std::size_t>(first - bytes.begin()) + 1, true, protocol_version_message()};
    }
    auto outcome = decode_message(bytes);
    if (std::holds_alternative<Incomplete>(outcome)) return std::nullopt;
    // Skipped bytes are marked as no request, so they do not raise the request count.
    if (std::holds_alternative<Malformed>(outcome)) return Step{malformed_skip(bytes), false, std::nullopt};
    auto& decoded = std::get<Decoded>(outcome);
    return Step{decoded.consumed, true, apply(decoded.message)};
}

// Serves one client until its link ends or the broadcast closes. Only this loop writes to the
// link, so answers and forwarded reports do not interleave.
Task<void> FirmataServer::serve(CommPtr link, bool internal) {
    auto self = shared_from_this();  // the board outlives every client it serves
    // Subscribed before the greeting is sent, so a value changed in the meantime can still reach
    // this client.
    auto rx = broadcast_.subscribe();
    std::vector<Bytes> greeting;
    greeting.push_back(protocol_version_message());
    greeting.push_back(firmware_report());
    for (const Bytes& hello : greeting) {
        auto sent = co_await link->write(hello);
        if (!sent) break;  // the first read will find the link gone
    }

    std::array<std::uint8_t, kReadChunk> buf{};
    // Holds the start of a message whose remaining bytes have not arrived yet.
    Bytes pending;
    for (;;) {
        // Both slots must be fresh on each round, because an empty slot means that this side did
        // not complete.
        std::optional<CommResult<std::size_t>> read;
        std::optional<Message> message;
        co_await next_event(*link, buf, rx, read, message);

        // Not an either-or with the read below: both can be filled in one round, and then both are
        // handled.
        if (message) {
            if (std::holds_alternative<Closed>(*message)) break;
            if (const auto* bytes = std::get_if<Bytes>(&*message)) {
                auto sent = co_await link->write(*bytes);
                if (!sent || !link->is_connected()) break;
            }
            // Lagged: the messages it missed are gone; carry on with the oldest one still held.
        }
        if (!read) continue;
        // An error and a read of zero bytes both mean the client is gone.
        if (!*read || **read == 0) break;
        pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**read));

        std::size_t off = 0;
        while (off < pending.size()) {
            auto step = next_step(std::span<const std::uint8_t>(pending).subspan(off));
            if (!step) break;
            off += step->consumed;
            // Requests from internal clients are answered like others but left out of the log.
            if (step->request && !internal && log_) ++log_->requests;
            if (!step->answer) continue;
            auto sent = co_await link->write(*step->answer);
            if (!sent) break;  // the rest waits for the next read, which will see the link gone
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));
        if (std::none_of(pending.begin(), pending.end(), [](std::uint8_t b) { return (b & 0x80) != 0; })) {
            pending.clear();  // data bytes only: a later message would skip them anyway
        }
    }
}

// Returns one entry per configured pin, in configuration order, all read under a single lock so
// they belong to the same moment.
std::vector<ValueUpdate> FirmataServer::read_values() {
    std::lock_guard lock(mutex_);
    const SimBoard& b = board_;
    std::vector<ValueUpdate> out;
    out.reserve(pins_.size());
    for (std::size_t i = 0; i < pins_.size(); ++i) {
        const auto& p = pins_[i];
        ValueUpdate u;
        u.name = p.name;
        // The pin number cannot be used as an index here, so the entry carries the error instead
        // of a value.
        if (range_errors_[i]) {
            u.ok = false;
            u.error = *range_errors_[i];
            out.push_back(std::move(u));
            continue;
        }
        // Devices and registers that were never set read as 0.
        auto find_or_zero = [](const auto& map, const auto& key) -> std::int64_t {
            auto it = map.find(key);
            return it == map.end() ? 0 : static_cast<std::int64_t>(it->second);
        };
        switch (p.mode) {
            case PinMode::DigitalInput:
            case PinMode::DigitalInputPullup:
            case PinMode::DigitalOutput:
                u.value = digital_bit(b, p.pin);
                break;
            case PinMode::AnalogInput:
                u.value = b.analog[p.pin];
                break;
            case PinMode::Pwm:
            case PinMode::Servo:
                u.value = find_or_zero(b.analog_outputs, p.pin);
                break;
            case PinMode::I2c:
                u.value = find_or_zero(b.i2c_registers, std::pair(p.i2c_address, p.i2c_register));
                break;
            case PinMode::OneWire: {
                auto it = b.onewire.find(p.pin);
                // Only the first byte is shown, and the empty check keeps front() from being
                // called on no data.
                u.value = it == b.onewire.end() || it->second.empty() ? 0 : it->second.front();
                break;
            }
            case PinMode::Stepper:
                u.value = find_or_zero(b.steppers, p.device);
                break;
            case PinMode::Encoder:
                u.value = find_or_zero(b.encoders, p.device);
                break;
        }
        out.push_back(std::move(u));
    }
    return out;
}

// Sets a value as if the outside world had changed it, and tells the clients. An unknown name is
// accepted without effect, while a pin with a range error is refused.
SessionResult<void> FirmataServer::write_value(const WriteRequest& write) {
    auto it = std::find_if(pins_.begin(), pins_.end(), [&](const FirmataPin& p) { return p.name == write.name; });
    if (it == pins_.end()) return {};
    const FirmataPin& p = *it;
    if (const auto& err = range_errors_[static_cast<std::size_t>(it - pins_.begin())]) return fail_message(*err);

    // Built while the lock is held, so it matches the stored value, but sent only after the lock
    // is released.
    Bytes message;
    {
        std::lock_guard lock(mutex_);
        SimBoard& b = board_;
        switch (p.mode) {
            case PinMode::DigitalInput:
            case PinMode::DigitalInputPullup: {
                auto on = value_truthy(write.value);
                if (!on) return fail_message(cannot_write_text(write.value, "a pin state"));
                set_digital_bit(b, p.pin, *on);
                // The report covers the whole port, so it also repeats the current state of the
                // seven other pins.
                message = digital_port_message(static_cast<std::uint8_t>(p.pin / 8), b.digital[p.pin / 8]);
                break;
            }
            case PinMode::AnalogInput: {
                auto v = integer_or_error(write.value);
                if (!v) return fail_message(std::move(v.error()));
                const auto level = static_cast<std::uint16_t>(std::clamp<std::int64_t>(*v, 0, kMax14Bit));
                b.analog[p.pin] = level;
                // The report has the same form as an analog write; here the pin number stands for
                // the channel, which the session matches.
                message = analog_write(p.pin, level);
                break;
            }
            case PinMode::I2c: {
                auto v = integer_or_error(write.value);
                if (!v) return fail_message(std::move(v.error()));
                // Out-of-range numbers are limited, not refused: 300 is stored as 255 and -5 as 0.
                const auto byte = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*v, 0, 255));
                b.i2c_registers[{p.i2c_address, p.i2c_register}] = byte;
                const std::uint8_t data[] = {byte};
                message = i2c_reply(p.i2c_address, p.i2c_register, data);
                break;
            }
            case PinMode::OneWire: {
                auto v = integer_or_error(write.value);
                if (!v) return fail_message(std::move(v.error()));
                const auto byte = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*v, 0, 255));
                // Replaces whatever data the pin held with this single byte.
                b.onewire[p.pin] = Bytes{byte};
                message = onewire_reply(p.pin, b.onewire[p.pin]);
                break;
            }
            case PinMode::Stepper: {
                auto v = integer_or_error(write.value);
                if (!v) return fail_message(std::move(v.error()));
                // Keeps the low 32 bits instead of clamping, so 4294967295 becomes -1.
                const auto position = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
                b.steppers[p.device] = position;
                message = stepper_position(p.device, position);
                break;
            }
            case PinMode::Encoder: {
                // The report carries a 28-bit magnitude: the board keeps what its clients can be told.
                auto v = integer_or_error(write.value);
                if (!v) return fail_message(std::move(v.error()));
                const auto position =
                    static_cast<std::int32_t>(std::clamp<std::int64_t>(*v, -kMaxEncoderMagnitude, kMaxEncoderMagnitude));
                b.encoders[p.device] = position;
                message = encoder_position(p.device, position);
                break;
            }
            // These pins are driven by the clients, so a write from this side succeeds without
            // changing the board or sending a report.
            case PinMode::DigitalOutput:
            case PinMode::Pwm:
            case PinMode::Servo:
                return {};
        }
    }
    // Reached only by the cases that changed the board; refused values and output pins have
    // returned before this.
    broadcast_.send(std::move(message));
    return {};
}

}  // namespace wb::io::firmata
