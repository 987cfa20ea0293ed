// The S7 codecs, the simulator's stream handling and our client's exchange.
//
// Mode 0: the bytes are an ISO-on-TCP client's stream to the simulator; every frame it writes
// back must read as TPKT, COTP and, for data, an S7 PDU that fits the 960-byte PDU it grants.
// Mode 1: the bytes are a PLC's replies to our client's connect and two jobs; nothing may break.
// Mode 2: the bytes go through every parser and the responder directly; a Read Var reply never
// exceeds the PDU size it was given.
//
// Input: mode, read chunk size, then the bytes.
#include "fuzz.hpp"

#include "s7_link.hpp"

#include "wirebench/io/siemens/server.hpp"

namespace {

using namespace wb;
using namespace wb::io::siemens;

void check_written(const std::vector<std::uint8_t>& out) {
    std::span<const std::uint8_t> rest(out);
    while (!rest.empty()) {
        const FrameCut cut = tpkt_cut(rest);
        if (cut.status != FrameCut::Status::Complete) fuzz::fail("simulator wrote a broken TPKT frame");
        const std::size_t n = cut.length;
        if (n < 4 || n > rest.size()) fuzz::fail("the TPKT cutter cut past its bytes");
        auto tpdu = cotp_parse(rest.subspan(4, n - 4));
        if (!tpdu) fuzz::fail("simulator wrote a TPDU that does not parse");
        if (tpdu->kind == TpduKind::DT) {
            auto pdu = s7_parse_pdu(tpdu->payload);
            if (!pdu) fuzz::fail("simulator wrote an S7 PDU that does not parse");
            if (tpdu->payload.size() > 960 + 12) fuzz::fail("simulator reply exceeds its PDU");
        }
        rest = rest.subspan(n);
    }
}

void stream_to_simulator(std::span<const std::uint8_t> bytes, std::size_t chunk) {
    IoConfig config;
    config.comm_type = CommType::TcpServer;
    auto server = s7_create_server(config, request_log_new()).value();
    auto [link, written] = fuzz::feeding_link(bytes, chunk);
    fuzz::run([&]() -> Task<void> { co_await server->serve(std::move(link), false); });
    check_written(*written);
}

void replies_to_client(std::span<const std::uint8_t> bytes, std::size_t chunk) {
    auto [link, written] = fuzz::feeding_link(bytes, chunk);
    fuzz::run([&]() -> Task<void> {
        nlohmann::json settings = nlohmann::json::object();
        auto connected = co_await S7IsoLink::connect(std::move(link), settings);
        if (!connected) co_return;
        auto read = co_await s7_read_span_job(*connected, 0x84, 1, 0, 16);
        (void)read;
        const std::vector<std::uint8_t> data{1, 2, 3};
        auto wrote = co_await s7_write_span_job(*connected, 0x1D, 0, 4, data);
        (void)wrote;
    });
}

void parsers(std::span<const std::uint8_t> bytes) {
    const FrameCut cut = tpkt_cut(bytes);
    if (cut.status == FrameCut::Status::Complete && (cut.length < 4 || cut.length > bytes.size()))
        fuzz::fail("the TPKT cutter cut past its bytes");
    (void)cotp_parse(bytes);
    (void)tp4_parse(bytes);
    (void)h1_parse_frame(bytes);
    (void)s7_parse_request_items(bytes);
    (void)s7_parse_response_item_list(bytes, 255);
    auto pdu = s7_parse_pdu(bytes);
    if (!pdu) return;
    (void)s7_read_reply(*pdu);
    (void)s7_write_reply(*pdu);
    (void)s7_setup_reply(*pdu, 480);
    S7SimMemory memory;
    std::uint16_t pdu_size = 240;
    auto reply = s7_sim_respond(*pdu, memory, CpuType::S71500, pdu_size);
    if (reply && !pdu->params.empty() && pdu->params[0] == kS7ReadVar && pdu->type == Rosctr::Job &&
        s7_encode_header(*reply).size() > 240)
        fuzz::fail("a Read Var reply exceeds the PDU size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8() % 3;
    const std::size_t chunk = in.u8();
    const auto rest = in.rest();
    if (mode == 0) stream_to_simulator(rest, chunk);
    if (mode == 1) replies_to_client(rest, chunk);
    if (mode == 2) parsers(rest);
    return 0;
}
