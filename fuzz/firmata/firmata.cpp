// The Firmata decoder and the simulated board over arbitrary bytes.
//
// - Decoding the front of a buffer always makes progress within the buffer (Decoded consumes,
//   Malformed is skipped by malformed_skip) and the sysex payload parsers take what it yields.
// - The board serves the bytes as a client's stream and everything it answers decodes as whole,
//   well-formed messages.
//
// Input: read size of the board's link; then the client's bytes.
#include "fuzz.hpp"

#include "wirebench/core/stats.hpp"
#include "wirebench/io/firmata/firmata_codec.hpp"
#include "wirebench/io/firmata/firmata_server.hpp"

namespace {

using namespace wb;
using namespace wb::io::firmata;

void parse_payload(const Sysex& s) {
    switch (s.command) {
    case kEncoderData: (void)parse_encoder_data(s.payload); break;
    case kStepperData: (void)parse_stepper_data(s.payload); break;
    case kOneWireData:
        if (auto d = parse_onewire_data(s.payload)) (void)decode_7bit_pairs(d->data);
        break;
    case kPinStateResponse: (void)parse_pin_state(s.payload); break;
    case kI2cReply: (void)decode_7bit_pairs(s.payload); break;
    default: break;
    }
}

struct Decoding {
    std::size_t malformed = 0;
    std::size_t left = 0;  // bytes of an incomplete message at the end
};

Decoding decode_all(std::span<const std::uint8_t> bytes) {
    std::size_t malformed = 0;
    while (!bytes.empty()) {
        DecodeOutcome out = decode_message(bytes);
        if (std::holds_alternative<Incomplete>(out)) break;
        std::size_t step = 0;
        if (std::holds_alternative<Malformed>(out)) {
            ++malformed;
            step = malformed_skip(bytes);
        } else {
            const auto& d = std::get<Decoded>(out);
            step = d.consumed;
            if (const auto* s = std::get_if<Sysex>(&d.message)) parse_payload(*s);
        }
        wb::fuzz::check(step > 0 && step <= bytes.size(), "the decoder made no progress or overran the buffer");
        bytes = bytes.subspan(step);
    }
    return {malformed, bytes.size()};
}

}  // namespace

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t chunk = in.u8() % 65;
    const auto client_bytes = in.rest();
    decode_all(client_bytes);

    IoConfig config;
    auto board = firmata_create_server(config, request_log_new());
    auto [link, written] = fuzz::feeding_link(client_bytes, chunk);
    fuzz::run([&]() -> Task<void> { co_await board->serve(std::move(link), false); });
    const std::vector<std::uint8_t> answers = *written;
    const Decoding decoded = decode_all(answers);
    fuzz::check(decoded.malformed == 0, "the board sent a malformed message");
    fuzz::check(decoded.left == 0, "the board sent a cut message");
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
