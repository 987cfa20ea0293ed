// The ADS simulator's request handling and our client's exchange, both fed what a peer might
// send.
//
// Simulator mode: the bytes are a client's stream; the simulator must survive them, and every
// answer it writes must be a whole AMS/TCP response frame (its length as announced, state flags
// 0x0005). Client mode: the bytes are a controller's stream answering one Read; the exchange
// must end with a result or an error. A result is the length the reply declares, which may differ
// from the length asked for (the poller reports a span that came back short), but never more
// than a packet carries.
//
// Input: mode, read size, then the stream.
#include "fuzz.hpp"

#include "wirebench/io/ads/ams.hpp"
#include "wirebench/io/ads/server.hpp"

#include <vector>

namespace {

using namespace wb;
using namespace wb::io::ads;

IoConfig config() {
    IoConfig c;
    VariableDef a;
    a.name = "a";
    a.type_name = "UInt16 LittleEndian";
    a.size_in_bits = 16;
    a.parameters["AdsIndexGroup"] = "16416";
    VariableDef s;
    s.name = "MAIN.s";
    s.type_name = "UInt8";
    s.size_in_bits = 8;
    c.variables = {a, s};
    return c;
}

void check_answers(const std::vector<std::uint8_t>& out) {
    std::span<const std::uint8_t> rest(out);
    while (!rest.empty()) {
        // Every answer is a whole frame as our client cuts replies.
        const FrameCut cut = ams_cut(AmsStream::TcpReplies, rest);
        fuzz::check(cut.status == FrameCut::Status::Complete, "an answer shorter than announced");
        fuzz::check(cut.length >= kAmsTcpPrefixSize + kAmsHeaderSize && cut.length <= rest.size(),
                    "an answer shorter than its header");
        const auto packet = rest.subspan(kAmsTcpPrefixSize, cut.length - kAmsTcpPrefixSize);
        fuzz::check((packet[18] | packet[19] << 8) == kAmsStateResponse, "an answer without the response flags");
        rest = rest.subspan(cut.length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const bool simulator = in.flag();
    const std::size_t chunk = in.u8();
    const auto stream = in.rest();
    if (simulator) {
        auto server = *ads_create_server(config(), request_log_new());
        auto [link, written] = fuzz::feeding_link(stream, chunk);
        fuzz::run([&]() -> Task<void> { co_await server->serve(std::move(link), false); });
        check_answers(*written);
        return 0;
    }
    auto [link, written] = fuzz::feeding_link(stream, chunk);
    AmsPeer peer;
    peer.target_port = 851;
    fuzz::run([&]() -> Task<void> {
        auto r = co_await ads_read(peer, *link, 0x4020, 0, 8);
        if (r) fuzz::check(r->size() <= kAmsMaxPacket, "a Read result longer than any packet");
    });
    return 0;
}
