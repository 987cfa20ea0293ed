// The Modbus frame cutter and the client's reply framing: whatever a peer sends, extract_frame
// cuts requests and replies out of it in each framing (MBAP, RTU, ASCII), every frame it cuts
// survives encoding and cutting again, and ModbusLink with the reply checks judges the replies,
// without overrunning a buffer or waiting for bytes that never come.
//
// Input: framing, read size of the link, area, quantity, start; then the device's bytes.
#include "fuzz.hpp"

#include "wirebench/io/modbus/codec.hpp"
#include "wirebench/io/modbus/frames.hpp"

namespace {

constexpr wb::io::modbus::ModbusFraming kFramings[] = {wb::io::modbus::ModbusFraming::Mbap, wb::io::modbus::ModbusFraming::Rtu,
                                                   wb::io::modbus::ModbusFraming::Ascii};

// Cuts frames out of `bytes` from the front, as a receiver would, checking what each cut claims.
void cut_all(wb::io::modbus::ModbusFraming framing, wb::io::modbus::FrameDirection direction,
             std::span<const std::uint8_t> bytes) {
    using namespace wb::io::modbus;
    using Status = ModbusCut::Status;
    std::size_t at = 0;
    bool quiet = false;
    while (at < bytes.size()) {
        const ModbusCut cut = extract_frame(framing, direction, bytes.subspan(at), quiet);
        wb::fuzz::check(cut.consumed <= bytes.size() - at, "a cut took more bytes than there were");
        if (cut.status == Status::NeedMore) {
            if (cut.until_quiet && !quiet) {
                quiet = true;  // the line falls quiet here
                continue;
            }
            if (cut.consumed == 0) return;
        } else if (cut.status == Status::Error) {
            wb::fuzz::check(cut.error.has_value() && cut.error->kind == ModbusError::Kind::Protocol,
                            "a framing error without its Protocol error");
            if (cut.stream_lost) return;
            wb::fuzz::check(cut.consumed > 0, "an error that takes no bytes");
        } else {
            wb::fuzz::check(cut.consumed > 0, "a frame of no bytes");
            const ModbusFrame& f = cut.frame;
            const auto wire = modbus_encode_frame(framing, f.transaction_id, f.unit, f.function, f.data);
            const ModbusCut again = extract_frame(framing, direction, wire, true);
            ModbusFrame want = f;
            want.protocol_id = 0;
            wb::fuzz::check(again.status == Status::Complete && again.consumed == wire.size() && again.frame == want,
                            "a cut frame does not survive encoding and cutting again");
        }
        at += cut.consumed;
        quiet = false;
    }
}

}  // namespace

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    using namespace wb;
    using namespace wb::io::modbus;
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8();
    const ModbusFraming framing = kFramings[mode % 3];
    const auto area = static_cast<ModbusArea>((mode >> 2) & 3);
    const std::size_t chunk = in.u8() % 17;
    const std::uint16_t quantity = in.u16();
    const std::uint16_t start = in.u16();
    const auto device_bytes = in.rest();
    cut_all(framing, FrameDirection::Request, device_bytes);
    cut_all(framing, FrameDirection::Reply, device_bytes);
    auto [link, written] = fuzz::feeding_link(device_bytes, chunk);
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
