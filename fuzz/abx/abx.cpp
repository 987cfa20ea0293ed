// The ABx codecs and both ends of the driver over bytes from outside.
//
// Input: a mode byte, then
//   0  DF1 line bytes (with a chunk size): every frame the receiver gives stays within its cap,
//      and framed again reads back as exactly that frame, with either check;
//   1  one PCCC command to the simulator: the reply carries the command's CMD with 0x40 set and
//      its TNS, decodes, and the tables stay within their cap;
//   2  a CSP stream to the simulator: every answer it writes is a whole CSP message;
//   3  a DF1 stream to the simulator (BCC or CRC): it survives and answers in whole frames;
//   4  a device's stream to our client (CSP or DF1, by a flag), which connects and polls once;
//   5  address texts, one per line: a parsed address lies where its element says.
#include "fuzz.hpp"

#include "abx_session.hpp"
#include "sim/abx_sim.hpp"
#include "wirebench/io/abx/address.hpp"
#include "wirebench/io/abx/codec.hpp"
#include "wirebench/io/abx/system.hpp"

#include <string>
#include <vector>

namespace {

using namespace wb;
using namespace wb::io::abx;

VariableDef variable(std::string name, std::string type, std::uint32_t bits, std::string address) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    v.parameters["AbxAddress"] = std::move(address);
    return v;
}

IoConfig config(CommType type, bool crc) {
    IoConfig c;
    c.comm_type = type;
    c.settings["df1Crc"] = crc;
    c.settings["timeoutMs"] = 0;
    c.variables = {variable("n", "short", 16, "N7:0"), variable("f", "float", 32, "F8:1"),
                   variable("b", "Bool", 1, "B3:2/5"), variable("t", "short", 16, "T4:0.ACC")};
    return c;
}

void df1_lines(fuzz::Input& in) {
    const bool crc = in.flag();
    const std::size_t chunk = 1 + in.u8();
    const auto bytes = in.rest();
    Df1Receiver receiver(crc);
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        for (const auto& e : receiver.receive(bytes.subspan(at, std::min(chunk, bytes.size() - at)))) {
            if (e.kind != Df1EventKind::Frame) continue;
            fuzz::check(e.data.size() <= kDf1MaxData, "a DF1 frame past the cap");
            Df1Receiver again(crc);
            const auto events = again.receive(df1_encode(e.data, crc));
            fuzz::check(events.size() == 1 && events[0].kind == Df1EventKind::Frame && events[0].data == e.data,
                        "a frame that does not read back");
        }
    }
}

void dispatch(fuzz::Input& in) {
    AbxMemory memory;
    abx_sim_size_memory(memory, abx_parse_address(config(CommType::TcpServer, false).variables, PlcFamily::Slc500));
    const auto command = in.rest();
    const Bytes reply = abx_sim_dispatch(command, memory);
    fuzz::check(reply.size() >= 4, "a reply shorter than its header");
    const std::uint8_t cmd = command.empty() ? 0x0F : command[0];
    fuzz::check(reply[0] == (cmd | 0x40), "a reply with another CMD");
    if (command.size() > 4) fuzz::check(reply[2] == command[2] && reply[3] == command[3], "a reply with another TNS");
    (void)pccc_decode_reply(reply);
    fuzz::check(memory.total() <= AbxMemory::kMaxTotal, "tables past their cap");
}

void serve(fuzz::Input& in, CommType type) {
    const bool crc = in.flag();
    const std::size_t chunk = in.u8();
    auto server = *abx_system().create_server(config(type, crc), request_log_new());
    auto [link, written] = fuzz::feeding_link(in.rest(), chunk);
    fuzz::run([&]() -> Task<void> { co_await server->serve(std::move(link), false); });
    if (type == CommType::TcpServer) {
        // Every answer is a whole message as our client cuts them.
        std::span<const std::uint8_t> rest(*written);
        while (!rest.empty()) {
            const FrameCut cut = csp_cut(rest);
            fuzz::check(cut.status == FrameCut::Status::Complete, "a CSP answer cut short");
            fuzz::check(cut.length >= kCspHeaderSize && cut.length <= rest.size(), "the CSP cutter cut past its bytes");
            rest = rest.subspan(cut.length);
        }
    } else {
        Df1Receiver receiver(crc);
        for (const auto& e : receiver.receive(*written))
            fuzz::check(e.kind == Df1EventKind::Frame || e.kind == Df1EventKind::Ack, "a broken DF1 answer");
    }
    (void)server->read_values();
}

void client(fuzz::Input& in) {
    const bool df1 = in.flag();
    const std::size_t chunk = in.u8();
    auto [link, written] = fuzz::feeding_link(in.rest(), chunk);
    IoConfig c = config(df1 ? CommType::Serial : CommType::TcpClient, false);
    fuzz::run([&]() -> Task<void> {
        auto opened = co_await abx_system().open_session(std::move(link), c);
        if (!opened) co_return;
        auto values = co_await (*opened)->poll();
        fuzz::check(values.size() == c.variables.size(), "a poll without a row per variable");
    });
}

void addresses(fuzz::Input& in) {
    const std::string_view text = in.rest_text();
    std::vector<VariableDef> vars;
    std::size_t at = 0;
    while (at <= text.size() && vars.size() < 64) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        vars.push_back(variable("v", "short", 16, std::string(text.substr(at, end - at))));
        at = end + 1;
    }
    const auto entries = abx_parse_address(vars, PlcFamily::Plc5);
    fuzz::check(entries.size() == vars.size(), "an entry missing");
    for (const auto& e : entries) {
        if (!e) continue;
        fuzz::check(e->byte_offset == std::uint64_t{e->element} * element_bytes(e->file_type) + e->word * 2u + e->bit / 8u,
                    "an address off its element");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    switch (in.u8() % 6) {
    case 0: df1_lines(in); break;
    case 1: dispatch(in); break;
    case 2: serve(in, CommType::TcpServer); break;
    case 3: serve(in, CommType::Serial); break;
    case 4: client(in); break;
    default: addresses(in); break;
    }
    return 0;
}
