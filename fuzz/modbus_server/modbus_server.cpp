// The Modbus simulator's request handling in every framing, and our client reading what it
// answers.
//
// Raw mode: the fuzzer's bytes are the client's stream; the simulator must survive them, and in
// MBAP (which frames every reply by its length) each answer it sends must read back as a reply.
// Request mode: the bytes describe well-formed requests of the functions our client sends (1-6,
// 15, 16) with fuzzed addresses, quantities and values; every request gets exactly one answer, in
// order, that the client's framing reads and its checks accept.
//
// Input: mode (framing, raw or requests, ignoreSlaveId), read size; then the stream or requests.
#include "fuzz.hpp"

#include "wirebench/core/comm_type.hpp"
#include "wirebench/io/modbus/frames.hpp"
#include "wirebench/io/modbus/server.hpp"

#include <vector>

namespace {

using namespace wb;
using namespace wb::io::modbus;

constexpr ModbusFraming kFramings[] = {ModbusFraming::Mbap, ModbusFraming::Rtu, ModbusFraming::Ascii};

struct Request {
    std::uint16_t transaction_id = 0;
    std::uint8_t unit = 0;
    std::uint8_t function = 0;
    std::uint16_t start = 0;
    std::uint16_t quantity = 0;
};

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// One well-formed request of a function our client sends, its quantity from 0 to a little past
// the function's limit where a frame can still carry it, so that both the accepted and the
// refused sizes come up.
Request make_request(fuzz::Input& in, std::uint16_t transaction_id, std::vector<std::uint8_t>& pdu) {
    static constexpr std::uint8_t kFunctions[] = {1, 2, 3, 4, 5, 6, 15, 16};
    Request r;
    r.transaction_id = transaction_id;
    r.unit = in.u8();
    r.function = kFunctions[in.u8() % 8];
    r.start = in.u16();
    pdu.clear();
    put16(pdu, r.start);
    switch (r.function) {
    case 1: case 2: r.quantity = static_cast<std::uint16_t>(in.u16() % (kMaxReadBits + 8)); break;
    case 3: case 4: r.quantity = static_cast<std::uint16_t>(in.u16() % (kMaxReadRegisters + 8)); break;
    case 5: case 6: r.quantity = 1; put16(pdu, in.u16()); return r;
    case 15: r.quantity = static_cast<std::uint16_t>(in.u16() % (kMaxWriteBits + 8)); break;
    // A longer register write no longer fits in a frame (MBAP length 254, a one-byte count).
    default: r.quantity = static_cast<std::uint16_t>(in.u16() % (kMaxWriteRegisters + 1)); break;
    }
    put16(pdu, r.quantity);
    if (r.function == 15 || r.function == 16) {
        const std::size_t n = r.function == 15 ? (r.quantity + 7u) / 8u : 2u * r.quantity;
        pdu.push_back(static_cast<std::uint8_t>(n));
        auto values = in.take(n);
        pdu.insert(pdu.end(), values.begin(), values.end());
        pdu.resize(5 + n, 0);
    }
    return r;
}

void check_answer(const Request& req, const ModbusReply& reply, bool serial, ModbusFraming framing) {
    fuzz::check(reply.unit == req.unit, "an answer for another unit");
    if (framing == ModbusFraming::Mbap) fuzz::check(reply.transaction_id == req.transaction_id, "an answer out of order");
    if (reply.function == (req.function | 0x80)) {
        fuzz::check(reply.data.size() == 1 && reply.data[0] != 0, "an exception answer without its code");
        return;
    }
    fuzz::check(reply.function == req.function, "an answer for another function");
    if (req.function <= 4) {
        const auto area = req.function == 1 ? ModbusArea::Coil
                          : req.function == 2 ? ModbusArea::DiscreteInput
                          : req.function == 3 ? ModbusArea::HoldingRegister
                                              : ModbusArea::InputRegister;
        fuzz::check(modbus_read_payload(reply.data, area, req.quantity, serial).has_value(),
                    "the client refuses the simulator's read answer");
    } else if (req.function == 15 || req.function == 16) {
        fuzz::check(modbus_check_write_echo(req.function == 15 ? "write_coils" : "write_registers", reply.data,
                                            req.start, req.quantity, serial)
                        .has_value(),
                    "the client refuses the simulator's write echo");
    }
}

}  // namespace

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8();
    const ModbusFraming framing = kFramings[mode % 3];
    const bool requests_mode = (mode & 4) != 0;
    const std::size_t chunk = in.u8() % 33;

    IoConfig config;
    config.comm_type = framing == ModbusFraming::Mbap ? CommType::TcpServer : CommType::Serial;
    config.settings["commSerialType"] = framing == ModbusFraming::Ascii ? "Ascii" : "Rtu";
    config.settings["ignoreSlaveId"] = (mode & 8) != 0;
    auto server = modbus_create_server(config, nullptr);
    fuzz::check(server.has_value(), "the simulator could not be made");

    std::vector<std::uint8_t> stream;
    std::vector<Request> sent;
    if (requests_mode) {
        std::vector<std::uint8_t> pdu;
        for (std::uint16_t id = 0; !in.empty() && id < 64; ++id) {
            const Request r = make_request(in, id, pdu);
            modbus_append_frame(stream, framing, r.transaction_id, r.unit, r.function, pdu);
            sent.push_back(r);
        }
    } else {
        auto rest = in.rest();
        stream.assign(rest.begin(), rest.end());
    }

    auto [link, written] = fuzz::feeding_link(stream, chunk);
    DeviceServerPtr srv = *server;
    fuzz::run([&]() -> Task<void> { co_await srv->serve(std::move(link), false); });
    if (!requests_mode && framing != ModbusFraming::Mbap) return 0;

    const std::vector<std::uint8_t> answers = *written;
    auto [reader, reader_written] = fuzz::feeding_link(answers, 0);
    ModbusLink client(std::move(reader), framing);
    std::size_t count = 0;
    fuzz::run([&]() -> Task<void> {
        for (;;) {
            auto reply = co_await client.receive_frame();
            if (!reply) {
                fuzz::check(reply.error().kind == ModbusError::Kind::Closed, "the client cannot read the simulator's answer");
                break;
            }
            if (requests_mode) {
                fuzz::check(count < sent.size(), "more answers than requests");
                check_answer(sent[count], *reply, client.serial(), framing);
            }
            ++count;
        }
    });
    if (requests_mode) fuzz::check(count == sent.size(), "a request went unanswered");
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
