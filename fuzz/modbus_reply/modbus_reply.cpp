// The Modbus client's reply framing: whatever a device sends, ModbusLink cuts replies out of it
// in each framing (MBAP, RTU, ASCII) and the reply checks judge them, without overrunning a
// buffer or waiting for bytes that never come.
//
// Input: framing, read size of the link, area, quantity, start; then the device's bytes.
#include "fuzz.hpp"

#include "wirebench/io/modbus/frames.hpp"

namespace {

constexpr wb::modbus::ModbusFraming kFramings[] = {wb::modbus::ModbusFraming::Mbap, wb::modbus::ModbusFraming::Rtu,
                                                   wb::modbus::ModbusFraming::Ascii};

}  // namespace

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    using namespace wb;
    using namespace wb::modbus;
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8();
    const ModbusFraming framing = kFramings[mode % 3];
    const auto area = static_cast<ModbusArea>((mode >> 2) & 3);
    const std::size_t chunk = in.u8() % 17;
    const std::uint16_t quantity = in.u16();
    const std::uint16_t start = in.u16();
    auto [link, written] = fuzz::feeding_link(in.rest(), chunk);
    ModbusLink modbus(std::move(link), framing);

    fuzz::run([&]() -> wb::Task<void> {
        // Every frame takes at least one byte and the input ends, so this ends; the bound only
        // keeps a slow case from running long.
        for (int i = 0; i < 256; ++i) {
            auto reply = co_await modbus.receive_frame();
            if (!reply) {
                if (reply.error().kind == ModbusError::Kind::Closed || !modbus.is_connected()) break;
                fuzz::check(!to_string(reply.error()).empty(), "an error without text");
                continue;
            }
            auto payload = modbus_read_payload(reply->data, area, quantity, modbus.serial());
            if (payload) {
                const std::size_t want = is_bit_area(area) ? (quantity + 7u) / 8u : 2u * quantity;
                fuzz::check(payload->size() == want, "a read payload of the wrong length was accepted");
            }
            (void)modbus_check_write_echo("write_registers", reply->data, start, quantity, modbus.serial());
        }
    });
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
