/*
 * Runs the host side of a Firmata link, turning board messages into named pin values and value
 * writes into outgoing messages. firmata_connect queries the board, listens for a fixed window and
 * then sends the pin setup. From then on poll takes bytes through read_into_buffer, drain_messages
 * and apply_message into a Batch for event_poll_loop, while write_values plans, sends and records
 * each write. pins_, decoders_ and range_errors_ share one index, so they must keep the same
 * length and order. output_ports_ holds the output bits, seeded from pin state answers and
 * replaced by port writes.
 */
#include "wirebench/io/firmata/firmata_session.hpp"

#include "wirebench/core/event_poll.hpp"
#include "write_plan.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/core/decoder.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/typed_value.hpp"
#include "wirebench/io/firmata/i2c.hpp"

#include <algorithm>
#include <set>

namespace wb::io::firmata {

// Adds nothing to EventBatch; poll moves it back into a plain EventBatch before handing it over.
struct FirmataSession::Batch : EventBatch {};

namespace {

// A set top bit marks a status byte and a clear one marks data, so 0xE0 is status and 0x7F is not.
bool is_status(std::uint8_t b) { return (b & 0x80) != 0; }

// Decides only which pins the constructor counts as subscriptions; it does not select which
// messages are accepted.
bool reported_by_board(PinMode m) {
    return m == PinMode::DigitalInput || m == PinMode::DigitalInputPullup || m == PinMode::AnalogInput ||
           m == PinMode::Encoder;
}

}  // namespace

// Fills the parallel vectors in pin order. A pin with a range error keeps its slot, so later
// indices still line up, but it is not counted as a subscription.
FirmataSession::FirmataSession(CommPtr link, std::vector<FirmataPin> pins, bool use_set_digital_pin)
    : link_(std::move(link)), pins_(std::move(pins)), use_set_digital_pin_(use_set_digital_pin) {
    decoders_.reserve(pins_.size());
    range_errors_.reserve(pins_.size());
    for (const auto& p : pins_) {
        decoders_.push_back(find_decoder_default(p.type_name));
        range_errors_.push_back(pin_range_error(p));
        event_store_register(store_, p.name);
        if (!range_errors_.back() && reported_by_board(p.mode)) ++stats_.subscriptions;
    }
}

bool FirmataSession::is_connected() const { return link_->is_connected(); }

Task<CommResult<void>> FirmataSession::send_message(const Bytes& bytes) { co_return co_await link_->write(bytes); }

// Yields true when bytes were appended to rx_, false when the timeout passed first, and an error
// when the link failed or the stream ended.
Task<SessionResult<bool>> FirmataSession::read_into_buffer(Duration timeout) {
    std::span<std::uint8_t> buf(scratch_);
    auto got = co_await with_timeout(link_->read(buf), timeout);
    // The outer result is empty on timeout; the inner one carries the link's own error, so the two
    // must be tested in this order.
    if (!got) co_return false;
    if (!*got) co_return fail(SessionError(got->error()));
    const std::size_t n = **got;
    if (n == 0) {
        link_->close();  // the stream has ended: let is_connected say so
        co_return fail_message("Firmata connection closed");
    }
    // Appended rather than replaced, because a message may be split over several reads and its
    // first part is still waiting in rx_.
    rx_.insert(rx_.end(), scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return true;
}

// Applies every complete message in rx_ and keeps an unfinished tail for the next read. The result
// tells whether bytes were left over, which poll treats as activity.
bool FirmataSession::drain_messages(Batch& batch) {
    std::size_t off = 0;
    while (off < rx_.size()) {
        auto view = std::span<const std::uint8_t>(rx_).subspan(off);
        auto outcome = decode_message(view);
        if (std::holds_alternative<Incomplete>(outcome)) break;
        if (std::holds_alternative<Malformed>(outcome)) {
            // The loop advances only by this amount here, so the skip has to be at least one byte
            // for it to end.
            off += malformed_skip(view);
            continue;
        }
        auto& decoded = std::get<Decoded>(outcome);
        off += decoded.consumed;
        apply_message(decoded.message, batch);
    }
    // Handled bytes are removed once, after the loop, since view points into rx_ and off counts
    // from its start.
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(off));
    // Taken before the clear below, so stray data bytes still count as left over even though they
    // are then dropped.
    const bool left = !rx_.empty();
    // Data bytes with no status byte after them are skipped by whatever message comes next, so
    // they need not wait in the buffer.
    if (std::none_of(rx_.begin(), rx_.end(), is_status)) rx_.clear();
    return left;
}

// Adds an event without touching batch.count; callers raise the count once for a whole message or
// device entry.
void FirmataSession::take_value(std::size_t i, const nlohmann::json& value, Batch& batch) {
    batch.events.emplace_back(pins_[i].name, value);
}

// Gives a JSON null both when the pin's type has no decoder and when the decoded value cannot be
// expressed as JSON.
nlohmann::json FirmataSession::decode_pin_bytes(std::size_t i, std::span<const std::uint8_t> raw) const {
    const Decoder* d = decoders_[i];
    if (!d) return nullptr;
    auto json = typed_value_to_json(d->decode(raw));
    return json ? std::move(*json) : nlohmann::json();
}

// Widens the number to eight little-endian bytes so it can go through the same decoder as raw
// device data. 1023 becomes FF 03 followed by six zeros; -2 becomes FE and seven FF, so a shorter
// little-endian signed read still gives -2.
nlohmann::json FirmataSession::decode_pin_value(std::size_t i, std::int64_t raw) const {
    ByteWriter w(8);
    w.u64le(static_cast<std::uint64_t>(raw));
    return decode_pin_bytes(i, w.data());
}

// Hands one device position to every pin of that mode and device number. Several pins may share a
// device, yet the batch count rises by one only.
bool FirmataSession::update_by_device(PinMode mode, std::uint8_t device, std::int32_t position, Batch& batch) {
    bool took = false;
    for (std::size_t i = 0; i < pins_.size(); ++i) {
        if (range_errors_[i] || pins_[i].mode != mode || pins_[i].device != device) continue;
        take_value(i, decode_pin_value(i, position), batch);
        took = true;
    }
    if (took) {
        ++batch.count;
        batch.activity = true;
    }
    return took;
}

// Copies the board's reported level into output_ports_. A pin this session has already written is
// left alone, because an answer arriving later could carry the older level.
void FirmataSession::apply_pin_state(const PinState& state) {
    if (state.pin >= kDigitalPins || written_[state.pin]) return;
    const bool ours = std::any_of(pins_.begin(), pins_.end(), [&](const FirmataPin& p) {
        return p.mode == PinMode::DigitalOutput && p.pin == state.pin;
    });
    if (!ours) return;
    // Pin 13 lives in port 1 at bit 5, so the mask is 0x20 and the other seven bits stay as they
    // are.
    const auto bit = static_cast<std::uint8_t>(1u << (state.pin % 8));
    auto& port = output_ports_[state.pin / 8];
    port = state.state != 0 ? static_cast<std::uint8_t>(port | bit) : static_cast<std::uint8_t>(port & ~bit);
}

// Routes one message to the pins it concerns and counts it once if a pin took a value. Encoder and
// stepper data leave early because update_by_device does its own counting.
void FirmataSession::apply_message(const FirmataMessage& message, Batch& batch) {
    bool took = false;
    // Pins with a range error are passed over, so their numbers are never compared or used for a
    // shift.
    auto each_pin = [&](auto matches, auto value_of) {
        for (std::size_t i = 0; i < pins_.size(); ++i) {
            if (range_errors_[i] || !matches(pins_[i])) continue;
            take_value(i, value_of(i), batch);
            took = true;
        }
    };

    if (const auto* a = std::get_if<AnalogMessage>(&message)) {
        // For analog inputs the configured pin number is compared with the message's channel, not
        // with a digital pin number.
        each_pin([&](const FirmataPin& p) { return p.mode == PinMode::AnalogInput && p.pin == a->channel; },
                 [&](std::size_t i) { return decode_pin_value(i, a->value); });
    } else if (const auto* d = std::get_if<DigitalPortMessage>(&message)) {
        // A port message carries eight pins at once, so each configured input of the port gets an
        // event, changed or not. Port 1 with value 0x20 gives 1 to pin 13 and 0 to pin 12.
        each_pin(
            [&](const FirmataPin& p) {
                return (p.mode == PinMode::DigitalInput || p.mode == PinMode::DigitalInputPullup) && p.pin / 8 == d->port;
            },
            [&](std::size_t i) { return decode_pin_value(i, (d->value >> (pins_[i].pin % 8)) & 1); });
    } else if (const auto* s = std::get_if<Sysex>(&message)) {
        switch (s->command) {
            case kEncoderData:
                if (auto entries = parse_encoder_data(s->payload)) {
                    // One message may hold several encoders, and each entry that matches a pin is
                    // counted separately.
                    for (const auto& e : *entries) update_by_device(PinMode::Encoder, e.encoder, e.position, batch);
                }
                return;
            case kStepperData:
                if (auto st = parse_stepper_data(s->payload)) {
                    update_by_device(PinMode::Stepper, st->stepper, st->position, batch);
                }
                return;
            case kOneWireData:
                if (auto ow = parse_onewire_data(s->payload)) {
                    each_pin([&](const FirmataPin& p) { return p.mode == PinMode::OneWire && p.pin == ow->pin; },
                             [&](std::size_t i) { return decode_pin_bytes(i, ow->data); });
                }
                break;
            case kI2cReply:
                // A reply belongs to the pins reading that device register; every continuous read
                // this session starts names its register.
                if (auto r = parse_i2c_reply(s->payload)) {
                    each_pin(
                        [&](const FirmataPin& p) {
                            return p.mode == PinMode::I2c && p.i2c_address == r->address &&
                                   p.i2c_register == r->register_;
                        },
                        [&](std::size_t i) { return decode_pin_bytes(i, r->data); });
                }
                break;
            case kPinStateResponse:
                // Changes output_ports_ only, so it produces no event.
                if (auto ps = parse_pin_state(s->payload)) apply_pin_state(*ps);
                return;
            default:
                return;
        }
    }
    if (took) {
        ++batch.count;
        batch.activity = true;
    }
}

// Collects updates through event_poll_loop, then replaces the result of each pin that has a range
// error with that error.
Task<std::vector<ValueUpdate>> FirmataSession::poll() {
    EventFetch fetch = [this](Duration wait) -> Task<SessionResult<EventBatch>> {
        Batch batch;
        // A zero wait only decodes what is already in rx_ and does not touch the link.
        if (wait == Duration::zero()) {
            drain_messages(batch);
            co_return EventBatch(std::move(batch));
        }
        auto arrived = co_await read_into_buffer(wait);
        if (!arrived) co_return fail(arrived.error());
        // After a timeout nothing new can be decoded, so the empty batch goes back as it is.
        if (*arrived && drain_messages(batch)) batch.activity = true;  // bytes wait for more
        co_return EventBatch(std::move(batch));
    };
    const EventPollLimits limits;
    auto results = co_await event_poll_loop(limits, fetch, store_, stats_);
    for (auto& r : results) {
        auto it = std::find_if(pins_.begin(), pins_.end(), [&](const FirmataPin& p) { return p.name == r.name; });
        if (it == pins_.end()) continue;
        if (const auto& err = range_errors_[static_cast<std::size_t>(it - pins_.begin())]) {
            r.value = nullptr;
            r.ok = false;
            r.error = *err;
        }
    }
    co_return results;
}

// Sends the writes one by one in the given order. An unknown name or unsuitable value fails alone
// and the rest go on, while a link error ends the run.
Task<SessionResult<void>> FirmataSession::write_values(std::vector<WriteRequest> writes) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<WriteFailure> failures;
    for (std::size_t k = 0; k < writes.size(); ++k) {
        const auto& w = writes[k];
        auto it = std::find_if(pins_.begin(), pins_.end(), [&](const FirmataPin& p) { return p.name == w.name; });
        if (it == pins_.end()) {
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp, "not a configured pin");
            continue;
        }
        // output_ports_ already includes the earlier writes of this call, so two writes to the
        // same port build on each other.
        auto plan = plan_write(*it, w.value, output_ports_, use_set_digital_pin_);
        if (!plan) {
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp, std::move(plan.error()));
            continue;
        }
        auto sent = co_await send_message(plan->message);
        if (!sent) {
            std::vector<std::string> unsent;
            // The failing write and all after it are reported together: with four writes and a
            // fault at index 2, the names at 2 and 3 are listed.
            for (std::size_t j = k; j < writes.size(); ++j) unsent.push_back(writes[j].name);
            failures.emplace_back(std::move(unsent), WriteErrorClass::LinkFault, to_string(sent.error()));
            break;
        }
        // Recorded only once the send has succeeded, so output_ports_ does not run ahead of a
        // failed write. The written_ mark keeps apply_pin_state from undoing it.
        if (plan->port) {
            output_ports_[plan->port->port] = plan->port->bits;
            written_.set(it->pin);
        }
        // apply_message makes no events for output, PWM or servo pins, so their stored value has
        // to come from the write itself.
        event_store_set(store_, w.name, std::move(plan->shown));
    }
    // A call with even one failed write is recorded as not successful.
    kpi_record_write(stats_, elapsed_ms(start), failures.empty());
    if (failures.empty()) co_return SessionResult<void>{};
    co_return fail(SessionError::multiple(std::move(failures)));
}

// ---------------------------------------------------------------------------------------------

Task<SessionResult<std::unique_ptr<FirmataSession>>> firmata_connect(CommPtr link, IoConfig config) {
    auto pins = parse_pins(config.variables);
    const bool use_set = setting_bool_or(config.settings, "useSetDigitalPin", false);
    // Zero or a negative setting leaves the interval message out altogether; larger values are cut
    // to what 14 bits can carry.
    const auto sampling = std::clamp<std::int64_t>(setting_int_or(config.settings, "samplingInterval", 0), 0, kMax14Bit);
    std::unique_ptr<FirmataSession> s(new FirmataSession(std::move(link), std::move(pins), use_set));
    const auto& ps = s->pins_;
    auto valid = [&](std::size_t i) { return !s->range_errors_[i]; };

    // Everything connect sends, in order after the answer window.
    std::vector<Bytes> setup;
    // Modes are queued before reporting and device requests, so each pin is configured before the
    // board is asked for its data.
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (valid(i)) setup.push_back(set_pin_mode(ps[i].pin, pin_mode_code(ps[i].mode)));
    }
    if (sampling > 0) setup.push_back(sampling_interval(static_cast<std::uint16_t>(sampling)));
    // Sets remove duplicates: inputs on pins 8 and 9 lead to a single report request for port 1.
    std::set<std::uint8_t> channels;
    std::set<std::uint8_t> ports;
    std::set<std::uint8_t> outputs;
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (!valid(i)) continue;
        if (ps[i].mode == PinMode::AnalogInput) channels.insert(ps[i].pin);
        if (ps[i].mode == PinMode::DigitalInput || ps[i].mode == PinMode::DigitalInputPullup) ports.insert(ps[i].pin / 8);
        if (ps[i].mode == PinMode::DigitalOutput) outputs.insert(ps[i].pin);
    }
    for (auto ch : channels) setup.push_back(report_analog_on(ch));
    for (auto port : ports) setup.push_back(report_digital_on(port));
    bool i2c_on = false;
    bool encoders_on = false;
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (!valid(i) || ps[i].mode != PinMode::I2c) continue;
        // Queued once, ahead of the first I2C request, however many I2C pins there are.
        if (!i2c_on) setup.push_back(i2c_config());
        i2c_on = true;
        const std::uint8_t reg[] = {ps[i].i2c_register};
        setup.push_back(i2c_write_request(ps[i].i2c_address, reg));
        setup.push_back(i2c_continuous_read(ps[i].i2c_address, ps[i].i2c_register,
                                            transfer_byte_count(ps[i].type_name, ps[i].size_in_bits)));
    }
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (valid(i) && ps[i].mode == PinMode::Encoder) encoders_on = true;
    }
    if (encoders_on) setup.push_back(encoder_auto_report_on());
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (!valid(i) || ps[i].mode != PinMode::OneWire) continue;
        setup.push_back(onewire_config(ps[i].pin));
        setup.push_back(onewire_read(ps[i].pin, transfer_byte_count(ps[i].type_name, ps[i].size_in_bits)));
    }
    for (std::size_t i = 0; i < ps.size(); ++i) {
        // Asked once at connect; poll itself sends nothing, so later positions depend on what the
        // board sends.
        if (valid(i) && ps[i].mode == PinMode::Stepper) setup.push_back(stepper_position_request(ps[i].device));
    }

    // The firmware query, and the states of the output pins: the output ports start from what the
    // board drives now, so the first port write does not switch the other outputs of the port.
    std::vector<Bytes> greeting;
    greeting.push_back(firmware_query());
    for (auto pin : outputs) greeting.push_back(pin_state_query(pin));
    // The window starts before the queries go out, so time spent sending them counts against it.
    const auto window_end = std::chrono::steady_clock::now() + kAnswerWindow;
    for (const auto& m : greeting) {
        auto sent = co_await s->send_message(m);
        if (!sent) co_return fail(SessionError(sent.error()));
    }

    // Answers in the window are decoded and dropped; only the pin states are kept.
    for (;;) {
        // Rounded up so that a remainder of 0.4 ms still gives a 1 ms wait instead of ending the
        // window early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(window_end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const auto wait = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(kAnswerWindow));
        auto arrived = co_await s->read_into_buffer(wait);
        if (!arrived) co_return fail(arrived.error());
        if (*arrived) {
            // The batch is thrown away, but apply_pin_state works on the session itself, so the
            // output levels survive. An unfinished message stays in rx_ for the first poll.
            FirmataSession::Batch scratch;
            s->drain_messages(scratch);
        }
    }

    // Sent after the window, so the pin states were queried before the mode changes. One failed
    // send fails the whole connect.
    for (const auto& m : setup) {
        auto sent = co_await s->send_message(m);
        if (!sent) co_return fail(SessionError(sent.error()));
    }
    co_return std::move(s);
}

}  // namespace wb::io::firmata
